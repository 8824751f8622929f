// The read-only XFS driver over a volume made of the input
// (fuzz/volume_image.h, after an option byte: with bit 7 set the CRCs stay
// as the input has them, else fuzz/xfs_checksums.h makes them hold on a
// version-5 volume): mount by its probe, then list the tree from the root through the directory and
// iterator objects, read every link target and every regular file
// (bounded). Any volume gives a driver or none; whatever goes wrong
// afterwards is a file error (module 4), never a crash, a hang, a huge
// allocation or a read outside the volume.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/error.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/xfs/xfs_directory.h"
#include "file/filesys/xfs/xfs_driver.h"
#include "fuzz/driver_tree.h"
#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"
#include "fuzz/xfs_checksums.h"

namespace {

constexpr unsigned int kMaxEntries = 4096;
constexpr unsigned long kReadPerFile = 65536;

unsigned int ReadFiles(xfsfs::XfsDriver& driver, unsigned long long& bytes) {
  static unsigned char buffer[kReadPerFile];
  return Fuzz::WalkDriverTree(
      [&driver](unsigned int id) { return std::shared_ptr<FileSystemDriver::DirectoryObject>(driver.OpenDir(id)); },
      [](FileSystemDriver::DirectoryObject&) {},
      [](FileSystemDriver::FileObject& file) { static_cast<void>(file.GetSector(0)); }, buffer, kReadPerFile,
      kMaxEntries, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::VolumeImage& image = Fuzz::VolumeAfterOptionByte(data, size);
  if (size > 0 && (data[0] & 0x80) == 0) Fuzz::FixXfsChecksums(image);
  Fuzz::VolumeSnapshot disk(image);
  FileSystemMountHandler* handler = MountXfsFileSystemImplementation(&disk, 0, image.sectors, 88, nullptr, nullptr, 0);
  static_cast<void>(FileSystemProbes::TakeFailure());
  auto* driver = Fuzz::MountedDriver<xfsfs::XfsDriver>(handler);
  if (driver == nullptr) return 0;
  unsigned long long bytes = 0;
  const unsigned int entries = ReadFiles(*driver, bytes);
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("%s, %u entries, %llu bytes read\n", driver->FSType(), entries, bytes);
  driver->Release();
  return 0;
}
