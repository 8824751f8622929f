// The directory-tree file filter of the ext processors: the tree is walked
// from the root, every file and directory described to the caller's filter,
// and only what is included (with the directories leading to it) keeps its
// blocks in the bitmap to image. Pending inodes wait in a tree ordered by
// the block they need next, so that the walk reads the volume like an
// elevator sweep. The walk keeps its own work list: a directory's nesting
// never becomes recursion, and a directory reached twice is damage.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "file/backup_file_filter.h"
#include "file/file_error.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/ext2fs/hash_visitor.h"

namespace resizer {

namespace fs_ext2_filter_cpp { namespace {

constexpr unsigned int kAsk = 3;  // a new item's result: not yet asked
constexpr unsigned int kDescend = 4;

bool Descends(unsigned int result) { return result == 1 || result == 2 || result == 4; }

} }  // namespace fs_ext2_filter_cpp

// --- What the filter sees ---

class Ext2fsProcessor::FileInfo : public BackupFileInfo {
 public:
  FileInfo(Ext2fsProcessor& processor, std::unique_ptr<InodeInfo> info)
      : m_processor(processor), m_info(std::move(info)) {
    const Common::WString& path = m_info->path;
    const auto slash = path.find_last_of(static_cast<unsigned short>('/'));
    m_name = slash == Common::WString::npos ? path : path.substr(slash + 1);
  }
  std::unique_ptr<InodeInfo> Release() { return std::move(m_info); }

  void Next() override { SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED)); }
  file_identifier* GetIdentifier() override { return nullptr; }
  const unsigned short* FileName() override { return m_name.c_str(); }
  const unsigned short* Path() override { return m_info->path.c_str(); }
  unsigned int PartitionID() override { return m_processor.m_partitionId; }
  unsigned long long InodeId() override { return static_cast<unsigned long long>(m_info->index) + 1; }
  bool IsHidden() override { return !m_name.empty() && m_name[0] == '.'; }

  file_type FileType() override {
    static const file_type kByEntry[] = {FILE_TYPE_REGULAR,      FILE_TYPE_REGULAR, FILE_TYPE_DIRECTORY,
                                         FILE_TYPE_CHAR_DEVICE,  FILE_TYPE_BLOCK_DEVICE, FILE_TYPE_FIFO,
                                         FILE_TYPE_SOCKET,       FILE_TYPE_SYMLINK};
    if (m_info->record.empty() && (m_processor.m_options & ExtOption::kFiletype) != 0 && m_info->type >= 1 &&
        m_info->type <= 7)
      return kByEntry[m_info->type];
    const extfs::ext2_inode* inode = Record();
    if (inode == nullptr) return FILE_TYPE_REGULAR;
    switch (inode->i_mode.get() & extfs::kModeTypeMask) {
      case extfs::kModeDirectory: return FILE_TYPE_DIRECTORY;
      case extfs::kModeCharDevice: return FILE_TYPE_CHAR_DEVICE;
      case extfs::kModeBlockDevice: return FILE_TYPE_BLOCK_DEVICE;
      case extfs::kModeFifo: return FILE_TYPE_FIFO;
      case extfs::kModeSocket: return FILE_TYPE_SOCKET;
      case extfs::kModeSymlink: return FILE_TYPE_SYMLINK;
      default: return FILE_TYPE_REGULAR;
    }
  }

  long long Size() override {
    const extfs::ext2_inode* inode = Record();
    if (inode == nullptr) return 0;
    unsigned long long size = inode->i_size.get();
    if ((inode->i_mode.get() & extfs::kModeTypeMask) == extfs::kModeRegular)
      size |= static_cast<unsigned long long>(inode->i_size_high.get()) << 32;
    return static_cast<long long>(size);
  }
  // In bytes, as the directory interface counts sizes.
  long long SizeOnDisk() override {
    const extfs::ext2_inode* inode = Record();
    if (inode == nullptr) return Size();
    try {
      return static_cast<long long>(m_processor.GetBlocksCount(*inode) * m_processor.m_blockSize);
    } catch (const Common::Error&) {
      return Size();
    }
  }
  long long ModificationTime() override { return Seconds(&extfs::ext2_inode::i_mtime); }
  long long StatusChangeTime() override { return Seconds(&extfs::ext2_inode::i_ctime); }
  long long AccessTime() override { return Seconds(&extfs::ext2_inode::i_atime); }
  unsigned int UnixPermissions() override {
    const extfs::ext2_inode* inode = Record();
    return inode == nullptr ? 0xFFFFFFFF : inode->i_mode.get();
  }
  unsigned int OwnerID() override { return Id(&extfs::ext2_inode::l_i_uid_high, &extfs::ext2_inode::i_uid); }
  unsigned int GroupID() override { return Id(&extfs::ext2_inode::l_i_gid_high, &extfs::ext2_inode::i_gid); }
  unsigned int HardLinkCount() override {
    const extfs::ext2_inode* inode = Record();
    return inode == nullptr ? 1 : inode->i_links_count.get();
  }
  unsigned int DeviceMajor() override { return Device(true); }
  unsigned int DeviceMinor() override { return Device(false); }

  // Loads the record when needed; false when it cannot be read.
  bool LoadInodeData() { return Record() != nullptr; }

 private:
  const extfs::ext2_inode* Record() {
    if (m_info->record.empty()) {
      try {
        m_info = m_processor.LoadInodeData(*m_info);
      } catch (const Common::Error&) {
        return nullptr;
      }
    }
    return reinterpret_cast<const extfs::ext2_inode*>(m_info->record.data());
  }
  // In milliseconds, as the filter counts time.
  long long Seconds(extfs::le32 extfs::ext2_inode::*field) {
    const extfs::ext2_inode* inode = Record();
    return inode == nullptr ? 0 : static_cast<long long>((inode->*field).get()) * 1000;
  }
  unsigned int Id(extfs::le16 extfs::ext2_inode::*high, extfs::le16 extfs::ext2_inode::*low) {
    const extfs::ext2_inode* inode = Record();
    if (inode == nullptr) return 0xFFFFFFFF;
    return static_cast<unsigned int>((inode->*high).get()) << 16 | (inode->*low).get();
  }
  unsigned int Device(bool major) {
    const extfs::ext2_inode* inode = Record();
    if (inode == nullptr) return 0;
    const unsigned int type = inode->i_mode.get() & extfs::kModeTypeMask;
    if (type != extfs::kModeCharDevice && type != extfs::kModeBlockDevice) return 0;
    const extfs::DeviceNumber device = extfs::DecodeDevice(*inode);
    return major ? device.major : device.minor;
  }

  Ext2fsProcessor& m_processor;
  std::unique_ptr<InodeInfo> m_info;
  Common::WString m_name;
};

// --- The walk over one inode of the tree ---

class Ext2fsProcessor::TraverseInodeProcessor : public IncrementalHashInodeProcessorBase {
 public:
  TraverseInodeProcessor(Ext2fsProcessor& p, const InodeInfo& item)
      : IncrementalHashInodeProcessorBase(p, item.index, true,
                                          reinterpret_cast<const extfs::ext2_inode*>(item.record.data())),
        m_item(item) {}

  void ProcessBlock(unsigned long long block, const void* data) override {
    IncrementalHashInodeProcessorBase::ProcessBlock(block, data);
    Ext2fsProcessor& fs = m_processor;
    if (data != nullptr) {
      fs.m_head = block + 1;
      return;
    }
    if ((m_inode->i_mode.get() & extfs::kModeTypeMask) != extfs::kModeDirectory || !fs_ext2_filter_cpp::Descends(m_item.result)) return;
    fs.m_head = block + 1;
    if (fs.m_dirBlock.Size() < fs.m_blockSize) fs.m_dirBlock.Allocate(fs.m_blockSize, std::max(fs.sectorSize, 8u));
    unsigned char* buffer = fs.m_dirBlock.Data();
    fs.ReadBlocks(block, 1, buffer);
    Entries(buffer, block, m_position == 0);
  }

  unsigned int Pending() const { return m_pending; }

 private:
  void Entries(const unsigned char* buffer, unsigned long long block, bool first) {
    Ext2fsProcessor& fs = m_processor;
    const unsigned long long blockByte = fs.BlockByte(block);
    unsigned int offset = 0, left = fs.m_blockSize, seen = 0;
    auto at = [&]() { return blockByte == kDamageNoOffset ? kDamageNoOffset : blockByte + offset; };
    while (left > 0) {
      if (left < 8)
        fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                              "directory block %llu: %u bytes left after the entry at byte %u",
                                              block, left, offset);
      const auto& entry = *reinterpret_cast<const extfs::ext2_dir_entry_2*>(buffer + offset);
      const unsigned int length = entry.rec_len.get();
      const unsigned int nameLength = entry.name_len;
      const unsigned int number = entry.inode.get();
      if (length < nameLength + 8u || length > left || length % 4 != 0 || number > fs.m_inodeCount ||
          (number != 0 && nameLength == 0))
        fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                              "directory block %llu, entry at byte %u: record length %u, name length "
                                              "%u, inode %u",
                                              block, offset, length, nameLength, number);
      const char* name = reinterpret_cast<const char*>(buffer + offset + sizeof(extfs::ext2_dir_entry_2));
      const bool dot = nameLength == 1 && name[0] == '.';
      const bool dotDot = nameLength == 2 && name[0] == '.' && name[1] == '.';
      if (first && seen < 2) {
        // "." names the directory itself, ".." its parent.
        const bool right = seen == 0 ? dot && number == m_index + 1 : dotDot && number == m_item.parent + 1;
        if (!right)
          fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, at(),
                                                "directory block %llu, entry at byte %u: not \"%s\" naming inode %u",
                                                block, offset, seen == 0 ? "." : "..",
                                                seen == 0 ? m_index + 1 : m_item.parent + 1);
      } else if (number != 0 && !(fs.m_fileFilter && !fs.m_inodeInUse.Get(number - 1))) {
        Child(number - 1, entry.file_type, name, nameLength);
      }
      ++seen;
      offset += length;
      left -= length;
    }
    if (first && seen < 2)
      fs.ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, m_index, blockByte,
                                            "directory block %llu: no \".\" and \"..\"", block);
  }

  void Child(unsigned int index, unsigned char type, const char* name, unsigned int nameLength) {
    Ext2fsProcessor& fs = m_processor;
    unsigned int result = fs_ext2_filter_cpp::kAsk;
    if (m_item.result == 2)
      result = 2;
    else if (fs.m_journalIndex >= 0 && index == static_cast<unsigned int>(fs.m_journalIndex))
      result = 0;
    else if (m_index == extfs::kRootIndex && nameLength == 10 && std::memcmp(name, "lost+found", 10) == 0)
      result = 0;
    Common::WString text;
    Common::ConvertFromUtf8(text, name, nameLength);
    auto child = fs.CreateInodeInfo(index, m_index, type, result, &m_item.path, &text);
    if (child->key != 0)
      fs.QueueInodeInfo(std::move(child));
    else
      fs.m_immediate.push_back(std::move(child));
    ++m_pending;
  }

  const InodeInfo& m_item;
  unsigned int m_pending = 0;
};

// --- The traversal ---

unsigned long long Ext2fsProcessor::GetInodeInfoIndexBlock(const extfs::ext2_inode& inode, unsigned int result) const {
  if (result == fs_ext2_filter_cpp::kAsk || !HasDataBlocks(inode)) return 0;
  if ((inode.i_mode.get() & extfs::kModeTypeMask) == extfs::kModeDirectory && fs_ext2_filter_cpp::Descends(result))
    return GetFirstDataBlock(inode);
  return GetFirstIndirectBlock(inode);
}

std::unique_ptr<Ext2fsProcessor::InodeInfo> Ext2fsProcessor::CreateInodeInfo(unsigned int index, unsigned int parent,
                                                                              unsigned char type, unsigned int result,
                                                                              const Common::WString* parentPath,
                                                                              const Common::WString* name) {
  auto info = std::make_unique<InodeInfo>();
  info->index = index;
  info->parent = parent;
  info->type = type;
  info->result = result;
  info->key = InodeToBlock(index);
  if (info->key >= blockCount)
    ThrowInodeDamage<InvalidBlockList>(COMMON_LOCATION, index, kDamageNoOffset,
                                       "inode table block %llu past the volume's %llu blocks", info->key, blockCount);
  if (info->key == m_loadedBlock) {
    const unsigned char* at = m_loadedTable.Data() + static_cast<std::size_t>(index % m_inodesPerBlock) * m_inodeSize;
    info->record.assign(at, at + m_inodeSize);
    info->key = GetInodeInfoIndexBlock(*reinterpret_cast<const extfs::ext2_inode*>(info->record.data()), result);
  }
  if (parentPath != nullptr) {
    info->hasPath = true;
    info->path = *parentPath;
    if (name != nullptr) {
      info->path.push_back('/');
      info->path += *name;
    }
  }
  return info;
}

void Ext2fsProcessor::QueueInodeInfo(std::unique_ptr<InodeInfo> info) {
  if (info->key == 0) ThrowInternal(COMMON_LOCATION, "Internal error: inode must be processed immediantly");
  m_pending.Insert(info.release());
}

std::unique_ptr<Ext2fsProcessor::InodeInfo> Ext2fsProcessor::LoadInodeData(const InodeInfo& info) {
  if (!info.record.empty()) ThrowInternal(COMMON_LOCATION, "Internal error: data already loaded");
  if (info.key != m_loadedBlock) {
    if (m_loadedTable.Size() < m_blockSize) m_loadedTable.Allocate(m_blockSize, std::max(sectorSize, 8u));
    m_loadedBlock = ~0ull;
    ReadBlocks(info.key, 1, m_loadedTable.Data());
    m_loadedBlock = info.key;
    m_head = info.key + 1;
  }
  return CreateInodeInfo(info.index, info.parent, info.type, info.result, info.hasPath ? &info.path : nullptr,
                         nullptr);
}

unsigned int Ext2fsProcessor::ProcessInodeInfo(std::unique_ptr<InodeInfo>& item) {
  if (item->result == fs_ext2_filter_cpp::kAsk) {
    FileInfo file(*this, std::move(item));
    const unsigned int answer = m_filter->Filter(&file);
    item = file.Release();
    if (answer == fs_ext2_filter_cpp::kAsk) return fs_ext2_filter_cpp::kAsk;
    if (answer > fs_ext2_filter_cpp::kDescend) throw Canceled(COMMON_LOCATION);
    item->result = answer;
  }
  const unsigned int index = item->index;
  // A directory named twice (a loop, or a hard-linked directory) is never
  // walked again.
  if (m_traversedDirs.Get(index))
    ThrowInodeDamage<CorruptDirectory>(COMMON_LOCATION, index, kDamageNoOffset,
                                       "a directory named a second time (a loop or a hard link) under inode %u",
                                       item->parent + 1);
  if (m_included.Get(index)) return item->result == fs_ext2_filter_cpp::kDescend ? fs_ext2_filter_cpp::kAsk : 0;
  if (item->record.empty()) {
    item = LoadInodeData(*item);
    if (item->key != 0) {
      QueueInodeInfo(std::move(item));
      return fs_ext2_filter_cpp::kDescend;
    }
  }
  const auto& inode = *reinterpret_cast<const extfs::ext2_inode*>(item->record.data());
  const bool directory = (inode.i_mode.get() & extfs::kModeTypeMask) == extfs::kModeDirectory;
  if (item->result == fs_ext2_filter_cpp::kDescend && !directory) return fs_ext2_filter_cpp::kAsk;
  if (directory) m_traversedDirs.Set(index, true);
  TraverseInodeProcessor walk(*this, *item);
  walk.Process();
  const unsigned long long ea = GetEABlock(inode);
  unsigned char digest[16];
  const bool hashed = walk.GetHash(digest);
  if (item->result != fs_ext2_filter_cpp::kDescend) {
    m_included.Set(index, true);
    if (ea != 0) m_ownedData.Set(ea, true);
    walk.Ranges().CopyToBitmap(m_ownedData, *this, index);
    if (hashed) StoreHash(index, digest, walk.Ranges());
    return 0;
  }
  if (walk.Pending() == 0) return fs_ext2_filter_cpp::kAsk;
  if (!hashed) ThrowInternal(COMMON_LOCATION, "Internal error: failed to get hash for directory");
  auto waiting = std::make_unique<DirectoryInfo>();
  waiting->index = index;
  std::memcpy(waiting->hash, digest, sizeof digest);
  waiting->parent = item->parent;
  waiting->pending = walk.Pending();
  waiting->ea = ea;
  waiting->ranges = walk.Ranges();
  bool inserted = false;
  m_waiting.InsertUnique(waiting.get(), inserted);
  if (!inserted) ThrowInternal(COMMON_LOCATION, "Internal error: item already in tree");
  waiting.release();
  return fs_ext2_filter_cpp::kDescend;
}

void Ext2fsProcessor::ClearTraversal() {
  while (InodeInfo* item = m_pending.Begin()) {
    m_pending.Erase(item);
    delete item;
  }
  while (DirectoryInfo* dir = m_waiting.Begin()) {
    m_waiting.Erase(dir);
    delete dir;
  }
  m_immediate.clear();
  m_loadedBlock = ~0ull;
  m_loadedTable.Release();
}

void Ext2fsProcessor::DoTraverseDirectoryTree() {
  if (m_filter == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: no file filter");
  struct Cleanup {
    Ext2fsProcessor& fs;
    ~Cleanup() { fs.ClearTraversal(); }
  } cleanup{*this};
  ClearTraversal();
  m_included.Init(m_inodeCount, 0);
  m_traversedDirs.Init(m_inodeCount, 0);
  m_head = 0;
  const Common::WString root;
  for (unsigned int i = 0; i < m_lastReservedInode; ++i) {
    if (i == extfs::kRootIndex)
      QueueInodeInfo(CreateInodeInfo(i, i, 2, 1, &root, nullptr));
    else
      QueueInodeInfo(CreateInodeInfo(i, 0, 0, 2, nullptr, nullptr));
  }
  while (!m_immediate.empty() || !m_pending.Empty()) {
    std::unique_ptr<InodeInfo> item;
    if (!m_immediate.empty()) {
      item = std::move(m_immediate.back());
      m_immediate.pop_back();
    } else {
      InodeInfo* next = m_pending.LowerBound(m_head);
      if (next == nullptr) next = m_pending.Begin();  // the sweep starts again
      m_pending.Erase(next);
      item.reset(next);
    }
    unsigned int p = item->parent;
    const unsigned int r = ProcessInodeInfo(item);
    // Waiting directories form a chain of distinct ancestors; the bound
    // only guards against a chain that never ends.
    for (unsigned int steps = 0; r != fs_ext2_filter_cpp::kDescend && steps <= m_inodeCount; ++steps) {
      DirectoryInfo* dir = m_waiting.Find(p);
      if (dir == nullptr) break;
      if (r == 0) {
        m_included.Set(dir->index, true);
        if (dir->ea != 0) m_ownedData.Set(dir->ea, true);
        dir->ranges.CopyToBitmap(m_ownedData, *this, dir->index);
        StoreHash(dir->index, dir->hash, dir->ranges);
      } else if (--dir->pending > 0) {
        break;
      }
      p = dir->parent;
      m_waiting.Erase(dir);
      delete dir;
    }
  }
  if (!m_waiting.Empty()) ThrowInternal(COMMON_LOCATION, "Internal error: directories stack not empty");
  if (m_journalIndex >= 0 && !m_included.Get(static_cast<unsigned int>(m_journalIndex)))
    ThrowInternal(COMMON_LOCATION, "Internal error: unsupported case - journal filtered out");
  for (unsigned int g = 0; g < m_groups; ++g) {
    m_ownedData.Set(GroupBlockBitmap(g), false);
    m_ownedData.Set(GroupInodeBitmap(g), false);
    const unsigned long long t = GroupInodeTableBegin(g);
    const unsigned long long first = static_cast<unsigned long long>(g) * m_inodesPerGroup;
    for (unsigned int b = 0; b < m_inodeTableBlocks; ++b) {
      const unsigned long long from = first + static_cast<unsigned long long>(b) * m_inodesPerBlock;
      if (SimpleCount(m_included, from, from + m_inodesPerBlock) == 0) m_ownedData.Set(t + b, false);
    }
  }
  Bitmap former(m_inodeInUse);
  m_inodeInUse = m_included;
  m_included = former;
  m_included.Init(0, 0);
  m_traversedDirs.Init(0, 0);
}

void Ext2fsProcessor::TraverseDirectoryTree(BackupFileFilter* filter, unsigned int partitionId, bool deferred) {
  m_filter = filter;
  m_partitionId = partitionId;
  m_traversalDeferred = deferred;
  if (deferred) return;
  ReadGroupDescrs();
  BuildMetadataBitmap();
  RecoverJournal();
  DoTraverseDirectoryTree();
}

}  // namespace resizer
