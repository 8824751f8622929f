// ext directories: the linear entry format, checked entry by entry, name
// lookups, and the changes: entries are added only in the slack of a
// block's last entry or in a new block (in an indexed directory, in the
// leaf the name's hash names, split when full), and removed ones are
// retired in place (inode 0), never merged or reused.

#include "file/filesys/extfs/extfs_directory.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/time.h"
#include "file/filesys/extfs/extfs_allocator.h"
#include "file/filesys/extfs/extfs_backup.h"
#include "file/filesys/extfs/extfs_htree.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace extfs {

namespace extfs_directory_cpp { namespace {

[[noreturn]] void Throw(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}

[[noreturn]] void ThrowOpen(unsigned long long location) {
  Throw(location, File::kOpenError, TEXT_FILE_OPEN_ERROR);
}

[[noreturn]] void ThrowNotFound(unsigned long long location) {
  Throw(location, File::kNotFound, TEXT_FILE_NOT_FOUND);
}

[[noreturn]] void ThrowUnsupported(unsigned long long location) {
  Throw(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

void RefuseOnReadOnly(ExtfsDriver& driver) { driver.CheckWritable(); }

const unsigned char* NameOf(const ext2_dir_entry_2* entry) {
  return reinterpret_cast<const unsigned char*>(entry) + sizeof(ext2_dir_entry_2);
}

bool IsDot(const ext2_dir_entry_2* e) { return e->name_len == 1 && NameOf(e)[0] == '.'; }
bool IsDotDot(const ext2_dir_entry_2* e) { return e->name_len == 2 && NameOf(e)[0] == '.' && NameOf(e)[1] == '.'; }

constexpr unsigned int kRootNumber = kRootIndex + 1;
constexpr unsigned char kCodeUnknown = 0;
constexpr unsigned char kCodeRegular = 1;
constexpr unsigned char kCodeDirectory = 2;
// The directory carries a hashed index.
constexpr std::uint32_t kIndexFlag = 0x1000;

} }  // namespace extfs_directory_cpp

ExtfsDirectory::ExtfsDirectory(ExtfsDriver& driver, unsigned int id)
    : DirectoryObject(&driver, id), m_driver(driver) {
  m_inode = driver.OpenInode(id == 0 ? kRootIndex : id);
  const long long size = m_inode->Size();
  if (!m_inode->IsDirectory() || size <= 0 || size % driver.BlockSize() != 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "a directory of mode 0%o and size %lld", static_cast<unsigned int>(m_inode->GetFileMode()), size);
}

ExtfsDirectory::~ExtfsDirectory() {
  m_current.Release();
  m_inode.Reset();
}

// --- blocks and entries ---

FileSystemDriver::Buffer ExtfsDirectory::GetBuffer(unsigned int offset) {
  if (offset >= Size()) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "directory offset %u past its size", offset);
  const unsigned int index = offset / m_driver.BlockSize();
  if (!m_current.Empty() && m_currentIndex == index) return m_current;
  unsigned long long run = 0;
  const unsigned long long block = m_inode->Lookup(index, run);
  // A directory block that reads as zeros holds no entries: damage.
  if (block == kNoBlock) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "directory block %u is a hole", index);
  m_current.Release();
  m_current = m_driver.GetBlockBuffer(block, false);
  m_currentIndex = index;
  m_currentBlock = block;
  return m_current;
}

bool ExtfsDirectory::ValidEntry(const ext2_dir_entry_2* entry, unsigned int offset, ExtfsDriver& driver,
                                unsigned int directoryIndex, bool hideDots, unsigned long long blockByte) {
  const unsigned int bs = driver.BlockSize();
  const unsigned long long at = blockByte == Common::kNoDamageOffset ? blockByte : blockByte + offset % bs;
  if (offset % 4 != 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", directoryIndex + 1ull, at, "directory entry at byte %u not aligned", offset);
  const unsigned int left = bs - offset % bs;
  if (left < sizeof(ext2_dir_entry_2)) ThrowCorruptedAt(COMMON_LOCATION, "inode", directoryIndex + 1ull, at, "directory entry at byte %u cut by its block's end", offset);
  const unsigned int recLen = RecLen(entry, bs);
  if (recLen % 4 != 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", directoryIndex + 1ull, at, "directory entry at byte %u: record length %u", offset, recLen);
  const unsigned int number = entry->inode.get();
  if (number > driver.InodesCount()) ThrowCorruptedAt(COMMON_LOCATION, "inode", directoryIndex + 1ull, at, "directory entry at byte %u: inode %u", offset, number);
  if (recLen < entry->name_len + 8u || recLen > left) ThrowCorruptedAt(COMMON_LOCATION, "inode", directoryIndex + 1ull, at, "directory entry at byte %u: record length %u for a %u-byte name", offset, recLen, static_cast<unsigned int>(entry->name_len));
  if (number == 0) return false;
  if (entry->name_len == 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", directoryIndex + 1ull, at, "directory entry at byte %u: empty name", offset);
  const unsigned char* name = extfs_directory_cpp::NameOf(entry);
  for (unsigned int i = 0; i < entry->name_len; ++i)
    if (name[i] == 0 || name[i] == '/') ThrowCorruptedAt(COMMON_LOCATION, "inode", directoryIndex + 1ull, at, "directory entry at byte %u: name holds NUL or '/'", offset);
  const bool filtered = driver.IsInodeFiltered(number - 1);
  if (extfs_directory_cpp::IsDot(entry) || extfs_directory_cpp::IsDotDot(entry)) {
    if (extfs_directory_cpp::IsDot(entry) && number != directoryIndex + 1) ThrowCorruptedAt(COMMON_LOCATION, "inode", directoryIndex + 1ull, at, "directory entry at byte %u: \".\" names inode %u", offset, number);
    if ((entry->file_type != extfs_directory_cpp::kCodeUnknown && entry->file_type != extfs_directory_cpp::kCodeDirectory) || filtered)
      ThrowCorruptedAt(COMMON_LOCATION, "inode", directoryIndex + 1ull, at, "directory entry at byte %u: \".\" or \"..\" of type %u", offset, static_cast<unsigned int>(entry->file_type));
    return !hideDots;
  }
  return !filtered;
}

bool ExtfsDirectory::GetNext(const ext2_dir_entry_2*& entry, unsigned int& offset, bool hideDots) {
  entry = nullptr;
  const unsigned int bs = m_driver.BlockSize();
  while (offset < Size()) {
    FileSystemDriver::Buffer b = GetBuffer(offset);
    const auto* e = reinterpret_cast<const ext2_dir_entry_2*>(b.Data() + offset % bs);
    const bool valid = ValidEntry(e, offset, m_driver, InodeIndex(), hideDots, CurrentBlockByte());
    offset += RecLen(e, bs);
    if (valid) {
      entry = e;
      return true;
    }
  }
  return false;
}

bool ExtfsDirectory::LookupLinear(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset,
                                  unsigned int& freeOffset, unsigned int end) {
  const unsigned int bs = m_driver.BlockSize();
  const unsigned int need = DirEntryRoom(static_cast<unsigned int>(name.size()));
  freeOffset = offset;
  bool room = false;
  while (offset < end && GetNext(entry, offset, false)) {
    const unsigned int position = offset - RecLen(entry, bs);
    // A block's last entry ends at its checksum tail where it has one.
    if (!room && offset % bs == (bs - m_driver.DirectoryTailSize()) % bs &&
        RecLen(entry, bs) - DirEntryRoom(entry->name_len) >= need) {
      freeOffset = position;
      room = true;
    }
    if (entry->name_len == name.size() && std::memcmp(extfs_directory_cpp::NameOf(entry), name.data(), name.size()) == 0) {
      offset = position;
      return true;
    }
  }
  entry = nullptr;
  offset = 0;
  if (!room) freeOffset = end;
  return false;
}

bool ExtfsDirectory::LookupLinear(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset,
                                  unsigned int end) {
  unsigned int freeOffset = 0;
  return LookupLinear(name, entry, offset, freeOffset, end);
}

bool ExtfsDirectory::Lookup(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset) {
  if (name.empty()) return false;
  const unsigned int bs = m_driver.BlockSize();
  if (offset != 0 && offset < Size()) {
    unsigned int from = offset - offset % bs;
    const unsigned int blockEnd = from + bs;
    if (LookupLinear(name, entry, from, blockEnd)) {
      offset = from;
      return true;
    }
  }
  // "." and ".." live in the root block, which is never a leaf.
  if ((m_inode->GetFlags() & extfs_directory_cpp::kIndexFlag) != 0 && name != "." && name != "..") {
    try {
      offset = 0;
      return LookupInDXTree(name, entry, offset);
    } catch (const Common::Error& e) {
      // A damaged index, or one of a hash this driver does not compute:
      // the linear search still finds every name (index blocks read as
      // unused entries there).
      if (e.GetCode() != File::kCorrupted && e.GetCode() != File::kUnsupported) throw;
    }
  }
  offset = 0;
  return LookupLinear(name, entry, offset, Size());
}

bool ExtfsDirectory::LookupBlocksInDXNode(std::uint32_t nodeBlock, std::uint32_t hash,
                                          std::vector<std::uint32_t>& blocks) {
  const unsigned int bs = m_driver.BlockSize();
  if (nodeBlock >= Size() / bs) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "hashed directory node %u past its blocks", nodeBlock);
  FileSystemDriver::Buffer b = GetBuffer(nodeBlock * bs);
  const auto* head = reinterpret_cast<const ext2_dir_entry_2*>(b.Data());
  if (head->inode.get() != 0 || RecLen(head, bs) != bs || head->name_len != 0 || head->file_type != 0)
    return false;
  const auto* cl = reinterpret_cast<const ext2_dx_countlimit*>(b.Data() + kDxNodeTableOffset);
  const unsigned int count = cl->count.get();
  CheckNodeLimits(count, cl->limit.get(), bs, DxTail(), CurrentBlockByte());
  return GetEntriesByHash(hash, reinterpret_cast<const ext2_dx_entry*>(cl), count, blocks);
}

bool ExtfsDirectory::LookupInDXTree(const std::string& name, const ext2_dir_entry_2*& entry, unsigned int& offset) {
  const unsigned int bs = m_driver.BlockSize();
  FileSystemDriver::Buffer root = GetBuffer(0);
  const auto* info = reinterpret_cast<const ext2_dx_root_info*>(root.Data() + kDxRootInfoOffset);
  const unsigned char* seedBytes = nullptr;
  HashInfo hashInfo;
  hashInfo.version = m_driver.GetHashParams(seedBytes);
  std::uint32_t seed[4];
  for (unsigned int i = 0; i < 4; ++i) seed[i] = Common::LoadLE32(seedBytes + 4 * i);
  hashInfo.seed = seed;
  ChooseHashVersion(hashInfo, info->hash_version, m_driver.SuperBlock().s_flags.get(), CurrentBlockByte());
  // The depth is never taken from the disk: one level of nodes at most.
  if (info->indirect_levels > 1) extfs_directory_cpp::ThrowUnsupported(COMMON_LOCATION);
  const auto* cl = reinterpret_cast<const ext2_dx_countlimit*>(root.Data() + kDxRootTableOffset);
  const unsigned int count = cl->count.get();
  CheckRootLimits(count, cl->limit.get(), info->info_length, bs, DxTail(), CurrentBlockByte());
  HashResult hash;
  GetDirEntryHash(reinterpret_cast<const unsigned char*>(name.data()), static_cast<unsigned int>(name.size()),
                  hashInfo, hash);
  std::vector<std::uint32_t> candidates;
  if (!GetEntriesByHash(hash.hash, reinterpret_cast<const ext2_dx_entry*>(cl), count, candidates))
    ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), CurrentBlockByte(), "hashed directory root without a leaf for hash 0x%08x", hash.hash);
  const unsigned int blocks = Size() / bs;
  auto searchLeaf = [&](std::uint32_t leaf) {
    if (leaf == 0 || leaf >= blocks) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "hashed directory leaf %u past its %u blocks", leaf, blocks);
    unsigned int at = leaf * bs;
    if (!LookupLinear(name, entry, at, at + bs)) return false;
    offset = at;
    return true;
  };
  for (const std::uint32_t candidate : candidates) {
    if (info->indirect_levels == 0) {
      if (searchLeaf(candidate)) return true;
      continue;
    }
    std::vector<std::uint32_t> leaves;
    if (candidate == 0 || !LookupBlocksInDXNode(candidate, hash.hash, leaves)) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "hashed directory node %u", candidate);
    for (const std::uint32_t leaf : leaves)
      if (searchLeaf(leaf)) return true;
  }
  offset = 0;
  return false;
}

InodeLink ExtfsDirectory::OpenByName(const std::string& name) {
  const ext2_dir_entry_2* entry = nullptr;
  unsigned int offset = 0;
  if (!Lookup(name, entry, offset)) extfs_directory_cpp::ThrowNotFound(COMMON_LOCATION);
  return m_driver.OpenInode(entry->inode.get() - 1);
}

bool ExtfsDirectory::FromIdentifier(const the_identifier* id, std::string& name, unsigned int& offset) const {
  if (id == nullptr || id->Key() == nullptr) return false;
  const unsigned char* key = id->Key();
  const std::uint32_t block = Common::LoadLE32(key);
  const auto* text = reinterpret_cast<const char*>(key + 4);
  name.assign(text, strnlen(text, 255));
  const unsigned long long at = static_cast<unsigned long long>(block) * m_driver.BlockSize();
  offset = at < Size() ? static_cast<unsigned int>(at) : 0;
  return !name.empty();
}

// --- framework slots ---

FileSystemDriver::IteratorObject* ExtfsDirectory::GetIterator() {
  const ext2_dir_entry_2* entry = nullptr;
  unsigned int offset = 0;
  if (!GetNext(entry, offset, true)) return nullptr;
  return new ExtfsIterator(m_driver, Id(), m_inode, entry, offset - RecLen(entry, m_driver.BlockSize()));
}

FileSystemDriver::IteratorObject* ExtfsDirectory::GetIterator(const ustring& name) {
  const ext2_dir_entry_2* entry = nullptr;
  unsigned int offset = 0;
  if (!Lookup(ConvertToFs(name), entry, offset)) extfs_directory_cpp::ThrowNotFound(COMMON_LOCATION);
  return new ExtfsBaseIterator(m_driver, Id(), entry, offset / m_driver.BlockSize());
}

FileSystemDriver::IteratorObject* ExtfsDirectory::GetIterator(const the_identifier* id) {
  std::string name;
  unsigned int offset = 0;
  const ext2_dir_entry_2* entry = nullptr;
  if (!FromIdentifier(id, name, offset) || !Lookup(name, entry, offset)) extfs_directory_cpp::ThrowNotFound(COMMON_LOCATION);
  return new ExtfsBaseIterator(m_driver, Id(), entry, offset / m_driver.BlockSize());
}

unsigned int ExtfsDirectory::FindSubdir(const ustring& name) {
  const ext2_dir_entry_2* entry = nullptr;
  unsigned int offset = 0;
  if (!Lookup(ConvertToFs(name), entry, offset)) extfs_directory_cpp::ThrowNotFound(COMMON_LOCATION);
  const unsigned int number = entry->inode.get();
  if (entry->file_type == extfs_directory_cpp::kCodeUnknown) {
    InodeLink inode = m_driver.OpenInode(number - 1);
    if (!inode->IsDirectory()) extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  } else if (entry->file_type != extfs_directory_cpp::kCodeDirectory) {
    extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  }
  return number == extfs_directory_cpp::kRootNumber ? 0 : number - 1;
}

FileSystemDriver::FileObject* ExtfsDirectory::Open(const the_identifier* id) {
  std::string name;
  unsigned int offset = 0;
  const ext2_dir_entry_2* entry = nullptr;
  if (!FromIdentifier(id, name, offset) || !Lookup(name, entry, offset)) extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  if (entry->file_type != extfs_directory_cpp::kCodeUnknown && entry->file_type != extfs_directory_cpp::kCodeRegular) extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  return m_driver.MakeFile(this, m_driver.OpenInode(entry->inode.get() - 1));
}

FileSystemDriver::FileObject* ExtfsDirectory::Open(IteratorObject* entry) {
  auto* cursor = dynamic_cast<ExtfsBaseIterator*>(entry);
  if (cursor == nullptr || cursor->DirectoryId() != Id()) extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  std::unique_ptr<the_identifier> id(cursor->GetIdentifier());
  return Open(id.get());
}

FileSystemDriver::BackupObject* ExtfsDirectory::Backup(IteratorObject* entry, unsigned int flags) {
  if (entry == nullptr) return new ExtfsBackupObject(m_driver, m_inode, flags);
  auto* cursor = dynamic_cast<ExtfsBaseIterator*>(entry);
  if (cursor == nullptr || cursor->DirectoryId() != Id()) extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  // The entry is found again by name, as Open does: the iterator may have
  // moved on since it was handed out.
  std::unique_ptr<the_identifier> id(cursor->GetIdentifier());
  std::string name;
  unsigned int offset = 0;
  const ext2_dir_entry_2* found = nullptr;
  if (!FromIdentifier(id.get(), name, offset) || !Lookup(name, found, offset)) extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  return new ExtfsBackupObject(m_driver, m_driver.OpenInode(found->inode.get() - 1), flags);
}

FileSystemDriver::FileObject* ExtfsDirectory::Open(const ustring& name) {
  std::unique_ptr<IteratorObject> entry(GetIterator(name));
  return Open(entry.get());
}

// --- changes to the entries ---

namespace extfs_directory_cpp { namespace {

constexpr unsigned char kCodeSymlink = 7;

[[noreturn]] void ThrowCreate(unsigned long long location) {
  Throw(location, File::kCreateError, TEXT_FILE_CREATE_ERROR);
}

[[noreturn]] void ThrowRemove(unsigned long long location) {
  Throw(location, File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
}

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// No path could reach a name with '/' or NUL in it, and the entry format
// holds at most 255 bytes.
void CheckNewName(const std::string& name) {
  if (name.empty() || name.size() > 255 || IsDotName(name)) ThrowCreate(COMMON_LOCATION);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) ThrowCreate(COMMON_LOCATION);
}

bool HasFiletype(const ExtfsDriver& driver) { return (driver.FSIncompatFeatures() & kIncompatFiletype) != 0; }

ext2_dir_entry_2* EntryAt(FileSystemDriver::Buffer& b, unsigned int offset, unsigned int bs) {
  return reinterpret_cast<ext2_dir_entry_2*>(b.Data() + offset % bs);
}

// Logical block 0 of directory `dir` and its ".." entry, both checked: "."
// first, naming the directory, and ".." right after it.
ext2_dir_entry_2* DotDotOf(ExtfsDriver& driver, ExtfsInode& dir, FileSystemDriver::Buffer& block) {
  const unsigned int bs = driver.BlockSize();
  if (!dir.IsDirectory() || dir.Size() < bs) ThrowCorruptedAt(COMMON_LOCATION, "inode", dir.Number(), dir.RecordByte(), "no \".\" and \"..\" block");
  unsigned long long run = 0;
  const unsigned long long at = dir.Lookup(0, run);
  if (at == kNoBlock) ThrowCorruptedAt(COMMON_LOCATION, "inode", dir.Number(), dir.RecordByte(), "directory block 0 is a hole");
  block = driver.GetBlockBuffer(at, false);
  auto* dot = reinterpret_cast<ext2_dir_entry_2*>(block.Data());
  if (!ExtfsDirectory::ValidEntry(dot, 0, driver, dir.Index(), false, driver.BlockByte(at)) || !IsDot(dot)) ThrowCorruptedAt(COMMON_LOCATION, "inode", dir.Number(), dir.RecordByte(), "directory block 0 does not start with \".\"");
  const unsigned int next = RecLen(dot, bs);
  if (next >= bs) ThrowCorruptedAt(COMMON_LOCATION, "inode", dir.Number(), dir.RecordByte(), "\".\" record length %u", next);
  auto* dotdot = reinterpret_cast<ext2_dir_entry_2*>(block.Data() + next);
  if (!ExtfsDirectory::ValidEntry(dotdot, next, driver, dir.Index(), false, driver.BlockByte(at)) || !IsDotDot(dotdot))
    ThrowCorruptedAt(COMMON_LOCATION, "inode", dir.Number(), dir.RecordByte(), "no \"..\" after \".\"");
  return dotdot;
}

} }  // namespace extfs_directory_cpp

void ExtfsDirectory::Dirty(const ExtfsInode& owner, FileSystemDriver::Buffer& block) {
  block.MarkDirty();
  m_driver.NoteDirectoryBlock(block, m_driver.InodeSeed(static_cast<unsigned int>(owner.Number()), owner.View().i_generation.get()));
}

void ExtfsDirectory::WriteLeafTail(FileSystemDriver::Buffer& block) {
  if (!m_driver.HasMetadataCsum()) return;
  const unsigned int bs = m_driver.BlockSize();
  auto* tail = reinterpret_cast<ext2_dir_entry_2*>(block.Data() + bs - kDirTailSize);
  std::memset(tail, 0, kDirTailSize);
  SetRecLen(tail, kDirTailSize, bs);
  tail->file_type = kDirTailFileType;
}

void ExtfsDirectory::GiveIndexBlocksTails() {
  if (!m_driver.HasMetadataCsum()) return;
  const unsigned int bs = m_driver.BlockSize();
  const unsigned int blocks = Size() / bs;
  for (unsigned int i = 0; i < blocks; ++i) {
    FileSystemDriver::Buffer b = GetBuffer(i * bs);
    auto* first = reinterpret_cast<ext2_dir_entry_2*>(b.Data());
    ext2_dir_entry_2* last = nullptr;
    if (i == 0) {
      // The root: "." and a ".." whose room reaches the block's end.
      if (RecLen(first, bs) != 12 || first->name_len != 1) continue;
      last = reinterpret_cast<ext2_dir_entry_2*>(b.Data() + 12);
      if (last->name_len != 2 || RecLen(last, bs) != bs - 12) continue;
    } else {
      // A node: one unused entry over the whole block. A block that reads
      // otherwise (a leaf, or damage) keeps its bytes.
      if (first->inode.get() != 0 || first->name_len != 0 || RecLen(first, bs) != bs) continue;
      last = first;
    }
    Dirty(*m_inode, b);
    const unsigned int at = static_cast<unsigned int>(reinterpret_cast<unsigned char*>(last) - b.Data());
    const unsigned int kept = last == first ? sizeof(ext2_dir_entry_2) : 12u;
    std::memset(b.Data() + at + kept, 0, bs - at - kept);
    SetRecLen(last, bs - at - kDirTailSize, bs);
    WriteLeafTail(b);
  }
}

std::uint32_t ExtfsDirectory::AppendBlock(FileSystemDriver::Buffer& buffer) {
  const unsigned int bs = m_driver.BlockSize();
  const unsigned int size = Size();
  if (size > 0xFFFFFFFFu - bs) extfs_directory_cpp::Throw(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
  const unsigned long long block = m_inode->Allocate(size / bs, false);
  buffer = m_driver.GetBlockBuffer(block, true);
  Dirty(*m_inode, buffer);
  std::memset(buffer.Data(), 0, bs);
  m_inode->SetSize(static_cast<long long>(size) + bs);
  return size / bs;
}

bool ExtfsDirectory::RoomInLeaf(std::uint32_t leaf, unsigned int need, unsigned int& offset, unsigned int& recLen) {
  const unsigned int bs = m_driver.BlockSize();
  const unsigned int start = leaf * bs;
  FileSystemDriver::Buffer b = GetBuffer(start);
  // The checksum tail is no entry to take room from.
  for (unsigned int at = start; at < start + bs - m_driver.DirectoryTailSize();) {
    const auto* e = reinterpret_cast<const ext2_dir_entry_2*>(b.Data() + at % bs);
    ValidEntry(e, at, m_driver, InodeIndex(), false, CurrentBlockByte());
    const unsigned int length = RecLen(e, bs);
    // An unused entry is taken whole: what is left of one whose name is
    // gone (a create that failed leaves it so) would be shorter than any
    // entry may be.
    if (e->inode.get() == 0 && length >= need) {
      Dirty(*m_inode, b);
      offset = at;
      recLen = length;
      return true;
    }
    const unsigned int used = DirEntryRoom(e->name_len);
    if (e->inode.get() != 0 && length >= used + need) {
      Dirty(*m_inode, b);
      SetRecLen(extfs_directory_cpp::EntryAt(b, at, bs), used, bs);
      offset = at + used;
      recLen = length - used;
      return true;
    }
    at += length;
  }
  return false;
}

namespace extfs_directory_cpp { namespace {

// An entry of a leaf being split, with the hash that orders it.
struct LeafEntry {
  std::uint32_t hash;
  std::uint32_t minor;
  std::vector<unsigned char> bytes;  // header and name; empty for the new one
  unsigned int length;               // the room it takes
};

// The dx entries of a table: entry 0's hash word holds the count and limit.
ext2_dx_entry* Table(unsigned char* at) { return reinterpret_cast<ext2_dx_entry*>(at); }
ext2_dx_countlimit& Limits(unsigned char* at) { return *reinterpret_cast<ext2_dx_countlimit*>(at); }

// Puts {hash, block} right after entry `after`.
void InsertDx(unsigned char* table, unsigned int after, std::uint32_t hash, std::uint32_t block) {
  ext2_dx_countlimit& limits = Limits(table);
  const unsigned int count = limits.count.get();
  ext2_dx_entry* entries = Table(table);
  std::memmove(entries + after + 2, entries + after + 1, sizeof(ext2_dx_entry) * (count - after - 1));
  entries[after + 1].hash.set(hash);
  entries[after + 1].block.set(block);
  limits.count.set(static_cast<std::uint16_t>(count + 1));
}

} }  // namespace extfs_directory_cpp

bool ExtfsDirectory::PlaceIndexed(const std::string& name, unsigned int& offset, unsigned int& recLen) {
  const unsigned int bs = m_driver.BlockSize();
  const unsigned int need = DirEntryRoom(static_cast<unsigned int>(name.size()));
  // Each step below changes the tree only once its checks have passed; a
  // table that had to grow sends the search round once more, at most
  // twice (a new level, then a split node).
  for (int round = 0; round < 3; ++round) {
    FileSystemDriver::Buffer root = GetBuffer(0);
    auto* info = reinterpret_cast<ext2_dx_root_info*>(root.Data() + kDxRootInfoOffset);
    const unsigned char* seedBytes = nullptr;
    HashInfo hashInfo;
    hashInfo.version = m_driver.GetHashParams(seedBytes);
    std::uint32_t seed[4];
    for (unsigned int i = 0; i < 4; ++i) seed[i] = Common::LoadLE32(seedBytes + 4 * i);
    hashInfo.seed = seed;
    try {
      ChooseHashVersion(hashInfo, info->hash_version, m_driver.SuperBlock().s_flags.get(), CurrentBlockByte());
    } catch (const Common::Error&) {
      return false;
    }
    if (info->indirect_levels > 1 || info->info_length != 8 || info->reserved_zero.get() != 0) return false;
    unsigned char* rootTable = root.Data() + kDxRootTableOffset;
    const unsigned int rootCount = extfs_directory_cpp::Limits(rootTable).count.get();
    CheckRootLimits(rootCount, extfs_directory_cpp::Limits(rootTable).limit.get(), info->info_length, bs, DxTail(),
                    CurrentBlockByte());
    HashResult hash;
    GetDirEntryHash(reinterpret_cast<const unsigned char*>(name.data()), static_cast<unsigned int>(name.size()),
                    hashInfo, hash);
    const unsigned int blocks = Size() / bs;
    const unsigned int rootAt = FindDirEntryByHash(hash.hash, extfs_directory_cpp::Table(rootTable), rootCount);
    const std::uint32_t child = extfs_directory_cpp::Table(rootTable)[rootAt].block.get();
    if (child == 0 || child >= blocks) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "hashed directory child %u past its %u blocks", child, blocks);
    FileSystemDriver::Buffer node;
    unsigned char* parent = rootTable;
    unsigned int parentAt = rootAt;
    std::uint32_t leaf = child;
    if (info->indirect_levels == 1) {
      node = GetBuffer(child * bs);
      const auto* head = reinterpret_cast<const ext2_dir_entry_2*>(node.Data());
      if (head->inode.get() != 0 || RecLen(head, bs) != bs || head->name_len != 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "hashed directory node %u is not a node", child);
      parent = node.Data() + kDxNodeTableOffset;
      const unsigned int count = extfs_directory_cpp::Limits(parent).count.get();
      CheckNodeLimits(count, extfs_directory_cpp::Limits(parent).limit.get(), bs, DxTail(), CurrentBlockByte());
      parentAt = FindDirEntryByHash(hash.hash, extfs_directory_cpp::Table(parent), count);
      leaf = extfs_directory_cpp::Table(parent)[parentAt].block.get();
      if (leaf == 0 || leaf >= blocks) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "hashed directory leaf %u past its %u blocks", leaf, blocks);
    }
    if (RoomInLeaf(leaf, need, offset, recLen)) return true;

    if (extfs_directory_cpp::Limits(parent).count.get() == extfs_directory_cpp::Limits(parent).limit.get()) {
      const bool rootFull = rootCount == extfs_directory_cpp::Limits(rootTable).limit.get();
      if (info->indirect_levels == 0) {
        // The root's entries move into a node of their own under it.
        FileSystemDriver::Buffer fresh;
        const std::uint32_t at = AppendBlock(fresh);
        auto* head = reinterpret_cast<ext2_dir_entry_2*>(fresh.Data());
        SetRecLen(head, bs, bs);
        unsigned char* table = fresh.Data() + kDxNodeTableOffset;
        std::memcpy(table, rootTable, sizeof(ext2_dx_entry) * rootCount);
        extfs_directory_cpp::Limits(table).limit.set(static_cast<std::uint16_t>((bs - kDxNodeTableOffset - DxTail()) / sizeof(ext2_dx_entry)));
        Dirty(*m_inode, root);
        extfs_directory_cpp::Limits(rootTable).count.set(1);
        extfs_directory_cpp::Table(rootTable)[0].block.set(at);
        info->indirect_levels = 1;
        continue;
      }
      if (rootFull) return false;
      // A full node gives its upper half to a new node beside it.
      FileSystemDriver::Buffer fresh;
      const std::uint32_t at = AppendBlock(fresh);
      auto* head = reinterpret_cast<ext2_dir_entry_2*>(fresh.Data());
      SetRecLen(head, bs, bs);
      unsigned char* table = fresh.Data() + kDxNodeTableOffset;
      const unsigned int count = extfs_directory_cpp::Limits(parent).count.get();
      const unsigned int keep = count / 2;
      const std::uint32_t split = extfs_directory_cpp::Table(parent)[keep].hash.get();
      std::memcpy(extfs_directory_cpp::Table(table) + 1, extfs_directory_cpp::Table(parent) + keep + 1, sizeof(ext2_dx_entry) * (count - keep - 1));
      extfs_directory_cpp::Table(table)[0].block.set(extfs_directory_cpp::Table(parent)[keep].block.get());
      extfs_directory_cpp::Limits(table).limit.set(static_cast<std::uint16_t>((bs - kDxNodeTableOffset - DxTail()) / sizeof(ext2_dx_entry)));
      extfs_directory_cpp::Limits(table).count.set(static_cast<std::uint16_t>(count - keep));
      Dirty(*m_inode, node);
      extfs_directory_cpp::Limits(parent).count.set(static_cast<std::uint16_t>(keep));
      Dirty(*m_inode, root);
      extfs_directory_cpp::InsertDx(rootTable, rootAt, split, at);
      continue;
    }

    // The leaf is split: its entries and the new one, in hash order, half
    // of their room to each block.
    std::vector<extfs_directory_cpp::LeafEntry> entries;
    {
      FileSystemDriver::Buffer b = GetBuffer(leaf * bs);
      for (unsigned int at = leaf * bs; at < (leaf + 1) * bs;) {
        const auto* e = reinterpret_cast<const ext2_dir_entry_2*>(b.Data() + at % bs);
        const bool live = ValidEntry(e, at, m_driver, InodeIndex(), false, CurrentBlockByte()) || e->inode.get() != 0;
        at += RecLen(e, bs);
        if (!live) continue;
        extfs_directory_cpp::LeafEntry item;
        HashResult h;
        GetDirEntryHash(extfs_directory_cpp::NameOf(e), e->name_len, hashInfo, h);
        item.hash = h.hash;
        item.minor = h.minor;
        item.length = DirEntryRoom(e->name_len);
        const auto* bytes = reinterpret_cast<const unsigned char*>(e);
        item.bytes.assign(bytes, bytes + sizeof(ext2_dir_entry_2) + e->name_len);
        entries.push_back(std::move(item));
      }
    }
    entries.push_back(extfs_directory_cpp::LeafEntry{hash.hash, hash.minor, {}, need});
    std::stable_sort(entries.begin(), entries.end(), [](const extfs_directory_cpp::LeafEntry& a, const extfs_directory_cpp::LeafEntry& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.minor < b.minor;
    });
    unsigned int total = 0;
    for (const extfs_directory_cpp::LeafEntry& item : entries) total += item.length;
    std::size_t split = 0;
    for (unsigned int room = 0; split < entries.size() && room + entries[split].length <= total / 2; ++split)
      room += entries[split].length;
    split = std::clamp<std::size_t>(split, 1, entries.size() - 1);
    const std::uint32_t splitHash = entries[split].hash;
    // A hash that goes on across the split is marked so that lookups read
    // the next leaf too.
    const std::uint32_t continued = entries[split - 1].hash == splitHash ? 1u : 0u;
    FileSystemDriver::Buffer upper;
    const std::uint32_t newLeaf = AppendBlock(upper);
    FileSystemDriver::Buffer lower = GetBuffer(leaf * bs);
    Dirty(*m_inode, lower);
    std::memset(lower.Data(), 0, bs);
    WriteLeafTail(lower);
    WriteLeafTail(upper);
    const auto lay = [&](FileSystemDriver::Buffer& block, std::uint32_t logical, std::size_t from, std::size_t to) {
      unsigned int at = 0;
      for (std::size_t i = from; i < to; ++i) {
        const extfs_directory_cpp::LeafEntry& item = entries[i];
        const unsigned int length = i + 1 == to ? bs - m_driver.DirectoryTailSize() - at : item.length;
        auto* e = reinterpret_cast<ext2_dir_entry_2*>(block.Data() + at);
        if (item.bytes.empty()) {
          offset = logical * bs + at;
          recLen = length;
          SetRecLen(e, length, bs);
        } else {
          std::memcpy(e, item.bytes.data(), item.bytes.size());
          SetRecLen(e, length, bs);
        }
        at += item.length;
      }
    };
    lay(lower, leaf, 0, split);
    lay(upper, newLeaf, split, entries.size());
    // The parent's buffer may be the one GetBuffer just replaced: it is
    // held here, so the pointer still reaches its data.
    if (info->indirect_levels == 1)
      Dirty(*m_inode, node);
    else
      Dirty(*m_inode, root);
    extfs_directory_cpp::InsertDx(parent, parentAt, splitHash | continued, newLeaf);
    return true;
  }
  return false;
}

bool ExtfsDirectory::MakeIndexed() {
  const unsigned int bs = m_driver.BlockSize();
  if ((m_driver.FSCompatFeatures() & kCompatDirIndex) == 0 || Size() != bs) return false;
  const unsigned char* seedBytes = nullptr;
  const unsigned int version = m_driver.GetHashParams(seedBytes);
  if (version > kHashTea) return false;
  FileSystemDriver::Buffer root;
  const ext2_dir_entry_2* dotdot = extfs_directory_cpp::DotDotOf(m_driver, *m_inode, root);
  const unsigned long long rootByte = CurrentBlockByte();
  const auto* dot = reinterpret_cast<const ext2_dir_entry_2*>(root.Data());
  const unsigned int parent = dotdot->inode.get();
  const unsigned char dotType = dot->file_type;
  const unsigned char dotdotType = dotdot->file_type;
  const unsigned int end = bs - m_driver.DirectoryTailSize();
  // The leaf is made first: a volume too full for it leaves the directory
  // as it was.
  FileSystemDriver::Buffer leaf;
  const std::uint32_t leafBlock = AppendBlock(leaf);
  unsigned int put = 0;
  ext2_dir_entry_2* last = nullptr;
  const unsigned int first = static_cast<unsigned int>(reinterpret_cast<const unsigned char*>(dotdot) - root.Data()) +
                             RecLen(dotdot, bs);
  for (unsigned int at = first; at < end;) {
    const auto* e = reinterpret_cast<const ext2_dir_entry_2*>(root.Data() + at);
    const bool live = ValidEntry(e, at, m_driver, InodeIndex(), false, rootByte) || e->inode.get() != 0;
    at += RecLen(e, bs);
    if (!live) continue;
    const unsigned int room = DirEntryRoom(e->name_len);
    if (put + room > end) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "directory block 0 holds more than a block of entries");
    last = reinterpret_cast<ext2_dir_entry_2*>(leaf.Data() + put);
    std::memcpy(last, e, sizeof(ext2_dir_entry_2) + e->name_len);
    SetRecLen(last, room, bs);
    put += room;
  }
  if (last == nullptr) {
    // Only retired entries: the leaf starts as one empty entry.
    last = reinterpret_cast<ext2_dir_entry_2*>(leaf.Data());
  }
  SetRecLen(last, end - static_cast<unsigned int>(reinterpret_cast<unsigned char*>(last) - leaf.Data()), bs);
  WriteLeafTail(leaf);

  Dirty(*m_inode, root);
  std::memset(root.Data(), 0, bs);
  auto* newDot = reinterpret_cast<ext2_dir_entry_2*>(root.Data());
  newDot->inode.set(InodeIndex() + 1);
  SetRecLen(newDot, 12, bs);
  newDot->name_len = 1;
  newDot->file_type = dotType;
  root.Data()[8] = '.';
  auto* newDotdot = reinterpret_cast<ext2_dir_entry_2*>(root.Data() + 12);
  newDotdot->inode.set(parent);
  SetRecLen(newDotdot, bs - 12, bs);
  newDotdot->name_len = 2;
  newDotdot->file_type = dotdotType;
  root.Data()[20] = '.';
  root.Data()[21] = '.';
  auto* info = reinterpret_cast<ext2_dx_root_info*>(root.Data() + kDxRootInfoOffset);
  info->hash_version = static_cast<unsigned char>(version);
  info->info_length = sizeof(ext2_dx_root_info);
  unsigned char* table = root.Data() + kDxRootTableOffset;
  extfs_directory_cpp::Limits(table).limit.set(static_cast<std::uint16_t>((bs - kDxRootTableOffset - DxTail()) / sizeof(ext2_dx_entry)));
  extfs_directory_cpp::Limits(table).count.set(1);
  extfs_directory_cpp::Table(table)[0].block.set(leafBlock);
  m_inode->SetFlags(extfs_directory_cpp::kIndexFlag);
  return true;
}

FileSystemDriver::Buffer ExtfsDirectory::InsertEntry(const std::string& name, file_type type, unsigned int& offset) {
  extfs_directory_cpp::RefuseOnReadOnly(m_driver);
  extfs_directory_cpp::CheckNewName(name);
  const unsigned int bs = m_driver.BlockSize();
  bool indexed = (m_inode->GetFlags() & extfs_directory_cpp::kIndexFlag) != 0;
  // An index that reads whole tells whether the name is taken from the
  // one leaf its hash names: a scan of every block on each insert made
  // filling a large directory quadratic.
  bool checked = false;
  bool taken = false;
  if (indexed) {
    try {
      const ext2_dir_entry_2* found = nullptr;
      unsigned int at = 0;
      taken = LookupInDXTree(name, found, at);
      checked = true;
    } catch (const Common::Error& error) {
      // A damaged index, or one of a hash not computed here: the scan
      // below decides, before anything changes the index.
      if (error.GetCode() != File::kCorrupted && error.GetCode() != File::kUnsupported) throw;
    }
  }
  if (taken) extfs_directory_cpp::Throw(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  // One pass both looks for the name and finds the first block-final entry
  // with room: for an unindexed directory, one whose index cannot answer,
  // and one whose index cannot take the entry (then read linearly).
  unsigned int freeOffset = 0;
  const auto scan = [&]() {
    const ext2_dir_entry_2* found = nullptr;
    unsigned int at = 0;
    if (LookupLinear(name, found, at, freeOffset, Size()))
      extfs_directory_cpp::Throw(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
  };
  if (!checked) scan();
  // A linear directory that outgrows its one block is indexed, so that
  // filling it stays a search of one leaf per name.
  bool converted = false;
  if (!indexed && freeOffset >= Size()) converted = indexed = MakeIndexed();
  FileSystemDriver::Buffer b;
  unsigned int recLen = 0;
  bool placed = false;
  if (indexed) {
    m_driver.PinSignedHash();
    try {
      placed = PlaceIndexed(name, offset, recLen);
    } catch (const Common::Error& error) {
      // A damaged index is dropped below, before anything here changed it.
      if (error.GetCode() != File::kCorrupted && error.GetCode() != File::kUnsupported) throw;
    }
    // Entries added without the index would be lost to it: an index that
    // cannot take this one goes, and the directory is read linearly.
    if (!placed) {
      m_inode->ClearFlags(extfs_directory_cpp::kIndexFlag);
      GiveIndexBlocksTails();
      if (checked || converted) scan();
    }
  }
  const unsigned int end = bs - m_driver.DirectoryTailSize();
  if (placed) {
    b = GetBuffer(offset);
    Dirty(*m_inode, b);
  } else if (freeOffset >= Size()) {
    offset = Size();
    AppendBlock(b);
    WriteLeafTail(b);
    recLen = end;
  } else {
    b = GetBuffer(freeOffset);
    Dirty(*m_inode, b);
    ext2_dir_entry_2* last = extfs_directory_cpp::EntryAt(b, freeOffset, bs);
    const unsigned int kept = DirEntryRoom(last->name_len);
    SetRecLen(last, kept, bs);
    offset = freeOffset + kept;
    recLen = end - offset % bs;
  }
  ext2_dir_entry_2* e = extfs_directory_cpp::EntryAt(b, offset, bs);
  std::memset(e, 0, recLen);
  e->inode.set(0);
  SetRecLen(e, recLen, bs);
  e->name_len = 0;
  e->file_type = extfs_directory_cpp::HasFiletype(m_driver) ? ConvertToDirEntry(type) : extfs_directory_cpp::kCodeUnknown;
  std::memcpy(reinterpret_cast<unsigned char*>(e) + sizeof(ext2_dir_entry_2), name.data(), name.size());
  const long long now = CurrentTime();
  m_inode->SetModificationTime(now);
  m_inode->SetAccessTime(now);
  return b;
}

void ExtfsDirectory::SetupDirectory(ExtfsInode& inode) {
  const unsigned int bs = m_driver.BlockSize();
  const unsigned long long block = inode.Allocate(0, false);
  FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, true);
  Dirty(inode, b);
  std::memset(b.Data(), 0, bs);
  WriteLeafTail(b);
  const unsigned char code = extfs_directory_cpp::HasFiletype(m_driver) ? extfs_directory_cpp::kCodeDirectory : extfs_directory_cpp::kCodeUnknown;
  auto* dot = reinterpret_cast<ext2_dir_entry_2*>(b.Data());
  dot->inode.set(inode.Index() + 1);
  SetRecLen(dot, 12, bs);
  dot->name_len = 1;
  dot->file_type = code;
  b.Data()[8] = '.';
  auto* dotdot = reinterpret_cast<ext2_dir_entry_2*>(b.Data() + 12);
  dotdot->inode.set(InodeIndex() + 1);
  SetRecLen(dotdot, bs - 12 - m_driver.DirectoryTailSize(), bs);
  dotdot->name_len = 2;
  dotdot->file_type = code;
  b.Data()[20] = '.';
  b.Data()[21] = '.';
  inode.SetSize(bs);
}

InodeLink ExtfsDirectory::CreateInode(const std::string& name, file_type type, const char* target,
                                      unsigned int permissions, unsigned int major, unsigned int minor) {
  // The caller's request, not the volume, lacks the target or the numbers.
  if (type == FILE_TYPE_SYMLINK && (target == nullptr || *target == 0)) ThrowCorrupted(COMMON_LOCATION, "symbolic link", File::kSingle, "no target");
  if ((type == FILE_TYPE_CHAR_DEVICE || type == FILE_TYPE_BLOCK_DEVICE) && major == 0 && minor == 0)
    ThrowCorrupted(COMMON_LOCATION, "device", File::kSingle, "device numbers 0:0");
  const unsigned int bs = m_driver.BlockSize();
  unsigned int offset = 0;
  FileSystemDriver::Buffer b = InsertEntry(name, type, offset);
  ExtfsInodeAllocator& allocator = m_driver.GetInodeAllocator();
  const auto index = static_cast<unsigned int>(allocator.Allocate(type));
  InodeLink inode;
  bool parentLinked = false;
  try {
    inode = m_driver.CreateInode(index, type, m_inode->GetFlags(), permissions, major, minor);
    if (type == FILE_TYPE_SYMLINK) inode->SetSymbolicLinkTarget(target);
    if (type == FILE_TYPE_DIRECTORY) {
      SetupDirectory(*inode);
      m_inode->IncLinkCount();
      parentLinked = true;
    }
    Dirty(*m_inode, b);
    ext2_dir_entry_2* e = extfs_directory_cpp::EntryAt(b, offset, bs);
    e->inode.set(index + 1);
    e->name_len = static_cast<unsigned char>(name.size());
  } catch (...) {
    // Everything the new inode took goes back: its blocks, the parent's
    // link for its "..", and the inode itself. The entry stays unused.
    try {
      if (parentLinked) m_inode->DecLinkCount();
      if (inode && (type == FILE_TYPE_DIRECTORY || type == FILE_TYPE_SYMLINK) && inode->HasDataBlocks())
        inode->Truncate(0);
      // The copy reaches the inode table when it is dropped; a deletion
      // time marks it free there, as e2fsck expects of an unlinked inode.
      if (inode) inode->Inode().i_dtime.set(EncodeTime(CurrentTime()));
      allocator.Free(index, type);
    } catch (const Common::Error&) {
      // The first error is the one to report.
    }
    throw;
  }
  inode->IncLinkCount();
  return inode;
}

void ExtfsDirectory::DoRemove(const std::string& name, bool isDirectory) {
  extfs_directory_cpp::RefuseOnReadOnly(m_driver);
  if (extfs_directory_cpp::IsDotName(name)) extfs_directory_cpp::ThrowRemove(COMMON_LOCATION);
  const ext2_dir_entry_2* found = nullptr;
  unsigned int offset = 0;
  if (!Lookup(name, found, offset)) extfs_directory_cpp::ThrowNotFound(COMMON_LOCATION);
  FileSystemDriver::Buffer b = GetBuffer(offset);
  const unsigned int bs = m_driver.BlockSize();
  ext2_dir_entry_2* e = extfs_directory_cpp::EntryAt(b, offset, bs);
  if (e->file_type != extfs_directory_cpp::kCodeUnknown && (e->file_type == extfs_directory_cpp::kCodeDirectory) != isDirectory) extfs_directory_cpp::ThrowRemove(COMMON_LOCATION);
  InodeLink inode = m_driver.OpenInode(e->inode.get() - 1);
  if (inode->RefCount() != 1) extfs_directory_cpp::Throw(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED);
  if (inode->IsDirectory() != isDirectory) extfs_directory_cpp::ThrowRemove(COMMON_LOCATION);
  inode->Remove();
  Dirty(*m_inode, b);
  e->inode.set(0);
  inode.Reset();
}

void ExtfsDirectory::Remove(const ustring& name) { DoRemove(ConvertToFs(name), false); }

void ExtfsDirectory::RemoveDir(const ustring& name) {
  DoRemove(ConvertToFs(name), true);
  // The removed directory's ".." no longer counts.
  m_inode->DecLinkCount();
}

FileSystemDriver::FileObject* ExtfsDirectory::Create(const ustring& name) {
  extfs_directory_cpp::RefuseOnReadOnly(m_driver);
  const std::string n = ConvertNewNameToFs(name);
  const ext2_dir_entry_2* e = nullptr;
  unsigned int offset = 0;
  if (!n.empty() && Lookup(n, e, offset)) {
    const unsigned int index = e->inode.get() - 1;
    if (m_driver.IsFileOpen(index)) extfs_directory_cpp::ThrowCreate(COMMON_LOCATION);
    InodeLink inode = m_driver.OpenInode(index);
    if (!inode->IsRegular()) extfs_directory_cpp::ThrowCreate(COMMON_LOCATION);
    return m_driver.MakeFile(this, std::move(inode));
  }
  return m_driver.MakeFile(this, CreateInode(n, FILE_TYPE_REGULAR, nullptr, 0xF000, 0, 0));
}

void ExtfsDirectory::CreateDir(const ustring& name) {
  CreateInode(ConvertNewNameToFs(name), FILE_TYPE_DIRECTORY, nullptr, 0xF000, 0, 0);
}

void ExtfsDirectory::CreateSymLink(const ustring& name, const ustring& target) {
  extfs_directory_cpp::RefuseOnReadOnly(m_driver);
  const std::string n = ConvertNewNameToFs(name);
  if (extfs_directory_cpp::IsDotName(n)) extfs_directory_cpp::ThrowCreate(COMMON_LOCATION);
  const std::string t = ConvertNewNameToFs(target);
  if (t.empty() || t.find('\0') != std::string::npos) extfs_directory_cpp::ThrowCreate(COMMON_LOCATION);
  const ext2_dir_entry_2* e = nullptr;
  unsigned int offset = 0;
  if (!n.empty() && Lookup(n, e, offset)) {
    if (e->file_type != extfs_directory_cpp::kCodeUnknown && e->file_type != extfs_directory_cpp::kCodeSymlink)
      extfs_directory_cpp::Throw(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
    InodeLink inode = m_driver.OpenInode(e->inode.get() - 1);
    if (!inode->IsSymlink()) extfs_directory_cpp::Throw(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
    inode->SetSymbolicLinkTarget(t.c_str());
    return;
  }
  CreateInode(n, FILE_TYPE_SYMLINK, t.c_str(), 0xF000, 0, 0);
}

void ExtfsDirectory::CreateDeviceNode(const ustring& name, file_type kind, unsigned int mode, unsigned int major,
                                      unsigned int minor) {
  CreateInode(ConvertNewNameToFs(name), kind, nullptr, mode & 0xFFFF, major, minor);
}

void ExtfsDirectory::CreateHardLink(const ustring& name, DirectoryObject* targetDir, const ustring& targetName) {
  extfs_directory_cpp::RefuseOnReadOnly(m_driver);
  const std::string n = ConvertNewNameToFs(name);
  if (extfs_directory_cpp::IsDotName(n)) extfs_directory_cpp::ThrowCreate(COMMON_LOCATION);
  auto* source = dynamic_cast<ExtfsDirectory*>(targetDir);
  if (source == nullptr || &source->m_driver != &m_driver) extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  InodeLink inode = source->OpenByName(ConvertToFs(targetName));
  if (inode->IsDirectory()) extfs_directory_cpp::ThrowCreate(COMMON_LOCATION);
  unsigned int offset = 0;
  FileSystemDriver::Buffer b = InsertEntry(n, ConvertFileMode(inode->GetFileMode(), inode->RecordByte()), offset);
  inode->IncLinkCount();
  Dirty(*m_inode, b);
  ext2_dir_entry_2* e = extfs_directory_cpp::EntryAt(b, offset, m_driver.BlockSize());
  e->inode.set(inode->Index() + 1);
  e->name_len = static_cast<unsigned char>(n.size());
}

void ExtfsDirectory::Rename(const ustring& name, DirectoryObject* target, const ustring& newName) {
  extfs_directory_cpp::RefuseOnReadOnly(m_driver);
  const std::string oldName = ConvertToFs(name);
  const std::string n = ConvertNewNameToFs(newName);
  if (extfs_directory_cpp::IsDotName(oldName)) extfs_directory_cpp::ThrowCreate(COMMON_LOCATION);
  auto* to = dynamic_cast<ExtfsDirectory*>(target);
  if (to == nullptr || &to->m_driver != &m_driver) extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  const unsigned int bs = m_driver.BlockSize();
  const ext2_dir_entry_2* found = nullptr;
  unsigned int offset = 0;
  if (oldName.empty() || !Lookup(oldName, found, offset)) extfs_directory_cpp::ThrowOpen(COMMON_LOCATION);
  // The old entry's block stays held, so the entry stays where it is.
  FileSystemDriver::Buffer oldBlock = GetBuffer(offset);
  ext2_dir_entry_2* old = extfs_directory_cpp::EntryAt(oldBlock, offset, bs);
  const unsigned int number = old->inode.get();
  file_type type = ConvertDirEntry(old->file_type);
  InodeLink moved;
  FileSystemDriver::Buffer dotdotBlock;
  ext2_dir_entry_2* dotdot = nullptr;
  if (type == FILE_TYPE_DIRECTORY || type == FILE_TYPE_UNKNOWN_DRIVE) {
    moved = m_driver.OpenInode(number - 1);
    type = ConvertFileMode(moved->GetFileMode(), moved->RecordByte());
  }
  if (type == FILE_TYPE_DIRECTORY) {
    dotdot = extfs_directory_cpp::DotDotOf(m_driver, *moved, dotdotBlock);
    if (dotdot->inode.get() != InodeIndex() + 1) ThrowCorruptedAt(COMMON_LOCATION, "inode", moved->Number(), moved->RecordByte(), "\"..\" names inode %u, not its parent %u", dotdot->inode.get(), InodeIndex() + 1);
    // A directory moved under itself would leave its subtree unreachable:
    // walk the target's ".." chain up to the root first. The chain is at
    // most as long as there are inodes; a longer one loops.
    unsigned int current = to->InodeIndex();
    for (unsigned int steps = 0;; ++steps) {
      if (current == moved->Index()) extfs_directory_cpp::Throw(COMMON_LOCATION, File::kRenameError, TEXT_FILE_RENAME_ERROR);
      if (current == kRootIndex) break;
      if (steps > m_driver.InodesCount()) ThrowCorruptedAt(COMMON_LOCATION, "inode", moved->Number(), moved->RecordByte(), "a \"..\" chain longer than the volume's inodes");
      InodeLink up = m_driver.OpenInode(current);
      FileSystemDriver::Buffer upBlock;
      const unsigned int parent = extfs_directory_cpp::DotDotOf(m_driver, *up, upBlock)->inode.get();
      if (parent == 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", up->Number(), up->RecordByte(), "\"..\" names no inode");
      current = parent - 1;
    }
  }
  unsigned int newOffset = 0;
  FileSystemDriver::Buffer newBlock = to->InsertEntry(n, type, newOffset);
  if (to->InodeIndex() == InodeIndex()) {
    // Room for the new name may have been made by moving this directory's
    // entries (its one block indexed, a full leaf split): the old entry is
    // found again where it is now, or clearing it would leave the old name
    // and clear whatever entry took its place.
    oldBlock.Release();
    offset = 0;
    if (!Lookup(oldName, found, offset)) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "directory entry lost while its directory grew");
    oldBlock = GetBuffer(offset);
    old = extfs_directory_cpp::EntryAt(oldBlock, offset, bs);
    if (old->inode.get() != number) ThrowCorruptedAt(COMMON_LOCATION, "inode", m_inode->Number(), m_inode->RecordByte(), "directory entry changed while its directory grew");
  }
  if (type == FILE_TYPE_DIRECTORY) {
    to->m_inode->IncLinkCount();
    Dirty(*moved, dotdotBlock);
    dotdot->inode.set(to->InodeIndex() + 1);
    m_inode->DecLinkCount();
  }
  to->Dirty(*to->m_inode, newBlock);
  ext2_dir_entry_2* e = extfs_directory_cpp::EntryAt(newBlock, newOffset, bs);
  e->inode.set(number);
  e->name_len = static_cast<unsigned char>(n.size());
  if (extfs_directory_cpp::HasFiletype(m_driver)) e->file_type = ConvertToDirEntry(type);
  Dirty(*m_inode, oldBlock);
  old->inode.set(0);
  old->name_len = 0;
}

void ExtfsDirectory::SetDOSAttributes(const ustring&, unsigned int) { extfs_directory_cpp::ThrowUnsupported(COMMON_LOCATION); }

void ExtfsDirectory::SetUnixPermissions(const ustring& name, unsigned int mode) {
  extfs_directory_cpp::RefuseOnReadOnly(m_driver);
  OpenByName(ConvertToFs(name))->SetPermissions(mode);
}

void ExtfsDirectory::SetUnixOwner(const ustring& name, unsigned int uid, unsigned int gid) {
  extfs_directory_cpp::RefuseOnReadOnly(m_driver);
  OpenByName(ConvertToFs(name))->SetOwnerGroup(uid, gid);
}

void ExtfsDirectory::SetTime(const ustring& name, long long modification, long long creation, long long access) {
  extfs_directory_cpp::RefuseOnReadOnly(m_driver);
  InodeLink inode = OpenByName(ConvertToFs(name));
  inode->SetModificationTime(modification);
  inode->SetCreationTime(creation);
  inode->SetAccessTime(access);
}

}  // namespace extfs
