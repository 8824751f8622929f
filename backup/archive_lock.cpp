#include "backup/archive_lock.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backup/archive_claim.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "common/time.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"

namespace backupmedia {

namespace archive_lock_cpp { namespace {

constexpr unsigned char kLockMagic[8] = {'K', 'S', 'T', 'A', 'P', 'N', 'D', '1'};
constexpr unsigned char kWholeMagic[8] = {'K', 'S', 'T', 'W', 'H', 'O', 'L', '1'};
constexpr unsigned int kRetryMilliseconds = 100;

Common::Error LockedError(unsigned long long location, const unsigned short* leaf, const Common::Error& cause) {
  const Common::WString name = leaf != nullptr ? Common::WString(leaf) : Common::WString();
  Common::ErrorFieldValue field;
  field.name = "name";
  field.type = Common::ErrorFieldType::Wide;
  field.wide = std::basic_string_view<unsigned short>(name.data(), name.size());
  const Common::WString text = WithArgument(TEXT_FILE_ARCHIVE_LOCKED, name);
  Common::Error error = Common::MakeFieldError(location, File::kLockError,
                                               std::basic_string_view<unsigned short>(text.data(), text.size()),
                                               "name,$module", &field, 1);
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

// Whether `error` is the conflicting lock of another holder, not a right
// the process lacks.
bool HeldByAnother(const Common::Error& error) {
  if (error.GetCode() != File::kAccessDenied) return false;
  return error.GetSuberror().GetCode() == File::kLockError;
}

// An SMB share answers an open of a file whose removal is pending (the
// writer before us removes its lock file while it still holds it open, and
// its claim folder as it lets go) with an I/O error until that writer is
// done: a moment, not a dead server, so the open is tried again, for a
// little while (six seconds of errors in a row, twenty tries at least)
// where nothing of that writer's is listed any more, else as long as the
// caller waits. Through smbnetfs the moment after a writer has let go and
// listed nothing lasts close to three seconds whatever the load: two
// seconds ended the next writer with an I/O error now and then.
constexpr int kPendingRemovalTries = 20;
constexpr std::chrono::seconds kPendingRemovalMoment{6};

// The I/O errors in a row of one letting go.
struct PendingRemoval {
  int tries = 0;
  std::chrono::steady_clock::time_point since;
};

bool MayBePendingRemoval(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kPosixErrorCode) return at.GetNumber("errno") == EIO;
  return false;
}

// `cause` with the share's rule that explains it noted.
Common::Error Refused(ShareRefusal why, const Common::Error& cause) {
  Common::ErrorFieldValue field;
  field.name = kShareRefusalField;
  field.number = static_cast<unsigned long long>(why);
  const Common::WString text = cause.GetText();
  Common::Error error = Common::MakeFieldError(cause.GetLocation(), cause.GetCode(),
                                               std::basic_string_view<unsigned short>(text.data(), text.size()),
                                               "share_refusal,$module", &field, 1);
  if (cause.GetSuberror().Failed()) error.AddSuberror(cause.GetSuberror());
  return error;
}

// Whether `dir` itself is there, as a folder.
bool FolderThere(rio_dir* dir) {
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  dir->ClearError();
  return self != nullptr && !self->IsErrorPending() && self->FileType() == FILE_TYPE_DIRECTORY;
}

// Whether a file `name` is in `dir`, and empty.
bool EmptyFileThere(rio_dir* dir, const Common::WString& name) {
  std::unique_ptr<i_file> file(dir->OpenI(name.c_str(), true));
  dir->ClearError();
  auto* sized = dynamic_cast<ri_file*>(file.get());
  if (sized == nullptr) return false;
  const long long size = sized->Size();
  return !sized->IsErrorPending() && size == 0;
}

bool FileThere(rio_dir* dir, const Common::WString& name) {
  std::unique_ptr<i_file> file(dir->OpenI(name.c_str(), true));
  dir->ClearError();
  return file != nullptr;
}

} }  // namespace archive_lock_cpp

ShareRefusal ShareRefusalOf(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror()) {
    const unsigned long long why = at.GetNumber(kShareRefusalField);
    if (why != 0 && why <= static_cast<unsigned long long>(ShareRefusal::kFolderMadeUnwritable))
      return static_cast<ShareRefusal>(why);
  }
  return ShareRefusal::kNone;
}

Common::WString WithArgument(const unsigned short* text, const Common::WString& value) {
  Common::WString out = text != nullptr ? Common::WString(text) : Common::WString();
  static const unsigned short kArgument[] = {'{', '0', '}', 0};
  const std::size_t at = out.find(kArgument);
  if (at != Common::WString::npos) out.replace(at, 3, value);
  return out;
}

Common::WString ArchiveLockName(const unsigned short* leaf) {
  // FNV-1a over the name's UTF-16 units.
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const unsigned short* p = leaf; p != nullptr && *p != 0; ++p) {
    hash ^= *p & 0xFF;
    hash *= 0x100000001B3ull;
    hash ^= *p >> 8;
    hash *= 0x100000001B3ull;
  }
  static const char kDigits[] = "0123456789abcdef";
  static const char kMark[] = "~kestrom-lock-";
  Common::WString name(kMark, kMark + sizeof kMark - 1);
  for (int shift = 60; shift >= 0; shift -= 4) name.push_back(static_cast<unsigned short>(kDigits[(hash >> shift) & 0xF]));
  return name;
}

bool IsArchiveLockName(const unsigned short* name) {
  static const char kMark[] = "~kestrom-lock-";
  for (std::size_t i = 0; i < sizeof kMark - 1; ++i)
    if (name == nullptr || name[i] != static_cast<unsigned char>(kMark[i])) return false;
  return true;
}

void EncodeLockRecord(unsigned int wholeVolumes, unsigned char out[kLockRecordSize]) {
  std::memcpy(out, archive_lock_cpp::kLockMagic, sizeof archive_lock_cpp::kLockMagic);
  Common::StoreLE32(out + 8, wholeVolumes);
  Common::StoreLE32(out + 12, ~wholeVolumes);
}

unsigned int DecodeLockRecord(const unsigned char* data, std::size_t size) {
  if (data == nullptr || size != kLockRecordSize || std::memcmp(data, archive_lock_cpp::kLockMagic, sizeof archive_lock_cpp::kLockMagic) != 0) return 0;
  const std::uint32_t count = Common::LoadLE32(data + 8);
  if (Common::LoadLE32(data + 12) != static_cast<std::uint32_t>(~count)) return 0;
  return count;
}

void EncodeWholeRecord(std::uint64_t archiveId, unsigned int volumes, unsigned char out[kWholeRecordSize]) {
  std::memcpy(out, archive_lock_cpp::kWholeMagic, sizeof archive_lock_cpp::kWholeMagic);
  Common::StoreLE64(out + 8, archiveId);
  Common::StoreLE32(out + 16, volumes);
  Common::StoreLE32(out + 20, ~volumes);
}

bool DecodeWholeRecord(const unsigned char* data, std::size_t size, std::uint64_t& archiveId, unsigned int& volumes) {
  if (data == nullptr || size != kWholeRecordSize || std::memcmp(data, archive_lock_cpp::kWholeMagic, sizeof archive_lock_cpp::kWholeMagic) != 0)
    return false;
  const std::uint32_t count = Common::LoadLE32(data + 16);
  if (Common::LoadLE32(data + 20) != static_cast<std::uint32_t>(~count)) return false;
  archiveId = Common::LoadLE64(data + 8);
  volumes = count;
  return archiveId != 0 && count != 0;
}

namespace archive_lock_cpp { namespace {

// The lock file's bytes from its start (one more than the largest record,
// so that a longer file reads as no record).
struct Record {
  unsigned char bytes[kWholeRecordSize + 1] = {};
  unsigned long size = 0;
};

Record ReadRecord(ri_file* file) {
  Record record;
  file->Seek(0);
  if (!file->IsErrorPending()) file->Read(record.bytes, sizeof record.bytes, record.size);
  file->ClearError();
  return record;
}

enum class Named { kSame, kOther, kUnknown };

// Whether `held`, just locked, is still the file at `name`: a writer that
// ended removes its lock file while it holds the lock, so another writer
// may have opened the old file before it went and locked it after, while a
// third one made a new file under the name.
Named StillNamed(rio_dir* dir, const Common::WString& name, file_object* held) {
  unsigned long long device = 0, inode = 0;
  if (!FileIdentity(held, device, inode)) return Named::kUnknown;
  std::unique_ptr<i_file> named(dir->OpenI(name.c_str(), true));
  dir->ClearError();
  if (named == nullptr) return Named::kOther;
  unsigned long long namedDevice = 0, namedInode = 0;
  if (!FileIdentity(named.get(), namedDevice, namedInode)) return Named::kUnknown;
  return namedDevice == device && namedInode == inode ? Named::kSame : Named::kOther;
}

// Whether the directory finds the lock file `name` under its name in
// other letters: a server that folds case (an SMB share as Windows and
// most NAS serve it, Samba's to SMB2 clients) takes every spelling of the
// archive's name for the one archive, and so its writers must meet on a
// lock whatever their spelling. The name is ASCII, so upper-casing its
// letters is another spelling; no writer makes a lock file so named, and a
// server that keeps case finds none. Identities are not compared: a FUSE
// mount of a share numbers each name it was asked for apart.
bool FoldsCase(i_dir* dir, const Common::WString& name) {
  Common::WString other = name;
  bool changed = false;
  for (unsigned short& c : other)
    if (c >= 'a' && c <= 'z') {
      c = static_cast<unsigned short>(c - 'a' + 'A');
      changed = true;
    }
  if (!changed) return false;
  std::unique_ptr<i_file> found(dir->OpenI(other.c_str(), true));
  dir->ClearError();
  return found != nullptr;
}

// The archive's name as a server that folds case compares it: every
// spelling such a server takes for one name gives one text (upper case
// first, so that letters with one capital, as "s" and the long s, meet;
// lower case then, so that a name already in lower case is its own). One
// that cannot be mapped stays as spelled.
Common::WString FoldedName(const unsigned short* leaf) {
  Common::WString folded = leaf != nullptr ? Common::WString(leaf) : Common::WString();
  Common::WString mapped = folded;
  if (Common::ConvertToUpperCase(mapped) && Common::ConvertToLowerCase(mapped)) return mapped;
  return folded;
}

// Where the lock file's byte-range lock stays in this kernel (a FUSE mount
// of a share, one per process), two writers on the share would both hold
// it. There a folder beside it makes the claim: the server makes a new
// folder for one creator only. The writer notes in it who it is, so that
// the folder of one that was killed on this machine is taken over.
bool LocksStayLocal(file_object* file) {
  ioctl_get_locks_stay_local request{};
  request.code = kIoctlGetLocksStayLocal;
  file->IOCTL(request);
  const bool local = !file->IsErrorPending() && request.local;
  file->ClearError();
  return local;
}

} }  // namespace archive_lock_cpp

Common::WString CaseFoldedName(const unsigned short* leaf) { return archive_lock_cpp::FoldedName(leaf); }

namespace archive_claim {

namespace {

Common::WString Wide(const std::string& text) { return Common::WString(text.begin(), text.end()); }

const Common::WString& OwnerName() {
  static const Common::WString name = Wide("owner");
  return name;
}

// The first line of `path`, empty where there is none.
std::string FirstLine(const char* path) {
  std::string line;
  std::ifstream in(path);
  std::getline(in, line);
  return line;
}

// This machine, its boot, this process and when it started: a writer's
// owner record. A record without the start time (an earlier build's) is
// read as well.
std::string Owner(const std::string& machine, const std::string& boot, long long pid, const std::string& started) {
  return machine + " " + boot + " " + std::to_string(pid) + (started.empty() ? "" : " " + started) + "\n";
}

std::string OwnMachine() { return FirstLine("/etc/machine-id"); }
std::string OwnBoot() { return FirstLine("/proc/sys/kernel/random/boot_id"); }

// When process `pid` of this boot started (its start time in clock ticks
// after the boot, field 22 of /proc/PID/stat); empty when it cannot be
// told. A process id the system gave again names a process started later.
std::string StartTime(long long pid) {
  const std::string stat = FirstLine(("/proc/" + std::to_string(pid) + "/stat").c_str());
  // The command's name (field 2) is in parentheses and may hold anything.
  const std::size_t name = stat.rfind(')');
  if (name == std::string::npos) return std::string();
  std::size_t at = name + 1;
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    if (end == at) return std::string();
    field = stat.substr(at, end - at);
    at = end;
  }
  if (field.size() > 20 || field.find_first_not_of("0123456789") != std::string::npos) return std::string();
  return field;
}

const std::string& OwnStartTime() {
  static const std::string started = StartTime(static_cast<long long>(::getpid()));
  return started;
}

// Records a taker moved aside to judge them ("owner.PID-N.gone") are left
// only by a taker killed in that moment; the folder goes with them, or it
// would stay for good without a record, and every later writer would wait
// for it to count as a dead writer's.
bool IsAsideRecord(const Common::WString& name) {
  const Common::WString head = OwnerName() + Wide("."), tail = Wide(".gone");
  return name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
         name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// The names of the records moved aside in `folder`, in order.
std::vector<Common::WString> AsideRecords(rio_dir* folder) {
  std::vector<Common::WString> aside;
  std::unique_ptr<i_dir::iterator> it(folder->GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) {
    const unsigned short* name = it->FileName();
    if (name != nullptr && IsAsideRecord(name)) aside.emplace_back(name);
  }
  it.reset();
  folder->ClearError();
  std::sort(aside.begin(), aside.end());
  return aside;
}

bool FolderThere(rio_dir* dir, const Common::WString& name) {
  std::unique_ptr<rio_dir> folder(dir->OpenDir(name.c_str()));
  dir->ClearError();
  return folder != nullptr && archive_lock_cpp::FolderThere(folder.get());
}

void RemoveAll(rio_dir* folder, const std::vector<Common::WString>& names) {
  for (const Common::WString& name : names) {
    folder->Remove(name.c_str());
    folder->ClearError();
  }
}

// The claims (by name) a writer of this process holds, or is noting
// itself in, counted: a record of this very process that none of its
// writers holds is one a writer could not remove as it let go (its share
// gone for a moment), and the next writer of this process would wait for
// it the whole wait, as for a live writer elsewhere. A name, not a folder:
// a claim of the same name in another folder held here counts as held,
// which waits as before.
std::mutex g_heldHereMutex;
std::map<Common::WString, unsigned int> g_heldHere;

void HoldHere(const Common::WString& claim) {
  const std::lock_guard<std::mutex> guard(g_heldHereMutex);
  ++g_heldHere[claim];
}

void LetGoHere(const Common::WString& claim) {
  const std::lock_guard<std::mutex> guard(g_heldHereMutex);
  const auto it = g_heldHere.find(claim);
  if (it != g_heldHere.end() && --it->second == 0) g_heldHere.erase(it);
}

bool HeldHere(const Common::WString& claim) {
  const std::lock_guard<std::mutex> guard(g_heldHereMutex);
  return g_heldHere.count(claim) != 0;
}

Claim NoteOwnerRecord(rio_dir* folder, Common::Error& error);

// Notes this writer in the claim folder `folder` of the claim `claim`,
// unless a record is there already: kHeld then, for another writer noted
// itself first. The claim counts as held here from before its record is
// made, and stays so when it is taken.
Claim NoteOwner(rio_dir* folder, const Common::WString& claim, Common::Error& error) {
  HoldHere(claim);
  const Claim noted = NoteOwnerRecord(folder, error);
  if (noted != Claim::kTaken) LetGoHere(claim);
  return noted;
}

Claim NoteOwnerRecord(rio_dir* folder, Common::Error& error) {
  const file_access_internals fileAccess{kFileAccessCreateNew, 0644};
  std::unique_ptr<rio_file> owner(folder->Create(OwnerName().c_str(), true, &fileAccess));
  error = folder->GetError();
  folder->ClearError();
  if (owner == nullptr) {
    if (error.GetCode() == File::kAlreadyExist) return Claim::kHeld;
    if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, File::ErrorText(File::kOpenError));
    return Claim::kFailed;
  }
  const std::string record = Owner(OwnMachine(), OwnBoot(), static_cast<long long>(::getpid()), OwnStartTime());
  unsigned long done = 0;
  owner->Write(record.data(), static_cast<unsigned long>(record.size()), done);
  if (!owner->IsErrorPending() && done != record.size())
    error = Common::Error(COMMON_LOCATION, File::kDiskFull, File::ErrorText(File::kDiskFull));
  if (!owner->IsErrorPending()) owner->Flush();
  if (owner->IsErrorPending()) error = owner->GetError();
  owner->ClearError();
  if (error.IsSuccess()) return Claim::kTaken;
  // A record cut short (a full share) would read as another machine's
  // writer's for good, and every later writer would wait for it: it goes,
  // and the claim reads as one whose writer never noted itself.
  owner.reset();
  folder->Remove(OwnerName().c_str());
  folder->ClearError();
  return Claim::kFailed;
}

enum class Holder { kAlive, kGone, kUnnoted };

// The record in file `name` of the claim folder `folder`: true with
// `record` and `present` (false where there is no such file: a writer that
// has not noted itself yet); false where it cannot be read.
bool ReadOwnerFile(rio_dir* folder, const Common::WString& name, std::string& record, bool& present) {
  record.clear();
  present = false;
  std::unique_ptr<i_file> file(folder->OpenI(name.c_str(), true));
  const unsigned int opened = folder->GetError().GetCode();
  folder->ClearError();
  auto* readable = dynamic_cast<ri_file*>(file.get());
  if (readable == nullptr) return opened == File::kNotFound;
  present = true;
  char bytes[256] = {};
  unsigned long size = 0;
  readable->Read(bytes, sizeof bytes - 1, size);
  readable->ClearError();
  record.assign(bytes, size);
  return true;
}

// Whether the writer of owner record `record` is gone: one of this machine
// that was started before the machine's last boot, or one of this boot
// whose process is no more or whose process id now names a process started
// at another time. One of another machine counts as alive (it may still
// write); an empty record is told apart, for its writer may have died
// between making the folder and noting itself.
Holder RecordHolder(const std::string& record, const Common::WString& claim) {
  if (record.empty()) return Holder::kUnnoted;
  const std::size_t first = record.find(' ');
  const std::size_t second = first == std::string::npos ? first : record.find(' ', first + 1);
  if (second == std::string::npos || record.back() != '\n') return Holder::kAlive;
  const std::string machine = record.substr(0, first), boot = record.substr(first + 1, second - first - 1);
  const std::size_t third = record.find(' ', second + 1);
  const std::size_t pidEnd = third == std::string::npos ? record.size() - 1 : third;
  long long pid = 0;
  for (std::size_t i = second + 1; i < pidEnd; ++i) {
    if (record[i] < '0' || record[i] > '9' || pid > 4194304) return Holder::kAlive;
    pid = pid * 10 + (record[i] - '0');
  }
  const std::string started = third == std::string::npos ? std::string() : record.substr(third + 1, record.size() - third - 2);
  if (started.size() > 20 || started.find_first_not_of("0123456789") != std::string::npos) return Holder::kAlive;
  if (pid <= 0 || record != Owner(machine, boot, pid, started)) return Holder::kAlive;
  const std::string ownMachine = OwnMachine(), ownBoot = OwnBoot();
  if (machine.empty() || machine != ownMachine || ownBoot.empty()) return Holder::kAlive;
  if (boot != ownBoot) return Holder::kGone;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return Holder::kGone;
  if (started.empty()) return Holder::kAlive;
  if (pid == static_cast<long long>(::getpid()) && started == OwnStartTime())
    return HeldHere(claim) ? Holder::kAlive : Holder::kGone;
  const std::string now = StartTime(pid);
  return !now.empty() && now != started ? Holder::kGone : Holder::kAlive;
}

std::atomic<unsigned int> g_asideCount{0};

// How long a writer letting go tries to remove its claim while another
// has it open, and how often.
constexpr unsigned int kOwnerBusyMilliseconds = 2000;
constexpr unsigned int kOwnerBusyRetryMilliseconds = 20;

bool HeldByAReader(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kPosixErrorCode) return at.GetNumber("errno") == EBUSY;
  return false;
}

// Runs `remove` (which gives the error it met) again while a reader holds
// what it removes, until `until`, and while the share answers it with I/O
// errors and `there` (asked then) still finds the claim, for as long as a
// waiting writer grants the writer before it (kPendingRemovalMoment of
// errors in a row): through smbnetfs the removal of the claim folder meets
// such a moment now and then, and the folder stayed without a record,
// which the next writer took for a writer that died before it noted itself
// and waited kUnnotedClaimGone for. A server that is gone finds nothing,
// and a removal the error hid is not tried again.
template <typename Remove, typename There>
void RemoveOnceRead(std::chrono::steady_clock::time_point until, Remove remove, There there) {
  archive_lock_cpp::PendingRemoval moment;
  for (;;) {
    const Common::Error error = remove();
    const auto now = std::chrono::steady_clock::now();
    if (HeldByAReader(error) && now < until) {
      moment = archive_lock_cpp::PendingRemoval();
      Common::Sleep(kOwnerBusyRetryMilliseconds);
      continue;
    }
    if (!archive_lock_cpp::MayBePendingRemoval(error)) return;
    if (moment.tries++ == 0) moment.since = now;
    if (now - moment.since >= archive_lock_cpp::kPendingRemovalMoment || !there()) return;
    Common::Sleep(archive_lock_cpp::kRetryMilliseconds);
  }
}

}  // namespace

Common::WString ClaimName(const Common::WString& lockName) { return lockName + Wide(".held"); }

void LetGo(const Common::WString& claim) { LetGoHere(claim); }

void DropClaim(rio_dir* dir, const Common::WString& claim) {
  // Through an SMB client that cannot remove what another client has open
  // (smbnetfs), neither the record nor the folder goes while a waiting
  // writer looks: it opens the record for one read, and the folder for one
  // listing of the records set aside. The claim would stay, with this
  // writer's record until the next writer took it over, or without one,
  // and every writer after would then wait kUnnotedClaimGone for it. Each
  // removal is so tried again for a moment, and after an I/O error for as
  // long as a waiting writer tries its own opens again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOwnerBusyMilliseconds);
  std::unique_ptr<rio_dir> folder(dir->OpenDir(claim.c_str()));
  dir->ClearError();
  const auto there = [dir, &claim] { return FolderThere(dir, claim); };
  if (folder != nullptr) {
    RemoveOnceRead(
        until,
        [&folder] {
          folder->Remove(OwnerName().c_str());
          const Common::Error error = folder->GetError();
          folder->ClearError();
          return error;
        },
        [&folder, &there] { return there() && archive_lock_cpp::FileThere(folder.get(), OwnerName()); });
    RemoveAll(folder.get(), AsideRecords(folder.get()));
  }
  folder.reset();
  RemoveOnceRead(
      until,
      [dir, &claim] {
        dir->RemoveDir(claim.c_str());
        const Common::Error error = dir->GetError();
        dir->ClearError();
        return error;
      },
      there);
}

// The claim is this writer's only once its record is there: a claim that
// stays without one is taken for a dead writer's by the next.
Claim TryClaim(rio_dir* dir, const Common::WString& claim, Common::Error& error) {
  const file_access_internals access{kFileAccessCreateNew, 0755};
  dir->CreateDir(claim.c_str(), &access);
  error = dir->GetError();
  dir->ClearError();
  if (error.Failed()) return error.GetCode() == File::kAlreadyExist ? Claim::kHeld : Claim::kFailed;
  std::unique_ptr<rio_dir> folder(dir->OpenDir(claim.c_str()));
  error = dir->GetError();
  dir->ClearError();
  if (folder != nullptr && NoteOwner(folder.get(), claim, error) == Claim::kTaken) return Claim::kTaken;
  // Gone before this writer noted itself: a writer letting go tries its
  // claim's removal again after an I/O error, which may have removed it,
  // and so may remove the one made since, while it is still empty. The
  // claim is tried again, as one held.
  if (error.GetCode() == File::kNotFound && !FolderThere(dir, claim)) {
    error = Common::Error();
    return Claim::kHeld;
  }
  if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, File::ErrorText(File::kOpenError));
  // The folder was made, and its maker may not write in it: the share's
  // rule for the folders it makes, not this folder's rights.
  if (folder != nullptr && error.GetCode() == File::kAccessDenied)
    error = archive_lock_cpp::Refused(ShareRefusal::kFolderMadeUnwritable, error);
  folder.reset();
  DropClaim(dir, claim);
  return Claim::kFailed;
}

ClaimSight SeeClaim(rio_dir* dir, const Common::WString& claim) {
  ClaimSight sight;
  std::unique_ptr<rio_dir> folder(dir->OpenDir(claim.c_str()));
  dir->ClearError();
  if (folder == nullptr || !ReadOwnerFile(folder.get(), OwnerName(), sight.record, sight.noted)) return ClaimSight();
  sight.readable = true;
  sight.claim = claim;
  if (!sight.noted) sight.aside = AsideRecords(folder.get());
  return sight;
}

// A claim without a record may be one a taker is taking over, its record
// moved aside for a moment: each taker moves it under a new name, so the
// claim counts as unnoted only once neither the record nor the names moved
// aside have changed for the whole time.
ClaimWatch::Verdict ClaimWatch::Judge(const ClaimSight& sight, std::chrono::steady_clock::time_point now) {
  // A claim that cannot be read counts as alive.
  const Holder holder = sight.readable ? RecordHolder(sight.record, sight.claim) : Holder::kAlive;
  if (holder != Holder::kUnnoted) {
    m_unnoted = false;
    return holder == Holder::kGone ? Verdict::kGone : Verdict::kWait;
  }
  if (!m_unnoted || sight.noted != m_seen.noted || sight.aside != m_seen.aside) {
    m_unnoted = true;
    m_since = now;
    m_seen = sight;
  }
  if (now - m_since < kUnnotedClaimGone) return Verdict::kWait;
  m_unnoted = false;
  return Verdict::kUnnoted;
}

// Two takers may judge one dead claim at once, and the first may have noted
// itself before the second acts: so the folder stays, and a record judged
// is first moved aside under a name of this taker's own, which only one
// taker can do to one record; it is removed only if it is still the one
// judged (a winner's record moved by mistake is put back), and the new
// record is made only where none is, so one taker wins. Meanwhile the
// claim shows the name moved aside, which makes every watcher start its
// wait anew. A claim judged without any record moves nothing: a record
// there now is a live writer's, and moving it would open a moment in which
// a third taker makes its own, which the one put back would then replace.
Claim TakeOverClaim(rio_dir* dir, const Common::WString& claim, const ClaimSight& sight, ClaimWatch::Verdict verdict,
                    Common::Error& error) {
  error = Common::Error();
  std::unique_ptr<rio_dir> folder(dir->OpenDir(claim.c_str()));
  dir->ClearError();
  // Gone meanwhile: the writer ended, and the next round claims anew.
  if (folder == nullptr) return Claim::kHeld;
  // Records left aside unchanged for the whole wait are a killed taker's.
  // They go first: a taker that only stalled then finds its record gone
  // and puts nothing back over the new one.
  if (verdict == ClaimWatch::Verdict::kUnnoted) RemoveAll(folder.get(), sight.aside);
  if (!sight.noted) return NoteOwner(folder.get(), claim, error);
  // Built by appends: GCC 12 at -O3 sees an impossible length in the
  // temporaries of a chain of operator+ and stops the build.
  std::string suffix = ".";
  suffix += std::to_string(::getpid());
  suffix += '-';
  suffix += std::to_string(g_asideCount.fetch_add(1));
  suffix += ".gone";
  Common::WString aside = OwnerName();
  aside += Wide(suffix);
  folder->Rename(OwnerName().c_str(), aside.c_str());
  const bool moved = folder->GetError().IsSuccess();
  folder->ClearError();
  // Another taker moved the judged record first.
  if (!moved) return Claim::kHeld;
  std::string record;
  bool present = false;
  if (!ReadOwnerFile(folder.get(), aside, record, present) || record != sight.record) {
    folder->Rename(aside.c_str(), OwnerName().c_str());
    folder->ClearError();
    return Claim::kHeld;
  }
  folder->Remove(aside.c_str());
  folder->ClearError();
  return NoteOwner(folder.get(), claim, error);
}

}  // namespace archive_claim

namespace archive_lock_cpp { namespace {

// Whether the claim folder of lock file `name` is still in `dir`'s
// listing, or with `lockFileToo` the lock file itself: the writer before us
// is then still letting go of them, and an I/O error on them is its
// removal under way however long a loaded machine makes that take. A
// server that is gone lists nothing, and so keeps only the short budget.
// Names are compared as a server that folds case compares them, for there
// the listing spells the lock file as its first writer did.
bool RemovalUnderWay(rio_dir* dir, const Common::WString& name, bool lockFileToo) {
  const Common::WString lock = FoldedName(name.c_str());
  const Common::WString claim = FoldedName(archive_claim::ClaimName(name).c_str());
  bool there = false;
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  for (; it && !it->IsErrorPending() && !there; it->Next()) {
    const unsigned short* entry = it->FileName();
    if (entry == nullptr) continue;
    const Common::WString folded = FoldedName(entry);
    there = folded == claim || (lockFileToo && folded == lock);
  }
  it.reset();
  dir->ClearError();
  return there;
}

// Whether an open that met `error` is tried again: while the writer before
// us may still be removing what it held, to the caller's deadline where its
// files are still listed, else for a short while only. Once this writer
// holds the lock file (`lockFileToo` false), that file is its own and only
// the claim folder tells of the writer before.
bool RetryPendingRemoval(rio_dir* dir, const Common::WString& name, bool lockFileToo, const Common::Error& error,
                         PendingRemoval& moment, std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (!MayBePendingRemoval(error) || now >= deadline) return false;
  if (moment.tries++ == 0) moment.since = now;
  return moment.tries <= kPendingRemovalTries || now - moment.since < kPendingRemovalMoment ||
         RemovalUnderWay(dir, name, lockFileToo);
}

Record ReadRecord(i_dir* dir, const Common::WString& name) {
  if (dir == nullptr) return Record();
  std::unique_ptr<i_file> file(dir->OpenI(name.c_str(), true));
  dir->ClearError();
  auto* readable = dynamic_cast<ri_file*>(file.get());
  return readable != nullptr ? ReadRecord(readable) : Record();
}

// What one lock file says.
struct Said {
  unsigned int pending = 0;
  std::uint64_t wholeId = 0;
  unsigned int wholeVolumes = 0;
};

Said Decode(const Record& record) {
  Said said;
  said.pending = DecodeLockRecord(record.bytes, record.size);
  if (!DecodeWholeRecord(record.bytes, record.size, said.wholeId, said.wholeVolumes)) {
    said.wholeId = 0;
    said.wholeVolumes = 0;
  }
  return said;
}

// What the lock files of one archive say together on a share that folds
// case: `spelled`, that of the name as a writer spelled it (all an older
// build reads and writes), and `folded`, that of the case-folded name, which
// every writer of this build keeps whatever its spelling, so that a second
// spelling finds what the first noted. An append's note (its volumes are
// taken away by the next writer) counts only where no later publication
// contradicts it: a note over N volumes beside an archive published with
// more is one a writer of the other lock file outlived, and taking volumes
// away on its word would lose points; such a leftover is damage instead,
// as it was before both were read.
Said Together(const Said& spelled, const Said& folded) {
  Said said;
  if (folded.pending != 0 && spelled.wholeVolumes <= folded.pending)
    said.pending = folded.pending;
  else if (spelled.pending != 0 && folded.wholeVolumes <= spelled.pending)
    said.pending = spelled.pending;
  if (folded.wholeVolumes != 0) {
    said.wholeId = folded.wholeId;
    said.wholeVolumes = folded.wholeVolumes;
    if (spelled.wholeId == folded.wholeId) said.wholeVolumes = std::max(said.wholeVolumes, spelled.wholeVolumes);
  } else {
    said.wholeId = spelled.wholeId;
    said.wholeVolumes = spelled.wholeVolumes;
  }
  return said;
}

// The lock file of the archive `leaf`'s case-folded name, where it is
// another file than that of the name as spelled and the directory folds
// case; empty otherwise.
Common::WString FoldedLockName(i_dir* dir, const unsigned short* leaf) {
  const Common::WString name = ArchiveLockName(leaf);
  const Common::WString folded = ArchiveLockName(FoldedName(leaf).c_str());
  if (folded == name) return Common::WString();
  // Looked for by its own name: the lock file of the spelling may never
  // have been made (a spelling first used by this reader).
  if (!FoldsCase(dir, folded)) return Common::WString();
  return folded;
}

// For readers: what the archive's lock files say (both, where the share
// folds case).
Said ReadSaid(i_dir* dir, const unsigned short* leaf) {
  const Said spelled = Decode(ReadRecord(dir, ArchiveLockName(leaf)));
  if (dir == nullptr) return spelled;
  const Common::WString folded = FoldedLockName(dir, leaf);
  if (folded.empty()) return spelled;
  return Together(spelled, Decode(ReadRecord(dir, folded)));
}

} }  // namespace archive_lock_cpp

ArchiveWriterLock::ArchiveWriterLock(rio_file* file, rio_dir* dir, Common::WString name, bool removable)
    : m_file(file), m_dir(dir), m_name(std::move(name)), m_removable(removable) {
  const archive_lock_cpp::Record record = archive_lock_cpp::ReadRecord(m_file.get());
  m_pending = DecodeLockRecord(record.bytes, record.size);
  if (!DecodeWholeRecord(record.bytes, record.size, m_wholeId, m_wholeVolumes)) {
    m_wholeId = 0;
    m_wholeVolumes = 0;
  }
}

ArchiveWriterLock::~ArchiveWriterLock() {
  Release();
  // The folded name's lock goes last, the reverse of their taking.
  m_folded.reset();
}

void ArchiveWriterLock::Release() {
  if (m_claimed) {
    const Common::WString claim = archive_claim::ClaimName(m_name);
    if (m_dir != nullptr) archive_claim::DropClaim(m_dir, claim);
    archive_claim::LetGo(claim);
    m_claimed = false;
  }
  // Removed while it is still locked; closing the file drops the lock.
  if (m_removable && m_pending == 0 && m_wholeVolumes <= 1 && m_dir != nullptr) {
    m_dir->Remove(m_name.c_str());
    m_dir->ClearError();
  }
  // An SMB share (through smbnetfs) refuses the removal of a file that is
  // open (EBUSY, which is not looked at here) and keeps it. There it stays: removed by name once
  // the lock is let go, it could be another writer's by then, one that
  // opened the name meanwhile and holds its lock, and a third writer would
  // then make a new file and lock that. An empty lock file loses nothing;
  // the next writer takes it as its own.
  m_file.reset();
}

// The lock of the name as spelled comes first, for an older writer takes
// that one alone; on a directory that folds case, the lock of the folded
// name then, which every writer of this build takes there, whatever its
// spelling. Two writers so never wait for each other crosswise: a writer
// waits for the folded name's lock only while it holds its spelling's,
// and the holder of the folded name's lock waits for nothing.
std::unique_ptr<ArchiveWriterLock> ArchiveWriterLock::Take(rio_dir* dir, const unsigned short* leaf,
                                                           unsigned int waitMs, Common::Error& error) {
  error = Common::Error();
  if (dir == nullptr) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const Common::WString name = ArchiveLockName(leaf);
  std::unique_ptr<ArchiveWriterLock> lock = TakeNamed(dir, name, leaf, deadline, error);
  if (lock == nullptr) return nullptr;
  const Common::WString folded = ArchiveLockName(archive_lock_cpp::FoldedName(leaf).c_str());
  if (folded == name || !archive_lock_cpp::FoldsCase(dir, name)) return lock;
  lock->m_folded = TakeNamed(dir, folded, leaf, deadline, error);
  if (lock->m_folded == nullptr) {
    if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, File::ErrorText(File::kOpenError));
    return nullptr;
  }
  // The folded name's lock file is where writers of every spelling keep
  // the archive's records: what a writer of another spelling noted (an
  // append it was killed in, the volumes it published) is this one's to
  // act on too.
  archive_lock_cpp::Said spelled, folding;
  spelled.pending = lock->m_pending;
  spelled.wholeId = lock->m_wholeId;
  spelled.wholeVolumes = lock->m_wholeVolumes;
  folding.pending = lock->m_folded->m_pending;
  folding.wholeId = lock->m_folded->m_wholeId;
  folding.wholeVolumes = lock->m_folded->m_wholeVolumes;
  const archive_lock_cpp::Said together = archive_lock_cpp::Together(spelled, folding);
  lock->m_pending = together.pending;
  lock->m_wholeId = together.wholeId;
  lock->m_wholeVolumes = together.wholeVolumes;
  return lock;
}

std::unique_ptr<ArchiveWriterLock> ArchiveWriterLock::TakeNamed(rio_dir* dir, const Common::WString& name,
                                                                const unsigned short* leaf,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                Common::Error& error) {
  error = Common::Error();
  // Another writer's claim on a share, over the retries.
  archive_claim::ClaimWatch watch;
  archive_lock_cpp::PendingRemoval pendingRemoval;
  for (;;) {
    // An exclusive open locks the file (the lock is the open file's own, so
    // it holds against other threads of this process too); it never
    // truncates what an earlier writer noted.
    rio_file* file = dir->OpenIO(name.c_str(), false);
    Common::Error opened = dir->GetError();
    if (file == nullptr && opened.GetCode() == File::kAccessDenied && !archive_lock_cpp::HeldByAnother(opened) &&
        archive_lock_cpp::FileThere(dir, name))
      opened = archive_lock_cpp::Refused(ShareRefusal::kFileUnwritable, opened);
    if (file == nullptr && opened.GetCode() == File::kNotFound) {
      const file_access_internals access{kFileAccessCreateNew, 0644};
      file = dir->Create(name.c_str(), false, &access);
      opened = dir->GetError();
      // Another writer made it first: open it as theirs.
      if (file == nullptr && opened.GetCode() == File::kAlreadyExist) continue;
      // Locked by another writer in the moment between its making and this
      // writer's lock: that writer's now, waited for below as any holder.
      if (file == nullptr && opened.GetCode() == File::kAccessDenied && !archive_lock_cpp::HeldByAnother(opened) &&
          archive_lock_cpp::EmptyFileThere(dir, name)) {
        // Made, and refused to its maker (an SMB client makes a file and
        // then opens it): the share's rule for the files it makes. The
        // empty file is this writer's and goes.
        opened = archive_lock_cpp::Refused(ShareRefusal::kMadeUnwritable, opened);
        dir->Remove(name.c_str());
        dir->ClearError();
      } else if (file == nullptr && opened.GetCode() == File::kNotFound && archive_lock_cpp::FolderThere(dir)) {
        // The folder is there and the name cannot be made in it.
        opened = archive_lock_cpp::Refused(ShareRefusal::kNameRefused, opened);
      }
    }
    if (file != nullptr) {
      const archive_lock_cpp::Named named = archive_lock_cpp::StillNamed(dir, name, file);
      if (named == archive_lock_cpp::Named::kOther) {
        // The writer before us removed it: the lock is the new file's.
        delete file;
        continue;
      }
      bool claimed = false;
      if (archive_lock_cpp::LocksStayLocal(file)) {
        const Common::WString claim = archive_claim::ClaimName(name);
        archive_claim::Claim state = archive_claim::TryClaim(dir, claim, opened);
        if (state == archive_claim::Claim::kHeld) {
          const archive_claim::ClaimSight sight = archive_claim::SeeClaim(dir, claim);
          const archive_claim::ClaimWatch::Verdict verdict = watch.Judge(sight, std::chrono::steady_clock::now());
          if (verdict != archive_claim::ClaimWatch::Verdict::kWait)
            state = archive_claim::TakeOverClaim(dir, claim, sight, verdict, opened);
        }
        if (state == archive_claim::Claim::kFailed) {
          delete file;
          // The claim folder the writer before us is removing answers so too.
          if (archive_lock_cpp::RetryPendingRemoval(dir, name, false, opened, pendingRemoval, deadline)) {
            Common::Sleep(archive_lock_cpp::kRetryMilliseconds);
            continue;
          }
          error = opened;
          return nullptr;
        }
        claimed = state == archive_claim::Claim::kTaken;
        if (!claimed) {
          delete file;
          file = nullptr;
          // Another writer's, as a byte-range lock held elsewhere reads.
          Common::Error held(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED);
          held.AddSuberror(Common::Error(COMMON_LOCATION, File::kLockError, TEXT_FILE_LOCK_ERROR));
          opened = held;
        }
      }
      if (file != nullptr) {
        std::unique_ptr<ArchiveWriterLock> lock(new ArchiveWriterLock(file, dir, name, named == archive_lock_cpp::Named::kSame));
        lock->m_claimed = claimed;
        return lock;
      }
    }
    if (opened.GetCode() == File::kUnsupported) return nullptr;
    if (file == nullptr &&
        archive_lock_cpp::RetryPendingRemoval(dir, name, true, opened, pendingRemoval, deadline)) {
      Common::Sleep(archive_lock_cpp::kRetryMilliseconds);
      continue;
    }
    if (!archive_lock_cpp::HeldByAnother(opened)) {
      // No other writer: the directory's own failure (no such directory, no
      // right to write), which writing a volume would meet as well.
      error = opened.Failed() ? opened : Common::Error(COMMON_LOCATION, File::kOpenError, File::ErrorText(File::kOpenError));
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = archive_lock_cpp::LockedError(COMMON_LOCATION, leaf, opened);
      return nullptr;
    }
    // Another writer holds it: I/O errors after this are its letting go,
    // which gets a moment of its own. Counted over the whole wait, errors
    // of an earlier moment used it up, and the holder's letting go then
    // ended this writer with an I/O error instead of the lock.
    pendingRemoval = archive_lock_cpp::PendingRemoval();
    Common::Sleep(archive_lock_cpp::kRetryMilliseconds);
  }
}

Common::Error ArchiveWriterLock::Store(const unsigned char* data, unsigned int size) {
  m_file->Seek(0);
  if (size != 0 && !m_file->IsErrorPending()) {
    unsigned long done = 0;
    m_file->Write(data, size, done);
    if (!m_file->IsErrorPending() && done != size)
      return Common::Error(COMMON_LOCATION, File::kDiskFull, File::ErrorText(File::kDiskFull));
  }
  if (!m_file->IsErrorPending()) m_file->Truncate(size);
  // On disk before the append writes a byte: a crash must find the note.
  if (!m_file->IsErrorPending()) m_file->Flush();
  return m_file->GetError();
}

Common::Error ArchiveWriterLock::NoteAppend(unsigned int wholeVolumes) {
  // Where the share folds case the note goes into the folded name's lock
  // file alone, which every writer of this build reads. The spelling's
  // keeps what was published: a writer of another spelling may take the
  // append's leftover away and append after it, and a note left in this
  // file would then make an older writer of this spelling, which reads no
  // other, take that writer's volumes for the leftover.
  if (m_folded) {
    const Common::Error error = m_folded->NoteAppend(wholeVolumes);
    if (error.IsSuccess()) m_pending = wholeVolumes;
    return error;
  }
  unsigned char record[kLockRecordSize];
  EncodeLockRecord(wholeVolumes, record);
  const Common::Error error = Store(record, kLockRecordSize);
  if (error.IsSuccess()) m_pending = wholeVolumes;
  return error;
}

Common::Error ArchiveWriterLock::ClearAppend() {
  if (m_wholeVolumes != 0) {
    const Common::Error error = NoteWhole(m_wholeId, m_wholeVolumes);
    if (error.IsSuccess()) m_pending = 0;
    return error;
  }
  if (m_folded)
    if (const Common::Error error = m_folded->NoteWhole(0, 0); error.Failed()) return error;
  const Common::Error error = Store(nullptr, 0);
  if (error.IsSuccess()) m_pending = 0;
  return error;
}

Common::Error ArchiveWriterLock::NoteWhole(std::uint64_t archiveId, unsigned int volumes) {
  // Both lock files, where the share folds case: the folded name's for
  // writers of every spelling, the spelling's for an older writer of it.
  if (m_folded)
    if (const Common::Error error = m_folded->NoteWhole(archiveId, volumes); error.Failed()) return error;
  if (archiveId == 0 || volumes == 0) {
    const Common::Error error = Store(nullptr, 0);
    if (error.IsSuccess()) {
      m_pending = 0;
      m_wholeId = 0;
      m_wholeVolumes = 0;
    }
    return error;
  }
  unsigned char record[kWholeRecordSize];
  EncodeWholeRecord(archiveId, volumes, record);
  const Common::Error error = Store(record, kWholeRecordSize);
  if (error.IsSuccess()) {
    m_pending = 0;
    m_wholeId = archiveId;
    m_wholeVolumes = volumes;
  }
  return error;
}

unsigned int PendingAppendVolumes(i_dir* dir, const unsigned short* leaf) {
  return archive_lock_cpp::ReadSaid(dir, leaf).pending;
}

unsigned int PublishedVolumes(i_dir* dir, const unsigned short* leaf, std::uint64_t archiveId) {
  const archive_lock_cpp::Said spelled =
      archive_lock_cpp::Decode(archive_lock_cpp::ReadRecord(dir, ArchiveLockName(leaf)));
  unsigned int volumes = spelled.wholeId == archiveId ? spelled.wholeVolumes : 0;
  // The folded name's lock file, where the share folds case, may name
  // another archive (one an older writer replaced under this spelling):
  // each counts only for the archive it names.
  const Common::WString folded = dir != nullptr ? archive_lock_cpp::FoldedLockName(dir, leaf) : Common::WString();
  if (!folded.empty()) {
    const archive_lock_cpp::Said other = archive_lock_cpp::Decode(archive_lock_cpp::ReadRecord(dir, folded));
    if (other.wholeId == archiveId) volumes = std::max(volumes, other.wholeVolumes);
  }
  return archiveId != 0 ? volumes : 0;
}

}  // namespace backupmedia
