#include "da_api/op_list_text.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "common/endian.h"
#include "da_api/archive_computer.h"
#include "da_api/archive_disk.h"
#include "da_api/da_callbacks.h"
#include "da_api/context.h"
#include "da_api/da_interface.h"
#include "da_api/da_state.h"
#include "da_api/da_tokens.h"
#include "da_api/emulated_computer.h"
#include "da_api/emulated_reader.h"
#include "da_api/file_op_list.h"
#include "da_api/history.h"
#include "da_api/progress.h"
#include "fdisk/callbacks.h"
#include "fdisk/commit.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/mbr_boot.h"
#include "fdisk/part_id.h"
#include "fdisk/refresh.h"
#include "fdisk/stddisk.h"
#include "fdisk/vol_handler.h"

// ---- the text layer ----

namespace OpListText {

namespace op_list_text_cpp { namespace {

bool IsSeparator(char ch) { return (ch >= 0x01 && ch <= 0x20) || ch == '='; }
bool IsLetter(char ch) { return ch >= 'a' && ch <= 'p'; }
unsigned int Nibble(char ch) { return static_cast<unsigned int>(ch - 'a'); }
char Letter(unsigned int nibble) { return static_cast<char>('a' + (nibble & 0xF)); }

} }  // namespace op_list_text_cpp

bool WordReader::Next() {
  m_word.clear();
  while (*m_at && op_list_text_cpp::IsSeparator(*m_at)) ++m_at;
  if (!*m_at) return false;
  char quote = 0;
  for (; *m_at; ++m_at) {
    const char ch = *m_at;
    if (quote) {
      if (ch == quote)
        quote = 0;
      else
        m_word.push_back(ch);
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (op_list_text_cpp::IsSeparator(ch)) {
      break;
    } else {
      m_word.push_back(ch);
    }
  }
  return true;
}

unsigned long long Number(const std::string& word) { return std::strtoull(word.c_str(), nullptr, 0); }
unsigned long long Decimal(const std::string& word) { return std::strtoull(word.c_str(), nullptr, 10); }

void PutBytes(std::string& out, const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(op_list_text_cpp::Letter(bytes[i] >> 4));
    out.push_back(op_list_text_cpp::Letter(bytes[i]));
  }
}

std::vector<unsigned char> Bytes(const std::string& word) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < word.size() && op_list_text_cpp::IsLetter(word[i]) && op_list_text_cpp::IsLetter(word[i + 1]); i += 2)
    out.push_back(static_cast<unsigned char>(op_list_text_cpp::Nibble(word[i]) << 4 | op_list_text_cpp::Nibble(word[i + 1])));
  return out;
}

void PutCommandText(std::string& out, const unsigned short* text) {
  if (!text || !*text) {
    out += "aaaa";
    return;
  }
  for (; *text; ++text)
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(op_list_text_cpp::Letter(*text >> shift));
}

Common::WString CommandText(const std::string& word) {
  Common::WString out;
  for (std::size_t i = 0; i + 4 <= word.size(); i += 4) {
    unsigned int unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (!op_list_text_cpp::IsLetter(word[i + k])) return out;
      unit = unit << 4 | op_list_text_cpp::Nibble(word[i + k]);
    }
    out.push_back(static_cast<unsigned short>(unit));
  }
  // The single zero unit is the empty text.
  if (out.size() == 1 && out[0] == 0) out.clear();
  return out;
}

void PutPathText(std::string& out, const unsigned short* text) {
  if (!text || !*text) {
    out += "*";
    return;
  }
  for (; *text; ++text)
    for (int shift = 0; shift <= 12; shift += 4) out.push_back(op_list_text_cpp::Letter(*text >> shift));
}

bool PathText(const std::string& word, Common::WString& out) {
  out.clear();
  if (word == "*") return true;
  for (std::size_t i = 0; i < word.size(); i += 4) {
    std::size_t letters = 0;
    unsigned int unit = 0;
    while (letters < 4 && i + letters < word.size() && op_list_text_cpp::IsLetter(word[i + letters])) {
      unit |= op_list_text_cpp::Nibble(word[i + letters]) << (4 * letters);
      ++letters;
    }
    if (letters == 0) return true;
    if (letters < 3) return false;
    out.push_back(static_cast<unsigned short>(unit));
    if (letters == 3) return true;
  }
  return true;
}

bool PutQuoted(std::string& out, const std::string& word) {
  const bool dq = word.find('"') != std::string::npos;
  const bool sq = word.find('\'') != std::string::npos;
  if (dq && sq) return false;
  bool plain = !word.empty() && !dq && !sq;
  for (char ch : word) plain = plain && !op_list_text_cpp::IsSeparator(ch);
  if (plain) {
    out += word;
    return true;
  }
  const char quote = dq ? '\'' : '"';
  out.push_back(quote);
  out += word;
  out.push_back(quote);
  return true;
}

}  // namespace OpListText

namespace op_list_text_cpp { namespace {

using namespace OpListText;
using OpListResult::kOk;

constexpr unsigned int kVersion = 2;
constexpr unsigned int kCheckSave = 0x26;
constexpr unsigned int kCheckLoad = 0x22;
constexpr unsigned int kCheckPending = 0x1;
constexpr unsigned int kCheckErrorFree = 0x2;
constexpr unsigned int kFirstRenumbered = 217;
constexpr unsigned int kInconsistentError = 20;
constexpr std::size_t kGuidBytes = 16;

// Writes whose value is a pointer the text cannot carry (an object, a
// reader, a text or record other than those decoded below), and the
// no-history switch, under which values become pointers: a number from the
// text must never be taken for an address.
bool TakesPointer(da_property p) {
  switch (p) {
    case prop_open_archive:
    case prop_open_emulated:
    case prop_open_remote:
    case prop_computer_remote:
    case prop_holder:
    case prop_find_dir:
    case prop_strid_computer:
    case prop_strid_disk:
    case prop_strid_partition:
    case prop_strid:
    case prop_archive_pit_uuid:
    case prop_backup_prelock:
    case prop_backup_commit:
    case prop_backup_params:
    case prop_user_op:
    case prop_label_now:
    case prop_vol_unsup_ps:
    case prop_archive_check_pits_now:
    case prop_tmp:
      return true;
    default:
      return p == static_cast<da_property>(202);  // the snapshot parameters of a backup
  }
}

bool IsArchive(const da_computer* c) { return c && IsComputerArchive(c); }
bool IsEmulatedComputer(const da_computer* c) { return c && GetEmulatedComputerReader(c) != nullptr; }
bool IsEasyContainer(const stddisk* d) { return d->IsEasyVol(); }

template <typename F>
void ForEachDisk(F&& f) {
  for (stddisk* d = GetNextDisk(nullptr, nullptr); d; d = GetNextDisk(d, nullptr)) f(d);
}

real_fs* RealFs(const holder* h) {
  const std::shared_ptr<virt_fs> view = GetVirtFs(h);
  return view ? view->GetRealFs() : nullptr;
}

bool HasLockState(const holder* h) { return h->GetVolHandler() && h->GetVolHandler()->GetLockFlags() != 0; }

std::string Num(unsigned long long v) { return std::to_string(v); }

// ---- saving ----

struct SaveState {
  da_computer* working = nullptr;
  da_computer* archive = nullptr;
};

// Steps 1 to 5 of the preparation: the model shows the disks as they are,
// the working computer is found, pending checks run, and the queue is
// known to apply again.
unsigned int Prepare(SaveState& s) {
  DaDiscardRedo();
  DaProgress(2);
  DaUndo(false, true, 0);
  unsigned int checks = 0;
  for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
    if (c->IsEmulated() || IsEmulatedComputer(c)) continue;
    if (!s.archive && IsArchive(c)) s.archive = c;
    for (stddisk* d = c->GetDisks().GetFirst(); d; d = d->GetNext()) {
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
        real_fs* fs = RealFs(h);
        if (h->IsPartition() && fs && (fs->GetCheckRequestFlags() & kCheckPending) && fs->NeedCheck(0x24)) ++checks;
        if (h->GetVolHandler() && h->IsVolLocked()) {
          if (s.working && s.working != c) return OpListResult::kTwoComputers;
          s.working = c;
        }
      }
    }
  }
  if (!s.working) {
    for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
      if (!c->IsPlain() || c->IsEmulated() || IsEmulatedComputer(c)) continue;
      if (s.working) return OpListResult::kTwoComputers;
      s.working = c;
    }
  }
  if (s.working) {
    SmartSetCheckTotal(checks);
    for (stddisk* d = s.working->GetDisks().GetFirst(); d; d = d->GetNext())
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
        real_fs* fs = RealFs(h);
        if (h->IsPartition() && fs && (fs->GetCheckRequestFlags() & kCheckPending))
          (void)GetVirtFs(h)->SmartCheck(kCheckSave, nullptr);  // the outcome is the flags it leaves
      }
  }
  SmartSetCheckTotal(0);
  DaUndo(true, true, 0);
  if (DaGetProperty(prop_error) == kInconsistentError) {
    DaDiscard();
    return OpListResult::kInconsistent;
  }
  DaUndo(false, true, 0);
  return kOk;
}

void ReleaseAll() { ForEachDisk([](stddisk* d) { d->ReleaseResources(); }); }

unsigned int WriteComputerLine(std::string& out, da_computer* c) {
  if (IsArchive(c)) {
    out += "archive " + Num(c->GetId()) + "\n";
  } else if (EmulatedComputerReader* reader = GetEmulatedComputerReader(c)) {
    out += "emulated " + Num(c->GetId()) + " ";
    if (!PutQuoted(out, reader->Id())) return OpListResult::kInconsistent;
    out += "\n";
  } else {
    out += "computer " + Num(c->GetId()) + "\n";
  }
  return kOk;
}

void WriteDisk(std::string& out, stddisk* d, bool opList) {
  const bool archive = IsArchive(d->GetComputer());
  const bool easy = IsEasyContainer(d);
  if (easy) {
    out += "easy_volumes " + Num(d->GetDiskId()) + "\n";
  } else {
    out += "disk " + Num(d->GetDiskId()) + " " + Num(d->GetSectorSize());
    if (archive) {
      out += " " + Num(GetBackupImageIndex(d));
    } else {
      const Fdisk::Locus& locus = d->GetMaxLocus();
      out += " " + Num(GetMbrCrc(d)) + " " + Num(d->GetBiosNumber()) + " " + Num(locus.sector) + " " +
             Num(locus.head) + " " + Num(d->GetMaxAbsSector());
      if (opList) out += " " + Num(d->GetLogicalSectorOffset()) + " " + Num(d->GetPhysicalSectorSize());
    }
    out += "\n";
  }
  for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (!h->IsPartition()) {
      if (HasLockState(h)) out += "lock_mbr\n";
      continue;
    }
    std::string line = Num(h->GetId()) + " ";
    if (easy) {
      const FdiskGuid* guid = h->GetPartVolGuid();
      if (!guid) continue;
      PutBytes(line, reinterpret_cast<const unsigned char*>(guid), sizeof(FdiskGuid));
    } else {
      line += Num(h->GetPartitionType()) + " " + Num(h->GetStart()) + " " + Num(h->GetSize());
    }
    const char letter = h->GetVolLetter();
    line += " ";
    line.push_back((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z') ? letter : '*');
    line += ' ';
    line += Num(archive ? GetBackupImageIndex(h) : h->IsVolLocked());
    unsigned int check = 0;
    if (const real_fs* fs = RealFs(h)) {
      if (!fs->Error.Failed()) check |= kCheckErrorFree;
      if (fs->GetCheckRequestFlags()) check |= kCheckPending;
    }
    line += ' ';
    line += Num(check);
    if (!opList) {
      line += " ";
      PutPathText(line, GetPath(h));
    }
    out += line + "\n";
  }
}

unsigned int WriteState(std::string& out, const SaveState& s, bool opList, unsigned int computerId) {
  out += "[state]\nversion " + Num(kVersion) + "\nid_new " + Num(GetPartitionIdNew()) + "\n";
  da_computer* chosen = GetComputerById(computerId);
  const da_computer* previous = nullptr;
  unsigned int result = kOk;
  ForEachDisk([&](stddisk* d) {
    da_computer* c = d->GetComputer();
    bool take = false;
    if (!opList) {
      take = c == s.working && !IsArchive(c);
    } else {
      take = c == s.working || c == s.archive || (chosen && c == chosen);
      if (!take && IsEmulatedComputer(c))
        for (stddisk* e = c->GetDisks().GetFirst(); e && !take; e = e->GetNext())
          for (holder* h = e->GetHolderList().GetFirst(); h && !take; h = h->GetNext()) take = HasLockState(h);
    }
    if (!take || result != kOk) return;
    if (c != previous) {
      result = WriteComputerLine(out, c);
      previous = c;
    }
    WriteDisk(out, d, opList);
  });
  return result;
}

// The value of one command line; false when the property has no form.
void WriteValue(std::string& out, da_property p, unsigned long long v) {
  switch (p) {
    case prop_archive_check_pits: {
      const auto* list = reinterpret_cast<const unsigned int*>(v);
      if (!list) {
        out += "0";
        return;
      }
      std::vector<unsigned char> bytes((static_cast<std::size_t>(list[0]) + 1) * 4);
      std::memcpy(bytes.data(), list, bytes.size());
      PutBytes(out, bytes.data(), bytes.size());
      return;
    }
    case prop_merge_params:
    case prop_split_params: {
      const auto* block = reinterpret_cast<const unsigned char*>(v);
      if (!block) {
        out += "0";
        return;
      }
      PutBytes(out, block, Common::LoadLE32(block));
      return;
    }
    case prop_gpt_type: {
      // The type's 16 bytes as stored; none is "0".
      const auto* guid = reinterpret_cast<const unsigned char*>(v);
      if (!guid) {
        out += "0";
        return;
      }
      PutBytes(out, guid, kGuidBytes);
      return;
    }
    case prop_file_delete:
    case prop_file_rename:
    case prop_label:
    case prop_merge_set_path:
    case prop_split_add_path:
    case prop_split_del_path:
    case prop_merge_dir:
      PutCommandText(out, reinterpret_cast<const unsigned short*>(v));
      return;
    case prop_pop:
    case prop_push:
    case prop_context_op:
      if (const char* name = DaGetTokenText(DaGetPropTokens(), v)) {
        out += name;
        return;
      }
      break;
    case prop_format:
    case prop_fs:
      if (const char* name = DaGetTokenText(DaGetFsTokens(), v)) {
        out += name;
        return;
      }
      break;
    default:
      break;
  }
  out += Num(v);
}

unsigned int Save(std::string& text, bool keep, unsigned int computerId, bool opList) {
  SaveState s;
  if (const unsigned int r = Prepare(s); r != kOk) return r;
  std::string out;
  unsigned int result = WriteState(out, s, opList, computerId);
  if (result == kOk && opList) {
    const context& c = GetContext();
    out += "trace " + Num(c.trace_disk) + " " + Num(c.trace_sector) + "\n[commands]\n";
    for (history_item* i = GetHistory().GetFirst(); i; i = i->GetNext()) {
      const char* name = DaGetTokenText(DaGetPropTokens(), i->property);
      if (!name) continue;  // no form in the text
      out += name;
      if (i->property < 1 || i->property > 43) {
        out += " ";
        WriteValue(out, i->property, i->value);
      }
      out += "\n";
    }
    out += "commit\n";
  }
  if (result == kOk) {
    if (!opList) out += "[end_state]\n";
    text += out;
  }
  if (!opList || keep) {
    if (opList) FilterHistory();
    DaUndo(true, true, 0);
  } else {
    DaDiscard();
  }
  ReleaseAll();
  return result;
}

// ---- loading ----

struct Loader {
  DaLoadIDMaps* maps = nullptr;  // the caller's; null: the text's ids are the model's
  DaLoadIDMaps own;               // disks and computers, whose ids the model cannot take
  bool state = false;             // a state text
  std::map<const stddisk*, unsigned int> crcs;
  std::set<stddisk*> namedDisks;
  std::vector<holder*> toLock;
  unsigned int lockCount = 0;
  unsigned int checkCount = 0;
  unsigned int savedIdNew = 0;
  bool version = false;
  da_computer* computer = nullptr;
  stddisk* disk = nullptr;
  bool diskArchive = false;
  bool diskEasy = false;

  DaLoadIDMaps& IdMaps() { return maps ? *maps : own; }

  void Begin() {
    ForEachDisk([this](stddisk* d) {
      if (!IsArchive(d->GetComputer()) && !IsEasyContainer(d)) crcs[d] = GetMbrCrc(d);
    });
    if (state) {
      ForEachDisk([](stddisk* d) {
        for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
          if (vol_handler* v = h->GetVolHandler(); v && h->IsPartition()) {
            bool changed = false;
            (void)v->VolSetLetter(0, changed);  // a letter that stays is given again below
          }
      });
    } else if (!maps) {
      // The text's partition ids replace the model's.
      ForEachDisk([](stddisk* d) {
        for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
          if (h->IsPartition()) h->SetId(0);
      });
    }
  }

  void Computer(const std::string& keyword, WordReader& r, bool& ok) {
    ok = r.Next();
    if (!ok) return;
    const unsigned int id = static_cast<unsigned int>(Number(r.Word()));
    computer = nullptr;
    if (keyword == "archive") {
      for (da_computer* c = GetNextComputer(nullptr, nullptr); c && !computer; c = GetNextComputer(c, nullptr))
        if (IsArchive(c)) computer = c;
    } else if (keyword == "computer") {
      computer = GetLocalComputer();
    } else {
      ok = r.Next();
      if (!ok) return;
      for (da_computer* c = GetNextComputer(nullptr, nullptr); c && !computer; c = GetNextComputer(c, nullptr))
        if (EmulatedComputerReader* reader = GetEmulatedComputerReader(c); reader && reader->Id() == r.Word())
          computer = c;
    }
    if (computer && !state) IdMaps().computers[id] = computer->GetId();
    disk = nullptr;
  }

  unsigned int Disk(bool easy, WordReader& r, bool& ok) {
    // Disk id, sector size, then image index, or checksum, BIOS number,
    // sectors per track, last head, last sector and, in an operation list,
    // the two sector words.
    std::vector<std::string> words;
    ok = r.Next();
    if (!ok) return kOk;
    words.push_back(r.Word());
    const bool archive = !state && computer && IsArchive(computer);
    const std::size_t more = easy ? 0 : archive ? 2 : state ? 6 : 8;
    for (std::size_t i = 0; i < more; ++i) {
      ok = r.Next();
      if (!ok) return kOk;
      words.push_back(r.Word());
    }
    auto at = [&](std::size_t i) { return i < words.size() ? Number(words[i]) : 0ull; };
    const unsigned int id = static_cast<unsigned int>(at(0));
    const unsigned int sectorSize = static_cast<unsigned int>(at(1));
    const unsigned int spt = static_cast<unsigned int>(at(4));
    if (id == 0 || (!easy && sectorSize == 0) || (!easy && !archive && spt == 0)) return OpListResult::kBadValue;
    disk = nullptr;
    diskArchive = archive;
    diskEasy = easy;
    if (!computer) return kOk;
    if (!maps && !state && IdMaps().disks.count(id) && IdMaps().disks[id] != 0) return OpListResult::kBadValue;
    for (stddisk* d = computer->GetDisks().GetFirst(); d && !disk; d = d->GetNext()) {
      if (namedDisks.count(d)) continue;
      if (easy) {
        if (IsEasyContainer(d)) disk = d;
        continue;
      }
      if (d->GetSectorSize() != sectorSize || IsEasyContainer(d)) continue;
      if (archive ? GetBackupImageIndex(d) == at(2) : crcs.count(d) && crcs[d] == at(2)) disk = d;
    }
    if (!disk) return kOk;
    namedDisks.insert(disk);
    if (!state) IdMaps().disks[id] = disk->GetDiskId();
    if (!archive && !easy && !state) {
      const auto bios = static_cast<unsigned char>(at(3));
      disk->SetBiosNumber(bios, (bios & 0x80) != 0);
      (void)disk->FixMaxAbsSector(Decimal(words[6]));  // false: the size stays as detected
      disk->SetGeometry(spt, static_cast<unsigned int>(at(5)));
      // False: the detected sector layout stays.
      (void)disk->OverridePhysicalSectorParams(static_cast<unsigned int>(at(7)), static_cast<unsigned int>(at(8)));
    }
    return kOk;
  }

  void Mark(holder* h) {
    toLock.push_back(h);
    if (h->GetVolHandler() && h->GetVolHandler()->GetHandle()) ++lockCount;
  }

  unsigned int Partition(const std::string& first, WordReader& r, bool& ok) {
    std::vector<std::string> words{first};
    const std::size_t count = (diskEasy ? 2 : 4) + 2 + (state ? 1 : 0);
    for (std::size_t i = 0; i < count; ++i) {
      ok = r.Next();
      if (!ok) return kOk;
      words.push_back(r.Word());
    }
    const std::size_t base = diskEasy ? 2 : 4;
    const unsigned int id = static_cast<unsigned int>(Number(words[0]));
    const std::string& letter = words[base];
    const unsigned long long lockWord = Number(words[base + 1]);
    const unsigned int check = static_cast<unsigned int>(Number(words[base + 2]));
    const bool lock = !diskArchive && lockWord != 0;
    Common::WString path;
    if (state && !PathText(words[base + 3], path)) return OpListResult::kBadValue;
    if (!disk) return lock ? OpListResult::kLockWithoutDisk : kOk;
    holder* found = nullptr;
    for (holder* h = disk->GetHolderList().GetFirst(); h && !found; h = h->GetNext()) {
      if (!h->IsPartition()) continue;
      if (!state && !maps && h->GetId() != 0) continue;
      if (diskEasy) {
        const std::vector<unsigned char> guid = Bytes(words[1]);
        const FdiskGuid* volume = h->GetPartVolGuid();
        if (!volume || guid.size() != sizeof(FdiskGuid) || std::memcmp(volume, guid.data(), sizeof(FdiskGuid)) != 0)
          continue;
      } else if (h->GetPartitionType() != Number(words[1]) || h->GetStart() != Number(words[2]) ||
                 h->GetSize() != Number(words[3])) {
        continue;
      }
      if (diskArchive && GetBackupImageIndex(h) != lockWord) continue;
      found = h;
    }
    if (!found) return lock ? OpListResult::kNoPartition : kOk;
    if (!state) {
      if (maps)
        maps->partitions[id] = found->GetId();
      else
        found->SetId(id);
    }
    if (computer && !(computer->GetStartupFlags() & 0x8) && letter != "*" && !letter.empty()) {
      found->SetVolLetterOrig(letter[0]);
      // The volume itself takes the letter too: a state load took every
      // volume's letter away first, and the model's letter alone would
      // leave the machine without it.
      if (vol_handler* volume = found->GetVolHandler(); volume && !diskArchive) {
        bool changed = false;
        (void)volume->VolSetLetter(letter[0], changed);  // see above
      }
    }
    if (state && !path.empty() && found->GetVolHandler()) {
      std::string narrow;
      for (unsigned short unit : path) narrow.push_back(static_cast<char>(unit & 0xFF));
      found->GetVolHandler()->SetMountPointOriginal(narrow.c_str());
    }
    if (lock) Mark(found);
    // A state text carries its pending checks as an operation list does:
    // a model read afresh has none of its own to run.
    if (real_fs* fs = RealFs(found)) {
      fs->SetCheckRequestFlags(check);
      if ((check & kCheckPending) && fs->NeedCheck(0x20)) ++checkCount;
    }
    return kOk;
  }

  // Reads the state block up to `[commands]` (or `[end_state]` for a state
  // text); `ended` is set when the text ran out.
  unsigned int ReadState(WordReader& r, bool& ended) {
    for (;;) {
      if (!r.Next()) {
        ended = true;
        return OpListResult::kTruncated;
      }
      const std::string word = r.Word();
      bool ok = true;
      unsigned int result = kOk;
      if (word == (state ? "[end_state]" : "[commands]")) return kOk;
      if (word == "version") {
        ok = r.Next();
        if (ok && Number(r.Word()) != kVersion) return OpListResult::kVersion;
        version = ok;
      } else if (word == "id_new") {
        ok = r.Next();
        if (ok) savedIdNew = static_cast<unsigned int>(Number(r.Word()));
        if (ok && !maps && !state) SetPartitionIdNew(savedIdNew);
      } else if (word == "archive" || word == "computer" || word == "emulated") {
        if (state && word != "computer") {
          ok = r.Next();
          computer = nullptr;
          disk = nullptr;
        } else if (state) {
          ok = r.Next();
          computer = GetLocalComputer();
          disk = nullptr;
        } else {
          Computer(word, r, ok);
        }
      } else if (word == "disk" || word == "easy_volumes") {
        result = Disk(word == "easy_volumes", r, ok);
      } else if (word == "lock_mbr") {
        if (!disk) return OpListResult::kLockWithoutDisk;
        if (holder* main = disk->GetMainPSHolder(0)) Mark(main);
      } else if (word == "trace") {
        ok = r.Next();
        if (ok) DaSetProperty(prop_trace_disk, static_cast<unsigned int>(Number(r.Word())));
        ok = ok && r.Next();
        if (ok) DaSetProperty(prop_trace_sector, Number(r.Word()));
      } else {
        result = Partition(word, r, ok);
      }
      if (!ok) {
        ended = true;
        return OpListResult::kTruncated;
      }
      if (result != kOk) return result;
    }
  }

  // Ids for everything the text did not name: partitions odd, above the
  // larger of 217 and the largest odd id.
  void Renumber() {
    unsigned int largest = kFirstRenumbered;
    ForEachDisk([&](stddisk* d) {
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
        if (h->IsPartition() && (h->GetId() & 1) && h->GetId() > largest) largest = h->GetId();
    });
    ForEachDisk([&](stddisk* d) {
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
        if (h->IsPartition() && h->GetId() == 0) h->SetId(largest += 2);
    });
    SetPartitionIDOld(largest);
  }

  unsigned int Finish(Common::Error& error) {
    CommitDisks();
    CommitPartitionId();
    DaContextAddDisks(false, 0);
    context& c = GetContext();
    for (holder* h : toLock) {
      if (!h->VolLock(1, false)) {
        UnlockVolumes(7);
        return OpListResult::kLock;
      }
      if (c.cancel_flag) {
        UnlockVolumes(7);
        return kOk;
      }
    }
    if (lockCount > 0) CallLockProgressCallBack(0, lockCount, lockCount, 0);
    SmartSetCheckTotal(checkCount);
    bool failed = false;
    ForEachDisk([&](stddisk* d) {
      for (holder* h = d->GetHolderList().GetFirst(); h && !failed && !c.cancel_flag; h = h->GetNext()) {
        real_fs* fs = RealFs(h);
        if (!h->IsPartition() || !fs || !(fs->GetCheckRequestFlags() & kCheckPending)) continue;
        (void)GetVirtFs(h)->SmartCheck(kCheckLoad, nullptr);  // the load is judged by the flags read next
        fs = RealFs(h);
        if (fs && fs->Error.GetCode() != 0 && (fs->GetCheckRequestFlags() & kCheckErrorFree)) {
          error = fs->Error;
          failed = true;
        }
      }
    });
    SmartSetCheckTotal(0);
    if (c.cancel_flag) return kOk;
    if (failed) return OpListResult::kCheck;
    for (da_computer* each = GetNextComputer(nullptr, nullptr); each; each = GetNextComputer(each, nullptr))
      (void)RefreshCoupleComputer(each);  // a computer without its engine counterpart still loads
    return kOk;
  }

  unsigned int Translate(da_property p, unsigned long long& v) {
    auto id = [&](std::map<unsigned int, unsigned int>& m) { v = m[static_cast<unsigned int>(v)]; };
    switch (p) {
      case prop_computer:
        id(IdMaps().computers);
        break;
      case prop_cur_disk:
      case prop_disk:
        id(IdMaps().disks);
        break;
      case prop_id:
      case prop_target:
      case prop_merge:
      case prop_merge_copy:
        if (!maps) break;
        if (v & 1)
          id(maps->partitions);
        else if (v)
          v = v + GetCurrentPartitionIdNew() - savedIdNew;
        break;
      default:
        if (p >= prop_copy_disk && p <= prop_copy_mbr_new_sign) id(IdMaps().disks);
        break;
    }
    return kOk;
  }

  // The value word of a command as the property takes it; result 11 for a
  // block whose declared size does not match its letters.
  unsigned int Value(da_property p, const std::string& word, unsigned long long& v) {
    v = Number(word);
    switch (p) {
      case prop_archive_check_pits:
      case prop_merge_params:
      case prop_split_params: {
        const std::vector<unsigned char> bytes = Bytes(word);
        const unsigned int lead = bytes.size() >= 4 ? Common::LoadLE32(bytes.data()) : 0;
        // No record: none at all, never the word read as a number, which
        // the write would take for an address.
        if (lead == 0) {
          v = 0;
          return kOk;
        }
        const unsigned long long declared =
            p == prop_archive_check_pits ? (static_cast<unsigned long long>(lead) + 1) * 4 : lead;
        if (declared != bytes.size() || (p != prop_archive_check_pits && declared < 5)) return OpListResult::kBadValue;
        if (p == prop_archive_check_pits) {
          auto* list = new unsigned int[lead + 1];
          std::memcpy(list, bytes.data(), bytes.size());
          v = reinterpret_cast<unsigned long long>(list);
        } else {
          auto* block = new unsigned char[bytes.size()];
          std::memcpy(block, bytes.data(), bytes.size());
          v = reinterpret_cast<unsigned long long>(block);
        }
        return kOk;
      }
      case prop_gpt_type: {
        // A buffer of its own, which the queued write then owns; never
        // the word read as a number.
        if (word == "0") {
          v = 0;
          return kOk;
        }
        const std::vector<unsigned char> bytes = Bytes(word);
        if (bytes.size() != kGuidBytes || word.size() != 2 * kGuidBytes) return OpListResult::kBadValue;
        auto* guid = new unsigned char[kGuidBytes];
        std::memcpy(guid, bytes.data(), kGuidBytes);
        v = reinterpret_cast<unsigned long long>(guid);
        return kOk;
      }
      case prop_file_delete:
      case prop_file_rename:
      case prop_label:
      case prop_merge_set_path:
      case prop_split_add_path:
      case prop_split_del_path:
      case prop_merge_dir: {
        const Common::WString text = CommandText(word);
        auto* copy = new unsigned short[text.size() + 1];
        std::copy(text.begin(), text.end(), copy);
        copy[text.size()] = 0;
        v = reinterpret_cast<unsigned long long>(copy);
        return kOk;
      }
      case prop_pop:
      case prop_push:
      case prop_context_op:
        v = DaGetTokenValue(DaGetPropTokens(), word.c_str());
        return kOk;
      case prop_format:
      case prop_fs:
        v = DaGetTokenValue(DaGetFsTokens(), word.c_str());
        return kOk;
      default:
        return Translate(p, v);
    }
  }

  unsigned int Commands(WordReader& r) {
    context& c = GetContext();
    const bool tmp = c.tmp;
    c.tmp = false;
    unsigned int result = kOk;
    for (;;) {
      if (!r.Next()) {
        result = OpListResult::kTruncated;
        break;
      }
      if (r.Word() == "commit") {
        FilterHistory();
        break;
      }
      const auto p = static_cast<da_property>(DaGetTokenValue(DaGetPropTokens(), r.Word().c_str()));
      if (TakesPointer(p)) {
        result = OpListResult::kBadValue;
        break;
      }
      unsigned long long v = 0;
      if (!(p >= 1 && p <= 43)) {
        if (!r.Next()) {
          result = OpListResult::kTruncated;
          break;
        }
        result = Value(p, r.Word(), v);
        if (result != kOk) break;
      }
      c.replaying = true;
      DaSetProperty(p, v);
      c.replaying = false;
      if (p == prop_gpt_type && v) {
        // The type's buffer is the queued write's; a write that queued
        // nothing (a compared state, a refused partition) leaves it here.
        const history_item* last = GetHistory().GetLast();
        if (!last || last->property != p || last->value != v) delete[] reinterpret_cast<unsigned char*>(v);
      }
      if (DaGetProperty(prop_error) == kInconsistentError) {
        DaDiscard();
        result = OpListResult::kInconsistent;
        break;
      }
      if (c.cancel_flag) {
        DaDiscard();
        break;
      }
    }
    if (tmp) c.tmp = true;
    return result;
  }
};

unsigned int Load(const char* text, Common::Error& error, DaLoadIDMaps* maps, bool state) {
  error = Common::Error();
  if (!text) return OpListResult::kNoText;
  DaDiscard();
  WordReader r(text);
  bool found = false;
  while (!found && r.Next()) found = r.Word() == "[state]";
  if (!found) return OpListResult::kTruncated;
  Loader l;
  l.maps = maps;
  l.state = state;
  l.Begin();
  bool ended = false;
  unsigned int result = l.ReadState(r, ended);
  (void)ended;  // the state alone is checked
  if (!l.version) result = OpListResult::kVersion;
  if (!state && !maps) l.Renumber();
  if (result != kOk) {
    if (!state) {
      CommitDisks();
      CommitPartitionId();
      DaContextAddDisks(false, 0);
    }
    return result;
  }
  result = l.Finish(error);
  if (result != kOk || state || GetContext().cancel_flag) return result;
  return l.Commands(r);
}

} }  // namespace op_list_text_cpp

unsigned int DaSaveOps(std::string& text, bool keep, unsigned int computer) { return op_list_text_cpp::Save(text, keep, computer, true); }

unsigned int DaSaveState(std::string& text) { return op_list_text_cpp::Save(text, true, 0, false); }

unsigned int DaLoadOps(const char* text, Common::Error& error, DaLoadIDMaps* maps) {
  return op_list_text_cpp::Load(text, error, maps, false);
}

unsigned int DaLoadState(const char* text) {
  Common::Error error;
  return op_list_text_cpp::Load(text, error, nullptr, true);
}
