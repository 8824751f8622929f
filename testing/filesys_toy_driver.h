#pragma once

// Doubles for the file-system driver framework (file/filesys/), header-only
// (link file_filesys):
// - BareDriver: a driver with no file system, for the block cache; it counts
//   its FlushBuffers calls and never flushes on destruction, so tests see
//   what the cache itself does.
// - ToyDriver: a tiny file system kept in volume sectors, with directories,
//   files, cursors and file objects, until the real drivers land.
//
// Toy layout (little-endian): sector 0 holds the magic "TOYFSV01", the entry
// count (32-bit at 8), the first table sector (32-bit at 12) and the table's
// sector count (32-bit at 16). The table holds 64-byte entries; entry i has
// the id i + 1 (the root directory is id 0 and has no entry): a name of up to
// 20 UTF-16 units at 0, the parent's id at 40, the file_type at 44, the first
// data sector at 48, the sectors reserved for the data at 52 and the size in
// bytes (64-bit) at 56. A file never grows past its reserved sectors.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/ver2c/simple_disk.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_wrappers.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/identifier.h"
#include "file/unix/posix_dir.h"
#include "testing/cat.h"

namespace Testing {

using FsString = std::basic_string<unsigned short>;

inline FsString FsText(const char* text) {
  FsString out;
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

inline std::string FsNarrow(const unsigned short* text) {
  std::string out;
  for (; text != nullptr && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

class BareDriver : public FileSystemDriver {
 public:
  BareDriver(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long count, unsigned int cacheId)
      : FileSystemDriver(disk, first, count, cacheId) {}

  rio_dir* GetRootDir() override { return nullptr; }
  rio_dir* OpenDir(const unsigned short*) override { return nullptr; }
  void GetDriveSize(long long& total, long long& free, long long& available) override {
    total = static_cast<long long>(SectorCount() * SectorSize());
    free = available = 0;
  }
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override {
    if (size != 0) buffer[0] = 0;
  }
  int CompareIDs(const the_identifier*, const the_identifier*) override { return 0; }
  DirectoryObject* OpenDir(unsigned int) override {
    throw Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  }
  const char* FSType() const override { return m_type; }
  Common::Error FlushBuffers() override {
    ++m_flushes;
    return FileSystemDriver::FlushBuffers();
  }

  void SetType(const char* type) { m_type = type; }
  unsigned int Flushes() const { return m_flushes; }

  using FileSystemDriver::OpenDir;

 private:
  const char* m_type = "BARE";
  std::atomic<unsigned int> m_flushes{0};
};

// --- the toy format ---

struct ToyEntry {
  static constexpr unsigned int kSize = 64;
  static constexpr unsigned int kNameUnits = 20;

  FsString name;
  unsigned int parent = 0;
  file_type type = FILE_TYPE_REGULAR;
  unsigned int start = 0;     // first data sector
  unsigned int reserved = 0;  // data sectors
  unsigned long long size = 0;

  static ToyEntry DecodeFrom(const unsigned char* p) {
    ToyEntry e;
    for (unsigned int i = 0; i < kNameUnits; ++i) {
      const unsigned short unit = Common::LoadLE16(p + 2 * i);
      if (unit == 0) break;
      e.name.push_back(unit);
    }
    e.parent = Common::LoadLE32(p + 40);
    e.type = static_cast<file_type>(Common::LoadLE32(p + 44));
    e.start = Common::LoadLE32(p + 48);
    e.reserved = Common::LoadLE32(p + 52);
    e.size = Common::LoadLE64(p + 56);
    return e;
  }
  void EncodeTo(unsigned char* p) const {
    std::memset(p, 0, kSize);
    for (unsigned int i = 0; i < kNameUnits && i < name.size(); ++i) Common::StoreLE16(p + 2 * i, name[i]);
    Common::StoreLE32(p + 40, parent);
    Common::StoreLE32(p + 44, type);
    Common::StoreLE32(p + 48, start);
    Common::StoreLE32(p + 52, reserved);
    Common::StoreLE64(p + 56, size);
  }
};

struct ToyLayout {
  unsigned int entries = 0;
  unsigned int tableFirst = 1;
  unsigned int tableSectors = 1;
};

// The byte every toy file holds at `offset` when formatted.
inline unsigned char ToyByte(unsigned int id, unsigned long long offset) {
  return static_cast<unsigned char>(id * 31 + offset * 7 + 1);
}

// Writes a toy volume at sector `first` of `disk`: the entries in order
// (ids 1, 2, ...), each file filled with ToyByte. Data sectors follow the
// table in entry order.
inline void ToyFormat(Fdisk::SimpleDisk& disk, unsigned long long first, std::vector<ToyEntry> entries) {
  const unsigned int ss = disk.GetSectorSize();
  ToyLayout layout;
  layout.entries = static_cast<unsigned int>(entries.size());
  layout.tableSectors = std::max(1u, (layout.entries * ToyEntry::kSize + ss - 1) / ss);
  unsigned int next = layout.tableFirst + layout.tableSectors;
  for (ToyEntry& e : entries) {
    e.start = e.reserved != 0 ? next : 0;
    next += e.reserved;
  }
  std::vector<unsigned char> sectors(static_cast<std::size_t>(next) * ss, 0);
  std::memcpy(sectors.data(), "TOYFSV01", 8);
  Common::StoreLE32(sectors.data() + 8, layout.entries);
  Common::StoreLE32(sectors.data() + 12, layout.tableFirst);
  Common::StoreLE32(sectors.data() + 16, layout.tableSectors);
  for (unsigned int i = 0; i < layout.entries; ++i) {
    entries[i].EncodeTo(sectors.data() + layout.tableFirst * ss + i * ToyEntry::kSize);
    for (unsigned long long b = 0; b < entries[i].size; ++b)
      sectors[static_cast<std::size_t>(entries[i].start) * ss + b] = ToyByte(i + 1, b);
  }
  const Common::Error written = disk.IoOp(Fdisk::DiskOpWrite, first, sectors.data(), next);
  if (written.Failed()) throw written;
}

// The tree the framework tests use: ten directories "d1".."d10" (ids 1 to
// 10), then in the root "a.txt" (id 11, 1000 bytes in 2 sectors), "empty"
// (id 12, a directory without entries), "s.sec" (id 13, 100 bytes, with
// security bytes 1 2 3 4) and in "d1" the file "inner" (id 14, 10 bytes).
inline std::vector<ToyEntry> ToyTree() {
  std::vector<ToyEntry> entries;
  for (int i = 1; i <= 10; ++i) entries.push_back({FsText(Cat("d", std::to_string(i)).c_str()), 0, FILE_TYPE_DIRECTORY});
  entries.push_back({FsText("a.txt"), 0, FILE_TYPE_REGULAR, 0, 2, 1000});
  entries.push_back({FsText("empty"), 0, FILE_TYPE_DIRECTORY});
  entries.push_back({FsText("s.sec"), 0, FILE_TYPE_REGULAR, 0, 1, 100});
  entries.push_back({FsText("inner"), 1, FILE_TYPE_REGULAR, 0, 1, 10});
  return entries;
}

class ToyDriver;

// The cursor: stands on one entry of a directory.
class ToyIterator : public FileSystemDriver::IteratorObject {
 public:
  ToyIterator(ToyDriver* driver, unsigned int dir, unsigned int id) : m_driver(driver), m_dir(dir), m_id(id) {}
  bool Next() override;
  the_identifier* GetIdentifier() override {
    return new the_identifier(m_entry.name.c_str(), &m_id, sizeof(m_id));
  }
  const unsigned short* FileName() override { return m_entry.name.c_str(); }
  long long Size() override;
  long long SizeOnDisk() override;
  file_type FileType() override { return m_entry.type; }
  long long ModificationTime() override { return 1000LL * m_id; }
  long long CreationTime() override { return 0; }
  long long AccessTime() override { return 0; }
  bool IsHidden() override { return false; }
  unsigned long long InodeId() override { return m_id; }
  unsigned long long StartSector() override { return m_entry.start; }
  unsigned int GetRawSecurity(void*& data) override {
    if (m_entry.name.size() > 0 && m_entry.name[0] == 's') {
      data = m_security;
      return sizeof(m_security);
    }
    return FileSystemDriver::IteratorObject::GetRawSecurity(data);
  }

  unsigned int Id() const { return m_id; }
  // Moves onto the first entry of the directory at or after `from`; false
  // when there is none.
  bool Seek(unsigned int from);

 private:
  ToyDriver* m_driver;
  unsigned int m_dir;
  unsigned int m_id;
  ToyEntry m_entry;
  unsigned char m_security[4] = {1, 2, 3, 4};
};

class ToyFile : public FileSystemDriver::FileObject {
 public:
  ToyFile(ToyDriver* driver, FileSystemDriver::DirectoryObject* parent, unsigned int id)
      : FileObject(parent), m_driver(driver), m_id(id) {}
  ~ToyFile() override;
  long long Size() override;
  unsigned long long GetSector(long long offset) override;
  void Read(void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) override;
  void Truncate(long long size) override;
  void SetTime(long long modification, long long, long long) override { m_modification = modification; }
  void Flush() override;
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlDefragment) return;  // every toy file is one run already
    FileObject::IOCTL(request);
  }
  unsigned char* GetAllocationMap(long long offset, long long length) override;

  long long Modification() const { return m_modification; }

 private:
  ToyDriver* m_driver;
  unsigned int m_id;
  long long m_modification = 0;
};

class ToyDirectory : public FileSystemDriver::DirectoryObject {
 public:
  ToyDirectory(ToyDriver* driver, unsigned int id);
  ~ToyDirectory() override;

  FileSystemDriver::IteratorObject* GetIterator() override;
  FileSystemDriver::IteratorObject* GetIterator(const FsString& name) override;
  FileSystemDriver::IteratorObject* GetIterator(const the_identifier* id) override;
  unsigned int FindSubdir(const FsString& name) override;
  FileSystemDriver::FileObject* Open(const FsString& name) override;
  FileSystemDriver::FileObject* Open(FileSystemDriver::IteratorObject* entry) override;
  FileSystemDriver::FileObject* Open(const the_identifier* id) override;
  FileSystemDriver::FileObject* Create(const FsString&) override { throw Unsupported(); }
  void Remove(const FsString&) override { throw Unsupported(); }
  void RemoveDir(const FsString&) override { throw Unsupported(); }
  void CreateDir(const FsString&) override { throw Unsupported(); }
  void Rename(const FsString&, DirectoryObject*, const FsString&) override { throw Unsupported(); }
  void CreateHardLink(const FsString&, DirectoryObject*, const FsString&) override { throw Unsupported(); }
  void CreateSymLink(const FsString&, const FsString&) override { throw Unsupported(); }
  void SetDOSAttributes(const FsString&, unsigned int) override { throw Unsupported(); }

  // Directory objects alive, and made since the process started.
  static unsigned int Live() { return LiveCounter(); }
  static unsigned int Made() { return MadeCounter(); }

 private:
  static Common::Error Unsupported() {
    return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  }
  static unsigned int& LiveCounter() {
    static unsigned int live = 0;
    return live;
  }
  static unsigned int& MadeCounter() {
    static unsigned int made = 0;
    return made;
  }
  unsigned int Lookup(const FsString& name);
  ToyDriver* m_toy;
};

class ToyDriver : public BareDriver {
 public:
  // Reads the toy superblock at volume sector 0.
  ToyDriver(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long count, unsigned int cacheId)
      : BareDriver(disk, first, count, cacheId) {
    SetType("TOY");
    Buffer super = GetBuffer(0, 1, false);
    if (std::memcmp(super.Data(), "TOYFSV01", 8) != 0)
      throw Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
    m_layout.entries = Common::LoadLE32(super.Data() + 8);
    m_layout.tableFirst = Common::LoadLE32(super.Data() + 12);
    m_layout.tableSectors = Common::LoadLE32(super.Data() + 16);
    if (m_layout.tableFirst == 0 || m_layout.tableSectors == 0 ||
        m_layout.tableFirst + 0ull + m_layout.tableSectors > count ||
        m_layout.entries * 1ull * ToyEntry::kSize > m_layout.tableSectors * 1ull * SectorSize())
      throw Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
  }
  ~ToyDriver() override {
    try {
      Flush();
    } catch (const Common::Error&) {
      // The test that made the volume fail checks the disk itself.
    }
    FlushDirectoryCache();
  }

  using BareDriver::OpenDir;
  DirectoryObject* OpenDir(unsigned int id) override { return new ToyDirectory(this, id); }

  unsigned int Entries() const { return m_layout.entries; }
  ToyEntry Entry(unsigned int id) {
    if (id == 0 || id > m_layout.entries) throw Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    Buffer table = GetBuffer(m_layout.tableFirst, m_layout.tableSectors, false);
    return ToyEntry::DecodeFrom(table.Data() + (id - 1) * ToyEntry::kSize);
  }
  void SetSize(unsigned int id, unsigned long long size) {
    Buffer table = GetBuffer(m_layout.tableFirst, m_layout.tableSectors, false);
    table.MarkDirty();
    unsigned char* p = table.Data() + (id - 1) * ToyEntry::kSize;
    ToyEntry e = ToyEntry::DecodeFrom(p);
    e.size = size;
    e.EncodeTo(p);
  }

  // Knobs for the wrapper tests.
  bool failAllocation = false;  // file reads run out of memory
  bool failSizes = false;       // file and cursor sizes throw 0x4000D
  bool failNext = false;        // cursors' Next throws 0x4000D
  unsigned int fileFlushes = 0;
  unsigned int filesDeleted = 0;

 private:
  ToyLayout m_layout;
};

// --- bodies ---

inline bool ToyIterator::Seek(unsigned int from) {
  for (unsigned int id = from; id <= m_driver->Entries(); ++id) {
    ToyEntry e = m_driver->Entry(id);
    if (e.parent == m_dir) {
      m_id = id;
      m_entry = e;
      return true;
    }
  }
  return false;
}

inline bool ToyIterator::Next() {
  if (m_driver->failNext) throw Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
  return Seek(m_id + 1);
}

inline long long ToyIterator::Size() {
  if (m_driver->failSizes) throw Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
  return static_cast<long long>(m_entry.size);
}

inline long long ToyIterator::SizeOnDisk() {
  return static_cast<long long>(m_entry.reserved) * m_driver->SectorSize();
}

inline ToyDirectory::ToyDirectory(ToyDriver* driver, unsigned int id) : DirectoryObject(driver, id), m_toy(driver) {
  if (id != 0 && driver->Entry(id).type != FILE_TYPE_DIRECTORY)
    throw Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  ++LiveCounter();
  ++MadeCounter();
}

inline ToyDirectory::~ToyDirectory() { --LiveCounter(); }

inline FileSystemDriver::IteratorObject* ToyDirectory::GetIterator() {
  auto cursor = std::make_unique<ToyIterator>(m_toy, Id(), 0);
  return cursor->Seek(1) ? cursor.release() : nullptr;
}

inline unsigned int ToyDirectory::Lookup(const FsString& name) {
  for (unsigned int id = 1; id <= m_toy->Entries(); ++id) {
    ToyEntry e = m_toy->Entry(id);
    if (e.parent == Id() && e.name == name) return id;
  }
  throw Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
}

inline FileSystemDriver::IteratorObject* ToyDirectory::GetIterator(const FsString& name) {
  auto cursor = std::make_unique<ToyIterator>(m_toy, Id(), 0);
  cursor->Seek(Lookup(name));
  return cursor.release();
}

inline FileSystemDriver::IteratorObject* ToyDirectory::GetIterator(const the_identifier* id) {
  unsigned int key = 0;
  if (id == nullptr || id->Key() == nullptr) throw Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  std::memcpy(&key, id->Key(), sizeof(key));
  auto cursor = std::make_unique<ToyIterator>(m_toy, Id(), 0);
  if (!cursor->Seek(key) || cursor->Id() != key)
    throw Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  return cursor.release();
}

inline unsigned int ToyDirectory::FindSubdir(const FsString& name) {
  const unsigned int id = Lookup(name);
  if (m_toy->Entry(id).type != FILE_TYPE_DIRECTORY)
    throw Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  return id;
}

inline FileSystemDriver::FileObject* ToyDirectory::Open(const FsString& name) {
  const unsigned int id = Lookup(name);
  if (m_toy->Entry(id).type != FILE_TYPE_REGULAR)
    throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  return new ToyFile(m_toy, this, id);
}

inline FileSystemDriver::FileObject* ToyDirectory::Open(FileSystemDriver::IteratorObject* entry) {
  return Open(FsString(entry->FileName()));
}

inline FileSystemDriver::FileObject* ToyDirectory::Open(const the_identifier* id) {
  std::unique_ptr<FileSystemDriver::IteratorObject> cursor(GetIterator(id));
  return Open(cursor.get());
}

inline ToyFile::~ToyFile() { ++m_driver->filesDeleted; }

inline long long ToyFile::Size() {
  if (m_driver->failSizes) throw Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
  return static_cast<long long>(m_driver->Entry(m_id).size);
}

inline unsigned long long ToyFile::GetSector(long long offset) {
  return m_driver->Entry(m_id).start + static_cast<unsigned long long>(offset) / m_driver->SectorSize();
}

inline void ToyFile::Read(void* buffer, long long offset, unsigned long size, unsigned long& done) {
  done = 0;
  if (m_driver->failAllocation) {
    // What operator new does when the allocation fails.
    std::new_handler handler = std::get_new_handler();
    if (handler != nullptr) handler();
    throw std::bad_alloc();
  }
  const ToyEntry e = m_driver->Entry(m_id);
  const unsigned int ss = m_driver->SectorSize();
  if (offset < 0 || static_cast<unsigned long long>(offset) >= e.size) return;
  const unsigned long long end = std::min<unsigned long long>(e.size, static_cast<unsigned long long>(offset) + size);
  std::unique_ptr<unsigned char[]> block(new unsigned char[2 * ss]);
  unsigned char* sector = block.get() + ((ss - reinterpret_cast<std::uintptr_t>(block.get()) % ss) % ss);
  // Sector by sector, so what arrived before a failure counts.
  for (unsigned long long at = static_cast<unsigned long long>(offset); at < end;) {
    const unsigned long long s = at / ss;
    m_driver->ReadNoCacheAligned(sector, e.start + s, 1);
    const unsigned long long n = std::min<unsigned long long>(end - at, (s + 1) * ss - at);
    std::memcpy(static_cast<unsigned char*>(buffer) + done, sector + (at - s * ss), n);
    done += static_cast<unsigned long>(n);
    at += n;
  }
}

inline void ToyFile::Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) {
  done = 0;
  const ToyEntry e = m_driver->Entry(m_id);
  const unsigned int ss = m_driver->SectorSize();
  const unsigned long long room = static_cast<unsigned long long>(e.reserved) * ss;
  if (offset < 0) throw Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  const unsigned long long from = static_cast<unsigned long long>(offset);
  const unsigned long long end = std::min<unsigned long long>(room, from + size);
  std::unique_ptr<unsigned char[]> block(new unsigned char[2 * ss]);
  unsigned char* sector = block.get() + ((ss - reinterpret_cast<std::uintptr_t>(block.get()) % ss) % ss);
  for (unsigned long long at = from; at < end;) {
    const unsigned long long s = at / ss;
    const unsigned long long n = std::min<unsigned long long>(end - at, (s + 1) * ss - at);
    if (n != ss) m_driver->ReadNoCacheAligned(sector, e.start + s, 1);
    std::memcpy(sector + (at - s * ss), static_cast<const unsigned char*>(buffer) + done, n);
    m_driver->WriteNoCache(sector, e.start + s, 1);
    done += static_cast<unsigned long>(n);
    at += n;
  }
  if (from + done > e.size) m_driver->SetSize(m_id, from + done);
  if (done < size) throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
}

inline void ToyFile::Truncate(long long size) {
  const ToyEntry e = m_driver->Entry(m_id);
  if (size < 0 || static_cast<unsigned long long>(size) > static_cast<unsigned long long>(e.reserved) * m_driver->SectorSize())
    throw Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
  m_driver->SetSize(m_id, static_cast<unsigned long long>(size));
}

inline void ToyFile::Flush() { ++m_driver->fileFlushes; }

inline unsigned char* ToyFile::GetAllocationMap(long long offset, long long length) {
  const ToyEntry e = m_driver->Entry(m_id);
  const long long room = static_cast<long long>(e.reserved) * m_driver->SectorSize();
  const long long end = std::min(room, offset + length);
  const unsigned long long count = offset < end ? 1 : 0;
  auto* block = new unsigned char[sizeof(count) + sizeof(alloc_range)];
  std::memcpy(block, &count, sizeof(count));
  const alloc_range run{offset, end - offset};
  std::memcpy(block + sizeof(count), &run, sizeof(run));
  return block;
}

// --- mounting the toy volume ---

class MountableToyDriver;

// The root of a mounted toy volume as the rest of the program sees it: it
// keeps the driver referenced while it lives and answers "GSYP" with the
// driver's partition id; everything else is a local directory's ("/").
class ToyRootDir : public rio_dir_delegate {
 public:
  explicit ToyRootDir(FileSystemDriver* driver) : rio_dir_delegate(new posix_dir("/")), m_driver(driver) {
    m_driver->AddRef();
  }
  ~ToyRootDir() override { m_driver->Release(); }
  FileSystemDriver* Driver() const { return m_driver; }
  void IOCTL(ioctl_argument& request) override {
    if (request.code != kIoctlGetSystemPartition) {
      rio_dir_delegate::IOCTL(request);
      return;
    }
    static_cast<ioctl_get_system_partition&>(request).partition_id = m_driver->PartitionId();
    ClearError();
  }

 private:
  FileSystemDriver* m_driver;
};

// Probe settings and counts, process-wide like the probe slots.
struct ToyProbeState {
  unsigned int probes = 0;       // calls of ToyProbe
  unsigned int built = 0;        // drivers made
  unsigned int alive = 0;        // drivers not yet destroyed
  bool noRoot = false;           // GetRootDir answers null
  bool sawBootSector = false;    // the last probe was handed a boot sector
  static ToyProbeState& Get() {
    static ToyProbeState state;
    return state;
  }
};

class MountableToyDriver : public ToyDriver {
 public:
  MountableToyDriver(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long count, unsigned int cacheId)
      : ToyDriver(disk, first, count, cacheId) {
    ++ToyProbeState::Get().built;
    ++ToyProbeState::Get().alive;
  }
  ~MountableToyDriver() override { --ToyProbeState::Get().alive; }
  rio_dir* GetRootDir() override { return ToyProbeState::Get().noRoot ? nullptr : new ToyRootDir(this); }
};

// A probe for the slots of MountAnyFileSystemImplementation: a toy volume
// gives a MountableToyDriver, anything else null.
inline FileSystemMountHandler* ToyProbe(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long count,
                                        unsigned int cacheId, const void* bootSector, const void*, unsigned long) {
  ++ToyProbeState::Get().probes;
  ToyProbeState::Get().sawBootSector = bootSector != nullptr;
  if (bootSector != nullptr && std::memcmp(bootSector, "TOYFSV01", 8) != 0) return nullptr;
  try {
    return new MountableToyDriver(disk, first, count, cacheId);
  } catch (const Common::Error&) {
    return nullptr;
  }
}

}  // namespace Testing
