// FAT directories: loading a table, validity, long and short names, lookup,
// the cursor over a table, times, and the registration of open files.

#include <cstring>
#include <ctime>
#include <memory>

#include "common/endian.h"
#include "common/text.h"
#include "file/filesys/fat/fat_driver.h"

using resizer::FATDirectoryEntry;
using ustring = FileSystemDriver::ustring;

namespace fat_directory_cpp { namespace {


[[noreturn]] void ThrowFatDirOpenError(unsigned long long location) {
  throw Common::Error(location, File::kOpenError, TEXT_FILE_OPEN_ERROR);
}

// "." and ".." as a subdirectory's first two entries must be.
bool IsDotEntry(const FATDirectoryEntry& entry, const char (&name)[12]) {
  return entry.NameIs(name) && (entry.attributes & (FATDirectoryEntry::kDirectory | FATDirectoryEntry::kVolumeLabel)) ==
                                   FATDirectoryEntry::kDirectory;
}

} }  // namespace fat_directory_cpp

// --- loading ---

FATDriver::FATDirectory::FATDirectory(FATDriver* driver, unsigned int cluster)
    : DirectoryObject(driver, cluster), m_fat(driver), m_firstCluster(cluster) {
  const unsigned int ss = driver->SectorSize();
  if (cluster == 0 && driver->RootCluster() == 0) {
    const unsigned int sectors = driver->RootDirSectors();
    m_buffers.push_back(driver->GetBuffer(driver->FirstDataSector() - sectors, sectors, false));
    m_entryCount = m_entriesPerBuffer = sectors * (ss / resizer::kDirEntryBytes);
    return;
  }
  m_entriesPerBuffer = ss / resizer::kDirEntryBytes * driver->SectorsPerCluster();
  const unsigned int start = cluster == 0 ? driver->RootCluster() : cluster;
  std::vector<unsigned int> clusters;
  driver->WalkChain(start, [&](const NClusters& run) {
    for (unsigned int c = run.first; c < run.end; ++c) {
      // A longer table is damage, and a cycle in its chain ends here too.
      if ((clusters.size() + 1) * m_entriesPerBuffer > kMaxDirectoryEntries && !clusters.empty())
        File::ThrowCorruptedAt(COMMON_LOCATION, "directory cluster", start, driver->ClusterByte(start),
                             "a chain past %u entries (a loop at cluster %u?)", kMaxDirectoryEntries, c);
      clusters.push_back(c);
    }
  });
  if (clusters.empty()) File::ThrowCorruptedAt(COMMON_LOCATION, "directory cluster", start, driver->ClusterByte(start), "an empty chain");
  m_lastCluster = clusters.back();
  m_entryCount = static_cast<unsigned int>(clusters.size()) * m_entriesPerBuffer;
  m_buffers.reserve(clusters.size());
  for (unsigned int c : clusters)
    m_buffers.push_back(driver->GetBuffer(driver->ClusterSector(c), driver->SectorsPerCluster(), false));
  if (cluster != 0) {
    // A subdirectory that does not begin with its own "." is not the
    // directory its parent names.
    if (!fat_directory_cpp::IsDotEntry(Entry(0), ".          ") || EntryCluster(Entry(0)) != cluster ||
        !fat_directory_cpp::IsDotEntry(Entry(1), "..         "))
      File::ThrowCorruptedAt(COMMON_LOCATION, "directory cluster", cluster, driver->ClusterByte(cluster), "no \".\" and \"..\" at its start");
  }
}

FATDriver::FATDirectory::~FATDirectory() {
  m_buffers.clear();
  m_openFiles.clear();
}

FATDriver::DirectoryObject* FATDriver::OpenDir(unsigned int cluster) {
  if (cluster != 0 && !IsCluster(cluster)) fat_directory_cpp::ThrowFatDirOpenError(COMMON_LOCATION);
  return new FATDirectory(this, cluster);
}

FATDirectoryEntry& FATDriver::FATDirectory::Entry(unsigned int index) {
  // An index past the end has no slot on the volume to place it at; the
  // entry and the directory's size are what is known.
  if (index >= m_entryCount)
    File::ThrowCorrupted(COMMON_LOCATION, "directory entry", index, "past the directory's %u entries", m_entryCount);
  return reinterpret_cast<FATDirectoryEntry*>(m_buffers[index / m_entriesPerBuffer].Data())[index % m_entriesPerBuffer];
}

unsigned long long FATDriver::FATDirectory::EntryPosition(unsigned int index) {
  return BufferOf(index).FirstSector() * m_fat->SectorSize() +
         static_cast<unsigned long long>(index % m_entriesPerBuffer) * resizer::kDirEntryBytes;
}

unsigned int FATDriver::FATDirectory::EntryCluster(const FATDirectoryEntry& entry) const {
  return entry.ClusterLow() | (m_fat->RootCluster() != 0 ? entry.ClusterHigh() << 16 : 0u);
}

// --- validity and names ---

bool FATDriver::FATDirectory::ValidEntry(const FATDirectoryEntry& entry) const {
  if (entry.IsDeleted() || entry.name[0] == '.') return false;
  if (entry.IsLabel()) return false;
  const unsigned long long bits = m_fat->FilterBits();
  if (bits == 0) return true;
  if (!entry.IsDirectory() && entry.Size() == 0) return true;
  const unsigned int c = EntryCluster(entry);
  if (c <= 1) return true;
  if (c - 2ull >= bits) return false;
  return (m_fat->Filter()[(c - 2) / 8] >> ((c - 2) % 8) & 1) != 0;
}

unsigned int FATDriver::FATDirectory::GetLongFileName(ustring& text, unsigned int index) {
  text.clear();
  const unsigned char sum = resizer::LFNChecksum(Entry(index).name);
  unsigned int pieces = 0;
  for (unsigned int j = 1;; ++j) {
    if (j > index || j > resizer::kLFNMaxEntries) return 0;
    const FATDirectoryEntry& piece = Entry(index - j);
    if (!piece.IsLongName() || piece.ClusterLow() != 0 || (piece.name[0] & 0xBF) != j ||
        resizer::LFNChecksumOf(piece) != sum)
      return 0;
    if ((piece.name[0] & resizer::kLFNLast) != 0) {
      pieces = j;
      break;
    }
  }
  for (unsigned int j = 1; j <= pieces; ++j) {
    const FATDirectoryEntry& piece = Entry(index - j);
    for (unsigned int k = 0; k < resizer::kLFNUnitsPerEntry; ++k) text.push_back(resizer::GetLFNUnit(piece, k));
  }
  const std::size_t end = text.find(static_cast<unsigned short>(0));
  if (end != ustring::npos) text.resize(end);
  return pieces;
}

void FATDriver::FATDirectory::GetShortName(ustring& text, const FATDirectoryEntry& entry) {
  // A part the code page does not read stays empty: the entry still lists,
  // under its long name or what is left of the short one.
  (void)resizer::ShortNameOemText(entry, text);
}

bool FATDriver::FATDirectory::GetShortNameForFind(unsigned char (&key)[11], const ustring& name) {
  Common::WString upper(name);
  Common::ConvertToUpperCase(upper);
  std::string oem;
  if (upper.empty() || !Common::ConvertToOemCP(oem, upper.c_str(), upper.size()) || oem.empty()) return false;
  const std::size_t dot = oem.find('.');
  const std::string base = oem.substr(0, dot);
  if (base.empty() || base.size() > 8 || base.back() == ' ') return false;
  std::string extension;
  if (dot != std::string::npos) {
    extension = oem.substr(dot + 1);
    if (extension.size() > 3 || extension.find('.') != std::string::npos) return false;
    if (!extension.empty() && extension.back() == ' ') return false;
  }
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, base.data(), base.size());
  std::memcpy(key + 8, extension.data(), extension.size());
  if (key[0] == FATDirectoryEntry::kDeleted) key[0] = 0x05;
  return true;
}

bool FATDriver::FATDirectory::CaseFlagsCarry(const FATDirectoryEntry& entry, const ustring& longName,
                                             unsigned char& flags) {
  flags = 0;
  const std::size_t dot = longName.find(static_cast<unsigned short>('.'));
  const ustring base = longName.substr(0, dot);
  const ustring extension = dot == ustring::npos ? ustring() : longName.substr(dot + 1);
  auto changesWhenUpper = [](const ustring& part) {
    Common::WString upper(part);
    Common::ConvertToUpperCase(upper);
    return upper != part;
  };
  if (changesWhenUpper(extension)) flags |= resizer::kLowerCaseExtension;
  if (changesWhenUpper(base)) flags |= resizer::kLowerCaseBase;
  FATDirectoryEntry shown = entry;
  shown.reserved = flags;
  ustring text;
  GetShortName(text, shown);
  return text == longName;
}

void FATDriver::FATDirectory::GetEntryForMakeFirst(FATDirectoryEntry& copy, unsigned int index) {
  copy = Entry(index);
  ustring longName;
  const unsigned int pieces = GetLongFileName(longName, index);
  if (pieces != 0) {
    unsigned char flags = 0;
    static_cast<void>(CaseFlagsCarry(copy, longName, flags));
    copy.reserved = flags;
  }
  // The first change must be allowed before any entry is touched.
  m_buffers.front().MarkDirty();
  ForgetNames();
  for (unsigned int i = index - pieces; i <= index; ++i) {
    BufferOf(i).MarkDirty();
    Entry(i).name[0] = FATDirectoryEntry::kDeleted;
  }
}

// --- lookup ---

FATDriver::FATDirectory::NameIndex* FATDriver::FATDirectory::Names() {
  if (m_fat->FilterBits() != 0) return nullptr;
  if (m_names) return m_names.get();
  auto names = std::make_unique<NameIndex>();
  names->end = m_entryCount;
  for (unsigned int i = 0; i < m_entryCount; ++i) {
    if (Entry(i).IsEnd()) {
      names->end = i;
      break;
    }
  }
  for (unsigned int i = 0; i < names->end; ++i) IndexEntry(*names, i);
  m_names = std::move(names);
  return m_names.get();
}

void FATDriver::FATDirectory::IndexEntry(NameIndex& names, unsigned int index) {
  if (index >= names.end) return;
  const FATDirectoryEntry& e = Entry(index);
  if (e.IsDeleted()) {
    names.deleted.insert(index);
    return;
  }
  if (!ValidEntry(e)) return;
  std::array<unsigned char, 11> key;
  std::memcpy(key.data(), e.name, key.size());
  names.shortNames[key].insert(index);
  ustring longName;
  if (GetLongFileName(longName, index) == 0) return;
  m_fat->FoldCase(longName);
  names.longNames[longName].insert(index);
}

void FATDriver::FATDirectory::UnindexEntry(NameIndex& names, unsigned int index) {
  names.deleted.erase(index);
  const FATDirectoryEntry& e = Entry(index);
  std::array<unsigned char, 11> key;
  std::memcpy(key.data(), e.name, key.size());
  if (auto at = names.shortNames.find(key); at != names.shortNames.end()) {
    at->second.erase(index);
    if (at->second.empty()) names.shortNames.erase(at);
  }
  ustring longName;
  if (GetLongFileName(longName, index) == 0) return;
  m_fat->FoldCase(longName);
  if (auto at = names.longNames.find(longName); at != names.longNames.end()) {
    at->second.erase(index);
    if (at->second.empty()) names.longNames.erase(at);
  }
}

unsigned int FATDriver::FATDirectory::FindEntry(const unsigned char* key) {
  if (NameIndex* names = Names()) {
    std::array<unsigned char, 11> wanted;
    std::memcpy(wanted.data(), key, wanted.size());
    const auto at = names->shortNames.find(wanted);
    if (at == names->shortNames.end()) throw FileNotFound(COMMON_LOCATION);
    return *at->second.begin();
  }
  for (unsigned int i = 0; i < m_entryCount; ++i) {
    const FATDirectoryEntry& e = Entry(i);
    if (e.IsEnd()) break;
    if (ValidEntry(e) && std::memcmp(e.name, key, 11) == 0) return i;
  }
  throw FileNotFound(COMMON_LOCATION);
}

unsigned int FATDriver::FATDirectory::FindEntry(const ustring& name) {
  unsigned char key[11];
  if (GetShortNameForFind(key, name)) {
    try {
      return FindEntry(key);
    } catch (const FileNotFound&) {
      // A long name may still have this shape.
    }
  }
  ustring folded(name);
  m_fat->FoldCase(folded);
  if (NameIndex* names = Names()) {
    const auto at = names->longNames.find(folded);
    if (at == names->longNames.end()) throw FileNotFound(COMMON_LOCATION);
    return *at->second.begin();
  }
  ustring longName;
  for (unsigned int i = 0; i < m_entryCount; ++i) {
    const FATDirectoryEntry& e = Entry(i);
    if (e.IsEnd()) break;
    if (!ValidEntry(e) || GetLongFileName(longName, i) == 0) continue;
    m_fat->FoldCase(longName);
    if (longName == folded) return i;
  }
  throw FileNotFound(COMMON_LOCATION);
}

FileSystemDriver::IteratorObject* FATDriver::FATDirectory::GetIterator() {
  auto cursor = std::make_unique<FATIterator>(this);
  return cursor->Next() ? cursor.release() : nullptr;
}

FileSystemDriver::IteratorObject* FATDriver::FATDirectory::GetIterator(const ustring& name) {
  return new FATIterator(this, FindEntry(name));
}

FileSystemDriver::IteratorObject* FATDriver::FATDirectory::GetIterator(const the_identifier* id) {
  if (id == nullptr || id->Key() == nullptr) fat_directory_cpp::ThrowFatDirOpenError(COMMON_LOCATION);
  return new FATIterator(this, FindEntry(id->Key()));
}

unsigned int FATDriver::FATDirectory::FindSubdir(const ustring& name) {
  const unsigned int at = FindEntry(name);
  const FATDirectoryEntry& e = Entry(at);
  if (!e.IsDirectory()) fat_directory_cpp::ThrowFatDirOpenError(COMMON_LOCATION);
  const unsigned int c = EntryCluster(e);
  if (c == m_fat->RootCluster() && c != 0) return 0;
  // Cluster 0 or 1 would turn the root into its own subdirectory.
  if (!m_fat->IsCluster(c)) File::ThrowCorruptedAt(COMMON_LOCATION, "directory entry", at, EntryPosition(at), "cluster %u", c);
  return c;
}

FileSystemDriver::FileObject* FATDriver::FATDirectory::Open(const ustring& name) { return Open(FindEntry(name)); }

FileSystemDriver::FileObject* FATDriver::FATDirectory::Open(IteratorObject* entry) {
  auto* cursor = dynamic_cast<FATIterator*>(entry);
  if (cursor == nullptr || cursor->Directory() != this || !cursor->HasEntry()) fat_directory_cpp::ThrowFatDirOpenError(COMMON_LOCATION);
  return Open(cursor->Index());
}

FileSystemDriver::FileObject* FATDriver::FATDirectory::Open(const the_identifier* id) {
  if (id == nullptr || id->Key() == nullptr) fat_directory_cpp::ThrowFatDirOpenError(COMMON_LOCATION);
  return Open(FindEntry(id->Key()));
}

FATDriver::FATFile* FATDriver::FATDirectory::Open(unsigned int index) {
  for (FATFile* file : m_openFiles)
    if (file->Index() == index) return file;
  auto file = std::make_unique<FATFile>(this, index);
  m_openFiles.insert(file.get());
  return file.release();
}

bool FATDriver::FATDirectory::ByIndex::operator()(const FATFile* a, const FATFile* b) const {
  return a->Index() < b->Index();
}

void FATDriver::FATDirectory::IndexChanged(unsigned int from, unsigned int to) {
  for (auto it = m_openFiles.begin(); it != m_openFiles.end(); ++it) {
    if ((*it)->Index() != from) continue;
    FATFile* file = *it;
    m_openFiles.erase(it);
    file->m_index = to;
    m_openFiles.insert(file);
    return;
  }
}

void FATDriver::FATDirectory::ForgetFile(FATFile* file) {
  for (auto it = m_openFiles.begin(); it != m_openFiles.end(); ++it) {
    if (*it == file) {
      m_openFiles.erase(it);
      return;
    }
  }
}

// --- times ---

long long FATDriver::FATDirectory::ConvertTime(unsigned int date, unsigned int time, unsigned int hundredths) {
  if (date == 0 && time == 0) return 0;
  std::tm t{};
  t.tm_sec = static_cast<int>(time & 0x1F) * 2;
  t.tm_min = static_cast<int>((time >> 5) & 0x3F);
  t.tm_hour = static_cast<int>(time >> 11);
  t.tm_mday = static_cast<int>(date & 0x1F);
  t.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
  t.tm_year = 80 + static_cast<int>(date >> 9);
  t.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&t);
  return static_cast<long long>(seconds) * 1000 + static_cast<long long>(hundredths) * 10;
}

void FATDriver::FATDirectory::ConvertTime(unsigned short* date, unsigned short* time, unsigned char* hundredths,
                                          long long milliseconds) {
  // 0 is no time at all (a source that keeps none): the fields stay.
  if (milliseconds == 0) return;
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm t{};
  // localtime's static result would be shared with every other thread.
  const bool converted = localtime_r(&seconds, &t) != nullptr;
  const int year = t.tm_year + 1900;
  // A time the fields cannot hold keeps the nearest one they can, as the
  // kernel's driver stores it: leaving the old fields would give a file
  // restored from 1975 the time of its restore instead.
  if (converted ? year < 1980 : milliseconds < 0) {
    if (date != nullptr) *date = static_cast<unsigned short>(1 | 1 << 5);
    if (time != nullptr) *time = 0;
    if (hundredths != nullptr) *hundredths = 0;
    return;
  }
  if (!converted || year > 2107) {
    if (date != nullptr) *date = static_cast<unsigned short>(31 | 12 << 5 | 127 << 9);
    if (time != nullptr) *time = static_cast<unsigned short>(29 | 59 << 5 | 23 << 11);
    if (hundredths != nullptr) *hundredths = 199;
    return;
  }
  if (date != nullptr)
    *date = static_cast<unsigned short>(t.tm_mday | (t.tm_mon + 1) << 5 | (year - 1980) << 9);
  if (time != nullptr) *time = static_cast<unsigned short>(t.tm_sec / 2 | t.tm_min << 5 | t.tm_hour << 11);
  if (hundredths != nullptr) *hundredths = static_cast<unsigned char>((milliseconds % 2000) / 10);
}

// --- the cursor ---

FATDriver::FATIterator::FATIterator(FATDirectory* directory, unsigned int index)
    : m_directory(directory), m_index(index) {
  m_directory->AddRef();
}

FATDriver::FATIterator::~FATIterator() { m_directory->DecRef(); }

bool FATDriver::FATIterator::Next() {
  if (m_index == kAfter) return false;
  m_shortName.clear();
  m_longName.clear();
  m_nameState = 0;
  for (unsigned int i = m_index == kBefore ? 0 : m_index + 1; i < m_directory->EntryCount(); ++i) {
    const FATDirectoryEntry& e = m_directory->Entry(i);
    if (e.IsEnd()) break;
    if (m_directory->ValidEntry(e)) {
      m_index = i;
      return true;
    }
  }
  m_index = kAfter;
  return false;
}

void FATDriver::FATIterator::DetermineNames() {
  if (m_nameState != 0) return;
  m_nameState = m_directory->GetLongFileName(m_longName, m_index) != 0 ? 2 : 1;
  FATDirectory::GetShortName(m_shortName, Current());
}

the_identifier* FATDriver::FATIterator::GetIdentifier() {
  if (!HasEntry()) return nullptr;
  const FATDirectoryEntry& e = Current();
  return new the_identifier(e.IsDirectory() ? FileName() : nullptr, e.name, 11);
}

const unsigned short* FATDriver::FATIterator::FileName() {
  if (!HasEntry()) return nullptr;
  DetermineNames();
  return m_nameState == 2 ? m_longName.c_str() : m_shortName.c_str();
}

const unsigned short* FATDriver::FATIterator::ShortName() {
  if (!HasEntry()) return nullptr;
  DetermineNames();
  return m_nameState == 2 ? m_shortName.c_str() : nullptr;
}

long long FATDriver::FATIterator::Size() { return HasEntry() ? Current().Size() : 0; }

long long FATDriver::FATIterator::SizeOnDisk() {
  if (!HasEntry()) return 0;
  const FATDirectoryEntry& e = Current();
  FATDriver* fat = m_directory->Fat();
  const unsigned long long bytes = fat->ClusterBytes();
  if (!e.IsDirectory()) return static_cast<long long>((e.Size() + bytes - 1) / bytes * bytes);
  return static_cast<long long>(fat->WalkChain(m_directory->EntryCluster(e), [](const NClusters&) {}) * bytes);
}

file_type FATDriver::FATIterator::FileType() {
  if (!HasEntry()) return FILE_TYPE_REGULAR;
  return Current().IsDirectory() ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
}

long long FATDriver::FATIterator::ModificationTime() {
  if (!HasEntry()) return 0;
  const FATDirectoryEntry& e = Current();
  return FATDirectory::ConvertTime(Common::LoadLE16(e.modificationDate), Common::LoadLE16(e.modificationTime), 0);
}

long long FATDriver::FATIterator::CreationTime() {
  if (!HasEntry()) return 0;
  const FATDirectoryEntry& e = Current();
  return FATDirectory::ConvertTime(Common::LoadLE16(e.creationDate), Common::LoadLE16(e.creationTime),
                                   e.creationHundredths);
}

long long FATDriver::FATIterator::AccessTime() {
  if (!HasEntry()) return 0;
  return FATDirectory::ConvertTime(Common::LoadLE16(Current().accessDate), 0, 0);
}

bool FATDriver::FATIterator::IsHidden() {
  return !HasEntry() || (Current().attributes & FATDirectoryEntry::kHidden) != 0;
}

unsigned long long FATDriver::FATIterator::InodeId() {
  return HasEntry() ? m_directory->EntryPosition(m_index) : 0;
}

unsigned long long FATDriver::FATIterator::StartSector() {
  if (!HasEntry()) return 0;
  const unsigned int c = m_directory->EntryCluster(Current());
  FATDriver* fat = m_directory->Fat();
  return fat->IsCluster(c) ? fat->ClusterSector(c) : 0;
}

unsigned int FATDriver::FATIterator::DOSAttributes() { return HasEntry() ? Current().attributes : 0xFFFFFFFFu; }
