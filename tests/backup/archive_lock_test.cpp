// The archive's writer lock, its note of an append under way, and volume
// files that are created only where nothing carries their name.

#include "backup/archive_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive_claim.h"
#include "backup/archive_create.h"
#include "backup/file_space.h"
#include "common/text.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "memory_dir.h"
#include "testing/temp_dir.h"

namespace archive_lock_test {

using BackupTest::W;

TEST(ArchiveLock, TheRecordRoundTripsAndAnythingElseReadsAsNoAppend) {
  unsigned char record[backupmedia::kLockRecordSize];
  for (const unsigned int count : {1u, 2u, 77u, 0xFFFFFFFEu}) {
    backupmedia::EncodeLockRecord(count, record);
    EXPECT_EQ(backupmedia::DecodeLockRecord(record, sizeof record), count);
  }
  backupmedia::EncodeLockRecord(5, record);
  EXPECT_EQ(backupmedia::DecodeLockRecord(record, 0), 0u) << "empty: no append under way";
  EXPECT_EQ(backupmedia::DecodeLockRecord(record, sizeof record - 1), 0u) << "cut";
  EXPECT_EQ(backupmedia::DecodeLockRecord(nullptr, sizeof record), 0u);
  for (const std::size_t at : {0u, 7u, 8u, 12u, 15u}) {
    unsigned char changed[sizeof record];
    std::copy(record, record + sizeof record, changed);
    changed[at] ^= 0x10;
    EXPECT_EQ(backupmedia::DecodeLockRecord(changed, sizeof changed), 0u) << "byte " << at;
  }
}

TEST(ArchiveLock, TheLockNameIsShortAndBelongsToOneArchiveName) {
  const Common::WString a = backupmedia::ArchiveLockName(W("a.kst").c_str());
  EXPECT_EQ(a, backupmedia::ArchiveLockName(W("a.kst").c_str()));
  EXPECT_NE(a, backupmedia::ArchiveLockName(W("b.kst").c_str()));
  EXPECT_NE(a, backupmedia::ArchiveLockName(W("a2.kst").c_str()));
  const Common::WString longest = backupmedia::ArchiveLockName(W(std::string(251, 'x').append(".kst")).c_str());
  EXPECT_EQ(longest.size(), a.size());
  EXPECT_LT(a.size(), 40u);
}

TEST(ArchiveLock, ASecondWriterWaitsAndFailsClearlyAndTheNoteOutlivesTheHolder) {
  Testing::TempDir temp;
  posix_dir dir(temp.Path());
  const Common::WString name = W("vm.kst");
  Common::Error error;
  auto first = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
  ASSERT_TRUE(first) << error.GetCode();
  EXPECT_EQ(first->Pending(), 0u);
  // Another open of the lock, in this process as in another one.
  auto second = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 300, error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error.GetCode(), File::kLockError);
  const Common::WString text = error.GetText();
  EXPECT_NE(text.find(name), Common::WString::npos);
  // Another archive's lock is another lock.
  auto other = backupmedia::ArchiveWriterLock::Take(&dir, W("other.kst").c_str(), 0, error);
  EXPECT_TRUE(other);

  ASSERT_TRUE(first->NoteAppend(3).IsSuccess());
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&dir, name.c_str()), 3u);
  first.reset();  // a writer that died: the note stays
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&dir, name.c_str()), 3u);
  second = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
  ASSERT_TRUE(second) << error.GetCode();
  EXPECT_EQ(second->Pending(), 3u);
  ASSERT_TRUE(second->ClearAppend().IsSuccess());
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&dir, name.c_str()), 0u);
  EXPECT_EQ(second->Pending(), 0u);
}

// A share that folds names to lower case and keeps them so (as Samba's
// "case sensitive = no", "preserve case = no" does): every spelling of a
// name is the one file.
class FoldingDir : public rio_dir_delegate {
 public:
  explicit FoldingDir(const std::string& path) : rio_dir_delegate(new posix_dir(path)) {}
  using rio_dir_delegate::Create;
  using rio_dir_delegate::OpenI;
  using rio_dir_delegate::OpenIO;
  ri_file* OpenI(const unsigned short* name, bool shared) override {
    return rio_dir_delegate::OpenI(Fold(name).c_str(), shared);
  }
  rio_file* OpenIO(const unsigned short* name, bool shared) override {
    return rio_dir_delegate::OpenIO(Fold(name).c_str(), shared);
  }
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override {
    return rio_dir_delegate::Create(Fold(name).c_str(), shared, access);
  }
  void Remove(const unsigned short* name) override { rio_dir_delegate::Remove(Fold(name).c_str()); }

 private:
  static Common::WString Fold(const unsigned short* name) {
    Common::WString folded(name);
    EXPECT_TRUE(Common::ConvertToLowerCase(folded));
    return folded;
  }
};

// Two writers that spell the archive's name differently on a share that
// folds case write the one archive: the second waits and is refused in
// the words one spelling gets, whichever spellings meet, the one in lower
// case (which an older writer's lock also answers to) among them. Where
// case is kept the spellings are two archives, with a lock each.
TEST(ArchiveLock, WritersOfOneArchiveMeetWhateverTheirSpellingWhereTheShareFoldsCase) {
  Testing::TempDir temp;
  FoldingDir folding(temp.Path());
  const struct {
    const char* first;
    const char* second;
  } spellings[] = {{"Vm.KST", "vM.kst"}, {"vm.kst", "VM.KST"}, {"VM.KST", "vm.kst"}, {"Backup \xc3\x84.kst", "backup \xc3\xa4.KST"}};
  for (const auto& s : spellings) {
    SCOPED_TRACE(std::string(s.first) + " then " + s.second);
    Common::Error error;
    auto first = backupmedia::ArchiveWriterLock::Take(&folding, Common::Utf8ToWString(s.first).c_str(), 0, error);
    ASSERT_TRUE(first) << error.GetCode();
    const auto asked = std::chrono::steady_clock::now();
    auto second = backupmedia::ArchiveWriterLock::Take(&folding, Common::Utf8ToWString(s.second).c_str(), 300, error);
    EXPECT_FALSE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300)) << "it waited";
    EXPECT_EQ(error.GetCode(), File::kLockError);
    EXPECT_NE(error.GetText().find(Common::Utf8ToWString(s.second)), Common::WString::npos) << "the words name the archive as spelled";
    // An append's note is found by readers of either spelling.
    ASSERT_TRUE(first->NoteAppend(2).IsSuccess());
    EXPECT_EQ(backupmedia::PendingAppendVolumes(&folding, Common::Utf8ToWString(s.first).c_str()), 2u);
    EXPECT_EQ(backupmedia::PendingAppendVolumes(&folding, Common::Utf8ToWString(s.second).c_str()), 2u);
    ASSERT_TRUE(first->ClearAppend().IsSuccess());
    first.reset();
    second = backupmedia::ArchiveWriterLock::Take(&folding, Common::Utf8ToWString(s.second).c_str(), 0, error);
    EXPECT_TRUE(second) << "free once the first let go: " << error.GetCode();
    second.reset();
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << "both lock files go with their writer";
  }
  posix_dir keeping(temp.Path());
  Common::Error error;
  auto upper = backupmedia::ArchiveWriterLock::Take(&keeping, W("VM.KST").c_str(), 0, error);
  ASSERT_TRUE(upper) << error.GetCode();
  auto lower = backupmedia::ArchiveWriterLock::Take(&keeping, W("vm.kst").c_str(), 0, error);
  EXPECT_TRUE(lower) << "another archive where case is kept: " << error.GetCode();
  lower.reset();
  upper.reset();
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
}

// The bytes of the lock file of the archive `leaf` in `folder`.
std::string LockFileOf(const std::string& folder, const char* leaf) {
  return Testing::ReadWholeFile(folder + "/" + Common::WStringToUtf8(backupmedia::ArchiveLockName(Common::Utf8ToWString(leaf).c_str())));
}

void WriteLockFileOf(const std::string& folder, const char* leaf, const unsigned char* bytes, std::size_t size) {
  std::ofstream(folder + "/" + Common::WStringToUtf8(backupmedia::ArchiveLockName(Common::Utf8ToWString(leaf).c_str())),
                std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// Where the share folds case, what one spelling's writer notes (an append
// it was killed in, the volumes it published) the writers and readers of
// every other spelling act on as it would; the spelling's own lock file
// keeps the publication alone, for an older writer that reads no other.
// A note that a later publication in the other lock file contradicts is
// none: the volumes past it are that writer's, not a leftover.
TEST(ArchiveLock, WhereTheShareFoldsCaseEverySpellingFindsWhatAnotherNoted) {
  Testing::TempDir temp;
  FoldingDir folding(temp.Path());
  constexpr std::uint64_t kId = 0x1122334455667788ull;
  Common::Error error;
  auto killed = backupmedia::ArchiveWriterLock::Take(&folding, W("Backup.KST").c_str(), 0, error);
  ASSERT_TRUE(killed) << error.GetCode();
  ASSERT_TRUE(killed->NoteWhole(kId, 2).IsSuccess());
  ASSERT_TRUE(killed->NoteAppend(2).IsSuccess());
  killed.reset();  // killed in its append: the note stays
  unsigned char whole[backupmedia::kWholeRecordSize];
  backupmedia::EncodeWholeRecord(kId, 2, whole);
  EXPECT_EQ(LockFileOf(temp.Path(), "Backup.KST"), std::string(reinterpret_cast<const char*>(whole), sizeof whole))
      << "the spelling's lock file keeps the publication, no note";
  for (const char* other : {"BACKUP.kst", "backup.kst"})
    EXPECT_EQ(backupmedia::PendingAppendVolumes(&folding, W(other).c_str()), 2u) << other;
  auto next = backupmedia::ArchiveWriterLock::Take(&folding, W("BACKUP.kst").c_str(), 0, error);
  ASSERT_TRUE(next) << error.GetCode();
  EXPECT_EQ(next->Pending(), 2u) << "the killed append's leftover is the second spelling's to take away";
  ASSERT_TRUE(next->ClearAppend().IsSuccess());
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&folding, W("Backup.KST").c_str()), 0u);
  ASSERT_TRUE(next->NoteWhole(kId, 3).IsSuccess());
  next.reset();
  for (const char* any : {"Backup.KST", "BACKUP.kst", "backup.kst", "bAcKuP.KsT"})
    EXPECT_EQ(backupmedia::PublishedVolumes(&folding, W(any).c_str(), kId), 3u) << any;
  EXPECT_EQ(backupmedia::PublishedVolumes(&folding, W("backup.kst").c_str(), kId + 1), 0u) << "another archive's id";

  // An older writer of the first spelling, which reads and writes its own
  // lock file alone, killed in an append over the 3 volumes: its note
  // stands, as the publication beside it is older.
  unsigned char note[backupmedia::kLockRecordSize];
  backupmedia::EncodeLockRecord(3, note);
  WriteLockFileOf(temp.Path(), "Backup.KST", note, sizeof note);
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&folding, W("Backup.KST").c_str()), 3u);
  // One over 2 volumes beside a publication of 3 was outlived by a writer
  // of another spelling, which appended since: no volume is taken away.
  backupmedia::EncodeLockRecord(2, note);
  WriteLockFileOf(temp.Path(), "Backup.KST", note, sizeof note);
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&folding, W("Backup.KST").c_str()), 0u);
  auto stale = backupmedia::ArchiveWriterLock::Take(&folding, W("Backup.KST").c_str(), 0, error);
  ASSERT_TRUE(stale) << error.GetCode();
  EXPECT_EQ(stale->Pending(), 0u);
  stale.reset();
  // The same the other way round: a note in the folded name's lock file
  // that the spelling's publication outlived.
  WriteLockFileOf(temp.Path(), "backup.kst", note, sizeof note);
  backupmedia::EncodeWholeRecord(kId, 3, whole);
  WriteLockFileOf(temp.Path(), "Backup.KST", whole, sizeof whole);
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&folding, W("Backup.KST").c_str()), 0u);
  stale = backupmedia::ArchiveWriterLock::Take(&folding, W("Backup.KST").c_str(), 0, error);
  ASSERT_TRUE(stale) << error.GetCode();
  EXPECT_EQ(stale->Pending(), 0u);
  stale.reset();

  // Where case is kept the other spelling is another archive, its lock
  // file none of this one's.
  posix_dir keeping(temp.Path());
  EXPECT_EQ(backupmedia::PendingAppendVolumes(&keeping, W("Backup.KST").c_str()), 0u);
}

// A share that keeps a file removed while it is open (as one through
// smbnetfs does), where another writer opens the lock's name after the
// first one let its lock go and before that one's last word on the file.
class KeepingShareDir : public rio_dir_delegate {
 public:
  explicit KeepingShareDir(const std::string& path) : rio_dir_delegate(new posix_dir(path)) {}
  std::function<void()> beforeLaterRemoval;
  void Remove(const unsigned short* name) override {
    if (!m_keptOnce) {
      m_keptOnce = true;
      ClearError();
      return;
    }
    if (beforeLaterRemoval) {
      const std::function<void()> run = std::move(beforeLaterRemoval);
      beforeLaterRemoval = nullptr;
      run();
    }
    rio_dir_delegate::Remove(name);
  }

 private:
  bool m_keptOnce = false;
};

// The writer that ends removes its lock file only while it holds the lock:
// a writer that takes the lock after it keeps its lock file, whatever the
// share does with a removal, and is the only writer until it ends.
TEST(ArchiveLock, AnEndingWriterNeverRemovesTheLockFileOfTheWriterAfterIt) {
  Testing::TempDir temp;
  KeepingShareDir dir(temp.Path());
  const Common::WString name = W("vm.kst");
  const std::string lockPath = temp.Join(Common::WStringToUtf8(backupmedia::ArchiveLockName(name.c_str())));
  Common::Error error;
  auto first = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
  ASSERT_TRUE(first) << error.GetCode();
  std::unique_ptr<backupmedia::ArchiveWriterLock> second;
  const auto takeSecond = [&] { second = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error); };
  dir.beforeLaterRemoval = takeSecond;
  first.reset();
  if (!second) takeSecond();
  ASSERT_TRUE(second) << "the next writer took the lock: " << error.GetCode();
  struct stat st{};
  EXPECT_EQ(::stat(lockPath.c_str(), &st), 0) << "the next writer's lock file is gone";
  // A third writer is refused while the second holds the lock.
  EXPECT_FALSE(backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error));
  EXPECT_EQ(error.GetCode(), File::kLockError);
  second.reset();
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << "removed while locked, where the share does so";
}

// A folder where another writer opens and locks the lock file in the moment
// between its creation by this writer and this writer's lock on it (two
// processes started together meet so, now and then).
class LockedBetweenDir : public rio_dir_delegate {
 public:
  explicit LockedBetweenDir(const std::string& path) : rio_dir_delegate(new posix_dir(path)), m_path(path) {}
  using rio_dir_delegate::Create;
  std::unique_ptr<backupmedia::ArchiveWriterLock> other;
  const unsigned short* leaf = nullptr;
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override {
    if (other || leaf == nullptr) return rio_dir_delegate::Create(name, shared, access);
    const int fd = ::open((m_path + "/" + Common::WStringToUtf8(name)).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return rio_dir_delegate::Create(name, shared, access);
    ::close(fd);
    Common::Error error;
    other = backupmedia::ArchiveWriterLock::Take(&m_otherDir, leaf, 0, error);
    EXPECT_TRUE(other) << error.GetCode();
    // What the creator's own lock then meets.
    return rio_dir_delegate::OpenIO(name, shared);
  }

 private:
  std::string m_path;
  posix_dir m_otherDir{m_path};
};

// The writer that made the lock file and lost the lock on it to another
// waits for that writer: it neither removes the file the other holds nor
// makes a new one to lock beside it (two writers would then write the same
// temporary volumes).
TEST(ArchiveLock, AWriterWhoseNewLockFileAnotherLockedFirstWaitsForIt) {
  Testing::TempDir temp;
  LockedBetweenDir dir(temp.Path());
  const Common::WString name = W("vm.kst");
  dir.leaf = name.c_str();
  const std::string lockPath = temp.Join(Common::WStringToUtf8(backupmedia::ArchiveLockName(name.c_str())));
  Common::Error error;
  auto late = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 300, error);
  ASSERT_TRUE(dir.other) << "the other writer locked the new file";
  EXPECT_FALSE(late) << "two writers hold the archive's lock";
  EXPECT_EQ(error.GetCode(), File::kLockError);
  struct stat st{};
  EXPECT_EQ(::stat(lockPath.c_str(), &st), 0) << "the other writer's lock file is gone";
  // Once the other is done the lock is the waiting writer's.
  dir.other.reset();
  dir.leaf = nullptr;
  late = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
  EXPECT_TRUE(late) << error.GetCode();
}

// A share where the lock file's byte-range lock stays with the process
// that took it (a FUSE mount of an SMB share, one per process): every open
// of the lock file succeeds, and only the claim folder beside it keeps two
// writers apart, here two threads as there two processes.
class LocksStayLocalDir : public rio_dir_delegate {
 public:
  explicit LocksStayLocalDir(const std::string& path) : rio_dir_delegate(new posix_dir(path)) {}
  using rio_dir_delegate::Create;
  using rio_dir_delegate::OpenIO;
  rio_file* OpenIO(const unsigned short* name, bool) override { return Wrap(rio_dir_delegate::OpenIO(name, true)); }
  rio_file* Create(const unsigned short* name, bool, const file_access_internals* access) override {
    return Wrap(rio_dir_delegate::Create(name, true, access));
  }

 private:
  class SaysLocksStayLocal : public rio_file_delegate {
   public:
    using rio_file_delegate::rio_file_delegate;
    void IOCTL(ioctl_argument& request) override {
      if (request.code != kIoctlGetLocksStayLocal) return rio_file_delegate::IOCTL(request);
      static_cast<ioctl_get_locks_stay_local&>(request).local = true;
    }
  };
  static rio_file* Wrap(rio_file* file) { return file != nullptr ? new SaysLocksStayLocal(file) : nullptr; }
};

std::string FirstLineOf(const std::string& path) {
  std::string line;
  std::ifstream in(path);
  std::getline(in, line);
  return line;
}

// An owner record of this machine and boot for process `pid` started at
// `started` (none: a record without the start time).
std::string OwnerOf(long long pid, const std::string& started) {
  return FirstLineOf("/etc/machine-id") + " " + FirstLineOf("/proc/sys/kernel/random/boot_id") + " " +
         std::to_string(pid) + (started.empty() ? "" : " " + started) + "\n";
}

// The folders beside the lock file: the claim and whatever a taker set
// aside and left.
std::vector<std::string> FoldersIn(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    if (entry.is_directory()) out.push_back(entry.path().filename().string());
  return out;
}

// A claim whose writer is gone is taken over at once, also when its
// process id was given to another process since (a process started at
// another time than the one the claim notes); a claim whose process lives
// with the start time it notes, or that notes none, is waited for.
TEST(ArchiveLock, OnAShareAClaimWhoseProcessIdNowNamesAnotherProcessIsTakenOverAtOnce) {
  Testing::TempDir temp;
  LocksStayLocalDir dir(temp.Path());
  const Common::WString name = W("vm.kst");
  const std::string claimName = Common::WStringToUtf8(backupmedia::ArchiveLockName(name.c_str())) + ".held";
  const std::string claim = temp.Join(claimName);
  const long long self = static_cast<long long>(::getpid());
  const auto startOf = [](long long pid) {
    int status = -1;
    std::string started = Testing::Capture("cut -d' ' -f22 /proc/" + std::to_string(pid) + "/stat", &status);
    EXPECT_EQ(status, 0);
    while (!started.empty() && started.back() == '\n') started.pop_back();
    return started;
  };
  const std::string started = startOf(self);
  ASSERT_FALSE(started.empty());
  const std::string earlier = std::to_string(std::stoull(started) + 1);
  // Another process that lives: the one that started this test.
  const long long parent = static_cast<long long>(::getppid());
  const std::string parentStarted = startOf(parent);
  ASSERT_FALSE(parentStarted.empty());
  Common::Error error;
  {
    // A live writer's claim keeps the next one out.
    auto first = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
    ASSERT_TRUE(first) << error.GetCode();
    EXPECT_EQ(FirstLineOf(claim + "/owner") + "\n", OwnerOf(self, started));
    EXPECT_FALSE(backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 300, error));
    EXPECT_EQ(error.GetCode(), File::kLockError);
  }
  EXPECT_TRUE(FoldersIn(temp.Path()).empty());
  struct Case {
    const char* what;
    std::string record;
    bool taken;
  };
  const Case cases[] = {
      {"a process id given again", OwnerOf(self, earlier), true},
      {"a process that lives", OwnerOf(parent, parentStarted), false},
      {"a record without the start time", OwnerOf(self, ""), false},
      // Left by a writer of this process that could not remove it, which
      // no writer here holds any more.
      {"this process, none of whose writers holds it", OwnerOf(self, started), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directory(claim);
    std::ofstream(claim + "/owner") << c.record;
    auto lock = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), c.taken ? 0 : 300, error);
    EXPECT_EQ(lock != nullptr, c.taken) << error.GetCode();
    if (lock) {
      EXPECT_EQ(FirstLineOf(claim + "/owner") + "\n", OwnerOf(self, started));
      EXPECT_EQ(FoldersIn(temp.Path()), std::vector<std::string>{claimName});
      lock.reset();
    }
    std::filesystem::remove_all(claim);
    EXPECT_TRUE(FoldersIn(temp.Path()).empty());
  }
}

// A share that fails every call while `away` (its server gone for a
// moment), as an SMB client through smbnetfs answers then.
class AwayDir : public LocksStayLocalDir {
 public:
  using LocksStayLocalDir::LocksStayLocalDir;
  using LocksStayLocalDir::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    if (!away) return LocksStayLocalDir::OpenDir(name);
    Fail();
    return nullptr;
  }
  void Remove(const unsigned short* name) override { away ? Fail() : LocksStayLocalDir::Remove(name); }
  void RemoveDir(const unsigned short* name) override { away ? Fail() : LocksStayLocalDir::RemoveDir(name); }
  bool away = false;

 private:
  void Fail() {
    Common::Error error(COMMON_LOCATION, File::kOpenError, File::ErrorText(File::kOpenError));
    error.AddPosixError(EIO);
    SetError(error);
  }
};

// A writer that lets go while its share is away leaves its claim, with its
// record, behind: the next writer of this process (a failed append taking
// its volumes away once the server is back) takes it at once. It waited
// the whole wait for a writer it took for a live one elsewhere, and then
// failed: the append's leftover stayed. A writer of this process that
// holds the claim still keeps a second one out.
TEST(ArchiveLock, OnAShareAClaimThisProcessCouldNotRemoveIsTakenByItsNextWriterAtOnce) {
  Testing::TempDir temp;
  AwayDir dir(temp.Path());
  const Common::WString name = W("vm.kst");
  const std::string claim = temp.Join(
      Common::WStringToUtf8(backupmedia::archive_claim::ClaimName(backupmedia::ArchiveLockName(name.c_str()))));
  Common::Error error;
  auto first = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
  ASSERT_TRUE(first) << error.GetCode();
  EXPECT_FALSE(backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 300, error));
  EXPECT_EQ(error.GetCode(), File::kLockError);
  dir.away = true;
  first.reset();
  dir.away = false;
  ASSERT_TRUE(std::filesystem::exists(claim + "/owner"));
  auto next = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 5000, error);
  EXPECT_TRUE(next) << error.GetCode();
  next.reset();
  EXPECT_FALSE(std::filesystem::exists(claim));
}

// A record a taker set aside to judge it and then left (the taker killed in
// that moment) goes with the claim when the writer that holds it ends:
// else the folder would stay without a record, and every later writer
// would wait for it as for a writer that has not noted itself yet.
TEST(ArchiveLock, OnAShareARecordATakerSetAsideAndLeftGoesWithTheClaim) {
  Testing::TempDir temp;
  LocksStayLocalDir dir(temp.Path());
  const Common::WString name = W("vm.kst");
  const std::string claimName = Common::WStringToUtf8(backupmedia::ArchiveLockName(name.c_str())) + ".held";
  const std::string claim = temp.Join(claimName);
  std::filesystem::create_directory(claim);
  std::ofstream(claim + "/owner") << FirstLineOf("/etc/machine-id") + " an-earlier-boot 1\n";
  std::ofstream(claim + "/owner.4242-0.gone") << FirstLineOf("/etc/machine-id") + " an-earlier-boot 2\n";
  // A name like it that is none of a taker's stays.
  std::ofstream(temp.Join("owner.4242-0.gone")) << "not in the claim\n";
  Common::Error error;
  {
    auto lock = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
    ASSERT_TRUE(lock) << error.GetCode();
  }
  EXPECT_TRUE(FoldersIn(temp.Path()).empty());
  EXPECT_TRUE(std::filesystem::exists(temp.Join("owner.4242-0.gone")));
  // The next writer takes the archive at once.
  auto next = backupmedia::ArchiveWriterLock::Take(&dir, name.c_str(), 0, error);
  EXPECT_TRUE(next) << error.GetCode();
}

// Writers that find one dead claim at the same moment each judge it dead;
// one of them takes the archive, the others find its claim and wait, and
// nothing of the dead claim is left. Each has the folder open on its own,
// as a process of its own would.
TEST(ArchiveLock, OnAShareOfWritersThatTakeOverOneDeadClaimAtOnceOneWins) {
  Testing::TempDir temp;
  const Common::WString name = W("vm.kst");
  const std::string claimName = Common::WStringToUtf8(backupmedia::ArchiveLockName(name.c_str())) + ".held";
  const std::string claim = temp.Join(claimName);
  constexpr int kTakers = 6;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::create_directory(claim);
    // A writer of this machine before its last boot.
    std::ofstream(claim + "/owner") << FirstLineOf("/etc/machine-id") + " an-earlier-boot 1\n";
    std::vector<std::unique_ptr<LocksStayLocalDir>> dirs;
    for (int i = 0; i < kTakers; ++i) dirs.push_back(std::make_unique<LocksStayLocalDir>(temp.Path()));
    std::vector<std::unique_ptr<backupmedia::ArchiveWriterLock>> locks(kTakers);
    std::atomic<int> ready{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i) {
      takers.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kTakers) std::this_thread::yield();
        Common::Error refused;
        locks[i] = backupmedia::ArchiveWriterLock::Take(dirs[i].get(), name.c_str(), 0, refused);
      });
    }
    for (std::thread& taker : takers) taker.join();
    int holders = 0;
    for (const auto& lock : locks) holders += lock != nullptr;
    EXPECT_EQ(holders, 1);
    EXPECT_EQ(FoldersIn(temp.Path()), std::vector<std::string>{claimName});
    locks.clear();
    EXPECT_TRUE(FoldersIn(temp.Path()).empty());
    std::filesystem::remove_all(claim);
  }
}

// A directory whose claim folders let other writers' steps run right after
// the next rename, create or remove in them, once: the moment of a race,
// run by hand.
class SteppedDir : public rio_dir_delegate {
 public:
  explicit SteppedDir(const std::string& path) : rio_dir_delegate(new posix_dir(path)) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    rio_dir* folder = rio_dir_delegate::OpenDir(name);
    return folder != nullptr ? new Folder(folder, m_between) : nullptr;
  }
  void Between(std::function<void()> steps) { *m_between = std::move(steps); }

 private:
  class Folder : public rio_dir_delegate {
   public:
    Folder(rio_dir* folder, std::shared_ptr<std::function<void()>> between)
        : rio_dir_delegate(folder), m_between(std::move(between)) {}
    using rio_dir_delegate::Create;
    void Rename(const unsigned short* from, const unsigned short* to) override {
      rio_dir_delegate::Rename(from, to);
      Run();
    }
    rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override {
      rio_file* file = rio_dir_delegate::Create(name, shared, access);
      Run();
      return file;
    }
    void Remove(const unsigned short* name) override {
      rio_dir_delegate::Remove(name);
      Run();
    }

   private:
    void Run() {
      if (!*m_between) return;
      const std::function<void()> steps = std::move(*m_between);
      *m_between = nullptr;
      steps();
    }
    std::shared_ptr<std::function<void()>> m_between;
  };
  std::shared_ptr<std::function<void()>> m_between = std::make_shared<std::function<void()>>();
};

// A directory whose claim folders write only the first `bytes` bytes of a
// file and answer the rest as written short: a share that is full.
class FullShareDir : public rio_dir_delegate {
 public:
  FullShareDir(const std::string& path, unsigned long bytes) : rio_dir_delegate(new posix_dir(path)), m_bytes(bytes) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    rio_dir* folder = rio_dir_delegate::OpenDir(name);
    return folder != nullptr ? new Folder(folder, m_bytes) : nullptr;
  }

 private:
  class ShortFile : public rio_file_delegate {
   public:
    ShortFile(rio_file* file, unsigned long bytes) : rio_file_delegate(file), m_bytes(bytes) {}
    void Write(const void* data, unsigned long size, unsigned long& done) override {
      rio_file_delegate::Write(data, std::min(size, m_bytes), done);
    }

   private:
    const unsigned long m_bytes;
  };
  class Folder : public rio_dir_delegate {
   public:
    Folder(rio_dir* folder, unsigned long bytes) : rio_dir_delegate(folder), m_bytes(bytes) {}
    using rio_dir_delegate::Create;
    rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override {
      rio_file* file = rio_dir_delegate::Create(name, shared, access);
      return file != nullptr ? new ShortFile(file, m_bytes) : nullptr;
    }

   private:
    const unsigned long m_bytes;
  };
  const unsigned long m_bytes;
};

// A share that answers the first `failures` opens of the lock file (or,
// with `claims`, creations of the claim folder) with an I/O error, as an
// SMB share does while the writer before removes the file or the folder
// and has not let go of it yet.
class PendingRemovalDir : public LocksStayLocalDir {
 public:
  PendingRemovalDir(const std::string& path, int failures, bool claims)
      : LocksStayLocalDir(path), m_failures(failures), m_claims(claims) {}
  using LocksStayLocalDir::CreateDir;
  using LocksStayLocalDir::OpenIO;
  rio_file* OpenIO(const unsigned short* name, bool shared) override {
    if (!m_claims && Fails()) return nullptr;
    return LocksStayLocalDir::OpenIO(name, shared);
  }
  void CreateDir(const unsigned short* name, const file_access_internals* access) override {
    if (m_claims && Fails()) return;
    LocksStayLocalDir::CreateDir(name, access);
  }
  int Failed() const { return m_failed; }

 private:
  bool Fails() {
    if (m_failed >= m_failures) return false;
    ++m_failed;
    Common::Error error(COMMON_LOCATION, File::kOpenError, File::ErrorText(File::kOpenError));
    error.AddPosixError(EIO);
    SetError(error);
    return true;
  }
  const int m_failures;
  const bool m_claims;
  int m_failed = 0;
};

// A moment of I/O errors while the writer before lets go is waited out;
// errors that go on are the share's, and answered as such within seconds,
// not at the end of the writer's whole wait. While the lock file is still
// listed (the writer before is slow to let go on a loaded machine) the
// errors are waited out past that moment. Three seconds of errors with
// nothing listed is what smbnetfs gives after a writer has let go.
TEST(ArchiveLock, OnAShareAnOpenThatFailsWhileTheWriterBeforeLetsGoIsTriedAgainForAMoment) {
  const struct {
    int failures;
    bool claims;
    bool taken;
    bool listed;
  } cases[] = {{3, false, true, false},     {3, true, true, false},  {30, false, true, false},
               {30, true, true, false},     {1000, false, false, false}, {1000, true, false, false},
               {40, false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + (c.claims ? " claim folders" : " lock files") +
                 (c.listed ? ", listed" : ""));
    Testing::TempDir temp;
    if (c.listed)
      std::ofstream(temp.Join(Common::WStringToUtf8(backupmedia::ArchiveLockName(W("vm.kst").c_str()))));
    PendingRemovalDir dir(temp.Path(), c.failures, c.claims);
    Common::Error error;
    const auto started = std::chrono::steady_clock::now();
    auto lock = backupmedia::ArchiveWriterLock::Take(&dir, W("vm.kst").c_str(), 60000, error);
    EXPECT_EQ(static_cast<bool>(lock), c.taken) << error.GetCode();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (c.taken) {
      EXPECT_EQ(dir.Failed(), c.failures);
    } else {
      EXPECT_EQ(error.GetCode(), File::kOpenError);
      EXPECT_GT(dir.Failed(), 1);
    }
  }
}

// Creations of the claim folder as a writer waiting on a share meets them:
// `burst` I/O errors while the writer before it lets go of its claim, then
// the claim of the next writer, which holds for `held` tries and lets go
// in the same way, with `burst` errors more.
class ClaimsInTurnDir : public LocksStayLocalDir {
 public:
  ClaimsInTurnDir(const std::string& path, int burst, int held)
      : LocksStayLocalDir(path), m_path(path), m_burst(burst), m_held(held) {}
  using LocksStayLocalDir::CreateDir;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override {
    const int at = m_calls++;
    const std::string claim = m_path + "/" + Common::WStringToUtf8(name);
    if (at == m_burst) {
      std::filesystem::create_directory(claim);
      std::ofstream(claim + "/owner") << OwnerOf(::getpid(), "");
    }
    if (at == m_burst + m_held) std::filesystem::remove_all(claim);
    if (at < m_burst || (at >= m_burst + m_held && at < 2 * m_burst + m_held)) {
      ++m_failed;
      Common::Error error(COMMON_LOCATION, File::kOpenError, File::ErrorText(File::kOpenError));
      error.AddPosixError(EIO);
      SetError(error);
      return;
    }
    LocksStayLocalDir::CreateDir(name, access);
  }
  int Failed() const { return m_failed; }

 private:
  const std::string m_path;
  const int m_burst, m_held;
  int m_calls = 0;
  int m_failed = 0;
};

// Each writer's letting go is a moment of I/O errors of its own: two in
// one wait, each shorter than the moment and together longer, leave the
// lock to the waiting writer. Counted over the whole wait, the second
// ended it with an I/O error.
TEST(ArchiveLock, OnAShareEachWriterBeforeThatLetsGoIsWaitedOutForAMomentOfItsOwn) {
  Testing::TempDir temp;
  ClaimsInTurnDir dir(temp.Path(), 11, 2);
  Common::Error error;
  auto lock = backupmedia::ArchiveWriterLock::Take(&dir, W("vm.kst").c_str(), 60000, error);
  EXPECT_TRUE(lock) << error.GetCode();
  EXPECT_EQ(dir.Failed(), 22);
  lock.reset();
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
}

namespace claim = backupmedia::archive_claim;

// A writer that finds the claim held, one retry at a time, at the times
// the test gives: it looks at the claim, then acts on what it saw.
struct Taker {
  explicit Taker(const std::string& path) : dir(path) {}
  void Look(const Common::WString& name, std::chrono::steady_clock::time_point now) {
    sight = claim::SeeClaim(&dir, name);
    verdict = watch.Judge(sight, now);
  }
  claim::Claim Act(const Common::WString& name) {
    if (verdict == claim::ClaimWatch::Verdict::kWait) return claim::Claim::kHeld;
    Common::Error error;
    const claim::Claim state = claim::TakeOverClaim(&dir, name, sight, verdict, error);
    EXPECT_NE(state, claim::Claim::kFailed) << error.GetCode();
    return state;
  }
  claim::Claim Step(const Common::WString& name, std::chrono::steady_clock::time_point now) {
    Look(name, now);
    return Act(name);
  }
  SteppedDir dir;
  claim::ClaimWatch watch;
  claim::ClaimSight sight;
  claim::ClaimWatch::Verdict verdict = claim::ClaimWatch::Verdict::kWait;
};

std::vector<std::string> NamesIn(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(path)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const Common::WString& ClaimOfVm() {
  static const Common::WString name = claim::ClaimName(backupmedia::ArchiveLockName(W("vm.kst").c_str()));
  return name;
}

// Any moment: the watch measures only from its first sight.
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

// Three writers wait on one claim its writer never noted, and their waits
// run out within one retry of each other. The first takes it; the third,
// which judged it without a record too, must not move the first one's
// aside: in that moment the second would find no record, make its own,
// and the one put back would replace it, leaving two holders.
TEST(ArchiveLock, OnAShareThreeTakersWhoseWaitsRunOutTogetherLeaveOneHolder) {
  Testing::TempDir temp;
  const std::string folder = temp.Join(Common::WStringToUtf8(ClaimOfVm()));
  std::filesystem::create_directory(folder);
  Taker a(temp.Path()), b(temp.Path()), c(temp.Path());
  for (Taker* taker : {&a, &b, &c}) EXPECT_EQ(taker->Step(ClaimOfVm(), kStart), claim::Claim::kHeld);
  // The first and the third see the claim as it was for the whole wait,
  // the second a moment later.
  const auto due = kStart + claim::kUnnotedClaimGone;
  a.Look(ClaimOfVm(), due);
  c.Look(ClaimOfVm(), due);
  const claim::Claim first = a.Act(ClaimOfVm());
  bool bStepped = false;
  claim::Claim second = claim::Claim::kFailed;
  c.dir.Between([&] {
    bStepped = true;
    second = b.Step(ClaimOfVm(), due);
  });
  const claim::Claim third = c.Act(ClaimOfVm());
  if (!bStepped) second = b.Step(ClaimOfVm(), due);
  int holders = 0;
  for (claim::Claim state : {first, second, third}) holders += state == claim::Claim::kTaken;
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(first, claim::Claim::kTaken);
  EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"owner"});
  EXPECT_NE(Testing::ReadWholeFile(folder + "/owner").find(" " + std::to_string(::getpid()) + " "), std::string::npos);
}

// A claim left by a writer killed before its record was whole, or by a
// taker killed in the moment it had the record moved aside, is taken by
// the next writer once it has seen it unchanged for the whole wait, and
// nothing of it is left. A watcher that sees the names moved aside change
// (takers at work, each under a name of its own) waits anew from then.
TEST(ArchiveLock, OnAShareAClaimLeftWithoutARecordIsTakenAfterTheWholeWait) {
  const std::string dead = FirstLineOf("/etc/machine-id") + " an-earlier-boot 1\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    // Renamed (from, to) after the first sight, as another taker would.
    std::pair<std::string, std::string> moved;
    // Seconds after the first sight that only wait, and the first that takes.
    std::vector<int> waits;
    int takes;
  };
  const Case cases[] = {
      {"a writer killed before its record", {}, {}, {9}, 10},
      {"a writer killed between making its record and writing it", {{"owner", ""}}, {}, {9}, 10},
      {"a taker killed with the record aside", {{"owner.4242-0.gone", dead}}, {}, {9}, 10},
      {"two takers killed with records aside", {{"owner.4242-0.gone", dead}, {"owner.4243-7.gone", dead}}, {}, {9}, 10},
      {"a taker at work under a new name", {{"owner.4242-0.gone", dead}}, {"owner.4242-0.gone", "owner.4242-1.gone"},
       {1, 10}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Testing::TempDir temp;
    const std::string folder = temp.Join(Common::WStringToUtf8(ClaimOfVm()));
    std::filesystem::create_directory(folder);
    for (const auto& [name, bytes] : c.files) std::ofstream(folder + "/" + name) << bytes;
    Taker next(temp.Path());
    EXPECT_EQ(next.Step(ClaimOfVm(), kStart), claim::Claim::kHeld);
    if (!c.moved.first.empty()) std::filesystem::rename(folder + "/" + c.moved.first, folder + "/" + c.moved.second);
    for (int seconds : c.waits)
      EXPECT_EQ(next.Step(ClaimOfVm(), kStart + std::chrono::seconds(seconds)), claim::Claim::kHeld) << seconds;
    EXPECT_EQ(next.Step(ClaimOfVm(), kStart + std::chrono::seconds(c.takes)), claim::Claim::kTaken);
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{"owner"});
    EXPECT_NE(Testing::ReadWholeFile(folder + "/owner").find(" " + std::to_string(::getpid()) + " "), std::string::npos);
  }
}

// A folder whose files and folders cannot be removed for a while, as
// smbnetfs answers: the first `busy` removals of a claim's record
// (`folders` false) or of claim folders (true) fail with `error`, EBUSY
// while a reader holds them, EIO in a moment of I/O errors.
class BusyWhileReadDir : public rio_dir_delegate {
 public:
  BusyWhileReadDir(const std::string& path, int busy, bool folders, int error = EBUSY)
      : rio_dir_delegate(new posix_dir(path)), m_busy(std::make_shared<int>(busy)), m_folders(folders), m_error(error) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    rio_dir* folder = rio_dir_delegate::OpenDir(name);
    return folder != nullptr && !m_folders ? new Folder(folder, m_busy, m_refused, m_error) : folder;
  }
  void RemoveDir(const unsigned short* name) override {
    if (m_folders && Refuse(*this, *m_busy, *m_refused, m_error)) return;
    rio_dir_delegate::RemoveDir(name);
  }
  int Refused() const { return *m_refused; }

 private:
  static bool Refuse(rio_dir_delegate& dir, int& busy, int& refused, int error) {
    if (busy <= 0) return false;
    --busy;
    ++refused;
    errno = error;
    dir.SetError(posix_file::ConvertErrorCode(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR));
    return true;
  }
  class Folder : public rio_dir_delegate {
   public:
    Folder(rio_dir* folder, std::shared_ptr<int> busy, std::shared_ptr<int> refused, int error)
        : rio_dir_delegate(folder), m_busy(std::move(busy)), m_refused(std::move(refused)), m_error(error) {}
    void Remove(const unsigned short* name) override {
      if (Refuse(*this, *m_busy, *m_refused, m_error)) return;
      rio_dir_delegate::Remove(name);
    }

   private:
    std::shared_ptr<int> m_busy;
    std::shared_ptr<int> m_refused;
    const int m_error;
  };
  std::shared_ptr<int> m_busy;
  const bool m_folders;
  const int m_error;
  std::shared_ptr<int> m_refused = std::make_shared<int>(0);
};

// A writer letting go while another has its record open for a look, or
// its claim folder for a listing, or while the share answers the removals
// with a moment of I/O errors (smbnetfs, as a waiting writer meets them):
// the record goes once the reader or the moment is done, and so does the
// claim, which stayed with the finished writer's record until a next
// writer took it over, or without one, and every writer after waited for
// it as for one that died before it noted itself. A reader that never
// lets go, and errors that go on, are waited for a moment only.
TEST(ArchiveLock, OnAShareAClaimThatIsBeingReadGoesOnceTheReaderIsDone) {
  for (const int cause : {EBUSY, EIO})
    for (const bool folders : {false, true})
      for (const int busy : {3, 1000}) {
        SCOPED_TRACE(std::to_string(busy) + (folders ? " folder removals" : " record removals") +
                     (cause == EIO ? " with I/O errors" : " while read"));
        Testing::TempDir temp;
        BusyWhileReadDir dir(temp.Path(), busy, folders, cause);
        Common::Error error;
        ASSERT_EQ(claim::TryClaim(&dir, ClaimOfVm(), error), claim::Claim::kTaken) << error.GetCode();
        const auto started = std::chrono::steady_clock::now();
        claim::DropClaim(&dir, ClaimOfVm());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(cause == EIO ? 10 : 5));
        EXPECT_EQ(std::filesystem::exists(temp.Join(Common::WStringToUtf8(ClaimOfVm()))), busy != 3);
        EXPECT_EQ(NamesIn(temp.Path()).empty(), busy == 3);
        if (busy == 3) EXPECT_EQ(dir.Refused(), 3);
        else EXPECT_GT(dir.Refused(), 3);
      }
}

// A folder whose claim folder is removed right after its first creation,
// before the writer notes itself in it: as a writer letting go does whose
// removal it tried again after an I/O error had in fact removed it.
class ClaimRemovedOnceMadeDir : public LocksStayLocalDir {
 public:
  explicit ClaimRemovedOnceMadeDir(const std::string& path) : LocksStayLocalDir(path), m_path(path) {}
  using LocksStayLocalDir::CreateDir;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override {
    LocksStayLocalDir::CreateDir(name, access);
    if (m_removed++ == 0) std::filesystem::remove(m_path + "/" + Common::WStringToUtf8(name));
  }

 private:
  const std::string m_path;
  int m_removed = 0;
};

// The claim is tried again, not answered as a failed open.
TEST(ArchiveLock, OnAShareAClaimFolderGoneBeforeItsWriterNotedItselfIsMadeAgain) {
  Testing::TempDir temp;
  ClaimRemovedOnceMadeDir dir(temp.Path());
  Common::Error error;
  auto lock = backupmedia::ArchiveWriterLock::Take(&dir, W("vm.kst").c_str(), 60000, error);
  ASSERT_TRUE(lock) << error.GetCode();
  EXPECT_TRUE(std::filesystem::exists(temp.Join(Common::WStringToUtf8(ClaimOfVm()) + "/owner")));
  lock.reset();
  EXPECT_TRUE(NamesIn(temp.Path()).empty());
}

TEST(ArchiveLock, AVolumeIsNeverCreatedOverAFileOfItsName) {
  Testing::TempDir temp;
  posix_dir dir(temp.Path());
  // The second volume's name is taken by an unrelated file.
  {
    std::ofstream(temp.Join("disk2.kst")) << "someone else's file";
  }
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 64 * 1024;
  const Common::WString path = W("disk.kst");
  std::unique_ptr<o_file> out(
      CreateMultiFileArchive(&dir, path.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
  ASSERT_TRUE(out);
  const std::string data(256 * 1024, 'k');
  unsigned long done = 0;
  out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
  if (!out->IsErrorPending()) out->Flush();
  const Common::Error error = out->GetError();
  EXPECT_TRUE(error.Contains(File::kAlreadyExist)) << std::hex << error.GetCode();
  out.reset();
  EXPECT_EQ(Testing::ReadWholeFile(temp.Join("disk2.kst")), "someone else's file");
}

// A writer whose record is cut short (a full share) fails clearly and
// leaves no record: one cut short would read as a live writer's of another
// machine, and no later writer would ever take the archive.
TEST(ArchiveLock, OnAFullShareAWriterWhoseRecordIsCutShortLeavesNone) {
  for (unsigned long bytes : {0ul, 5ul}) {
    SCOPED_TRACE(bytes);
    Testing::TempDir temp;
    const std::string folder = temp.Join(Common::WStringToUtf8(ClaimOfVm()));
    std::filesystem::create_directory(folder);
    FullShareDir full(temp.Path(), bytes);
    claim::ClaimWatch watch;
    ASSERT_EQ(watch.Judge(claim::SeeClaim(&full, ClaimOfVm()), kStart), claim::ClaimWatch::Verdict::kWait);
    const claim::ClaimSight sight = claim::SeeClaim(&full, ClaimOfVm());
    ASSERT_EQ(watch.Judge(sight, kStart + claim::kUnnotedClaimGone), claim::ClaimWatch::Verdict::kUnnoted);
    Common::Error error;
    EXPECT_EQ(claim::TakeOverClaim(&full, ClaimOfVm(), sight, claim::ClaimWatch::Verdict::kUnnoted, error),
              claim::Claim::kFailed);
    EXPECT_EQ(error.GetCode(), File::kDiskFull);
    EXPECT_TRUE(NamesIn(folder).empty());
    // The next writer on a share with room takes it after its wait.
    Taker next(temp.Path());
    EXPECT_EQ(next.Step(ClaimOfVm(), kStart), claim::Claim::kHeld);
    EXPECT_EQ(next.Step(ClaimOfVm(), kStart + claim::kUnnotedClaimGone), claim::Claim::kTaken);
  }
}

}  // namespace
