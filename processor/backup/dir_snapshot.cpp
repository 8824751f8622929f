#include "processor/backup/dir_snapshot.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fs_formats/ext_format.h"
#include "common/text.h"
#include "common/text_table.h"
#include "da_api/da_property.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/ver2c/snapshot_ext2.h"
#include "fdisk/vol_handler.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "file/unix/unix_tree.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/support.h"
#include "processor/message.h"

namespace DaProcessor {

namespace dir_snapshot_cpp { namespace {

using WString = Common::WString;

constexpr unsigned short kDot[] = {'.', 0};
constexpr unsigned short kDotDot[] = {'.', '.', 0};
constexpr unsigned short kSlash[] = {'/', 0};

// A link chain longer than this is not followed to its end.
constexpr unsigned int kMaxLinksFollowed = 9;

// Volume flag of a volume that may not be snapshotted on this road.
constexpr unsigned int kVolumeNoSnapshot = 0x8;
// Control word that takes the snapshot.
constexpr unsigned int kControlTake = 2;

Common::Error Unsupported(unsigned long long location) {
  return Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

WString PathOf(i_dir* dir) {
  const unsigned short* path = dir != nullptr ? dir->FullPath() : nullptr;
  return path != nullptr ? WString(path) : WString();
}

ri_dir* AsReadable(i_dir* dir) {
  if (dir == nullptr) return nullptr;
  if (auto* readable = dynamic_cast<ri_dir*>(dir)) return readable;
  delete dir;
  return nullptr;
}

// `relative` looked up below `root` and opened as a folder, the caller's.
ri_dir* OpenBelow(ri_dir* root, const WString& relative) {
  if (root == nullptr) return nullptr;
  std::size_t start = 0;
  while (start < relative.size() && root->IsPathSeparator(relative[start])) ++start;
  if (start == relative.size()) {
    ri_dir* again = root->OpenDir(kDot);
    root->ClearError();
    return again;
  }
  const WString rest = relative.substr(start);
  std::unique_ptr<i_dir> holding;
  std::unique_ptr<file_identifier> id;
  if (!FindInDirectory(root, rest.c_str(), &holding, &id) || !holding) {
    root->ClearError();
    return nullptr;
  }
  i_dir* opened = id ? holding->OpenDir(id.get()) : holding->OpenDir(kDot);
  holding->ClearError();
  return AsReadable(opened);
}

// The folder that counts as the top of `dir`'s file system: the mount path
// of its partition when that holds `dir`, else the root `dir` itself sees.
std::unique_ptr<i_dir> FileSystemRootOf(i_dir* dir) {
  std::unique_ptr<i_dir> root(OpenPhysicalRootDir(dir));
  if (root) {
    // By path: the two may be folders of different kinds, which do not
    // compare.
    const WString top = PathOf(root.get());
    const WString full = PathOf(dir);
    if (!top.empty() && full.compare(0, top.size(), top) == 0) return root;
    const dir_compare holds = root->CompareDir(dir);
    root->ClearError();
    if (holds == DIR_COMPARE_SAME || holds == DIR_COMPARE_INSIDE) return root;
  }
  root.reset(dir->OpenDir(kSlash));
  dir->ClearError();
  return root;
}

void WarnUndetermined(const WString& path) {
  Processor::Message(Common::kEventWarning, kDirSnapshotMessageModule, 0, nullptr,
                     String(TEXT_ERROR_FAILED_TO_DETERMINE_PARTITION), String(path.c_str()));
}

void WarnNotSnapshotted(unsigned int partitionId, const WString& path) {
  Processor::Message(Common::kEventWarning, kDirSnapshotMessageModule, 0, nullptr,
                     String(TEXT_ERROR_FAILED_TO_MOUNT_PARTITION), partitionId, String(path.c_str()));
}

bool InVirtualEnvironment() { return std::getenv(kVirtualEnvironmentVariable) != nullptr; }

// The snapshot volume mounted by the default mount function and entered in
// the partition-id map. Throws the reason it cannot be.
rio_dir* MountVESnapshot(unsigned int partitionId, unsigned int flags) {
  FileSystemMountHandler::DriverMapType& map = FileSystemMountHandler::DriverMap();
  if (map.Find(partitionId) != nullptr) throw Unsupported(COMMON_LOCATION);
  holder* h = GetOrigHolderById(partitionId);
  if (h == nullptr) throw Unsupported(COMMON_LOCATION);
  vol_handler* volume = h->GetVolHandler();
  if (volume == nullptr || volume->GetHandle() == 0) throw Unsupported(COMMON_LOCATION);
  unsigned int volumeFlags = 0;
  if (const Common::Error got = volume->VolGetFlags(volumeFlags); got.GetCode() != 0) throw got;
  if ((volumeFlags & kVolumeNoSnapshot) != 0) throw Unsupported(COMMON_LOCATION);

  std::unique_ptr<Fdisk::SnapshotVolume> snapshot(volume->CreateSnapshot());
  if (!snapshot) throw Unsupported(COMMON_LOCATION);
  if (const Common::Error e = snapshot->Control(flags); e.GetCode() != 0) throw e;
  if (const Common::Error e = snapshot->Control(kControlTake); e.GetCode() != 0) throw e;
  if (!snapshot->CollectExt2BitmapSupported()) throw Unsupported(COMMON_LOCATION);
  unsigned long long blocks = 0;
  std::unique_ptr<unsigned char[]> bitmap;
  if (const Common::Error e = CollectExt2ParametersAndGetBitmap(snapshot.get(), blocks, bitmap); e.GetCode() != 0)
    throw e;
  if (const Common::Error e = snapshot->SetBitmap(0, 0, blocks, bitmap.get()); e.GetCode() != 0) throw e;

  MountImplementation mount = MountFileSystemFunction::Default().Function();
  if (mount == nullptr) throw Unsupported(COMMON_LOCATION);
  FileSystemMountHandler* handler =
      mount(snapshot.get(), 0, snapshot->GetMaxAbsSector() + 1, GetComputerId(h), nullptr, nullptr, 0);
  if (handler == nullptr) throw Unsupported(COMMON_LOCATION);
  // The driver owns the snapshot from here on.
  (void)snapshot.release();
  handler->SetMountFlags(handler->MountFlags() | FileSystemMountHandler::kMountOwnsDisk);
  if (!FileSystemMountHandler::Register(handler, partitionId)) {
    delete handler;
    throw Unsupported(COMMON_LOCATION);
  }
  // The registration's reference goes once the root holds its own; a root
  // that cannot be made takes the handler out of the map with it.
  rio_dir* root = nullptr;
  try {
    root = handler->GetRootDir();
  } catch (...) {
    handler->Release();
    throw;
  }
  handler->Release();
  if (root == nullptr) throw Unsupported(COMMON_LOCATION);
  return root;
}

static_assert(sizeof(Fdisk::SnapshotVolume::Ext2Parameters::Group) == 16);

} }  // namespace dir_snapshot_cpp

// --- the creator ---

DirSnapshotCreatorImpl::DirSnapshotCreatorImpl(unsigned int flags) : m_flags(flags) {}

DirSnapshotCreatorImpl::~DirSnapshotCreatorImpl() {
  ReleaseSnapshots();
  m_handler = nullptr;
}

void DirSnapshotCreatorImpl::SetCallbackHandler(CallbackHandler* handler) { m_handler = handler; }

void DirSnapshotCreatorImpl::ReleaseSnapshots() {
  // One at a time: a root's release unmounts, and must not see a map in
  // the middle of being destroyed.
  while (!m_roots.empty()) {
    std::unique_ptr<ri_dir> root = std::move(m_roots.begin()->second);
    m_roots.erase(m_roots.begin());
    root.reset();
  }
}

std::set<unsigned int> DirSnapshotCreatorImpl::SnapshottedPartitions() const {
  std::set<unsigned int> out;
  for (const auto& [id, root] : m_roots)
    if (root) out.insert(id);
  return out;
}

void DirSnapshotCreatorImpl::AddSnapshottedDir(unsigned int partitionId, ri_dir* root) {
  std::unique_ptr<ri_dir>& slot = m_roots[partitionId];
  if (slot.get() == root) return;
  // The root replaced is released: kept alive it would hold its snapshot
  // mounted until the process ends.
  slot.reset(root);
}

ri_dir* DirSnapshotCreatorImpl::Snapshot(ri_dir* dir, bool report, std::set<dir_snapshot_cpp::WString>* paths) const {
  if (dir == nullptr) return nullptr;
  // A folder read from a snapshot held already is its own snapshot: its
  // path means nothing in the live tree.
  for (const auto& [id, held] : m_roots) {
    if (!held) continue;
    const dir_compare relation = held->CompareDir(dir);
    held->ClearError();
    if (relation == DIR_COMPARE_SAME || relation == DIR_COMPARE_INSIDE) {
      ri_dir* again = dir->OpenDir(dir_snapshot_cpp::kDot);
      dir->ClearError();
      return again;
    }
  }
  const dir_snapshot_cpp::WString shown = dir_snapshot_cpp::PathOf(dir);
  dir_snapshot_cpp::WString physicalPath;
  if (!GetPhysicalPath(shown, physicalPath)) return nullptr;
  std::unique_ptr<i_dir> physical(GUIFiles()->OpenDir(physicalPath.c_str()));
  GUIFiles()->ClearError();
  if (!physical) return nullptr;

  const unsigned int partitionId = FindPartitionOfDir(physical.get());
  if (partitionId == 0) {
    if (report) dir_snapshot_cpp::WarnUndetermined(shown);
    return nullptr;
  }
  ri_dir* root = nullptr;
  if (auto held = m_roots.find(partitionId); held != m_roots.end() && held->second) root = held->second.get();
  if (root == nullptr) root = DoSnapshot(partitionId, shown, report, paths);
  if (root == nullptr) return nullptr;

  std::unique_ptr<i_dir> liveRoot(OpenPhysicalRootDir(physical.get()));
  if (liveRoot) {
    const dir_compare same = liveRoot->CompareDir(physical.get());
    liveRoot->ClearError();
    if (same == DIR_COMPARE_SAME) {
      ri_dir* again = root->OpenDir(dir_snapshot_cpp::kDot);
      root->ClearError();
      return again;
    }
  }
  const dir_snapshot_cpp::WString full = dir_snapshot_cpp::PathOf(physical.get());
  const std::size_t cut = liveRoot ? dir_snapshot_cpp::PathOf(liveRoot.get()).size() : 0;
  ri_dir* found = (liveRoot && cut <= full.size()) ? dir_snapshot_cpp::OpenBelow(root, full.substr(cut)) : nullptr;
  if (found == nullptr && report) dir_snapshot_cpp::WarnNotSnapshotted(partitionId, shown);
  return found;
}

ri_dir* DirSnapshotCreatorImpl::DoSnapshot(unsigned int partitionId, const dir_snapshot_cpp::WString& path, bool report,
                                           std::set<dir_snapshot_cpp::WString>* paths) const {
  if (m_handler) m_handler->OnFdiskSnapshotCallBack(partitionId, nullptr, true);
  // The volume is asked to take its snapshot whatever the backup's own
  // flags say: a local volume's snapshot that was never taken cannot be
  // put in force, so without it no snapshot could ever be made here.
  Common::Error why;
  ri_dir* root =
      dir_snapshot_cpp::InVirtualEnvironment()
          ? DoMountVESnapshot(partitionId, true, m_flags)
          : MountFileSystemFunction::Default().MountSnapshot(partitionId, true, m_flags | dir_snapshot_cpp::kControlTake, paths, &why);
  if (m_handler) m_handler->OnFdiskSnapshotCallBack(partitionId, nullptr, false);
  if (root == nullptr) {
    if (report) {
      dir_snapshot_cpp::WarnNotSnapshotted(partitionId, path);
      // The snapshot's own reason, for whoever must find out why.
      if (why.Failed()) Processor::Message(Common::kEventWarning, why);
    }
    return nullptr;
  }
  m_roots[partitionId].reset(root);
  return root;
}

ri_dir* DirSnapshotCreatorImpl::DoMountVESnapshot(unsigned int partitionId, bool, unsigned int flags) const {
  try {
    FileSystemMountHandler::NewHandler scope;
    Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
    return dir_snapshot_cpp::MountVESnapshot(partitionId, flags);
  } catch (const Common::Error&) {
    // Inside a virtual environment a plain mount serves as the snapshot.
  }
  return MountFileSystemFunction::Default().Mount(partitionId, MountFileSystemFunction::MountMode::DriverOnly);
}

ri_dir* DirSnapshotCreatorImpl::GetSnapshottedDir(i_dir* dir, unsigned int& partitionId) const {
  partitionId = 0;
  if (dir == nullptr) return nullptr;
  {
    std::unique_ptr<i_dir> parent(dir->OpenDir(dir_snapshot_cpp::kDotDot));
    dir->ClearError();
    partitionId = FindPartitionOfDir(parent.get());
  }
  if (partitionId == 0) return nullptr;
  auto held = m_roots.find(partitionId);
  if (held == m_roots.end() || !held->second) return nullptr;
  std::unique_ptr<i_dir> root = dir_snapshot_cpp::FileSystemRootOf(dir);
  if (!root) return nullptr;
  const dir_snapshot_cpp::WString full = dir_snapshot_cpp::PathOf(dir);
  const std::size_t cut = dir_snapshot_cpp::PathOf(root.get()).size();
  if (cut > full.size()) return nullptr;
  return dir_snapshot_cpp::OpenBelow(held->second.get(), full.substr(cut));
}

// --- free functions ---

unsigned int FindPartitionOfDir(i_dir* dir) {
  if (dir == nullptr) return 0;
  CurrentSection section;
  DaSet(prop_find_dir, reinterpret_cast<unsigned long long>(static_cast<file_object*>(dir)));
  dir->ClearError();
  return static_cast<unsigned int>(DaGet(prop_id));
}

bool GetPhysicalPath(const dir_snapshot_cpp::WString& path, dir_snapshot_cpp::WString& out) {
  rio_dir* tree = GUIFiles();
  std::unique_ptr<i_dir> current(tree->OpenDir(dir_snapshot_cpp::kDot));
  tree->ClearError();
  if (!current) return false;
  dir_snapshot_cpp::WString rest = path;
  unsigned int links = 0;
  bool first = true;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !current->IsPathSeparator(rest[end])) ++end;
    dir_snapshot_cpp::WString component = rest.substr(0, end);
    std::size_t next = end;
    while (next < rest.size() && current->IsPathSeparator(rest[next])) ++next;
    if (component.empty()) {
      if (!first) {
        rest.erase(0, next);
        continue;
      }
      component.assign(1, current->PathSeparator());
    }
    first = false;
    rest.erase(0, next);

    std::unique_ptr<i_dir> opened(current->OpenDir(component.c_str()));
    current->ClearError();
    if (!opened) return false;
    std::unique_ptr<i_dir::iterator> self(opened->GetSelfIterator());
    opened->ClearError();
    if (!self) return false;
    // The entry as its folder lists it tells whether it is a link.
    std::unique_ptr<i_dir::iterator> listed(component.size() == 1 && current->IsPathSeparator(component[0])
                                                ? nullptr
                                                : current->GetIterator(component.c_str()));
    current->ClearError();
    const unsigned short* target = listed ? listed->SymbolicLinkTarget() : self->SymbolicLinkTarget();
    if (target != nullptr && *target != 0) {
      if (++links > dir_snapshot_cpp::kMaxLinksFollowed) {
        out = dir_snapshot_cpp::PathOf(opened.get());
        return true;
      }
      // A relative target is relative to the folder that holds the link.
      std::unique_ptr<i_dir> reached(current->OpenDir(target));
      current->ClearError();
      if (!reached) return false;
      rest = dir_snapshot_cpp::PathOf(reached.get()) + rest;
      current.reset(tree->OpenDir(dir_snapshot_cpp::kDot));
      tree->ClearError();
      if (!current) return false;
      first = true;
      continue;
    }
    current = std::move(opened);
  }
  out = dir_snapshot_cpp::PathOf(current.get());
  return true;
}

ri_dir* OpenPhysicalRootDir(i_dir* dir) {
  if (dir == nullptr) return nullptr;
  dir_snapshot_cpp::WString mountPath;
  {
    CurrentSection section;
    DaSet(prop_find_dir, reinterpret_cast<unsigned long long>(static_cast<file_object*>(dir)));
    dir->ClearError();
    if (DaGet(prop_id) == 0) return nullptr;
    const auto* path = reinterpret_cast<const unsigned short*>(DaGet(prop_path));
    if (path == nullptr || *path == 0) return nullptr;
    mountPath = path;
  }
  rio_dir* root = GUIFiles()->OpenDir(mountPath.c_str());
  GUIFiles()->ClearError();
  return root;
}

Common::Error CollectExt2ParametersAndGetBitmap(Fdisk::SnapshotVolume* volume, unsigned long long& blocks,
                                                std::unique_ptr<unsigned char[]>& bitmap) {
  if (volume == nullptr) return dir_snapshot_cpp::Unsupported(COMMON_LOCATION);
  const unsigned int sectorSize = volume->GetSectorSize();
  if (sectorSize == 0) return dir_snapshot_cpp::Unsupported(COMMON_LOCATION);
  const unsigned long long sectors = volume->GetMaxAbsSector() + 1;
  const unsigned int needed = (extfs::kSuperblockOffset + extfs::kSuperblockSize - 1) / sectorSize + 1;
  if (sectors == 0 || sectors < needed) return dir_snapshot_cpp::Unsupported(COMMON_LOCATION);

  // Aligned to the sector and to 8 bytes: a device may read into it
  // directly.
  const std::size_t alignment = sectorSize > 8 ? sectorSize : 8;
  std::vector<unsigned char> storage(static_cast<std::size_t>(needed) * sectorSize + alignment);
  auto address = reinterpret_cast<std::uintptr_t>(storage.data());
  unsigned char* buffer = storage.data() + (alignment - address % alignment) % alignment;
  if (const Common::Error read = volume->IoOp(Fdisk::DiskOpRead, 0, buffer, needed); read.GetCode() != 0)
    return read;

  extfs::ext2_superblock sb;
  std::memcpy(&sb, buffer + extfs::kSuperblockOffset, sizeof sb);
  // The bitmap the snapshot keeps counts blocks in 32 bits: the low half of
  // the block count is what it covers.
  const std::uint32_t blocksCount = sb.s_blocks_count_lo.get();
  const std::uint32_t firstDataBlock = sb.s_first_data_block.get();
  const std::uint32_t blocksPerGroup = sb.s_blocks_per_group.get();
  if (sb.s_magic.get() != extfs::kMagic) return dir_snapshot_cpp::Unsupported(COMMON_LOCATION);
  if (sb.s_log_block_size.get() > extfs::kMaxLogBlockSize) return dir_snapshot_cpp::Unsupported(COMMON_LOCATION);
  const std::uint32_t blockSize = 1024u << sb.s_log_block_size.get();
  if (blockSize % sectorSize != 0 || blocksCount == 0 || blocksPerGroup == 0)
    return dir_snapshot_cpp::Unsupported(COMMON_LOCATION);
  if (firstDataBlock >= blocksCount) return dir_snapshot_cpp::Unsupported(COMMON_LOCATION);
  // The file system must fit the volume that holds it.
  if (blocksCount > sectors / (blockSize / sectorSize)) return dir_snapshot_cpp::Unsupported(COMMON_LOCATION);

  Fdisk::SnapshotVolume::Ext2Parameters params;
  params.blockSize = blockSize;
  params.blockCount = blocksCount;
  params.firstDataBlock = firstDataBlock;
  params.blocksPerGroup = blocksPerGroup;
  params.groupCount = (blocksCount - firstDataBlock - 1) / blocksPerGroup + 1;
  std::unique_ptr<Fdisk::SnapshotVolume::Ext2Parameters::Group[]> groups(
      new Fdisk::SnapshotVolume::Ext2Parameters::Group[params.groupCount]());
  const std::size_t bitmapBytes = static_cast<std::size_t>((params.blockCount - 1) / 8 / 4 * 4 + 4);
  std::unique_ptr<unsigned char[]> bits(new unsigned char[bitmapBytes]());
  params.groups = groups.get();
  params.bitmap = bits.get();
  bitmap = std::move(bits);
  blocks = params.blockCount;
  return volume->CollectExt2Bitmap(params);
}

}  // namespace DaProcessor
