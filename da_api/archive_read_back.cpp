#include "da_api/archive_read_back.h"

#include <cstring>
#include <string>
#include <vector>

#include "da_api/archive_disk.h"
#include "fdisk/gpt_holder.h"
#include "fdisk/gpt_table.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"
#include "file/file_error.h"
#include "resizer/backup/disk_input_stream.h"

namespace archive_read_back_cpp { namespace {

bool NotStored(const Common::Error& error) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == kSectorNotInImageCode) return true;
  return false;
}

// The stored disk behind an archive disk or its plain disk, which can tell
// its stored runs; null for any other device. An archive disk that cannot
// be read gives none: its reads must fail, not read as zeros.
resizer::DiskInputStream* StoredDisk(Fdisk::SimpleDisk* disk) {
  auto* plain = dynamic_cast<arc_pln_disk*>(disk);
  if (plain == nullptr) {
    auto* archive = dynamic_cast<archive_disk*>(disk);
    if (archive == nullptr || archive->GetUnusableError().Failed()) return nullptr;
    plain = archive->GetArcPlnDisk();
  }
  return plain ? dynamic_cast<resizer::DiskInputStream*>(plain->GetSource()) : nullptr;
}

// The stored disk names its runs; over any other device a run refused as a
// whole is halved until each part is stored or is one sector (depth below
// 64).
Common::Error ReadStored(Fdisk::SimpleDisk* disk, unsigned long long sector, char* buffer, unsigned long long run,
                         unsigned long long sectorSize) {
  if (resizer::DiskInputStream* stream = StoredDisk(disk)) {
    while (run > 0) {
      bool stored = false;
      unsigned long long n = 0;
      try {
        n = stream->StoredRun(sector, run, stored);
      } catch (const Common::Error& e) {
        return e;
      }
      if (n == 0 || n > run) n = run;
      if (stored) {
        if (Common::Error error = disk->IoOp(Fdisk::DiskOpRead, sector, buffer, n); error.Failed()) return error;
      } else {
        std::memset(buffer, 0, n * sectorSize);
      }
      buffer += n * sectorSize;
      sector += n;
      run -= n;
    }
    return Common::Error();
  }
  const Common::Error error = disk->IoOp(Fdisk::DiskOpRead, sector, buffer, run);
  if (error.IsSuccess() || !NotStored(error)) return error;
  if (run == 1) {
    std::memset(buffer, 0, sectorSize);
    return Common::Error();
  }
  const unsigned long long half = run / 2;
  if (Common::Error first = ReadStored(disk, sector, buffer, half, sectorSize); first.Failed()) return first;
  return ReadStored(disk, sector + half, buffer + half * sectorSize, run - half, sectorSize);
}

// Sectors held in memory: the backup GPT built for the reader.
class ArchiveMemorySectors : public Fdisk::SimpleDisk {
 public:
  ArchiveMemorySectors(unsigned int sectorSize, unsigned long long sectors) : m_data(sectors * sectorSize, '\0') {
    m_sectorSize = sectorSize;
    m_maxAbsSector = sectors - 1;
  }
  char* At(unsigned long long sector) { return m_data.data() + sector * m_sectorSize; }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || start > m_maxAbsSector || count > m_maxAbsSector - start + 1)
      return Common::Error(COMMON_LOCATION, File::kReadError, File::ErrorText(File::kReadError));
    std::memcpy(buffer, At(start), count * m_sectorSize);
    return Common::Error();
  }

 private:
  std::string m_data;
};

std::unique_ptr<ArchiveMemorySectors> BackupGptCopy(stddisk& disk, unsigned int sectorSize, unsigned long long last,
                                                    unsigned long long& first) {
  holder* main = disk.GetMainPSHolder(kPSCurrent);
  const auto* table = dynamic_cast<const GptTableHolder*>(main);
  const GptTableHeader* header = table ? table->GetHeader() : nullptr;
  std::unique_ptr<GptTableHeader> read;
  if (main == nullptr) {
    unsigned int status = 0;
    Common::Error error;
    FdiskGuid ldm;
    read = ReadGptTable(disk, 1, status, error, ldm);
    header = read.get();
  }
  if (header == nullptr || header->backupHeaderSector <= 1) return nullptr;
  EncodedGptCopy copy;
  if (EncodeGptTable(sectorSize, last, header->backupHeaderSector, *header, copy).Failed()) return nullptr;
  if (copy.arrayLba > copy.headerLba || copy.arrayLba + copy.arraySectors > copy.headerLba) return nullptr;
  auto sectors = std::make_unique<ArchiveMemorySectors>(sectorSize, copy.headerLba - copy.arrayLba + 1);
  std::memcpy(sectors->At(0), copy.array.Data(), copy.arraySectors * sectorSize);
  std::memcpy(sectors->At(copy.headerLba - copy.arrayLba), copy.header.Data(), sectorSize);
  first = copy.arrayLba;
  return sectors;
}

} }  // namespace archive_read_back_cpp

Common::Error ReadArchiveStoredOrZero(Fdisk::SimpleDisk& disk, unsigned long long sector, void* buffer,
                                      unsigned long long count) {
  return archive_read_back_cpp::ReadStored(&disk, sector, static_cast<char*>(buffer), count, disk.GetSectorSize());
}

std::unique_ptr<Fdisk::SimpleDisk> BuildArchiveBackupGpt(stddisk& disk, unsigned long long& first) {
  unsigned long long at = 0;
  std::unique_ptr<archive_read_back_cpp::ArchiveMemorySectors> backup = archive_read_back_cpp::BackupGptCopy(disk, disk.GetSectorSize(), disk.GetMaxAbsSector(), at);
  if (!backup) return nullptr;
  // Only where the archive does not store the backup header: a stored copy
  // (a sector-by-sector backup) reads as stored.
  const unsigned long long count = backup->GetMaxAbsSector() + 1;
  std::vector<char> probe(disk.GetSectorSize());
  const Common::Error stored = disk.IoOp(Fdisk::DiskOpRead, at + count - 1, probe.data(), 1);
  if (!archive_read_back_cpp::NotStored(stored)) return nullptr;
  first = at;
  return backup;
}
