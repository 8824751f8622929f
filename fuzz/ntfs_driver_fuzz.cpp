// The NTFS driver over a volume made of the input (fuzz/volume_image.h, after
// one option byte that is not read): mount by its probe, open every record
// of the MFT through its update sequence, decode the runs of every
// non-resident attribute, walk every attribute of each file (over its
// attribute list, with the extent chains), open every unnamed attribute as
// an object and walk every index a record holds in key order, list the root
// and read and back up each of its files. Any volume gives a driver or none; whatever goes
// wrong afterwards is a file error (module 4), never a crash, a hang, a
// huge allocation or a read outside the volume.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "file/filesys/ntfs/ntfs_attribute_list.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_index.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "file/filesys/ntfs/ntfs_runlist.h"
#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"

namespace {

// Records visited per input; the MFT of a seed holds far fewer.
constexpr unsigned long long kMaxRecords = 4096;

unsigned int DecodeRecord(ntfs::NTFSDriver& driver, unsigned long long n) {
  ntfs::Mft& mft = driver.GetMft();
  const resizer::NTFSFileRecord& record = mft.Open(n);
  struct Closer {
    ntfs::Mft& mft;
    unsigned long long n;
    ~Closer() { mft.Close(n); }
  } closer{mft, n};
  if (record.header.magic.Get() != resizer::kNTFSFileMagic) return 0;
  unsigned int lists = 0;
  const auto* base = reinterpret_cast<const unsigned char*>(&record);
  const std::uint32_t size = driver.MftRecordSize();
  // Every attribute the codec accepts, as FindUnnamedAttribute walks them.
  for (std::uint32_t type = resizer::kAttrStandardInformation; type <= resizer::kAttrEa; type += 0x10) {
    const resizer::NTFSAttrHeader* attr = ntfs::FindUnnamedAttribute(record, size, type);
    if (attr == nullptr || attr->nonResident == 0) continue;
    FUZZ_CHECK(reinterpret_cast<const unsigned char*>(attr) >= base &&
               reinterpret_cast<const unsigned char*>(attr) + attr->attrLength.Get() <= base + size);
    const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(*attr);
    const ntfs::RunList runs(reinterpret_cast<const unsigned char*>(attr) + non.runsOffset.Get(),
                             attr->attrLength.Get() - non.runsOffset.Get(), non.startVcn.Get(), non.lastVcn.Get(),
                             driver.ClusterCount());
    for (const ntfs::Run& run : runs)
      FUZZ_CHECK(run.IsSparse() || (run.lcn < driver.ClusterCount() && run.length <= driver.ClusterCount() - run.lcn));
    std::vector<unsigned char> again(runs.rep_size(runs.begin(), runs.end()));
    FUZZ_CHECK(runs.rep(again.data(), runs.begin(), runs.end()) == again.size());
    ++lists;
  }
  return lists;
}

// Every unnamed attribute of the record as an object, through the
// file-records manager: sizes, start sector and a first read answer or
// raise a file error.
void OpenAttributes(ntfs::NTFSDriver& driver, unsigned long long n) {
  ntfs::FileRecordsManager& records = driver.GetFileRecordsManager();
  ntfs::BaseFileRecordImpl& record = records.Open(n);
  struct Closer {
    ntfs::FileRecordsManager& records;
    ntfs::BaseFileRecordImpl& record;
    ~Closer() { records.Close(record); }
  } closer{records, record};
  if (record.Record().header.magic.Get() != resizer::kNTFSFileMagic) return;
  // Every attribute of the file, over its attribute list when it has one,
  // with the extent chains of the non-resident ones.
  try {
    unsigned int visited = 0;
    for (ntfs::Attribute* a = record.NextEx(nullptr); a != nullptr && visited < 512; ++visited) {
      struct Release {
        ntfs::BaseFileRecordImpl& record;
        ntfs::Attribute* a;
        ~Release() { record.Close(a); }
      } release{record, a};
      unsigned char first[64];
      FUZZ_CHECK(a->Read(0, sizeof first, first) <= sizeof first);
      if (auto* non = dynamic_cast<ntfs::NonresAttribute*>(a)) {
        unsigned int extents = 0;
        for (ntfs::NonresAttribute* e = non; e != nullptr && extents < 64; e = e->GetNextAttribute()) ++extents;
      }
      a = record.NextEx(a);
    }
  } catch (const Common::Error& error) {
    FUZZ_CHECK(error.GetCode() >> 16 == 4);
  }
  for (std::uint32_t type = resizer::kAttrStandardInformation; type <= resizer::kAttrEa; type += 0x10) {
    try {
      std::unique_ptr<ntfs::Attribute> attribute = record.OpenUnnamed(type);
      if (!attribute) continue;
      static_cast<void>(attribute->SizeOnDisk());
      static_cast<void>(attribute->GetStartSector());
      unsigned char first[64];
      const std::uint64_t size = attribute->Size();
      const std::uint64_t read = attribute->Read(0, sizeof first, first);
      FUZZ_CHECK(read <= sizeof first && read <= size);
    } catch (const Common::Error& error) {
      FUZZ_CHECK(error.GetCode() >> 16 == 4);
    }
  }
}

// Pulls the file's backup object as the framework's pump does, for a
// bounded number of pieces: each asks for a buffer of sane size, fills no
// more than that, and a piece of 0 bytes changes what the next one asks
// (else the pump would ask for ever).
void BackUp(FileSystemDriver::FileObject& file) {
  std::unique_ptr<FileSystemDriver::BackupObject> backup(file.Backup(0));
  std::vector<unsigned char> buffer;
  for (unsigned int pieces = 0; backup->kind != 0 && pieces < 256; ++pieces) {
    FUZZ_CHECK(backup->chunkSize <= (16u << 20) && backup->alignment != 0 && backup->alignment <= 65536);
    buffer.resize(static_cast<std::size_t>(backup->chunkSize + backup->alignment));
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
    unsigned char* aligned = buffer.data() + (backup->alignment - address % backup->alignment) % backup->alignment;
    const unsigned int kind = backup->kind;
    const unsigned long long size = backup->chunkSize;
    const unsigned long long n = backup->Read(aligned);
    FUZZ_CHECK(n <= size);
    if (n == 0) FUZZ_CHECK(backup->kind != kind || backup->chunkSize != size);
  }
}

// Walks one index whole and looks each key up again: ends, or raises a
// file error, whatever its buffers say.
template <typename Index>
void WalkIndex(Index& index) {
  unsigned long long entries = 0;
  for (auto it = index.First(); it && entries < 100000; ++entries) {
    FUZZ_CHECK(it->Depth() < ntfs::kMaxIndexDepth);
    const std::vector<unsigned char> key(it->Key(), it->Key() + it->KeyLength());
    // A damaged order may hide the key from a lookup; neither may fault.
    if (entries % 16 == 0) {
      static_cast<void>(index.Find(key.data(), static_cast<std::uint32_t>(key.size())));
      static_cast<void>(index.LowerBound(key.data(), static_cast<std::uint32_t>(key.size())));
    }
    if (!index.Next(*it)) break;
  }
  static_cast<void>(index.Last());
}

void WalkIndexes(ntfs::NTFSDriver& driver, unsigned long long n) {
  ntfs::FileRecordsManager& records = driver.GetFileRecordsManager();
  ntfs::BaseFileRecordImpl& record = records.Open(n);
  struct Closer {
    ntfs::FileRecordsManager& records;
    ntfs::BaseFileRecordImpl& record;
    ~Closer() { records.Close(record); }
  } closer{records, record};
  if (record.Record().header.magic.Get() != resizer::kNTFSFileMagic) return;
  const ntfs::NamesCollator names(driver.GetUpcaseTable());
  auto attempt = [](auto&& walk) {
    try {
      walk();
    } catch (const Common::Error& error) {
      FUZZ_CHECK(error.GetCode() >> 16 == 4);
    }
  };
  attempt([&] {
    ntfs::DirectoryIndex index(driver, record, u"$I30", ntfs::FileNamesCollator(names));
    WalkIndex(index);
  });
  attempt([&] {
    ntfs::ObjIdIndex index(driver, record, u"$O", {});
    WalkIndex(index);
  });
  attempt([&] {
    ntfs::ReparseIndex index(driver, record, u"$R", {});
    WalkIndex(index);
  });
  attempt([&] {
    ntfs::SecurityIdIndex index(driver, record, u"$SII", {});
    WalkIndex(index);
  });
  attempt([&] {
    ntfs::SecurityHashIndex index(driver, record, u"$SDH", {});
    WalkIndex(index);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::VolumeImage& image = Fuzz::VolumeAfterOptionByte(data, size);
  Fuzz::VolumeSnapshot disk(image);
  FileSystemMountHandler* handler =
      MountNTFSFileSystemImplementation(&disk, 0, image.sectors, 78, nullptr, nullptr, 0);
  auto* driver = Fuzz::MountedDriver<ntfs::NTFSDriver>(handler);
  if (driver == nullptr) return 0;
  unsigned int lists = 0;
  unsigned long long records = 0;
  for (unsigned long long n = 0; n < driver->GetMft().RecordCount() && n < kMaxRecords; ++n) {
    try {
      lists += DecodeRecord(*driver, n);
      OpenAttributes(*driver, n);
      WalkIndexes(*driver, n);
      ++records;
    } catch (const Common::Error& error) {
      FUZZ_CHECK(error.GetCode() >> 16 == 4);
    }
  }
  // The root directory through the framework's objects: every entry
  // listed, every file's first bytes read.
  try {
    FileSystemDriver::DirectoryObject* root = driver->GetDirectoryObject(0u);
    std::unique_ptr<ntfs::NTFSIterator> it(static_cast<ntfs::NTFSDirectory*>(root)->GetIterator(false));
    for (unsigned int n = 0; it && n < kMaxRecords; ++n) {
      try {
        static_cast<void>(it->FileName());
        static_cast<void>(it->Size());
        static_cast<void>(it->ModificationTime());
        static_cast<void>(it->ShortName());
        static_cast<void>(it->HardLinkCount());
        // Link targets come from reparse data the volume holds.
        static_cast<void>(it->SymbolicLinkTarget());
        if (it->FileType() == FILE_TYPE_REGULAR) {
          std::unique_ptr<FileSystemDriver::FileObject> file(root->Open(it.get()));
          unsigned char head[512];
          unsigned long done = 0;
          file->Read(head, 0, sizeof head, done);
          BackUp(*file);
        }
      } catch (const Common::Error& error) {
        FUZZ_CHECK(error.GetCode() >> 16 == 4);
      }
      if (!it->Next()) break;
    }
  } catch (const Common::Error& error) {
    FUZZ_CHECK(error.GetCode() >> 16 == 4);
  }
  driver->FlushDirectoryCache();
  if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("NTFS %u.%u, %llu records, %u run lists\n",
                                                       driver->Version() >> 8, driver->Version() & 0xFF, records,
                                                       lists);
  driver->Release();
  return 0;
}
