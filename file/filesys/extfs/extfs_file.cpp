// ext files (byte reads and writes over the inode's block map; partial
// blocks through the cache, whole runs around it) and the iterators that
// describe directory entries.

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "common/time.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_backup.h"
#include "file/filesys/extfs/extfs_directory.h"

namespace extfs {

namespace extfs_file_cpp { namespace {

[[noreturn]] void Throw(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}

void RefuseOnReadOnly(ExtfsDriver& driver) { driver.CheckWritable(); }

} }  // namespace extfs_file_cpp

// --- files ---

ExtfsFile::ExtfsFile(ExtfsDriver& driver, FileSystemDriver::DirectoryObject* parent, InodeLink inode)
    : FileObject(parent), m_inode(std::move(inode)), m_driver(driver) {
  if (!m_inode->IsRegular()) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "opened as a file, not a regular file");
  m_driver.EnterFile(m_inode->Index(), this);
}

ExtfsFile::~ExtfsFile() {
  m_driver.LeaveFile(m_inode->Index(), this);
  m_inode.Reset();
}

long long ExtfsFile::Size() { return m_inode->Size(); }

unsigned long long ExtfsFile::GetSector(long long offset) {
  if (offset < 0) extfs_file_cpp::Throw(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  const unsigned long long bs = m_driver.BlockSize();
  const unsigned long long at = static_cast<unsigned long long>(offset);
  unsigned long long run = 0;
  const unsigned long long block = m_inode->Lookup(at / bs, run);
  if (block == kNoBlock) return kNoBlock;
  return block * m_driver.SectorsPerBlock() + (at % bs) / m_driver.SectorSize();
}

void ExtfsFile::Read(void* buffer, long long offset, unsigned long size, unsigned long& done) {
  done = 0;
  const long long fileSize = m_inode->Size();
  if (size == 0 || offset < 0 || offset >= fileSize) return;
  unsigned long long rest = std::min<unsigned long long>(size, static_cast<unsigned long long>(fileSize - offset));
  const unsigned long long bs = m_driver.BlockSize();
  auto* out = static_cast<unsigned char*>(buffer);
  unsigned long long position = static_cast<unsigned long long>(offset);
  unsigned long long logical = position / bs;
  unsigned long long block = kNoBlock;
  unsigned long long run = 0;
  while (rest > 0) {
    if (run == 0) block = m_inode->Lookup(logical, run);
    const unsigned long long inBlock = position % bs;
    unsigned long long moved = 0;
    unsigned long long blocks = 1;
    if (inBlock != 0 || rest < bs) {
      moved = std::min(bs - inBlock, rest);
      if (block == kNoBlock) {
        std::memset(out, 0, moved);
      } else {
        FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, false);
        std::memcpy(out, b.Data() + inBlock, moved);
      }
    } else {
      blocks = std::min(rest / bs, run);
      moved = blocks * bs;
      if (block == kNoBlock)
        std::memset(out, 0, moved);
      else
        m_driver.ReadBlocksNoCache(out, block, blocks);
    }
    out += moved;
    position += moved;
    rest -= moved;
    done += static_cast<unsigned long>(moved);
    logical += blocks;
    run -= blocks;
    if (block != kNoBlock) block += blocks;
  }
}

void ExtfsFile::Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) {
  done = 0;
  if (size == 0) return;
  extfs_file_cpp::RefuseOnReadOnly(m_driver);
  if (offset < 0) extfs_file_cpp::Throw(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  // Refused whole, before a block is taken: a short count would read as a
  // full volume.
  const unsigned long long max = m_inode->MaxSize();
  if (static_cast<unsigned long long>(offset) >= max || size > max - static_cast<unsigned long long>(offset))
    extfs_file_cpp::Throw(COMMON_LOCATION, File::kSeekError, TEXT_FILESYS_EXT_FILE_TOO_LARGE);
  const unsigned long long bs = m_driver.BlockSize();
  const auto* in = static_cast<const unsigned char*>(buffer);
  unsigned long long position = static_cast<unsigned long long>(offset);
  unsigned long long rest = size;
  unsigned long long logical = position / bs;
  unsigned long long block = kNoBlock;
  unsigned long long run = 0;
  bool fresh = false;
  while (rest > 0) {
    const unsigned long long inBlock = position % bs;
    if (run == 0) {
      block = m_inode->Lookup(logical, run);
      fresh = false;
      if (block == kNoBlock) {
        unsigned long long got = 0;
        block = m_inode->Allocate(logical, (inBlock + rest + bs - 1) / bs, got, false);
        if (got == 0) {
          if (done != 0) m_written = true;
          // The wrapper turns this into a short write when some bytes fit;
          // with none, a silent zero count would have its caller retry forever.
          extfs_file_cpp::Throw(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
        }
        run = got;
        fresh = true;
      }
    }
    const unsigned long long fileSize = static_cast<unsigned long long>(m_inode->Size());
    unsigned long long moved = 0;
    unsigned long long blocks = 1;
    if (inBlock != 0 || rest < bs) {
      moved = std::min(bs - inBlock, rest);
      const unsigned long long blockStart = position - inBlock;
      const bool noRead = fresh || blockStart >= fileSize;
      FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, noRead);
      b.MarkDirty();
      if (noRead)
        std::memset(b.Data(), 0, bs);
      else if (fileSize < blockStart + bs)
        std::memset(b.Data() + (fileSize - blockStart), 0, blockStart + bs - fileSize);
      std::memcpy(b.Data() + inBlock, in, moved);
    } else {
      blocks = std::min(rest / bs, run);
      moved = blocks * bs;
      m_driver.WriteBlocks(in, block, blocks);
    }
    in += moved;
    position += moved;
    rest -= moved;
    done += static_cast<unsigned long>(moved);
    if (position > static_cast<unsigned long long>(m_inode->Size())) m_inode->SetSize(static_cast<long long>(position));
    logical += blocks;
    run -= blocks;
    block += blocks;
  }
  m_written = true;
}

void ExtfsFile::Truncate(long long size) {
  extfs_file_cpp::RefuseOnReadOnly(m_driver);
  m_inode->Truncate(size);
}

void ExtfsFile::SetTime(long long modification, long long creation, long long access) {
  extfs_file_cpp::RefuseOnReadOnly(m_driver);
  m_inode->SetModificationTime(modification);
  m_inode->SetCreationTime(creation);
  m_inode->SetAccessTime(access);
}

void ExtfsFile::Flush() {
  if (m_written) {
    m_written = false;
    const long long now = CurrentTime();
    m_inode->SetModificationTime(now);
    m_inode->SetAccessTime(now);
  }
  m_inode->Flush();
}

unsigned char* ExtfsFile::GetAllocationMap(long long offset, long long length) {
  const long long fileSize = m_inode->Size();
  if (offset < 0 || offset >= fileSize) extfs_file_cpp::Throw(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  if (length < 0 || length > fileSize - offset) length = fileSize - offset;
  const unsigned long long bs = m_driver.BlockSize();
  std::vector<alloc_range> ranges;
  if (length > 0) {
    const unsigned long long first = static_cast<unsigned long long>(offset) / bs;
    const unsigned long long last = static_cast<unsigned long long>(offset + length - 1) / bs;
    for (unsigned long long l = first; l <= last;) {
      unsigned long long run = 0;
      const unsigned long long block = m_inode->Lookup(l, run);
      run = std::min(run, last - l + 1);
      if (block != kNoBlock) {
        const long long start = static_cast<long long>(l * bs);
        const long long bytes = static_cast<long long>(run * bs);
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == start)
          ranges.back().length += bytes;
        else
          ranges.push_back({start, bytes});
      }
      l += run;
    }
    if (!ranges.empty()) {
      if (ranges.front().offset < offset) {
        ranges.front().length -= offset - ranges.front().offset;
        ranges.front().offset = offset;
      }
      alloc_range& back = ranges.back();
      if (back.offset + back.length > offset + length) back.length = offset + length - back.offset;
    }
  }
  const std::size_t bytes = sizeof(unsigned long long) + ranges.size() * sizeof(alloc_range);
  auto* result = new unsigned char[bytes];
  const unsigned long long count = ranges.size();
  std::memcpy(result, &count, sizeof count);
  if (!ranges.empty()) std::memcpy(result + sizeof count, ranges.data(), ranges.size() * sizeof(alloc_range));
  return result;
}

FileSystemDriver::BackupObject* ExtfsFile::Backup(unsigned int flags) {
  return new ExtfsBackupObject(m_driver, m_inode, flags);
}

FileSystemDriver::RestoreObject* ExtfsFile::Restore(unsigned int) {
  extfs_file_cpp::Throw(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

// --- iterators ---

ExtfsBaseIterator::ExtfsBaseIterator(ExtfsDriver& driver, unsigned int directoryId, const ext2_dir_entry_2* entry,
                                     unsigned int blockIndex)
    : m_driver(driver), m_directoryId(directoryId) {
  SetupFrom(entry, blockIndex);
}

void ExtfsBaseIterator::SetupFrom(const ext2_dir_entry_2* entry, unsigned int blockIndex) {
  m_inodeIndex = entry->inode.get() - 1;
  m_blockIndex = blockIndex;
  const auto* name = reinterpret_cast<const unsigned char*>(entry) + sizeof(ext2_dir_entry_2);
  m_name.assign(reinterpret_cast<const char*>(name), entry->name_len);
  m_displayName = ConvertFromFs(name, entry->name_len);
  m_loaded = false;
  m_linkTarget.clear();
  m_type = (m_driver.FSIncompatFeatures() & kIncompatFiletype) != 0 ? ConvertDirEntry(entry->file_type)
                                                                     : FILE_TYPE_UNKNOWN_DRIVE;
}

void ExtfsBaseIterator::DoStat() {
  if (m_loaded) return;
  InodeLink inode = m_driver.OpenInode(m_inodeIndex);
  m_mode = inode->GetFileMode();
  m_type = ConvertFileMode(static_cast<std::uint16_t>(m_mode), inode->RecordByte());
  m_linkTarget.clear();
  if (const std::string* target = inode->GetSymbolicLinkTarget())
    m_linkTarget = ConvertFromFs(reinterpret_cast<const unsigned char*>(target->data()), target->size());
  m_size = inode->Size();
  m_sizeOnDisk = inode->SizeOnDisk();
  m_modification = inode->ModificationTime();
  m_statusChange = inode->StatusChangeTime();
  m_access = inode->AccessTime();
  m_creation = inode->CreationTime();
  m_links = inode->GetLinkCount();
  m_owner = inode->GetUID();
  m_group = inode->GetGID();
  m_major = inode->DeviceMajor();
  m_minor = inode->DeviceMinor();
  m_startSector = static_cast<long long>(inode->GetStartSector());
  m_loaded = true;
}

bool ExtfsBaseIterator::Next() { extfs_file_cpp::Throw(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED); }

the_identifier* ExtfsBaseIterator::GetIdentifier() {
  std::vector<unsigned char> key(m_name.size() + 8, 0);
  Common::StoreLE32(key.data(), m_blockIndex);
  std::memcpy(key.data() + 4, m_name.data(), m_name.size());
  return new the_identifier(m_displayName.c_str(), key.data(), static_cast<unsigned int>(key.size()));
}

long long ExtfsBaseIterator::Size() {
  DoStat();
  return m_size;
}
long long ExtfsBaseIterator::SizeOnDisk() {
  DoStat();
  return m_sizeOnDisk;
}
file_type ExtfsBaseIterator::FileType() {
  if (m_type == FILE_TYPE_UNKNOWN_DRIVE) DoStat();
  return m_type;
}
long long ExtfsBaseIterator::ModificationTime() {
  DoStat();
  return m_modification;
}
long long ExtfsBaseIterator::StatusChangeTime() {
  DoStat();
  return m_statusChange;
}
long long ExtfsBaseIterator::CreationTime() {
  DoStat();
  return m_creation;
}
long long ExtfsBaseIterator::AccessTime() {
  DoStat();
  return m_access;
}
unsigned long long ExtfsBaseIterator::StartSector() {
  DoStat();
  return static_cast<unsigned long long>(m_startSector);
}
unsigned int ExtfsBaseIterator::UnixPermissions() {
  DoStat();
  return m_mode & 0xFFF;
}
unsigned int ExtfsBaseIterator::HardLinkCount() {
  DoStat();
  return m_links;
}
unsigned int ExtfsBaseIterator::OwnerID() {
  DoStat();
  return m_owner;
}
unsigned int ExtfsBaseIterator::GroupID() {
  DoStat();
  return m_group;
}
unsigned int ExtfsBaseIterator::DeviceMajor() {
  DoStat();
  return m_major;
}
unsigned int ExtfsBaseIterator::DeviceMinor() {
  DoStat();
  return m_minor;
}
const unsigned short* ExtfsBaseIterator::SymbolicLinkTarget() {
  DoStat();
  return m_linkTarget.empty() ? nullptr : m_linkTarget.c_str();
}

ExtfsIterator::ExtfsIterator(ExtfsDriver& driver, unsigned int directoryId, InodeLink directory,
                             const ext2_dir_entry_2* entry, unsigned int position)
    : ExtfsBaseIterator(driver, directoryId, entry, position / driver.BlockSize()),
      m_directory(std::move(directory)),
      m_position(position),
      m_blockSize(driver.BlockSize()),
      m_block(std::make_unique<unsigned char[]>(driver.BlockSize())) {
  Fill(position);
}

ExtfsIterator::~ExtfsIterator() { m_directory.Reset(); }

void ExtfsIterator::Fill(unsigned int position) {
  unsigned long long run = 0;
  const unsigned long long block = m_directory->Lookup(position / m_blockSize, run);
  if (block == kNoBlock) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_directory->Number(), m_directory->RecordByte(), "directory block %u is a hole", position / m_blockSize);
  FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, false);
  std::memcpy(m_block.get(), b.Data(), m_blockSize);
  m_blockNumber = block;
}

bool ExtfsIterator::Next() {
  auto entryAt = [&](unsigned int position) {
    return reinterpret_cast<const ext2_dir_entry_2*>(m_block.get() + position % m_blockSize);
  };
  if (m_position >= m_directory->Size()) return false;
  unsigned long long position = m_position + RecLen(entryAt(m_position), m_blockSize);
  while (position < static_cast<unsigned long long>(m_directory->Size())) {
    const auto at = static_cast<unsigned int>(position);
    if (at % m_blockSize == 0) Fill(at);
    const ext2_dir_entry_2* entry = entryAt(at);
    const bool valid =
        ExtfsDirectory::ValidEntry(entry, at, m_driver, m_directory->Index(), true, m_driver.BlockByte(m_blockNumber));
    m_position = at;
    if (valid) {
      SetupFrom(entry, at / m_blockSize);
      return true;
    }
    position = at + RecLen(entry, m_blockSize);
  }
  // Stays on the last entry's block; further calls answer false again.
  m_position = static_cast<unsigned int>(std::min<unsigned long long>(position, 0xFFFFFFFFull));
  return false;
}

}  // namespace extfs
