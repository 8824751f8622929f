#include "da_api/strid_objects.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "da_api/archive_pit.h"
#include "da_api/emulated_computer.h"
#include "da_api/emulated_reader.h"
#include "da_api/strid.h"
#include "fdisk/commit.h"
#include "fdisk/da_services.h"
#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "fdisk/fs_types.h"
#include "fdisk/part_types.h"
#include "fdisk/stddisk.h"

namespace strid_objects_cpp { namespace {

static_assert(sizeof(FdiskGuid) == 16);

StridText ToText(const std::string& s) {
  auto out = std::make_unique<unsigned short[]>(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<unsigned char>(s[i]);
  out[s.size()] = 0;
  return out;
}

void GuidBytes(const FdiskGuid& guid, unsigned char out[16]) { std::memcpy(out, &guid, 16); }

bool SameGuid(const FdiskGuid* a, const unsigned char bytes[16]) {
  return a && std::memcmp(a, bytes, 16) == 0;
}

// An identifier's bytes are 16 at most, whatever length a caller passes.
void WordsToBytes(const unsigned int* words, unsigned int length, unsigned char (&out)[16]) {
  const unsigned int count = (length < 16 ? length : 16) / 4;
  for (unsigned int i = 0; i < count; ++i) Common::StoreLE32(out + 4 * i, words[i]);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const char* b) {
  if (!b || a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The partitions of the disk's top-level list, in disk order.
std::vector<holder*> Partitions(const stddisk* disk) {
  std::vector<holder*> out;
  if (!disk) return out;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition()) out.push_back(h);
  return out;
}

bool ScanDecimal(const char* item, const char* keyword, unsigned int& value) {
  StridCursor c(item);
  unsigned long long v = 0;
  if (!c.Literal(keyword) || !c.Literal("(") || !c.Decimal(0xFFFFFFFFull, v)) return false;
  value = static_cast<unsigned int>(v);
  return true;
}

// "start(" first sector ")" after the serial's closing parenthesis; the
// sector is a 64-bit number.
bool ScanStart(const char* item, unsigned long long& start) {
  const char* close = std::strchr(item, ')');
  if (!close) return false;
  StridCursor c(close + 1);
  return c.Literal("start(") && c.Decimal(~0ull, start);
}

bool ComputerComponent(const da_computer* computer, int pit, std::string& out) {
  if (!computer) return false;
  if (const ArchivePitComputer* archive = AsArchivePitComputer(computer)) {
    unsigned char id[16] = {};
    if (!archive->GetImageUniqueID(pit, id)) return false;
    out += "\\";
    AddSernum(out, "archpit", id, 16);
    return true;
  }
  if (EmulatedComputerReader* reader = GetEmulatedComputerReader(computer)) {
    std::string id = reader->Id();
    if (id.empty()) return false;
    id = Replace(Replace(id, "(", "%28"), ")", "%29");
    out += "\\";
    AddEmulatedID(out, "comp_emu", id);
    return true;
  }
  out += "\\local";
  return true;
}

bool GptGuidUnique(const stddisk* disk, const FdiskGuid* guid) {
  const da_computer* computer = disk->GetComputer();
  if (!computer) return true;
  for (const stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (d == disk) continue;
    const FdiskGuid* other = d->GetGptGuid(kPSCurrent);
    if (other && std::memcmp(other, guid, 16) == 0) return false;
  }
  return true;
}

void DiskComponent(const stddisk* disk, bool easy, std::string& out) {
  out += "\\hd_";
  if (easy || disk->IsEasyVol()) {
    out += "ev";
    return;
  }
  if (const char* id = disk->GetEmulatedId(); id && *id) {
    AddEmulatedID(out, "emu", id);
    return;
  }
  if (const FdiskGuid* guid = disk->GetGptGuid(kPSCurrent); guid && GptGuidUnique(disk, guid)) {
    unsigned char bytes[16];
    GuidBytes(*guid, bytes);
    AddSernum(out, "gpt", bytes, 16);
    return;
  }
  // The signature as the disk holds it: naming a disk never writes a new
  // one to it.
  auto* mutableDisk = const_cast<stddisk*>(disk);
  const unsigned int signature = disk->GetNtSerial();
  if (signature != 0 && !IsNtSignatureInvalid(mutableDisk, signature)) {
    char text[24];
    std::snprintf(text, sizeof text, "sign(%08X)", signature);
    out += text;
    return;
  }
  for (const holder* h : Partitions(disk)) {
    std::string serial;
    if (AddSernum(serial, "partsn", h)) {
      out += serial;
      return;
    }
  }
  char text[24];
  std::snprintf(text, sizeof text, "num(%u)", disk->GetNumber());
  out += text;
}

bool DiskStridText(const stddisk* disk, bool easy, std::string& out) {
  if (!disk) return false;
  if (!ComputerComponent(disk->GetComputer(), static_cast<int>(GetArchivePitIndex(disk)), out)) return false;
  DiskComponent(disk, easy, out);
  return true;
}

// The disks of the computer that belong to the point in time (all for -1).
std::vector<stddisk*> DisksOf(da_computer* computer, int pit) {
  std::vector<stddisk*> out;
  const ArchPitIndexDiskFilter filter(pit);
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
    if (filter.Accept(d)) out.push_back(d);
  return out;
}

} }  // namespace strid_objects_cpp

// ---- helpers ----

void AddSernum(std::string& strid, const char* keyword, const unsigned char* bytes, unsigned int length) {
  strid += keyword;
  strid += "(";
  for (unsigned int i = 0; i + 4 <= length; i += 4) {
    char word[12];
    std::snprintf(word, sizeof word, "%08X", Common::LoadLE32(bytes + i));
    strid += word;
  }
  strid += ")";
}

bool AddSernum(std::string& strid, const char* keyword, const holder* h) {
  const std::shared_ptr<virt_fs> view = GetVirtFs(h);
  if (!view || view->FSType == FsType::kNone) return false;
  const unsigned int size = GetFsSernumSize(view->FSType);
  if (size == 0 || size > sizeof(view->SerialNumber)) return false;
  AddSernum(strid, keyword, view->SerialNumber, size);
  return true;
}

void AddEmulatedID(std::string& strid, const char* keyword, const std::string& text) {
  strid += keyword;
  strid += "(";
  strid += text;
  strid += ")";
}

std::string Replace(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string out = text;
  for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
    out.replace(at, from.size(), to);
  return out;
}

bool IsSernumMatched(const virt_fs* view, const unsigned char* bytes, unsigned int length) {
  if (!view || !bytes || view->FSType == FsType::kNone) return false;
  const unsigned int size = GetFsSernumSize(view->FSType);
  if (size == 0 || length == 0 || length > sizeof(view->SerialNumber)) return false;
  if (length != size && !(length == 4 && size > 4)) return false;
  return std::memcmp(view->SerialNumber, bytes, length) == 0;
}

bool GetArchPitIndexByUuid(const da_computer* computer, const unsigned char id[16], int& index) {
  const ArchivePitComputer* archive = AsArchivePitComputer(computer);
  if (!archive) return false;
  index = -1;
  for (const stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    const int pit = static_cast<int>(GetArchivePitIndex(d));
    unsigned char stored[16] = {};
    if (archive->GetImageUniqueID(pit, stored) && std::memcmp(stored, id, 16) == 0) {
      index = pit;
      break;
    }
  }
  return true;
}

// ---- producers ----

StridText GetComputerStrid(const da_computer* computer, int pitIndex) {
  std::string out;
  if (!strid_objects_cpp::ComputerComponent(computer, pitIndex, out)) return nullptr;
  return strid_objects_cpp::ToText(out);
}

StridText GetDiskStrid(const stddisk* disk, bool easy) {
  std::string out;
  if (!strid_objects_cpp::DiskStridText(disk, easy, out)) return nullptr;
  return strid_objects_cpp::ToText(out);
}

StridText GetPartitionStrid(const holder* h) {
  if (!h || !h->IsPartition() || !h->GetDisk()) return nullptr;
  const FdiskGuid* volumeGuid = h->GetPartVolGuid();
  std::string out;
  if (!strid_objects_cpp::DiskStridText(h->GetDisk(), volumeGuid != nullptr, out)) return nullptr;
  if (volumeGuid) {
    unsigned char bytes[16];
    strid_objects_cpp::GuidBytes(*volumeGuid, bytes);
    out += "\\vol_";
    AddSernum(out, "guid", bytes, 16);
    return strid_objects_cpp::ToText(out);
  }
  out += "\\part_";
  std::string serial;
  if (AddSernum(serial, "sn", h)) {
    char text[40];
    std::snprintf(text, sizeof text, "start(%llu)", h->GetStart());
    out += serial;
    out += text;
    return strid_objects_cpp::ToText(out);
  }
  unsigned int rank = 0;
  for (const holder* p : strid_objects_cpp::Partitions(h->GetDisk())) {
    if (AreTypesEqual(p->GetPartitionType(), h->GetPartitionType())) ++rank;
    if (p == h) break;
  }
  char text[40];
  std::snprintf(text, sizeof text, "type(%02X)num(%u)", h->GetPartitionType(), rank);
  out += text;
  return strid_objects_cpp::ToText(out);
}

// ---- parsers ----

da_computer* GetStridComputer(da_computer* current, const unsigned short* strid, int* pitIndex, bool& more,
                              bool& weak) {
  more = false;
  weak = false;
  if (pitIndex) *pitIndex = -1;
  const std::unique_ptr<char[]> item = GetStridItem(strid, 1, more);
  if (!item) return nullptr;
  const std::string text(item.get());
  if (text == "local") return current ? current : GetLocalComputer();

  unsigned int length = 0;
  unsigned int words[4] = {};
  if (ScanSernum(item.get(), "archpit", length, words)) {
    if (length != 16) return nullptr;
    unsigned char id[16];
    strid_objects_cpp::WordsToBytes(words, 16, id);
    int pit = -1;
    if (!GetArchPitIndexByUuid(current, id, pit)) return nullptr;
    if (pitIndex) *pitIndex = pit;
    return current;
  }
  std::string name;
  if (ScanEmulatedID(item.get(), "comp_emu", name)) {
    name = Replace(Replace(name, "%28", "("), "%29", ")");
    for (da_computer* c = GetNextComputer(nullptr, nullptr); c; c = GetNextComputer(c, nullptr)) {
      EmulatedComputerReader* reader = GetEmulatedComputerReader(c);
      if (reader && reader->Id() == name) return c;
    }
    return nullptr;
  }
  return nullptr;
}

stddisk* GetStridDisk(da_computer* current, const unsigned short* strid, bool& more, bool& weak,
                      da_computer** computerOut, int* pitOut, bool* easyOut) {
  if (easyOut) *easyOut = false;
  if (computerOut) *computerOut = nullptr;
  int pit = -1;
  da_computer* computer = GetStridComputer(current, strid, &pit, more, weak);
  if (pitOut) *pitOut = pit;
  if (!computer) return nullptr;
  if (computerOut) *computerOut = computer;
  if (!more) return nullptr;
  const std::unique_ptr<char[]> item = GetStridItem(strid, 2, more);
  if (!item) return nullptr;
  const char* text = item.get();
  const std::vector<stddisk*> disks = strid_objects_cpp::DisksOf(computer, pit);

  if (std::strcmp(text, "hd_ev") == 0) {
    for (stddisk* d : disks) {
      if (!d->IsEasyVol()) continue;
      if (easyOut) *easyOut = true;
      return d;
    }
    if (stddisk* easy = computer->GetEasyVolDisk()) {
      if (easyOut) *easyOut = true;
      return easy;
    }
    return nullptr;
  }

  std::string name;
  if (ScanEmulatedID(text, "hd_emu", name)) {
    // At most 127 characters of the id are read.
    if (name.size() > 127) name.resize(127);
    stddisk* found = nullptr;
    for (stddisk* d : disks) {
      if (!strid_objects_cpp::EqualNoCase(name, d->GetEmulatedId())) continue;
      if (found) weak = true;
      found = d;
    }
    return found;
  }

  unsigned int length = 0;
  unsigned int words[4] = {};
  if (ScanSernum(text, "hd_gpt", length, words)) {
    if (length != 16) return nullptr;
    unsigned char guid[16];
    strid_objects_cpp::WordsToBytes(words, 16, guid);
    stddisk* found = nullptr;
    for (stddisk* d : disks) {
      if (!strid_objects_cpp::SameGuid(d->GetGptGuid(kPSCurrent), guid)) continue;
      if (found) weak = true;
      found = d;
    }
    return found;
  }

  {
    StridCursor c(text);
    unsigned int signature = 0;
    if (c.Literal("hd_sign(") && c.Hex(8, signature)) {
      const ArchPitIndexDiskFilter filter(pit);
      bool duplicate = false;
      stddisk* found = GetDiskByNtSignature(computer, signature, &filter, duplicate);
      if (duplicate) weak = true;
      return found;
    }
  }

  if (ScanSernum(text, "hd_partsn", length, words)) {
    unsigned char serial[16];
    strid_objects_cpp::WordsToBytes(words, length, serial);
    stddisk* found = nullptr;
    for (stddisk* d : disks) {
      for (holder* h : strid_objects_cpp::Partitions(d)) {
        if (!IsSernumMatched(GetVirtFs(h).get(), serial, length)) continue;
        if (found) {
          weak = true;
          return found;
        }
        found = d;
      }
    }
    return found;
  }

  unsigned int number = 0;
  if (strid_objects_cpp::ScanDecimal(text, "hd_num", number)) {
    // A disk number is never a firm name.
    weak = true;
    for (stddisk* d : disks)
      if (d->GetNumber() == number) return d;
    return nullptr;
  }
  return nullptr;
}

holder* GetStridPartition(da_computer* current, const unsigned short* strid, bool& more, bool& weak) {
  da_computer* computer = nullptr;
  int pit = -1;
  stddisk* disk = GetStridDisk(current, strid, more, weak, &computer, &pit, nullptr);
  if (!computer || !more) return nullptr;
  const std::unique_ptr<char[]> item = GetStridItem(strid, 3, more);
  if (!item) return nullptr;
  const char* text = item.get();

  unsigned int length = 0;
  unsigned int words[4] = {};
  if (ScanSernum(text, "vol_guid", length, words)) {
    // A volume GUID names the partition on any disk of the computer.
    if (length != 16) return nullptr;
    unsigned char guid[16];
    strid_objects_cpp::WordsToBytes(words, 16, guid);
    weak = false;
    holder* found = nullptr;
    for (stddisk* d : strid_objects_cpp::DisksOf(computer, pit))
      for (holder* h : strid_objects_cpp::Partitions(d))
        if (strid_objects_cpp::SameGuid(h->GetPartVolGuid(), guid)) found = h;
    return found;
  }
  if (!disk) return nullptr;

  if (ScanSernum(text, "part_sn", length, words)) {
    unsigned char serial[16];
    strid_objects_cpp::WordsToBytes(words, length, serial);
    unsigned long long start = 0;
    const bool haveStart = strid_objects_cpp::ScanStart(text, start);
    holder* first = nullptr;
    unsigned int matches = 0;
    for (holder* h : strid_objects_cpp::Partitions(disk)) {
      if (!IsSernumMatched(GetVirtFs(h).get(), serial, length)) continue;
      if (haveStart && h->GetStart() == start) {
        weak = false;
        return h;
      }
      if (!first) first = h;
      ++matches;
    }
    if (matches > 1) weak = true;
    return first;
  }

  StridCursor c(text);
  unsigned int type = 0;
  unsigned long long number = 0;
  if (c.Literal("part_type(") && c.Hex(2, type) && c.Literal(")num(") && c.Decimal(0xFFFFFFFFull, number)) {
    if (number < 1) return nullptr;
    unsigned long long rank = 0;
    for (holder* h : strid_objects_cpp::Partitions(disk)) {
      if (!AreTypesEqual(h->GetPartitionType(), type)) continue;
      if (++rank == number) return h;
    }
    return nullptr;
  }
  return nullptr;
}
