// XFS directories, files and iterators. Every form of directory keeps its
// entries in data blocks below the leaf offset (or in the inode, short
// form); the leaf and node blocks above it only index them, so a directory
// is read from its data blocks alone, whatever its form.

#include "file/filesys/xfs/xfs_directory.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace xfsfs {

namespace xfs_directory_cpp { namespace {

[[noreturn]] void Throw(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}
[[noreturn]] void ThrowReadOnly(unsigned long long location) {
  Throw(location, File::kReadOnly, TEXT_FILE_READONLY);
}
[[noreturn]] void ThrowNotFound(unsigned long long location) {
  Throw(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}
[[noreturn]] void ThrowOpen(unsigned long long location) {
  Throw(location, File::kOpenError, TEXT_FILE_OPEN_ERROR);
}

bool IsDotOrDotDot(const unsigned char* name, std::size_t length) {
  return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

file_type KindOfEntryType(std::uint8_t type) {
  switch (type) {
    case 1: return FILE_TYPE_REGULAR;
    case 2: return FILE_TYPE_DIRECTORY;
    case 3: return FILE_TYPE_CHAR_DEVICE;
    case 4: return FILE_TYPE_BLOCK_DEVICE;
    case 5: return FILE_TYPE_FIFO;
    case 6: return FILE_TYPE_SOCKET;
    case 7: return FILE_TYPE_SYMLINK;
    default: return FILE_TYPE_UNKNOWN_DRIVE;
  }
}

// The name an identifier of this driver carries.
bool NameOfIdentifier(const the_identifier* id, std::string& name) {
  if (id == nullptr || id->Key() == nullptr) return false;
  const auto* text = reinterpret_cast<const char*>(id->Key());
  name.assign(text, strnlen(text, 256));
  return !name.empty() && name.size() <= 255;
}

} }  // namespace xfs_directory_cpp

// --- directories ---

XfsDirectory::XfsDirectory(XfsDriver& driver, unsigned int id)
    : DirectoryObject(&driver, id), m_driver(driver), m_entries(std::make_shared<DirEntries>()) {
  m_inode = driver.ReadInode(driver.InodeOfId(id), driver.NamedAtOfId(id));
  if (!m_inode.IsDirectory())
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode.number, m_inode.byte, "a directory of mode 0%o",
                                      static_cast<unsigned int>(m_inode.core.mode));
  try {
    if (m_inode.core.format == format::kForkLocal)
      LoadShortForm();
    else
      LoadBlocks();
  } catch (const Common::Error& error) {
    throw File::Within(error, "inode", m_inode.number);
  }
}

XfsDirectory::~XfsDirectory() = default;

void XfsDirectory::Add(const unsigned char* name, std::size_t length, std::uint64_t inode, std::uint8_t type,
                       unsigned long long byte) {
  if (inode == 0)
    File::ThrowCorruptedAt(COMMON_LOCATION, "directory entry", File::kSingle, byte, "inode 0");
  if (std::memchr(name, '/', length) != nullptr || std::memchr(name, 0, length) != nullptr)
    File::ThrowCorruptedAt(COMMON_LOCATION, "directory entry", inode, byte, "a name holding '/' or NUL");
  DirEntry entry;
  entry.name.assign(reinterpret_cast<const char*>(name), length);
  entry.inode = inode;
  entry.type = type;
  entry.byte = byte;
  // A second entry of one name would be damage; the first one stands.
  if (m_index.emplace(entry.name, m_entries->size()).second) m_entries->push_back(std::move(entry));
}

void XfsDirectory::LoadShortForm() {
  const std::vector<unsigned char>& fork = m_inode.dataFork;
  const std::uint64_t size = m_inode.core.size;
  // The fork follows the inode's core in its record.
  const unsigned long long forkByte =
      m_inode.byte == Common::kNoDamageOffset ? m_inode.byte : m_inode.byte + m_inode.core.CoreBytes();
  if (size > fork.size())
    File::ThrowCorruptedAt(COMMON_LOCATION, "short-form directory", File::kSingle, forkByte,
                           "%llu bytes in a fork of %zu", static_cast<unsigned long long>(size), fork.size());
  const unsigned char* data = fork.data();
  const auto bytes = static_cast<std::size_t>(size);
  format::ShortDirHeader header;
  if (!header.DecodeFrom(data, bytes))
    File::ThrowCorruptedAt(COMMON_LOCATION, "short-form directory", File::kSingle, forkByte, "header past its %zu bytes",
                                      bytes);
  std::size_t at = header.bytes;
  for (unsigned int i = 0; i < header.count; ++i) {
    format::ShortDirEntry entry;
    if (!format::DecodeShortDirEntry(data + at, bytes - at, header.wideCount != 0, m_driver.HasFileType(), entry))
      File::ThrowCorruptedAt(COMMON_LOCATION, "short-form directory", File::kSingle,
                             forkByte == Common::kNoDamageOffset ? forkByte : forkByte + at, "entry %u of %u at byte %zu", i, static_cast<unsigned int>(header.count), at);
    Add(entry.name, entry.nameLength, entry.inode, entry.fileType,
        forkByte == Common::kNoDamageOffset ? forkByte : forkByte + at);
    at += entry.bytes;
  }
}

void XfsDirectory::LoadBlocks() {
  const BlockMap map = m_driver.ReadMap(m_inode);
  const unsigned int blockSize = m_driver.BlockSize();
  const unsigned int dirBlockSize = m_driver.DirectoryBlockSize();
  const std::uint64_t perDirBlock = dirBlockSize / blockSize;
  const std::uint64_t leafBlock = format::kDirLeafOffset / blockSize;
  std::vector<unsigned char> data(dirBlockSize);
  std::uint64_t done = ~0ull;
  for (const format::MapExtent& extent : map) {
    if (extent.offset >= leafBlock) break;
    const std::uint64_t end = std::min<std::uint64_t>(extent.offset + extent.count, leafBlock);
    for (std::uint64_t fileBlock = extent.offset; fileBlock < end; ++fileBlock) {
      const std::uint64_t dirBlock = fileBlock / perDirBlock;
      if (dirBlock == done) continue;
      done = dirBlock;
      // A directory block of several file-system blocks may span extents;
      // each of its blocks must be mapped.
      std::uint64_t address = 0;
      for (std::uint64_t k = 0; k < perDirBlock; ++k) {
        const std::uint64_t wanted = dirBlock * perDirBlock + k;
        auto it = std::upper_bound(map.begin(), map.end(), wanted,
                                   [](std::uint64_t b, const format::MapExtent& e) { return b < e.offset; });
        if (it == map.begin() || wanted >= std::prev(it)->offset + std::prev(it)->count || std::prev(it)->unwritten)
          // The inode's map lacks it: the damage lies in the inode.
          File::ThrowCorruptedAt(COMMON_LOCATION, "directory block", dirBlock, m_inode.byte, "block %llu of it not mapped",
                                 static_cast<unsigned long long>(k));
        const std::uint64_t block = std::prev(it)->block + (wanted - std::prev(it)->offset);
        if (k == 0) address = m_driver.DiskAddress(block);
        FileSystemDriver::Buffer buffer = m_driver.GetBlock(block);
        std::memcpy(data.data() + k * blockSize, buffer.Data(), blockSize);
      }
      LoadDataBlock(dirBlock, data.data(), address);
    }
  }
}

void XfsDirectory::LoadDataBlock(std::uint64_t dirBlock, const unsigned char* data, std::uint64_t address) {
  const unsigned int size = m_driver.DirectoryBlockSize();
  const bool v5 = m_driver.IsV5();
  const std::uint32_t magic = Common::LoadBE32(data);
  // `address` is in 512-byte units.
  const unsigned long long byte = address * 512;
  const bool single = magic == (v5 ? format::kDirBlockMagicV5 : format::kDirBlockMagic);
  if (!single && magic != (v5 ? format::kDirDataMagicV5 : format::kDirDataMagic))
    File::ThrowCorruptedAt(COMMON_LOCATION, "directory block", dirBlock, byte, "magic 0x%08x", magic);
  // The single-block form is one block at the directory's start.
  if (single && dirBlock != 0)
    File::ThrowCorruptedAt(COMMON_LOCATION, "directory block", dirBlock, byte, "a single-block header");
  if (v5)
    m_driver.CheckHeader(data, size, format::kDirCrcOffsetV5, address, format::kDirBlockNumberOffsetV5, m_inode.number,
                         format::kDirOwnerOffsetV5, offsetof(format::RawDirDataHeaderV5, uuid), "directory block",
                         dirBlock);
  const unsigned int header = v5 ? format::kDirHeaderBytesV5 : format::kDirHeaderBytes;
  unsigned int end = size;
  if (single) {
    const std::uint32_t leaves = Common::LoadBE32(data + size - format::kDirBlockTailBytes);
    const std::uint64_t tail = format::kDirBlockTailBytes + static_cast<std::uint64_t>(leaves) * format::kDirLeafEntryBytes;
    if (tail > size - header)
      File::ThrowCorruptedAt(COMMON_LOCATION, "directory block", dirBlock, byte, "%u leaf entries", leaves);
    end = size - static_cast<unsigned int>(tail);
  }
  unsigned int at = header;
  while (at < end) {
    format::DirDataEntry entry;
    if (!format::DecodeDirDataEntry(data + at, end - at, m_driver.HasFileType(), entry))
      File::ThrowCorruptedAt(COMMON_LOCATION, "directory block", dirBlock, byte + at, "entry at byte %u", at);
    if (Common::LoadBE16(data + at + entry.bytes - 2) != at)
      File::ThrowCorruptedAt(COMMON_LOCATION, "directory block", dirBlock, byte + at, "entry at byte %u tagged %u", at,
                                        static_cast<unsigned int>(Common::LoadBE16(data + at + entry.bytes - 2)));
    if (!entry.free && !xfs_directory_cpp::IsDotOrDotDot(entry.name, entry.nameLength))
      Add(entry.name, entry.nameLength, entry.inode, entry.fileType, byte + at);
    at += entry.bytes;
  }
}

std::size_t XfsDirectory::IndexOf(const std::string& name) const {
  const auto it = m_index.find(name);
  if (it == m_index.end()) xfs_directory_cpp::ThrowNotFound(COMMON_LOCATION);
  return it->second;
}

const DirEntry& XfsDirectory::Find(const std::string& name) const { return (*m_entries)[IndexOf(name)]; }

FileSystemDriver::IteratorObject* XfsDirectory::GetIterator() {
  if (m_entries->empty()) return nullptr;
  return new XfsIterator(m_driver, Id(), m_entries, 0, true);
}

FileSystemDriver::IteratorObject* XfsDirectory::GetIterator(const ustring& name) {
  return new XfsIterator(m_driver, Id(), m_entries, IndexOf(ToFs(name)), false);
}

FileSystemDriver::IteratorObject* XfsDirectory::GetIterator(const the_identifier* id) {
  std::string name;
  if (!xfs_directory_cpp::NameOfIdentifier(id, name)) xfs_directory_cpp::ThrowNotFound(COMMON_LOCATION);
  return new XfsIterator(m_driver, Id(), m_entries, IndexOf(name), false);
}

unsigned int XfsDirectory::FindSubdir(const ustring& name) {
  const DirEntry& entry = Find(ToFs(name));
  if (entry.type == format::kDirTypeUnknown) {
    if (!m_driver.ReadInode(entry.inode, entry.byte).IsDirectory()) xfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  } else if (entry.type != format::kDirTypeDirectory) {
    xfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  }
  return m_driver.IdOf(entry.inode, entry.byte);
}

FileSystemDriver::FileObject* XfsDirectory::OpenEntry(const DirEntry& entry) {
  if (entry.type != format::kDirTypeUnknown && entry.type != format::kDirTypeRegular)
    xfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  Inode inode = m_driver.ReadInode(entry.inode, entry.byte);
  if (!inode.IsRegular()) xfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  return new XfsFile(m_driver, this, std::move(inode));
}

FileSystemDriver::FileObject* XfsDirectory::Open(const ustring& name) { return OpenEntry(Find(ToFs(name))); }

FileSystemDriver::FileObject* XfsDirectory::Open(IteratorObject* entry) {
  auto* cursor = dynamic_cast<XfsIterator*>(entry);
  if (cursor == nullptr || cursor->DirectoryId() != Id()) xfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  // By name, as the other drivers do: the cursor may stand on an older
  // reading of the directory.
  return OpenEntry(Find(cursor->Entry().name));
}

FileSystemDriver::FileObject* XfsDirectory::Open(const the_identifier* id) {
  std::string name;
  if (!xfs_directory_cpp::NameOfIdentifier(id, name)) xfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  return OpenEntry(Find(name));
}

FileSystemDriver::FileObject* XfsDirectory::Create(const ustring&) { xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION); }
void XfsDirectory::Remove(const ustring&) { xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION); }
void XfsDirectory::RemoveDir(const ustring&) { xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION); }
void XfsDirectory::CreateDir(const ustring&) { xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION); }
void XfsDirectory::Rename(const ustring&, DirectoryObject*, const ustring&) {
  xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION);
}
void XfsDirectory::CreateHardLink(const ustring&, DirectoryObject*, const ustring&) {
  xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION);
}
void XfsDirectory::CreateSymLink(const ustring&, const ustring&) { xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION); }
void XfsDirectory::SetDOSAttributes(const ustring&, unsigned int) { xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION); }
void XfsDirectory::SetUnixPermissions(const ustring&, unsigned int) {
  xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION);
}
void XfsDirectory::SetUnixOwner(const ustring&, unsigned int, unsigned int) {
  xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION);
}
void XfsDirectory::SetTime(const ustring&, long long, long long, long long) {
  xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION);
}
void XfsDirectory::CreateDeviceNode(const ustring&, file_type, unsigned int, unsigned int, unsigned int) {
  xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION);
}

// --- files ---

XfsFile::XfsFile(XfsDriver& driver, FileSystemDriver::DirectoryObject* parent, Inode inode)
    : FileObject(parent), m_driver(driver), m_inode(std::move(inode)) {
  if (!m_inode.IsRegular())
    File::ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode.number, m_inode.byte, "opened as a file, not a regular file");
  // Its blocks lie on a device this driver does not read.
  if ((m_inode.core.flags & format::kInodeFlagRealtime) != 0)
    xfs_directory_cpp::Throw(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  try {
    m_map = m_driver.ReadMap(m_inode);
  } catch (const Common::Error& error) {
    throw File::Within(error, "inode", m_inode.number);
  }
}

XfsFile::~XfsFile() = default;

long long XfsFile::Size() { return static_cast<long long>(m_inode.core.size); }

unsigned long long XfsFile::GetSector(long long offset) {
  if (offset < 0) xfs_directory_cpp::Throw(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  const unsigned int blockSize = m_driver.BlockSize();
  const auto at = static_cast<std::uint64_t>(offset);
  const std::uint64_t fileBlock = at / blockSize;
  auto it = std::upper_bound(m_map.begin(), m_map.end(), fileBlock,
                             [](std::uint64_t b, const format::MapExtent& e) { return b < e.offset; });
  if (it == m_map.begin() || fileBlock >= std::prev(it)->offset + std::prev(it)->count) return ~0ull;
  return m_driver.SectorOf(std::prev(it)->block + (fileBlock - std::prev(it)->offset),
                           static_cast<unsigned int>(at % blockSize));
}

void XfsFile::Read(void* buffer, long long offset, unsigned long size, unsigned long& done) {
  done = 0;
  const auto fileSize = static_cast<long long>(m_inode.core.size);
  if (size == 0 || offset < 0 || offset >= fileSize) return;
  const auto rest = static_cast<std::size_t>(std::min<unsigned long long>(size, static_cast<unsigned long long>(fileSize - offset)));
  try {
    m_driver.ReadData(m_map, static_cast<std::uint64_t>(offset), buffer, rest);
  } catch (const Common::Error& error) {
    throw File::Within(error, "inode", m_inode.number);
  }
  done = static_cast<unsigned long>(rest);
}

void XfsFile::Write(const void*, long long, unsigned long, unsigned long& done) {
  done = 0;
  xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION);
}
void XfsFile::Truncate(long long) { xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION); }
void XfsFile::SetTime(long long, long long, long long) { xfs_directory_cpp::ThrowReadOnly(COMMON_LOCATION); }

// --- iterators ---

XfsIterator::XfsIterator(XfsDriver& driver, unsigned int directoryId, std::shared_ptr<const DirEntries> entries,
                         std::size_t position, bool walk)
    : m_driver(driver), m_directoryId(directoryId), m_entries(std::move(entries)), m_position(position), m_walk(walk) {
  Setup();
}

void XfsIterator::Setup() {
  const DirEntry& entry = Entry();
  m_displayName = FromFs(reinterpret_cast<const unsigned char*>(entry.name.data()), entry.name.size());
  m_loaded = false;
  m_linkTarget.clear();
  m_startSector = 0;
  m_device = 0;
}

bool XfsIterator::Next() {
  if (!m_walk) xfs_directory_cpp::Throw(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  if (m_position + 1 >= m_entries->size()) return false;
  ++m_position;
  Setup();
  return true;
}

void XfsIterator::DoStat() {
  if (m_loaded) return;
  const Inode inode = m_driver.ReadInode(Entry().inode, Entry().byte);
  try {
    m_core = inode.core;
    if (inode.IsSymlink()) {
      const std::string target = m_driver.ReadLinkTarget(inode);
      m_linkTarget = FromFs(reinterpret_cast<const unsigned char*>(target.data()), target.size());
    }
    if (inode.core.format == format::kForkDevice && inode.dataFork.size() >= 4)
      m_device = Common::LoadBE32(inode.dataFork.data());
    if (inode.IsRegular()) {
      const BlockMap map = m_driver.ReadMap(inode);
      if (!map.empty() && !map.front().unwritten) m_startSector = m_driver.SectorOf(map.front().block, 0);
    }
  } catch (const Common::Error& error) {
    throw File::Within(error, "inode", inode.number);
  }
  m_loaded = true;
}

the_identifier* XfsIterator::GetIdentifier() {
  const std::string& name = Entry().name;
  std::vector<unsigned char> key(name.begin(), name.end());
  key.push_back(0);
  return new the_identifier(m_displayName.c_str(), key.data(), static_cast<unsigned int>(key.size()));
}

long long XfsIterator::Size() {
  DoStat();
  return static_cast<long long>(m_core.size);
}
long long XfsIterator::SizeOnDisk() {
  DoStat();
  return static_cast<long long>(std::min<std::uint64_t>(m_core.blocks, 1ull << 40) * m_driver.BlockSize());
}
file_type XfsIterator::FileType() {
  const file_type stored = xfs_directory_cpp::KindOfEntryType(Entry().type);
  if (stored != FILE_TYPE_UNKNOWN_DRIVE) return stored;
  DoStat();
  return KindOfMode(m_core.mode);
}
long long XfsIterator::ModificationTime() {
  DoStat();
  return ToMilliseconds(m_core.mtime);
}
long long XfsIterator::StatusChangeTime() {
  DoStat();
  return ToMilliseconds(m_core.ctime);
}
long long XfsIterator::CreationTime() {
  DoStat();
  return ToMilliseconds(m_core.crtime);
}
long long XfsIterator::AccessTime() {
  DoStat();
  return ToMilliseconds(m_core.atime);
}
unsigned long long XfsIterator::StartSector() {
  DoStat();
  return m_startSector;
}
unsigned int XfsIterator::UnixPermissions() {
  DoStat();
  return m_core.mode & 0xFFFu;
}
unsigned int XfsIterator::HardLinkCount() {
  DoStat();
  return m_core.links;
}
unsigned int XfsIterator::OwnerID() {
  DoStat();
  return m_core.uid;
}
unsigned int XfsIterator::GroupID() {
  DoStat();
  return m_core.gid;
}
// The device number as XFS keeps it: major in the top 14 bits, minor in
// the low 18.
unsigned int XfsIterator::DeviceMajor() {
  DoStat();
  return (m_device >> 18) & 0x3FFFu;
}
unsigned int XfsIterator::DeviceMinor() {
  DoStat();
  return m_device & 0x3FFFFu;
}
const unsigned short* XfsIterator::SymbolicLinkTarget() {
  DoStat();
  return m_linkTarget.empty() ? nullptr : m_linkTarget.c_str();
}

}  // namespace xfsfs
