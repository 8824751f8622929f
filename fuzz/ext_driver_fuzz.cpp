// The ext driver over a volume made of the input (fuzz/volume_image.h, after
// one option byte that is not read): mount by its probe, then map every
// inode in use through its block map processor, hole by hole and run by
// run; back up every inode in use through the backup object (bounded);
// then list the tree from the root through the directory and iterator
// objects and read every regular file (bounded). A volume marked for
// recovery is read through its journal's replay. Any volume gives a driver
// or none; whatever goes wrong afterwards is
// a file error (module 4), never a crash, a hang, a huge allocation or a
// read outside the volume.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/error.h"
#include "file/filesys/extfs/extfs_backup.h"
#include "file/filesys/extfs/extfs_directory.h"
#include "file/filesys/extfs/extfs_inode.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/extfs/extfs_location.h"
#include "fuzz/driver_tree.h"
#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"
#include "resizer/ext2fs/fs_ext2.h"

namespace {

// Inodes visited and Lookup calls per inode; a seed needs far fewer.
constexpr unsigned int kMaxInodes = 4096;
constexpr unsigned int kMaxLookups = 4096;

unsigned long long MapInode(extfs::ExtfsDriver& driver, unsigned int index) {
  unsigned int offset = 0;
  extfs::ext2_inode inode;
  {
    FileSystemDriver::Buffer b = driver.GetInodeData(index, offset);
    FUZZ_CHECK(offset + driver.InodeSize() <= driver.BlockSize());
    std::memcpy(&inode, b.Data() + offset, sizeof inode);
  }
  if (inode.i_links_count.get() == 0 && index >= driver.FirstInodeIndex()) return 0;
  const unsigned int type = inode.i_mode.get() & extfs::kModeTypeMask;
  if (type != extfs::kModeRegular && type != extfs::kModeDirectory && type != extfs::kModeSymlink) return 0;
  extfs::InodeLocationProcessor& p = driver.GetLocationProcessor(inode.i_flags.get());
  extfs::InodeIndirectsCache cache(driver, p.GetMaxIndirectionLevel());
  const unsigned long long size =
      inode.i_size.get() | static_cast<unsigned long long>(inode.i_size_high.get()) << 32;
  const unsigned long long end = std::min(p.LogicalBlockLimit(), size / driver.BlockSize() + 1);
  unsigned long long mapped = 0;
  unsigned long long logical = 0;
  for (unsigned int n = 0; n < kMaxLookups && logical < end; ++n) {
    unsigned long long count = 0;
    bool uninitialized = false;
    const unsigned long long physical = p.Lookup(extfs::BlockArea(inode), logical, count, uninitialized, cache);
    FUZZ_CHECK(count > 0);
    if (physical != extfs::kNoBlock) mapped += std::min(count, end - logical);
    logical += std::min(count, end - logical);
  }
  return mapped;
}

// Pieces pulled per inode: enough for every kind and a few data pieces.
constexpr unsigned int kMaxPieces = 24;
constexpr unsigned long long kPieceRoom = extfs::ExtfsBackupObject::kDataBufferSize;

// Pulls the pieces of one inode's backup as the framework's pump does; the
// kinds must come in their order, each piece within its buffer.
unsigned long long BackUpInode(extfs::ExtfsDriver& driver, unsigned int index) {
  alignas(4096) static unsigned char buffer[kPieceRoom + 4096];
  extfs::InodeLink inode = driver.OpenInode(index);
  extfs::ExtfsBackupObject object(driver, inode, 0);
  static const unsigned int kOrder[] = {1, 6, 7, 2, 5, 8, 0};
  unsigned int rank = 0;
  unsigned long long bytes = 0;
  for (unsigned int n = 0; n < kMaxPieces && object.kind != 0; ++n) {
    while (kOrder[rank] != object.kind) {
      ++rank;
      FUZZ_CHECK(rank < sizeof kOrder / sizeof kOrder[0]);
    }
    if (object.chunkSize > kPieceRoom || object.alignment > 4096) break;
    const unsigned long long room = object.chunkSize;
    const unsigned long long got = object.Read(buffer);
    FUZZ_CHECK(got <= room);
    bytes += got;
  }
  return bytes;
}

// Entries listed and bytes read per file; directories are visited once.
constexpr unsigned int kMaxEntries = 4096;
constexpr unsigned long kReadPerFile = 256 * 1024;

unsigned int ReadFiles(extfs::ExtfsDriver& driver, unsigned long long& bytes) {
  static unsigned char buffer[kReadPerFile];
  return Fuzz::WalkDriverTree(
      // The driver keeps the directory objects it hands out.
      [&driver](unsigned int id) {
        return std::shared_ptr<FileSystemDriver::DirectoryObject>(driver.GetDirectoryObject(id),
                                                                  [](FileSystemDriver::DirectoryObject*) {});
      },
      [](FileSystemDriver::DirectoryObject& dir) {
        try {
          static const FileSystemDriver::ustring absent = {'n', 'o', ' ', 's', 'u', 'c', 'h'};
          std::unique_ptr<FileSystemDriver::IteratorObject> none(dir.GetIterator(absent));
        } catch (const Common::Error& error) {
          FUZZ_CHECK(error.GetCode() >> 16 == 4);
        }
      },
      [](FileSystemDriver::FileObject& file) {
        std::unique_ptr<unsigned char[]> map(file.Size() > 0 ? file.GetAllocationMap(0, file.Size()) : nullptr);
      },
      buffer, kReadPerFile, kMaxEntries, bytes);
}

}  // namespace

// A volume marked for recovery mounts over its journal's replay, which the
// ext processors do: the library registers them as it starts, so the
// target does too.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableEXT2FS();
  EnableEXT3FS();
  EnableEXT4FS();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::VolumeImage& image = Fuzz::VolumeAfterOptionByte(data, size);
  Fuzz::VolumeSnapshot disk(image);
  FileSystemMountHandler* handler =
      MountExt2FileSystemImplementation(&disk, 0, image.sectors, 79, nullptr, nullptr, 0);
  auto* driver = Fuzz::MountedDriver<extfs::ExtfsDriver>(handler);
  if (driver == nullptr) return 0;
  unsigned int inodes = 0;
  unsigned long long blocks = 0;
  for (unsigned int index = 0; index < driver->InodesCount() && index < kMaxInodes; ++index) {
    try {
      blocks += MapInode(*driver, index);
      ++inodes;
    } catch (const Common::Error& error) {
      FUZZ_CHECK(error.GetCode() >> 16 == 4);
    }
  }
  unsigned long long backedUp = 0;
  for (unsigned int index = 0; index < driver->InodesCount() && index < kMaxInodes; ++index) {
    try {
      backedUp += BackUpInode(*driver, index);
    } catch (const Common::Error& error) {
      FUZZ_CHECK(error.GetCode() >> 16 == 4);
    }
  }
  unsigned long long bytes = 0;
  const unsigned int entries = ReadFiles(*driver, bytes);
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("%s, %u inodes, %llu mapped blocks, %llu bytes backed up, %u entries, %llu bytes read\n",
                driver->FSType(), inodes, blocks, backedUp, entries, bytes);
  driver->Release();
  return 0;
}
