// FAT names and directory changes: short names for new long names with
// their tails, long-name pieces, free slots and growth, deletion, and the
// namespace operations built on them.

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "common/endian.h"
#include "common/text.h"
#include "common/time.h"
#include "file/filesys/fat/fat_driver.h"

using resizer::FATDirectoryEntry;
using ustring = FileSystemDriver::ustring;

namespace fat_names_cpp { namespace {

[[noreturn]] void ThrowFatNameError(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}

// Characters no FAT name may hold, wherever they stand.
bool ForbiddenInName(unsigned short c) {
  return c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '\\' || c == '|';
}

unsigned int DefaultFatTail() {
  // Seeded once per process; the driver runs under its operation lock, but
  // several drivers may draw at once.
  static std::mutex guard;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(guard);
  return generator() & 0xFFFF;
}

void SetEntryCluster(FATDirectoryEntry& entry, unsigned int cluster) { entry.SetCluster(cluster); }

} }  // namespace fat_names_cpp

unsigned int FATDriver::NextTail() {
  return (m_tailGenerator != nullptr ? m_tailGenerator(m_tailContext) : fat_names_cpp::DefaultFatTail()) & 0xFFFF;
}

// --- short names ---

void FATDriver::FATDirectory::GetShortNameForCreate(ShortNameInfo& info, const ustring& name) {
  info = ShortNameInfo();
  for (unsigned short c : name)
    if (fat_names_cpp::ForbiddenInName(c)) fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  Common::WString upper(name);
  Common::ConvertToUpperCase(upper);

  std::size_t separator = upper.rfind(static_cast<unsigned short>('.'));
  if (separator != ustring::npos) {
    bool onlyBlanks = true;
    for (std::size_t i = 0; i < separator; ++i) onlyBlanks = onlyBlanks && (upper[i] == ' ' || upper[i] == '.');
    if (separator == 0 || onlyBlanks) separator = ustring::npos;
  }
  unsigned int p = 0;
  unsigned int limit = 8;
  auto noteCuts = [&] {
    if (p <= 2)
      info.cutAt2 = info.cutAt6 = p;
    else if (p <= 6)
      info.cutAt6 = p;
  };
  for (std::size_t at = 0; at < upper.size(); ++at) {
    const unsigned short c = upper[at];
    if (at == separator) {
      limit = 11;
      if (p <= 7) {
        if (p == 0) {
          info.name[p++] = '_';
          info.cutAt2 = info.cutAt6 = 1;
          info.lossless = false;
        }
        while (p < 8) info.name[p++] = ' ';
      }
      p = 8;
      continue;
    }
    if (p >= limit) {
      info.lossless = false;
      continue;
    }
    std::string bytes;
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else {
      info.needsLongName = true;
      if (!Common::ConvertToOemCP(bytes, &c, 1) || bytes.empty()) {
        bytes.assign(1, '_');
        info.lossless = false;
      }
    }
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (first == ' ' || first == '.') {
      info.lossless = false;
      continue;
    }
    if (first == '+' || first == ',' || first == ';' || first == '=' || first == '[' || first == ']') {
      bytes.assign(1, '_');
      info.lossless = false;
    }
    if (bytes.size() > limit - p) bytes.assign(1, ' ');
    for (char b : bytes) info.name[p++] = static_cast<unsigned char>(b);
    noteCuts();
  }
  if (p == 0) {
    std::memset(info.name, ' ', sizeof info.name);
    info.name[0] = '_';
    info.cutAt2 = info.cutAt6 = 1;
    info.lossless = false;
  } else {
    while (p < 11) info.name[p++] = ' ';
  }
  if (!info.lossless || upper != name) info.needsLongName = true;
}

bool FATDriver::FATDirectory::FindUniqName(unsigned char (&name)[11], unsigned int position, unsigned int skip) {
  if (NameIndex* names = Names()) {
    std::array<unsigned char, 11> candidate;
    std::memcpy(candidate.data(), name, candidate.size());
    for (unsigned int d = 1; d <= 9; ++d) {
      candidate[position] = static_cast<unsigned char>('0' + d);
      const auto at = names->shortNames.find(candidate);
      if (at != names->shortNames.end() && (at->second.size() > 1 || *at->second.begin() != skip)) continue;
      name[position] = candidate[position];
      return true;
    }
    return false;
  }
  bool taken[10] = {};
  for (unsigned int i = 0; i < m_entryCount; ++i) {
    const FATDirectoryEntry& e = Entry(i);
    if (e.IsEnd()) break;
    if (i == skip || !ValidEntry(e)) continue;
    const unsigned char digit = e.name[position];
    if (digit < '1' || digit > '9') continue;
    if (std::memcmp(e.name, name, position) == 0 &&
        std::memcmp(e.name + position + 1, name + position + 1, 10 - position) == 0)
      taken[digit - '0'] = true;
  }
  for (unsigned int d = 1; d <= 9; ++d) {
    if (!taken[d]) {
      name[position] = static_cast<unsigned char>('0' + d);
      return true;
    }
  }
  return false;
}

void FATDriver::FATDirectory::FindUniqName(ShortNameInfo& info, const ustring& name, unsigned int skip) {
  GetShortNameForCreate(info, name);
  if (info.lossless) return;
  if (info.cutAt6 > info.cutAt2) {
    for (unsigned int i = info.cutAt6; i < 8; ++i) info.name[i] = ' ';
    info.name[info.cutAt6] = '~';
    if (FindUniqName(info.name, info.cutAt6 + 1, skip)) return;
  }
  for (unsigned int i = info.cutAt2; i < 8; ++i) info.name[i] = ' ';
  info.name[info.cutAt2] = '~';
  // The draws are bounded: a generator that keeps giving taken numbers must
  // not hold the driver for ever.
  for (unsigned int draw = 0; draw < kMaxTailDraws; ++draw) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", m_fat->NextTail());
    std::memcpy(info.name + info.cutAt2 + 1, hex, 4);
    if (FindUniqName(info.name, info.cutAt2 + 5, skip)) return;
  }
  fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
}

// --- entries ---

unsigned int FATDriver::FATDirectory::CreateEntry(const ustring& name, unsigned int skip) {
  if (name.empty() || name.size() > kMaxNameUnits)
    fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  ShortNameInfo info;
  FindUniqName(info, name, skip);
  FATDirectoryEntry entries[resizer::kLFNMaxEntries + 1];
  std::memset(static_cast<void*>(entries), 0, sizeof entries);
  unsigned int pieces = 0;
  if (info.needsLongName) {
    ustring units(name);
    if (units.size() % resizer::kLFNUnitsPerEntry != 0) {
      units.push_back(0);
      while (units.size() % resizer::kLFNUnitsPerEntry != 0) units.push_back(0xFFFF);
    }
    pieces = static_cast<unsigned int>(units.size() / resizer::kLFNUnitsPerEntry);
    const unsigned char checksum = resizer::LFNChecksum(info.name);
    for (unsigned int j = 1; j <= pieces; ++j) {
      FATDirectoryEntry& piece = entries[pieces - j];
      piece.name[0] = static_cast<unsigned char>(j == pieces ? j | resizer::kLFNLast : j);
      piece.attributes = FATDirectoryEntry::kLongName;
      piece.creationHundredths = checksum;
      for (unsigned int k = 0; k < resizer::kLFNUnitsPerEntry; ++k)
        resizer::SetLFNUnit(piece, k, units[(j - 1) * resizer::kLFNUnitsPerEntry + k]);
    }
  }
  std::memcpy(entries[pieces].name, info.name, sizeof info.name);
  return CreateEntries(entries, pieces + 1);
}

unsigned int FATDriver::FATDirectory::CreateEntries(const FATDirectoryEntry* entries, unsigned int count) {
  NameIndex* names = Names();
  try {
    const unsigned int last = WriteEntries(names, entries, count);
    if (names != nullptr) IndexEntry(*names, last);
    return last;
  } catch (...) {
    ForgetNames();
    throw;
  }
}

unsigned int FATDriver::FATDirectory::WriteEntries(NameIndex* names, const FATDirectoryEntry* entries,
                                                   unsigned int count) {
  // The first run of `count` deleted slots, else the end (or a run of
  // deleted slots just before it, which the new entries reach past).
  unsigned int run = 0;
  unsigned int start = 0;
  unsigned int i = 0;
  bool found = false;
  if (names != nullptr) {
    unsigned int previous = 0;
    for (const unsigned int slot : names->deleted) {
      if (run == 0 || slot != previous + 1) {
        run = 0;
        start = slot;
      }
      previous = slot;
      if (++run == count) {
        found = true;
        break;
      }
    }
    if (!found && run != 0 && previous + 1 != names->end) run = 0;
    i = names->end;
  } else {
    for (; i < m_entryCount; ++i) {
      const FATDirectoryEntry& e = Entry(i);
      if (e.IsEnd()) break;
      if (!e.IsDeleted()) {
        run = 0;
        continue;
      }
      if (run++ == 0) start = i;
      if (run == count) {
        found = true;
        break;
      }
    }
  }
  if (!found && run == 0) start = i;
  const unsigned int last = start + count - 1;
  const bool fixedRoot = m_firstCluster == 0 && m_fat->RootCluster() == 0;
  // A longer table would be taken for damage when it is loaded again.
  if (last >= m_entryCount && (fixedRoot || last >= kMaxDirectoryEntries))
    fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kCreateError,
                                     fixedRoot ? TEXT_FILESYS_FAT_ROOT_FULL : TEXT_FILESYS_FAT_FOLDER_FULL);
  m_buffers.front().MarkDirty();
  while (last >= m_entryCount) {
    const unsigned int cluster = m_fat->AllocateCluster();
    Buffer grown = m_fat->GetBuffer(m_fat->ClusterSector(cluster), m_fat->SectorsPerCluster(), true);
    std::memset(grown.Data(), 0, m_fat->ClusterBytes());
    grown.MarkDirty();
    m_fat->Handler().SetNextCluster(m_lastCluster, cluster);
    m_buffers.push_back(grown);
    m_entryCount += m_entriesPerBuffer;
    m_lastCluster = cluster;
  }
  for (unsigned int k = 0; k < count; ++k) {
    BufferOf(start + k).MarkDirty();
    std::memcpy(static_cast<void*>(&Entry(start + k)), &entries[k], sizeof(FATDirectoryEntry));
  }
  FATDirectoryEntry& created = Entry(last);
  unsigned short date = 0, time = 0;
  unsigned char hundredths = 0;
  ConvertTime(&date, &time, &hundredths, CurrentTime());
  Common::StoreLE16(created.creationDate, date);
  Common::StoreLE16(created.creationTime, time);
  created.creationHundredths = hundredths;
  Common::StoreLE16(created.accessDate, date);
  Common::StoreLE16(created.modificationDate, date);
  Common::StoreLE16(created.modificationTime, time);
  if (!found && last + 1 < m_entryCount) {
    BufferOf(last + 1).MarkDirty();
    Entry(last + 1).name[0] = FATDirectoryEntry::kEnd;
  }
  if (names != nullptr) {
    for (unsigned int k = start; k <= last; ++k) names->deleted.erase(k);
    if (!found) names->end = last + 1;
  }
  return last;
}

void FATDriver::FATDirectory::DeleteEntry(unsigned int index) {
  ustring longName;
  const unsigned int pieces = GetLongFileName(longName, index);
  m_buffers.front().MarkDirty();
  NameIndex* names = Names();
  if (names != nullptr) UnindexEntry(*names, index);
  try {
    for (unsigned int i = index - pieces; i <= index; ++i) {
      BufferOf(i).MarkDirty();
      Entry(i).name[0] = FATDirectoryEntry::kDeleted;
      if (names != nullptr) IndexEntry(*names, i);
    }
  } catch (...) {
    ForgetNames();
    throw;
  }
}

void FATDriver::FATDirectory::SetShortName(unsigned int first, unsigned int last, const unsigned char (&name)[11]) {
  m_buffers.front().MarkDirty();
  NameIndex* names = Names();
  if (names != nullptr) UnindexEntry(*names, last);
  try {
    const unsigned char checksum = resizer::LFNChecksum(name);
    for (unsigned int i = first; i < last; ++i) {
      BufferOf(i).MarkDirty();
      Entry(i).creationHundredths = checksum;
    }
    BufferOf(last).MarkDirty();
    std::memcpy(Entry(last).name, name, sizeof name);
    if (names != nullptr) IndexEntry(*names, last);
  } catch (...) {
    ForgetNames();
    throw;
  }
}

FATDriver::FATFile* FATDriver::FATDirectory::OpenFileOf(unsigned int index) const {
  for (FATFile* file : m_openFiles)
    if (file->Index() == index) return file;
  return nullptr;
}

// --- namespace operations ---

FileSystemDriver::FileObject* FATDriver::FATDirectory::Create(const ustring& name) {
  unsigned int index = 0;
  try {
    index = FindEntry(name);
  } catch (const FileNotFound&) {
    index = CreateEntry(name, kSkipNone);
  }
  return Open(index);
}

void FATDriver::FATDirectory::Remove(const ustring& name) {
  const unsigned int index = FindEntry(name);
  if (Entry(index).IsDirectory()) fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  // An open file object would later write into a deleted or reused entry
  // and into freed clusters.
  if (OpenFileOf(index) != nullptr) fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  const unsigned int cluster = EntryCluster(Entry(index));
  DeleteEntry(index);
  if (m_fat->IsCluster(cluster)) m_fat->FreeClusterChain(cluster);
}

void FATDriver::FATDirectory::RemoveDir(const ustring& name) {
  const unsigned int index = FindEntry(name);
  if (OpenFileOf(index) != nullptr) fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  const unsigned int cluster = EntryCluster(Entry(index));
  DeleteEntry(index);
  if (m_fat->IsCluster(cluster)) m_fat->FreeClusterChain(cluster);
}

void FATDriver::FATDirectory::CreateDir(const ustring& name) {
  try {
    static_cast<void>(FindEntry(name));
    fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  } catch (const FileNotFound&) {
  }
  const unsigned int cluster = m_fat->AllocateCluster();
  try {
    {
      Buffer table = m_fat->GetBuffer(m_fat->ClusterSector(cluster), m_fat->SectorsPerCluster(), true);
      table.MarkDirty();
      std::memset(table.Data(), 0, m_fat->ClusterBytes());
      auto* dots = reinterpret_cast<FATDirectoryEntry*>(table.Data());
      std::memcpy(dots[0].name, ".          ", 11);
      dots[0].attributes = FATDirectoryEntry::kDirectory;
      fat_names_cpp::SetEntryCluster(dots[0], cluster);
      std::memcpy(dots[1].name, "..         ", 11);
      dots[1].attributes = FATDirectoryEntry::kDirectory;
      fat_names_cpp::SetEntryCluster(dots[1], m_firstCluster);
    }
    const unsigned int index = CreateEntry(name, kSkipNone);
    BufferOf(index).MarkDirty();
    Entry(index).attributes = FATDirectoryEntry::kDirectory;
    fat_names_cpp::SetEntryCluster(Entry(index), cluster);
    // "." and ".." carry the folder's own times, as every FAT maker writes
    // them: a zero date is month 0 of 1980, which is no date.
    const FATDirectoryEntry& made = Entry(index);
    Buffer table = m_fat->GetBuffer(m_fat->ClusterSector(cluster), m_fat->SectorsPerCluster(), true);
    table.MarkDirty();
    auto* dots = reinterpret_cast<FATDirectoryEntry*>(table.Data());
    for (int k = 0; k < 2; ++k) {
      dots[k].creationHundredths = made.creationHundredths;
      std::memcpy(dots[k].creationTime, made.creationTime, 2);
      std::memcpy(dots[k].creationDate, made.creationDate, 2);
      std::memcpy(dots[k].accessDate, made.accessDate, 2);
      std::memcpy(dots[k].modificationTime, made.modificationTime, 2);
      std::memcpy(dots[k].modificationDate, made.modificationDate, 2);
    }
  } catch (...) {
    m_fat->FreeClusterChain(cluster);
    throw;
  }
}

void FATDriver::FATDirectory::Rename(const ustring& name, DirectoryObject* target, const ustring& newName) {
  auto* to = dynamic_cast<FATDirectory*>(target);
  if (to == nullptr || to->m_fat != m_fat) fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR);
  const unsigned int index = FindEntry(name);
  if (to != this && OpenFileOf(index) != nullptr)
    fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR);
  try {
    const unsigned int existing = to->FindEntry(newName);
    if (to != this || existing != index)
      fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  } catch (const FileNotFound&) {
  }
  FATDirectory* moved = nullptr;
  const bool isDirectory = Entry(index).IsDirectory();
  if (isDirectory && to != this) {
    const unsigned int cluster = EntryCluster(Entry(index));
    if (!m_fat->IsCluster(cluster))
      File::ThrowCorruptedAt(COMMON_LOCATION, "directory entry", index, EntryPosition(index),
                             "directory at cluster %u", cluster);
    moved = static_cast<FATDirectory*>(m_fat->GetDirectoryObject(cluster));
  }
  const unsigned int created = to->CreateEntry(newName, to == this ? index : kSkipNone);
  // Both tables may have moved in memory while `to` grew.
  const FATDirectoryEntry source = Entry(index);
  FATDirectoryEntry& copy = to->Entry(created);
  to->BufferOf(created).MarkDirty();
  copy.attributes = source.attributes;
  copy.creationHundredths = source.creationHundredths;
  std::memcpy(copy.creationTime, source.creationTime, 2);
  std::memcpy(copy.creationDate, source.creationDate, 2);
  std::memcpy(copy.accessDate, source.accessDate, 2);
  std::memcpy(copy.firstClusterHigh, source.firstClusterHigh, 2);
  std::memcpy(copy.modificationTime, source.modificationTime, 2);
  std::memcpy(copy.modificationDate, source.modificationDate, 2);
  std::memcpy(copy.firstClusterLow, source.firstClusterLow, 2);
  std::memcpy(copy.size, source.size, 4);
  DeleteEntry(index);
  if (to == this) IndexChanged(index, created);
  if (moved != nullptr) {
    moved->BufferOf(1).MarkDirty();
    fat_names_cpp::SetEntryCluster(moved->Entry(1), to->m_firstCluster);
  }
}

void FATDriver::FATDirectory::CreateHardLink(const ustring&, DirectoryObject*, const ustring&) {
  fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

void FATDriver::FATDirectory::CreateSymLink(const ustring&, const ustring&) {
  fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

void FATDriver::FATDirectory::SetDOSAttributes(const ustring& name, unsigned int attributes) {
  const unsigned int index = FindEntry(name);
  FATDirectoryEntry& e = Entry(index);
  const auto changed = static_cast<unsigned char>((attributes & 0x27) | (e.attributes & 0xD8));
  if (changed == e.attributes) return;
  BufferOf(index).MarkDirty();
  e.attributes = changed;
}

void FATDriver::FATDirectory::SetShortName(const ustring& name, const unsigned short* shortName) {
  const unsigned int index = FindEntry(name);
  unsigned char key[11];
  if (shortName == nullptr || !GetShortNameForFind(key, ustring(shortName)))
    fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR);
  if (std::memcmp(Entry(index).name, key, 11) == 0) return;
  ustring longName;
  const unsigned int pieces = GetLongFileName(longName, index);
  if (pieces == 0) fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR);
  ShortNameInfo own;
  GetShortNameForCreate(own, longName);
  if (own.lossless) fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR);
  try {
    const unsigned int other = FindEntry(key);
    ustring otherName;
    const unsigned int otherPieces = GetLongFileName(otherName, other);
    if (otherPieces == 0) fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
    ShortNameInfo fresh;
    FindUniqName(fresh, otherName, index);
    if (fresh.lossless) fat_names_cpp::ThrowFatNameError(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
    SetShortName(other - otherPieces, other, fresh.name);
  } catch (const FileNotFound&) {
  }
  SetShortName(index - pieces, index, key);
}
