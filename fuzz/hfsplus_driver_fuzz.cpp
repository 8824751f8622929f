// The HFS+ driver over a volume made of the input (fuzz/volume_image.h,
// after one option byte that is not read): mount by its probe, then walk
// the catalog's leaf records in key order (bounded), look every folder and
// file up again by name and through its thread, follow hard links to their
// iNode files, and read every attribute of each (names, inline values, the
// forks with their overflow extents), and back every entry up, draining
// its backup object as the backup road does; then list the tree through the
// framework's directory, iterator and file objects. Any volume gives a driver or none;
// whatever goes wrong afterwards is a file error (module 4), never a crash,
// a hang or a read outside the volume.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_backup.h"
#include "file/filesys/hfsplus/hfsplus_catalog.h"
#include "file/filesys/hfsplus/hfsplus_objects.h"
#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"

namespace {

constexpr unsigned int kMaxRecords = 4096;

void ExpectFileError(const Common::Error& error) { FUZZ_CHECK(error.GetCode() >> 16 == 4); }

unsigned int ReadAttributes(hfsplus::AttributesFile& attributes, std::uint32_t id) {
  std::vector<hfsplus::AttributeNameAndTypePair> names;
  attributes.GetAttributeNamesForFileId(id, names);
  for (const auto& pair : names) {
    try {
      const hfsplus::HFSPlusString name(pair.Name(), hfsplus::HFSPlusString::Form::kAsGiven);
      if (pair.Type() == hfsplus::kAttrInlineData) {
        const unsigned char* data = nullptr;
        std::uint32_t length = 0;
        attributes.GetInlineAttributeDataForFileIdByName(id, name, data, length);
        FUZZ_CHECK(length <= hfsplus::AttributesFile::kMaxInlineBytes && data != nullptr);
      } else {
        hfsplus::DriverExtentList list;
        list.Add(attributes.GetAttributeDataForkForFileIdByName(id, name)->extents.extent, 8);
        attributes.GetAttributeDataOverflowExtentsForFileIdByName(id, name, list);
      }
    } catch (const Common::Error& error) {
      ExpectFileError(error);
    }
  }
  return static_cast<unsigned int>(names.size());
}

// Drains the backup object of `id`: every read within the announced size,
// the buffer aligned as asked, and an end within a bound.
unsigned long long BackUp(hfsplus::HFSPlusDriver& driver, std::uint32_t id) {
  alignas(65536) static unsigned char buffer[65536];
  hfsplus::HFSPlusBackupObjectFactory factory(&driver);
  std::unique_ptr<FileSystemDriver::BackupObject> object(factory.Create(id, 0));
  unsigned long long total = 0;
  for (unsigned int reads = 0; object->kind != 0; ++reads) {
    FUZZ_CHECK(reads < 200000);
    FUZZ_CHECK(object->chunkSize <= sizeof buffer && object->alignment <= sizeof buffer);
    const unsigned long long size = object->chunkSize;
    const unsigned long long n = object->Read(buffer);
    FUZZ_CHECK(n <= size);
    total += n;
  }
  return total;
}

// Lists a folder through the framework's objects (bounded in depth and
// entries), asks every slot of each entry, reads the start of every file and
// lists every sub-folder.
void ListThroughObjects(hfsplus::HFSPlusDriver& driver, unsigned int id, unsigned int depth, unsigned int& entries) {
  if (depth > 8) return;
  FileSystemDriver::DirectoryObject* dir = driver.GetDirectoryObject(id);
  dir->AddRef();
  try {
    std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->GetIterator());
    for (bool more = it != nullptr; more && entries < kMaxRecords; more = it->Next()) {
      ++entries;
      try {
        const FileSystemDriver::ustring name(it->FileName());
        const file_type kind = it->FileType();
        static_cast<void>(it->Size() + it->SizeOnDisk() + it->ModificationTime() + it->CreationTime() +
                          it->AccessTime() + it->StatusChangeTime());
        static_cast<void>(it->IsHidden() + it->InodeId() + it->StartSector() + it->UnixPermissions() +
                          it->OwnerID() + it->GroupID());
        void* security = nullptr;
        FUZZ_CHECK(it->GetRawSecurity(security) == 16 && security != nullptr);
        try {
          static_cast<void>(it->HardLinkCount());
          if (kind == FILE_TYPE_SYMLINK) static_cast<void>(it->SymbolicLinkTarget());
          if (kind == FILE_TYPE_DIRECTORY) {
            ListThroughObjects(driver, dir->FindSubdir(name), depth + 1, entries);
          } else {
            // Each object is the walk's own: none stays open between entries.
            std::unique_ptr<FileSystemDriver::FileObject> file(dir->Open(name));
            unsigned char head[512];
            unsigned long done = 0;
            file->Read(head, 0, sizeof head, done);
            FUZZ_CHECK(done <= sizeof head);
          }
        } catch (const Common::Error& error) {
          ExpectFileError(error);
        }
      } catch (const Common::Error& error) {
        ExpectFileError(error);
      }
    }
  } catch (const Common::Error& error) {
    ExpectFileError(error);
  }
  dir->DecRef();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::VolumeImage& image = Fuzz::VolumeAfterOptionByte(data, size);
  Fuzz::VolumeSnapshot disk(image);
  FileSystemMountHandler* handler =
      MountHFSPlusFileSystemImplementation(&disk, 0, image.sectors, 83, nullptr, nullptr, 0);
  auto* driver = Fuzz::MountedDriver<hfsplus::HFSPlusDriver>(handler);
  if (driver == nullptr) return 0;
  unsigned int records = 0, found = 0, attributes = 0;
  unsigned long long backedUp = 0;
  try {
    unsigned short label[64];
    driver->GetVolumeLabel(label, 64);
    long long total = 0, free = 0, available = 0;
    driver->GetDriveSize(total, free, available);
    FUZZ_CHECK(free <= total);
  } catch (const Common::Error& error) {
    ExpectFileError(error);
  }
  try {
    hfsplus::CatalogFile& catalog = driver->Catalog();
    hfsplus::RecordPosition at = catalog.FindFirstRecordPositionForParentID(1);
    for (; !at.IsNone() && records < kMaxRecords; at = catalog.GetNextFor(at)) {
      ++records;
      try {
        hfsplus::CatalogFileKey key;
        const unsigned char* record = catalog.RecordAt(at, &key);
        const std::uint16_t type = Common::LoadBE16(record);
        if (type != hfsplus::kFolderRecord && type != hfsplus::kFileRecord) continue;
        const std::uint32_t id = Common::LoadBE32(record + 8);
        const bool hardlink = hfsplus::CatalogFile::IsHardlink(record);
        const hfsplus::HFSPlusString name = key.NameString();
        // A damaged tree may hold a key twice: the first one is found.
        const unsigned char* again = catalog.FindByName(name, key.ParentId());
        FUZZ_CHECK(Common::LoadBE16(again) == hfsplus::kFolderRecord ||
                   Common::LoadBE16(again) == hfsplus::kFileRecord);
        try {
          FUZZ_CHECK(Common::LoadBE32(catalog.FindByFileID(id) + 8) == id);
          static_cast<void>(catalog.GetParentIdFor(id));
          ++found;
          if (hardlink) static_cast<void>(catalog.FindIndirectNodeFileFor(id));
          hfsplus::CatalogFile::HardlinkStatus status;
          catalog.CheckHardlinkStatus(name, key.ParentId(), status);
        } catch (const Common::Error& error) {
          ExpectFileError(error);
        }
        if (hfsplus::AttributesFile* file = driver->Attributes()) attributes += ReadAttributes(*file, id);
        try {
          backedUp += BackUp(*driver, id);
        } catch (const Common::Error& error) {
          ExpectFileError(error);
        }
      } catch (const Common::Error& error) {
        ExpectFileError(error);
      }
      // The walk goes on from the position even after a damaged record.
    }
  } catch (const Common::Error& error) {
    ExpectFileError(error);
  }
  unsigned int listed = 0;
  try {
    ListThroughObjects(*driver, 0, 0, listed);
  } catch (const Common::Error& error) {
    ExpectFileError(error);
  }
  if (std::getenv("FUZZ_SHOW") != nullptr)
    std::printf("%s, %u records, %u found again, %u attributes, %llu bytes backed up, %u listed\n",
                driver->FSType(), records, found, attributes, backedUp, listed);
  driver->Release();
  return 0;
}
