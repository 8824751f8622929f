// ext inodes: the shared working copy of one on-disk inode (sizes, block
// counts, times with their extra fields, link counts, owners, device
// numbers, symbolic links, block mapping through the inode's map) and the
// per-mount cache that keeps the open copies.

#include "file/filesys/extfs/extfs_inode.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/error.h"
#include "common/fs_formats/ext_layout.h"
#include "common/text_table.h"
#include "common/time.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_allocator.h"

namespace extfs {

namespace extfs_inode_cpp { namespace {

[[noreturn]] void Throw(unsigned long long location, unsigned int code, const unsigned short* text) {
  throw Common::Error(location, code, text);
}

constexpr unsigned int kFastLinkBytes = 60;
// The ends of the extra time fields, counted from the inode's start.
constexpr unsigned int kCtimeExtraEnd = 136;
constexpr unsigned int kMtimeExtraEnd = 140;
constexpr unsigned int kAtimeExtraEnd = 144;
constexpr unsigned int kCrtimeEnd = 152;
constexpr std::uint32_t kRegularFlags = 0xC4FF;
constexpr std::uint32_t kDirectoryFlags = 0x1C4FF;
constexpr std::uint32_t kOtherFlags = 0xC0;
constexpr unsigned long long kMaxUnits48 = (1ull << 48) - 1;

// Damage the block map finds, named by the inode whose map it is.
template <class Call>
auto InInode(const ExtfsInode& inode, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const Common::Error& error) {
    if (error.GetCode() != File::kCorrupted) throw;
    // A map whose finding names no block lies in the inode's own i_block.
    const unsigned long long record = inode.RecordByte();
    throw File::Within(error, "inode", inode.Number(),
                       record == Common::kNoDamageOffset ? record : record + offsetof(ext2_inode, i_block));
  }
}

} }  // namespace extfs_inode_cpp

// --- construction ---

unsigned long long ExtfsInode::RecordByte() const { return m_driver.InodeByte(m_index); }

ExtfsInode::ExtfsInode(ExtfsDriver& driver, ExtfsInodeCache& cache, unsigned int index)
    : m_index(index), m_driver(driver), m_cache(cache) {
  const unsigned int size = driver.InodeSize();
  m_copy = std::make_unique<unsigned char[]>(std::max<unsigned int>(size, sizeof(ext2_inode) + sizeof(ext2_inode_extra)));
  {
    unsigned int offset = 0;
    FileSystemDriver::Buffer b = driver.GetInodeData(index, offset);
    std::memcpy(m_copy.get(), b.Data() + offset, size);
  }
  if (View().i_links_count.get() == 0) extfs_inode_cpp::Throw(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  InitCommon();
}

ExtfsInode::ExtfsInode(ExtfsDriver& driver, ExtfsInodeCache& cache, unsigned int index, file_type type,
                       std::uint32_t flags, unsigned int permissions, unsigned int major, unsigned int minor)
    : m_index(index), m_driver(driver), m_cache(cache) {
  const unsigned int size = driver.InodeSize();
  m_copy = std::make_unique<unsigned char[]>(std::max<unsigned int>(size, sizeof(ext2_inode) + sizeof(ext2_inode_extra)));
  m_dirty = true;
  ext2_inode& in = Inode();
  const std::uint16_t format = ConvertToFileMode(type);
  const unsigned int bits = permissions == 0xF000 ? GetDefaultPermissions(type) : (permissions & 0xFFF);
  in.i_mode.set(static_cast<std::uint16_t>(format | bits));
  std::uint32_t keep = extfs_inode_cpp::kOtherFlags;
  if (type == FILE_TYPE_REGULAR) keep = extfs_inode_cpp::kRegularFlags;
  if (type == FILE_TYPE_DIRECTORY) keep = extfs_inode_cpp::kDirectoryFlags;
  std::uint32_t f = flags & keep;
  if ((driver.FSIncompatFeatures() & kIncompatExtents) != 0 &&
      (type == FILE_TYPE_REGULAR || type == FILE_TYPE_DIRECTORY))
    f |= kInodeExtents;
  in.i_flags.set(f);
  if (size > sizeof(ext2_inode)) Extra().i_extra_isize.set(static_cast<std::uint16_t>(driver.GetExtraInodeSize()));
  InitCommon();
  if (type == FILE_TYPE_CHAR_DEVICE || type == FILE_TYPE_BLOCK_DEVICE) {
    if (major < 256 && minor < 256)
      in.i_block[0].set(minor | major << 8);
    else
      in.i_block[1].set((major << 8) | (minor & 0xFF) | ((minor & 0xFFF00) << 12));
  } else {
    m_map->BuildRoot(BlockArea(in));
  }
}

void ExtfsInode::InitCommon() {
  if (LRUList<ExtfsInode>::Linked()) LRUList<ExtfsInode>::Unlink();
  const unsigned long long record = RecordByte();
  try {
    m_map = &m_driver.GetLocationProcessor(
        View().i_flags.get(), record == Common::kNoDamageOffset ? record : record + offsetof(ext2_inode, i_flags));
  } catch (const Common::Error& error) {
    throw File::Within(error, "inode", Number(), record);
  }
  m_indirects = std::make_unique<InodeIndirectsCache>(m_driver, m_map->GetMaxIndirectionLevel());
  m_indirects->SetOwner(m_index + 1, m_copy.get());
  m_cache.Add(this);
}

ExtfsInode::~ExtfsInode() {
  try {
    Flush();
  } catch (const Common::Error&) {
    // Destructors stay quiet; the cache flushes before it evicts.
  }
  m_cache.Remove(this);
  m_indirects.reset();
}

// --- plain fields ---

unsigned int ExtfsInode::UsedInodeSize() const {
  const unsigned int size = m_driver.InodeSize();
  if (size == sizeof(ext2_inode)) return sizeof(ext2_inode);
  const unsigned int used = sizeof(ext2_inode) + Extra().i_extra_isize.get();
  return used <= size ? used : static_cast<unsigned int>(sizeof(ext2_inode));
}

long long ExtfsInode::Size() const {
  const ext2_inode& in = Inode();
  if (IsRegular())
    return static_cast<long long>(in.i_size.get() | static_cast<unsigned long long>(in.i_size_high.get()) << 32);
  return in.i_size.get();
}

unsigned long long ExtfsInode::MaxSize() const { return m_map->FileBlockLimit() * m_driver.BlockSize(); }

void ExtfsInode::SetSize(long long size) {
  const std::uint16_t format = GetFileMode() & kModeTypeMask;
  if (size < 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "size %lld", size);
  const unsigned long long s = static_cast<unsigned long long>(size);
  if (format == kModeDirectory) {
    if (s % m_driver.BlockSize() != 0 || s >= (1ull << 32)) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "directory size %llu", s);
    Inode().i_size.set(static_cast<std::uint32_t>(s));
  } else if (format == kModeRegular) {
    // Files of 2 GiB and more need large_file, or e2fsck reports them.
    if (s > 0x7FFFFFFFull) m_driver.SetFSRocompatFeature(kRoCompatLargeFile);
    Inode().i_size.set(static_cast<std::uint32_t>(s));
    Inode().i_size_high.set(static_cast<std::uint32_t>(s >> 32));
  } else if (format == kModeSymlink) {
    if (s > m_driver.BlockSize()) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "symbolic link size %llu", s);
    Inode().i_size.set(static_cast<std::uint32_t>(s));
  } else {
    ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "a size for mode 0%o", static_cast<unsigned int>(format));
  }
}

void ExtfsInode::SetFlags(std::uint32_t mask) {
  Inode().i_flags.set(GetFlags() | mask);
  const long long now = CurrentTime();
  SetStatusChangeTime(now);
  SetAccessTime(now);
}

void ExtfsInode::ClearFlags(std::uint32_t mask) {
  Inode().i_flags.set(GetFlags() & ~mask);
  const long long now = CurrentTime();
  SetStatusChangeTime(now);
  SetAccessTime(now);
}

unsigned int ExtfsInode::GetUID() const {
  return static_cast<unsigned int>(Inode().l_i_uid_high.get()) << 16 | Inode().i_uid.get();
}

unsigned int ExtfsInode::GetGID() const {
  return static_cast<unsigned int>(Inode().l_i_gid_high.get()) << 16 | Inode().i_gid.get();
}

void ExtfsInode::SetOwnerGroup(unsigned int uid, unsigned int gid) {
  ext2_inode& in = Inode();
  in.i_uid.set(static_cast<std::uint16_t>(uid));
  in.l_i_uid_high.set(static_cast<std::uint16_t>(uid >> 16));
  in.i_gid.set(static_cast<std::uint16_t>(gid));
  in.l_i_gid_high.set(static_cast<std::uint16_t>(gid >> 16));
  const long long now = CurrentTime();
  SetStatusChangeTime(now);
  SetAccessTime(now);
}

void ExtfsInode::SetPermissions(unsigned int permissions) {
  Inode().i_mode.set(static_cast<std::uint16_t>((GetFileMode() & kModeTypeMask) | (permissions & 0xFFF)));
  const long long now = CurrentTime();
  SetStatusChangeTime(now);
  SetAccessTime(now);
}

unsigned int ExtfsInode::DeviceMajor() const {
  const std::uint16_t format = GetFileMode() & kModeTypeMask;
  if (format != kModeCharDevice && format != kModeBlockDevice) return 0;
  return DecodeDevice(Inode()).major;
}

unsigned int ExtfsInode::DeviceMinor() const {
  const std::uint16_t format = GetFileMode() & kModeTypeMask;
  if (format != kModeCharDevice && format != kModeBlockDevice) return 0;
  return DecodeDevice(Inode()).minor;
}

// --- times ---

long long ExtfsInode::ModificationTime() const {
  return DecodeTime(Inode().i_mtime.get(), UsedInodeSize() >= extfs_inode_cpp::kMtimeExtraEnd ? Extra().i_mtime_extra.get() : 0);
}

long long ExtfsInode::StatusChangeTime() const {
  return DecodeTime(Inode().i_ctime.get(), UsedInodeSize() >= extfs_inode_cpp::kCtimeExtraEnd ? Extra().i_ctime_extra.get() : 0);
}

long long ExtfsInode::AccessTime() const {
  return DecodeTime(Inode().i_atime.get(), UsedInodeSize() >= extfs_inode_cpp::kAtimeExtraEnd ? Extra().i_atime_extra.get() : 0);
}

long long ExtfsInode::CreationTime() const {
  if (UsedInodeSize() < extfs_inode_cpp::kCrtimeEnd) return 0;
  return DecodeTime(Extra().i_crtime.get(), Extra().i_crtime_extra.get());
}

void ExtfsInode::SetModificationTime(long long t) {
  const bool extra = UsedInodeSize() >= extfs_inode_cpp::kMtimeExtraEnd;
  std::uint32_t s = 0;
  std::uint32_t e = 0;
  EncodeTime(ClampTime(t, extra), s, e);
  Inode().i_mtime.set(s);
  if (extra) Extra().i_mtime_extra.set(e);
}

void ExtfsInode::SetStatusChangeTime(long long t) {
  const bool extra = UsedInodeSize() >= extfs_inode_cpp::kCtimeExtraEnd;
  std::uint32_t s = 0;
  std::uint32_t e = 0;
  EncodeTime(ClampTime(t, extra), s, e);
  Inode().i_ctime.set(s);
  if (extra) Extra().i_ctime_extra.set(e);
}

void ExtfsInode::SetAccessTime(long long t) {
  const bool extra = UsedInodeSize() >= extfs_inode_cpp::kAtimeExtraEnd;
  std::uint32_t s = 0;
  std::uint32_t e = 0;
  EncodeTime(ClampTime(t, extra), s, e);
  Inode().i_atime.set(s);
  if (extra) Extra().i_atime_extra.set(e);
}

void ExtfsInode::SetCreationTime(long long t) {
  if (UsedInodeSize() < extfs_inode_cpp::kCrtimeEnd) return;
  std::uint32_t s = 0;
  std::uint32_t e = 0;
  EncodeTime(ClampTime(t, true), s, e);
  Extra().i_crtime.set(s);
  Extra().i_crtime_extra.set(e);
}

// --- links ---

unsigned int ExtfsInode::GetLinkCount() const {
  const unsigned int count = Inode().i_links_count.get();
  if (IsDirectory() && count == 1) {
    if ((m_driver.FSRocompatFeatures() & kRoCompatDirNlink) == 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "directory link count 1 without dir_nlink");
    return 0xFFFF;
  }
  return count;
}

void ExtfsInode::IncLinkCount() {
  ext2_inode& in = Inode();
  unsigned int count = in.i_links_count.get();
  const unsigned int max = m_driver.GetMaxLinkCount();
  const bool dir = IsDirectory();
  if (dir && count >= max - 1 && m_driver.SetFSRocompatFeature(kRoCompatDirNlink)) count = 1;
  if (count >= max) extfs_inode_cpp::Throw(COMMON_LOCATION, File::kCreateError, TEXT_FILESYS_EXT_TOO_MANY_LINKS);
  const unsigned int old = in.i_links_count.get();
  if (dir) {
    if (count == 0) {
      count = 2;
    } else if (count == 1) {
      if ((m_driver.FSRocompatFeatures() & kRoCompatDirNlink) == 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "directory link count 1 without dir_nlink");
    } else {
      ++count;
    }
  } else {
    ++count;
  }
  in.i_links_count.set(static_cast<std::uint16_t>(count));
  const long long now = CurrentTime();
  if (old == 0) {
    in.i_dtime.set(0);
    SetModificationTime(now);
    SetCreationTime(now);
    SetAccessTime(now);
  }
  SetStatusChangeTime(now);
}

void ExtfsInode::DecLinkCount() {
  ext2_inode& in = Inode();
  unsigned int count = in.i_links_count.get();
  if (count == 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "link count 0 dropped");
  if (IsDirectory() && count == 2) {
    count = 0;
  } else if (IsDirectory() && count == 1) {
    if ((m_driver.FSRocompatFeatures() & kRoCompatDirNlink) == 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "directory link count 1 without dir_nlink");
  } else {
    --count;
  }
  in.i_links_count.set(static_cast<std::uint16_t>(count));
  SetStatusChangeTime(CurrentTime());
}

// --- block counts ---

unsigned int ExtfsInode::BlockShift() const {
  unsigned int shift = 0;
  while ((512u << shift) < m_driver.BlockSize()) ++shift;
  return shift;
}

unsigned long long ExtfsInode::GetBlockCount() const {
  const ext2_inode& in = Inode();
  const bool huge = (m_driver.FSRocompatFeatures() & kRoCompatHugeFile) != 0;
  const bool flag = (in.i_flags.get() & kInodeHugeFile) != 0;
  unsigned long long raw = in.i_blocks.get();
  if (huge) {
    raw |= static_cast<unsigned long long>(in.l_i_blocks_hi.get()) << 32;
    if (flag) {
      if (raw >= m_driver.BlocksCount()) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "block count %llu", raw);
      return raw;
    }
  } else if (flag) {
    ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "huge-file flag without the huge_file feature");
  }
  const unsigned int shift = BlockShift();
  if ((raw & ((1ull << shift) - 1)) != 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "block count %llu sectors, not whole blocks", raw);
  raw >>= shift;
  if (raw >= m_driver.BlocksCount()) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "block count %llu", raw);
  return raw;
}

void ExtfsInode::SetBlockCount(unsigned long long blocks) {
  if (blocks >= m_driver.BlocksCount()) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "block count %llu", blocks);
  if (blocks == 0 && HasEABlock()) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "no blocks but an attribute block");
  const bool huge = (m_driver.FSRocompatFeatures() & kRoCompatHugeFile) != 0;
  const unsigned long long units = blocks << BlockShift();
  if (units >= (1ull << 32) && !huge) extfs_inode_cpp::Throw(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  ext2_inode& in = Inode();
  if (units > extfs_inode_cpp::kMaxUnits48) {
    in.i_flags.set(in.i_flags.get() | kInodeHugeFile);
    in.i_blocks.set(static_cast<std::uint32_t>(blocks));
    in.l_i_blocks_hi.set(static_cast<std::uint16_t>(blocks >> 32));
  } else {
    in.i_flags.set(in.i_flags.get() & ~kInodeHugeFile);
    in.i_blocks.set(static_cast<std::uint32_t>(units));
    if (huge) in.l_i_blocks_hi.set(static_cast<std::uint16_t>(units >> 32));
  }
}

unsigned long long ExtfsInode::GetDataBlockCount() const {
  const unsigned long long n = GetBlockCount();
  if (!HasEABlock()) return n;
  if (n == 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "an attribute block not counted");
  return n - 1;
}

bool ExtfsInode::HasDataBlocks() const { return GetBlockCount() > (HasEABlock() ? 1u : 0u); }

long long ExtfsInode::SizeOnDisk() const {
  return static_cast<long long>(GetBlockCount() * m_driver.BlockSize());
}

unsigned long long ExtfsInode::GetEABlock() const {
  unsigned long long v = Inode().i_file_acl.get();
  if (m_driver.Is64Bit()) v |= static_cast<unsigned long long>(Inode().l_i_file_acl_high.get()) << 32;
  return v;
}

bool ExtfsInode::HasEABlock() const { return GetEABlock() != 0; }

unsigned long long ExtfsInode::CheckedEABlock() {
  const unsigned long long block = GetEABlock();
  if (block == 0) return 0;
  if (block < m_driver.FirstDataBlock() || block >= m_driver.BlocksCount()) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "attribute block %llu outside the volume", block);
  FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, false);
  const auto& header = *reinterpret_cast<const ext2_ext_attr_header*>(b.Data());
  if (header.h_magic.get() != kExtAttrMagic || header.h_refcount.get() == 0 || header.h_blocks.get() != 1)
    ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.BlockByte(block), "attribute block %llu: magic 0x%08x, %u references, %u blocks", block, static_cast<unsigned int>(header.h_magic.get()), static_cast<unsigned int>(header.h_refcount.get()), static_cast<unsigned int>(header.h_blocks.get()));
  return block;
}

void ExtfsInode::ReleaseEABlock(unsigned long long block) {
  if (block == 0) return;
  FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, false);
  auto& header = *reinterpret_cast<ext2_ext_attr_header*>(b.Data());
  const std::uint32_t references = header.h_refcount.get();
  // The kernel shares one block among inodes of equal attributes; the
  // others still read theirs from it.
  if (references > 1) {
    b.MarkDirty();
    header.h_refcount.set(references - 1);
    if (m_driver.HasMetadataCsum()) resizer::ExtSealAttributeBlock(m_driver.ChecksumSeed(), block, b.Data(), m_driver.BlockSize());
  } else {
    m_driver.GetBlockAllocator().Free(block, FILE_TYPE_REGULAR);
  }
  ext2_inode& in = Inode();
  in.i_file_acl.set(0);
  in.l_i_file_acl_high.set(0);
  const unsigned long long blocks = GetBlockCount();
  SetBlockCount(blocks > 0 ? blocks - 1 : 0);
}

unsigned char* ExtfsInode::GetEASpace(unsigned int& size) {
  size = m_driver.InodeSize() - UsedInodeSize();
  return size == 0 ? nullptr : m_copy.get() + UsedInodeSize();
}

unsigned long long ExtfsInode::GetStartSector() {
  if (!HasDataBlocks()) return 0;
  return extfs_inode_cpp::InInode(*this, [&] { return m_map->StartBlock(BlockArea(View())); }) * m_driver.SectorsPerBlock();
}

// --- mapping ---

unsigned long long ExtfsInode::Lookup(unsigned long long logical, unsigned long long& count) {
  if (logical >= m_map->LogicalBlockLimit()) extfs_inode_cpp::Throw(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  bool uninitialized = false;
  count = 0;
  const unsigned long long block =
      extfs_inode_cpp::InInode(*this, [&] { return m_map->Lookup(BlockArea(View()), logical, count, uninitialized, *m_indirects); });
  if (count == 0) count = 1;
  return uninitialized ? kNoBlock : block;
}

unsigned long long ExtfsInode::Allocate(unsigned long long logical, bool uninitialized) {
  unsigned int added = 0;
  unsigned long long block = kNoBlock;
  try {
    block = extfs_inode_cpp::InInode(*this, [&] { return m_map->Allocate(BlockArea(Inode()), logical, added, uninitialized, *m_indirects); });
  } catch (const Common::Error&) {
    // A map that ran out of space after it took a node block of its own
    // keeps that node (the tree references it): it is counted all the same,
    // or the file would hold blocks its count does not.
    if (added != 0) SetBlockCount(GetBlockCount() + added);
    throw;
  }
  if (added != 0) SetBlockCount(GetBlockCount() + added);
  return block;
}

unsigned long long ExtfsInode::Allocate(unsigned long long logical, unsigned long long count,
                                        unsigned long long& got, bool uninitialized) {
  got = 0;
  if (count == 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "allocation of no blocks");
  // Only blocks that read as zeros are taken: the run handed back is fresh,
  // so the caller may fill it without reading it.
  unsigned long long zeros = 0;
  if (Lookup(logical, zeros) != kNoBlock) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "logical block %llu mapped already", logical);
  count = std::min(count, zeros);
  unsigned long long result = kNoBlock;
  while (got < count) {
    unsigned long long block = kNoBlock;
    try {
      block = Allocate(logical + got, uninitialized);
    } catch (const Common::Error& e) {
      if (e.GetCode() == File::kDiskFull) break;
      throw;
    }
    if (got == 0) {
      result = block;
    } else if (block != result + got) {
      // The block stays mapped where it is, outside the run. It may have
      // held another file's bytes (or an uninitialised extent's): it is
      // cleared now, so whoever reads it later sees zeros.
      FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, true);
      b.MarkDirty();
      std::memset(b.Data(), 0, m_driver.BlockSize());
      break;
    }
    ++got;
  }
  return result;
}

void ExtfsInode::Free(unsigned long long first, unsigned long long count) {
  if (!HasDataBlocks()) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "freeing blocks of an inode without data blocks");
  const unsigned long long bs = m_driver.BlockSize();
  const unsigned long long last = (static_cast<unsigned long long>(Size()) + bs - 1) / bs;
  if (first + count < first || first + count > last) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "freeing blocks %llu+%llu past its size", first, count);
  if (first + count == last) count = std::max(last, m_map->LogicalBlockLimit()) - first;
  const unsigned long long freed =
      extfs_inode_cpp::InInode(*this, [&] { return m_map->Free(BlockArea(Inode()), first, count, *m_indirects); });
  // The blocks are free by now: a count that was short of them (as
  // e2fsck would fix it) ends at zero rather than failing a change that
  // has been made.
  if (freed != 0) SetBlockCount(GetBlockCount() - std::min(freed, GetBlockCount()));
}

void ExtfsInode::Truncate(long long size) {
  if (size < 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "size %lld", size);
  const long long old = Size();
  if (size == old) {
    // An empty file may still hold blocks past its end (fallocate
    // --keep-size leaves them so): cut to nothing, it gives them up too, as
    // the kernel's truncate does; a removal would leave them taken.
    if (size == 0 && HasDataBlocks()) Free(0, 0);
    return;
  }
  if (IsRegular() && static_cast<unsigned long long>(size) > MaxSize())
    extfs_inode_cpp::Throw(COMMON_LOCATION, File::kSeekError, TEXT_FILESYS_EXT_FILE_TOO_LARGE);
  const unsigned long long bs = m_driver.BlockSize();
  const unsigned long long oldBlocks = (static_cast<unsigned long long>(old) + bs - 1) / bs;
  const unsigned long long newBlocks = (static_cast<unsigned long long>(size) + bs - 1) / bs;
  if (size < old) {
    if (HasDataBlocks() && newBlocks < oldBlocks) Free(newBlocks, oldBlocks - newBlocks);
  } else {
    if (static_cast<unsigned long long>(old) % bs != 0) {
      unsigned long long n = 0;
      const unsigned long long block = Lookup(static_cast<unsigned long long>(old) / bs, n);
      if (block != kNoBlock) {
        FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, false);
        b.MarkDirty();
        const unsigned long long at = static_cast<unsigned long long>(old) % bs;
        std::memset(b.Data() + at, 0, bs - at);
      }
    }
    // Blocks mapped past the old end (preallocated) must read as zeros.
    for (unsigned long long l = oldBlocks; l < newBlocks;) {
      unsigned long long n = 0;
      const unsigned long long block = Lookup(l, n);
      n = std::min(n, newBlocks - l);
      if (block != kNoBlock) m_driver.ZeroBlocks(block, n);
      l += n;
    }
  }
  SetSize(size);
  const long long now = CurrentTime();
  SetModificationTime(now);
  SetAccessTime(now);
}

// --- symbolic links ---

const std::string* ExtfsInode::GetSymbolicLinkTarget() {
  if (!IsSymlink()) return nullptr;
  if (!m_linkTarget.empty()) return &m_linkTarget;
  const unsigned long long size = View().i_size.get();
  const unsigned int bs = m_driver.BlockSize();
  if (size < 1 || size > bs) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "symbolic link size %llu", size);
  if (HasDataBlocks()) {
    unsigned long long n = 0;
    const unsigned long long block = Lookup(0, n);
    if (block == kNoBlock) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "symbolic link without its block");
    FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, false);
    const std::size_t take = static_cast<std::size_t>(size == bs ? size - 1 : size);
    m_linkTarget.assign(reinterpret_cast<const char*>(b.Data()), take);
  } else {
    if (size > extfs_inode_cpp::kFastLinkBytes) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "inline symbolic link size %llu", size);
    const std::size_t take = static_cast<std::size_t>(size == extfs_inode_cpp::kFastLinkBytes ? size - 1 : size);
    m_linkTarget.assign(reinterpret_cast<const char*>(BlockArea(View())), take);
  }
  // A target ends at its first zero byte, as the kernel reads it.
  const std::size_t zero = m_linkTarget.find('\0');
  if (zero != std::string::npos) m_linkTarget.resize(zero);
  if (m_linkTarget.empty()) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "empty symbolic link target");
  return &m_linkTarget;
}

void ExtfsInode::SetSymbolicLinkTarget(const char* target) {
  if (!IsSymlink() || target == nullptr || *target == 0) ThrowCorruptedAt(COMMON_LOCATION, "inode", Number(), m_driver.InodeByte(m_index), "a link target for a non-link or an empty target");
  const std::size_t length = std::strlen(target);
  const unsigned int bs = m_driver.BlockSize();
  if (length >= bs) extfs_inode_cpp::Throw(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  if (length < extfs_inode_cpp::kFastLinkBytes) {
    if (HasDataBlocks()) Truncate(0);
    ext2_inode& in = Inode();
    in.i_flags.set(in.i_flags.get() & ~kInodeExtents);
    m_map = &m_driver.GetLocationProcessor(in.i_flags.get());
    std::memset(BlockArea(in), 0, extfs_inode_cpp::kFastLinkBytes);
    std::memcpy(BlockArea(in), target, length);
  } else {
    if (!HasDataBlocks()) m_map->BuildRoot(BlockArea(Inode()));
    const unsigned long long block = Allocate(0, false);
    FileSystemDriver::Buffer b = m_driver.GetBlockBuffer(block, true);
    b.MarkDirty();
    std::memset(b.Data(), 0, bs);
    std::memcpy(b.Data(), target, length);
  }
  SetSize(static_cast<long long>(length));
  const long long now = CurrentTime();
  SetModificationTime(now);
  SetAccessTime(now);
}

// --- life ---

void ExtfsInode::Remove() {
  const unsigned int count = GetLinkCount();
  if (IsDirectory() && count != 2 && count != 0xFFFF)
    extfs_inode_cpp::Throw(COMMON_LOCATION, File::kRemoveError, TEXT_FILE_REMOVE_ERROR);
  ext2_inode& in = Inode();
  const std::uint16_t links = in.i_links_count.get();
  DecLinkCount();
  if (IsDirectory() && in.i_links_count.get() == 1) in.i_links_count.set(0);
  if (in.i_links_count.get() != 0) return;
  // A map refused as damaged changes nothing, and neither does the
  // removal then: the file keeps its link. The orphan list and the
  // attribute block are checked first, so that a list or a block that
  // cannot be read stops the removal before a block goes.
  try {
    const unsigned long long attributes = CheckedEABlock();
    // Off the list, the field holds no link: a file that keeps its name
    // after all has no deletion time.
    if (m_driver.LeaveOrphanList(m_index, in.i_dtime.get())) in.i_dtime.set(0);
    Truncate(0);
    ReleaseEABlock(attributes);
  } catch (const Common::Error&) {
    in.i_links_count.set(links);
    throw;
  }
  in.i_dtime.set(EncodeTime(AccessTime()));
  m_driver.GetInodeAllocator().Free(m_index, ConvertFileMode(GetFileMode(), RecordByte()));
}

void ExtfsInode::Release() noexcept {
  if (DecRef() == 0 && View().i_links_count.get() == 0) delete this;
}

void ExtfsInode::Flush() {
  if (!m_dirty) return;
  unsigned int offset = 0;
  FileSystemDriver::Buffer b = m_driver.GetInodeData(m_index, offset);
  b.MarkDirty();
  std::memcpy(b.Data() + offset, m_copy.get(), m_driver.InodeSize());
  m_driver.SealInode(m_index, b.Data() + offset);
  m_dirty = false;
}

// --- the cache ---

ExtfsInodeCache::~ExtfsInodeCache() {
  while (NextLink() != this) delete NextLink()->Object();
}

void ExtfsInodeCache::Add(ExtfsInode* inode) {
  inode->LRUList<ExtfsInode>::LinkBefore(this);
  m_set[inode->Index()] = inode;
  ++m_count;
}

void ExtfsInodeCache::Remove(ExtfsInode* inode) {
  auto it = m_set.find(inode->Index());
  if (it == m_set.end() || it->second != inode) return;
  inode->LRUList<ExtfsInode>::Unlink();
  m_set.erase(it);
  --m_count;
}

InodeLink ExtfsInodeCache::Open(unsigned int index) {
  // An inode outside the volume has no record to place it at: its number names it.
  if (index >= m_driver.InodesCount()) ThrowCorrupted(COMMON_LOCATION, "inode", index + 1ull, "outside the volume's inodes");
  auto it = m_set.find(index);
  if (it != m_set.end()) {
    ExtfsInode* inode = it->second;
    inode->LRUList<ExtfsInode>::Unlink();
    inode->LRUList<ExtfsInode>::LinkBefore(this);
    inode->AddRef();
    return InodeLink::Adopt(inode);
  }
  // Least recently used first; referenced inodes stay.
  for (LRUList<ExtfsInode>* link = NextLink(); link != this && m_count > kKeep;) {
    ExtfsInode* inode = link->Object();
    link = link->NextLink();
    if (inode->RefCount() != 0) continue;
    inode->Flush();
    delete inode;
  }
  auto* inode = new ExtfsInode(m_driver, *this, index);
  inode->AddRef();
  return InodeLink::Adopt(inode);
}

InodeLink ExtfsInodeCache::Create(unsigned int index, file_type type, std::uint32_t flags, unsigned int permissions,
                                  unsigned int major, unsigned int minor) {
  if (index >= m_driver.InodesCount() || m_set.count(index) != 0) ThrowCorrupted(COMMON_LOCATION, "inode", index + 1ull, "outside the volume's inodes or open already");
  auto* inode = new ExtfsInode(m_driver, *this, index, type, flags, permissions, major, minor);
  inode->AddRef();
  return InodeLink::Adopt(inode);
}

void ExtfsInodeCache::Flush() {
  for (LRUList<ExtfsInode>* link = PrevLink(); link != this; link = link->PrevLink()) link->Object()->Flush();
}

}  // namespace extfs
