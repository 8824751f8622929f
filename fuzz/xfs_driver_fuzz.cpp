// The read-only XFS driver over a volume made of the input
// (fuzz/volume_image.h, after one option byte that is not read): mount by
// its probe, then list the tree from the root through the directory and
// iterator objects, read every link target and every regular file
// (bounded). Any volume gives a driver or none; whatever goes wrong
// afterwards is a file error (module 4), never a crash, a hang, a huge
// allocation or a read outside the volume.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "common/error.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/xfs/xfs_directory.h"
#include "file/filesys/xfs/xfs_driver.h"
#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"

namespace {

constexpr unsigned int kMaxEntries = 4096;
constexpr unsigned long kReadPerFile = 65536;

unsigned int ReadFiles(xfsfs::XfsDriver& driver, unsigned long long& bytes) {
  static unsigned char buffer[kReadPerFile];
  std::vector<unsigned int> stack{0};
  std::set<unsigned int> seen{0};
  unsigned int entries = 0;
  while (!stack.empty() && entries < kMaxEntries) {
    const unsigned int id = stack.back();
    stack.pop_back();
    try {
      std::unique_ptr<FileSystemDriver::DirectoryObject> dir(driver.OpenDir(id));
      std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->GetIterator());
      for (bool more = it != nullptr; more && entries < kMaxEntries; more = it->Next()) {
        ++entries;
        try {
          static_cast<void>(it->Size());
          static_cast<void>(it->SymbolicLinkTarget());
          std::unique_ptr<FileSystemDriver::IteratorObject> again(dir->GetIterator(it->FileName()));
          const file_type type = it->FileType();
          if (type == FILE_TYPE_DIRECTORY) {
            const unsigned int sub = dir->FindSubdir(it->FileName());
            if (seen.insert(sub).second) stack.push_back(sub);
          } else if (type == FILE_TYPE_REGULAR) {
            std::unique_ptr<FileSystemDriver::FileObject> file(dir->Open(it.get()));
            unsigned long done = 0;
            file->Read(buffer, 0, kReadPerFile, done);
            FUZZ_CHECK(done <= kReadPerFile);
            bytes += done;
            static_cast<void>(file->GetSector(0));
          }
        } catch (const Common::Error& error) {
          FUZZ_CHECK(error.GetCode() >> 16 == 4);
        }
      }
    } catch (const Common::Error& error) {
      FUZZ_CHECK(error.GetCode() >> 16 == 4);
    }
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fuzz::VolumeImage image;
  Fuzz::Input in(data, size);
  static_cast<void>(in.Byte());
  image.Make(in);
  Fuzz::VolumeSnapshot disk(image);
  FileSystemMountHandler* handler = MountXfsFileSystemImplementation(&disk, 0, image.sectors, 88, nullptr, nullptr, 0);
  static_cast<void>(FileSystemProbes::TakeFailure());
  if (handler == nullptr) {
    if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("refused\n");
    return 0;
  }
  auto* driver = static_cast<xfsfs::XfsDriver*>(handler);
  driver->AddRef();
  unsigned long long bytes = 0;
  const unsigned int entries = ReadFiles(*driver, bytes);
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("%s, %u entries, %llu bytes read\n", driver->FSType(), entries, bytes);
  driver->Release();
  return 0;
}
