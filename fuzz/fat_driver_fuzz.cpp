// The FAT driver over a volume made of the input (fuzz/volume_image.h, after
// one option byte that is not read): mount, list every directory, read every
// file, then create, write and remove one file. Writes land in an overlay, so
// every input starts from its own bytes. Any volume gives a driver or none;
// whatever goes wrong afterwards is a file error (module 4), never a crash,
// a hang or a read outside the volume.

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/filesys/fat/fat_driver.h"
#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"
#include "testing/fdisk_disks.h"

namespace {

constexpr unsigned int kMaxDepth = 8;
constexpr unsigned int kMaxEntries = 4096;
constexpr unsigned long kReadChunk = 65536;
constexpr unsigned long long kMaxReadPerFile = 1 << 20;

// Reads the volume's bytes; writes go to a map of changed sectors.
class OverlayDisk : public Fdisk::SimpleDisk {
 public:
  explicit OverlayDisk(Fuzz::VolumeImage& image) : m_image(image) {
    m_sectorSize = image.sectorSize;
    Testing::FdiskSetShape(m_maxLocus, m_maxAbsSector, image.sectors, Testing::FdiskGeometry{});
  }
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override {
    FUZZ_CHECK(start <= m_image.sectors && count <= m_image.sectors - start);
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (unsigned long long s = start; s < start + count; ++s, bytes += m_sectorSize) {
      if (op == Fdisk::DiskOpWrite) {
        m_written[s].assign(reinterpret_cast<const char*>(bytes), m_sectorSize);
        continue;
      }
      auto found = m_written.find(s);
      if (found != m_written.end())
        std::memcpy(bytes, found->second.data(), m_sectorSize);
      else
        std::memcpy(bytes, m_image.Data() + s * m_sectorSize, m_sectorSize);
    }
    return Common::Error();
  }

 private:
  Fuzz::VolumeImage& m_image;
  std::map<unsigned long long, std::string> m_written;
};

struct Walk {
  FATDriver& fat;
  unsigned int entries = 0;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kReadChunk);

  void ReadFile(FileSystemDriver::DirectoryObject* dir, FileSystemDriver::IteratorObject* entry) {
    std::unique_ptr<FileSystemDriver::FileObject> file(dir->Open(entry));
    const long long size = file->Size();
    FUZZ_CHECK(size >= 0 && size == entry->Size());
    for (long long at = 0; at < size && at < static_cast<long long>(kMaxReadPerFile);) {
      unsigned long done = 0;
      file->Read(buffer.data(), at, kReadChunk, done);
      FUZZ_CHECK(done <= kReadChunk);
      if (done == 0) break;
      at += static_cast<long long>(done);
    }
  }

  void List(unsigned int id, unsigned int depth) {
    FileSystemDriver::DirectoryObject* dir = fat.GetDirectoryObject(id);
    dir->AddRef();
    struct Held {
      FileSystemDriver::DirectoryObject* dir;
      ~Held() { dir->DecRef(); }
    } held{dir};
    std::unique_ptr<FileSystemDriver::IteratorObject> cursor(dir->GetIterator());
    for (bool more = cursor != nullptr; more && entries < kMaxEntries; more = cursor->Next()) {
      ++entries;
      const unsigned short* name = cursor->FileName();
      FUZZ_CHECK(name != nullptr);
      FUZZ_CHECK(cursor->InodeId() < fat.SectorCount() * fat.SectorSize());
      std::unique_ptr<the_identifier> key(cursor->GetIdentifier());
      FUZZ_CHECK(key != nullptr && key->Key() != nullptr);
      try {
        if (cursor->FileType() == FILE_TYPE_DIRECTORY) {
          static_cast<void>(cursor->SizeOnDisk());
          if (depth < kMaxDepth) List(dir->FindSubdir(FileSystemDriver::ustring(name)), depth + 1);
        } else {
          ReadFile(dir, cursor.get());
        }
      } catch (const Common::Error& error) {
        FUZZ_CHECK(error.GetCode() >> 16 == 4);
      }
    }
  }
};

void Change(FATDriver& fat) {
  auto* root = static_cast<FATDriver::FATDirectory*>(fat.GetDirectoryObject(0u));
  const FileSystemDriver::ustring name = Common::ToWString(u"fuzz written file.txt");
  {
    std::unique_ptr<FileSystemDriver::FileObject> file(root->Create(name));
    std::vector<unsigned char> data(3000, 0x5A);
    unsigned long done = 0;
    file->Write(data.data(), 0, static_cast<unsigned long>(data.size()), done);
    FUZZ_CHECK(done <= data.size());
    file->Flush();
  }
  root->Remove(name);
  fat.Flush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::VolumeImage& image = Fuzz::VolumeAfterOptionByte(data, size);
  OverlayDisk disk(image);
  FileSystemMountHandler* handler =
      MountFATFileSystemImplementation(&disk, 0, image.sectors, 77, nullptr, nullptr, 0);
  auto* fat = Fuzz::MountedDriver<FATDriver>(handler);
  if (fat == nullptr) return 0;
  unsigned int listed = 0;
  for (int step = 0; step < 2; ++step) {
    try {
      if (step == 0) {
        Walk walk{*fat};
        walk.List(0, 0);
        listed = walk.entries;
      } else {
        Change(*fat);
      }
    } catch (const Common::Error& error) {
      FUZZ_CHECK(error.GetCode() >> 16 == 4);
    }
  }
  if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("FAT%u, %u entries\n", fat->FATBits(), listed);
  fat->Release();
  return 0;
}
