// The sector-image appender (resizer/backup/image_appender.h) over the input
// as an archive: appending a point that continues the first stored
// partition (its earlier map, digests and incremental hashes read from the
// input), or taking the first point out. Whatever the input holds, the
// appender refuses it with an error or does the work; a failed append or
// removal leaves the file byte for byte as it was, and one that succeeds
// leaves an archive that opens, whose new point reads back as its source.
// An encrypted archive is opened with the password "fuzz" (its new point's
// content is not compared).

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backup/crypt/recover.h"
#include "common/text.h"
#include "fuzz/fuzz.h"
#include "resizer/backup/image_appender.h"
#include "resizer/backup/image_reader.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_archive_file.h"

namespace {

constexpr unsigned long long kDiskSectors = 8192;

const Common::WString& Password() {
  static const Common::WString password = Common::ToWString(u"fuzz");
  return password;
}

std::unique_ptr<resizer::BackupImageReader> Open(const std::string& bytes) {
  resizer::BackupImageReader* reader = nullptr;
  if (resizer::BackupImageReader::Create(new Testing::MemoryFile(bytes), reader).Failed()) return nullptr;
  std::unique_ptr<resizer::BackupImageReader> owned(reader);
  if (owned->IsEncrypted() && owned->SetPassword(Password()).Failed()) return nullptr;
  return owned;
}

// The first stored partition that fits the disk the new point is read from.
bool FirstPartition(resizer::BackupImageReader& reader, PartitionParameters& params, ExtraPartitionParameters& extra) {
  for (unsigned int i = 0; i < reader.GetImagesCount(); ++i) {
    if (reader.GetImageType(i) != resizer::kItemPartition) continue;
    resizer::PartitionPositions positions;
    if (reader.GetPartitionImageParameters(i, params, extra, positions).Failed()) return false;
    return params.SectorSize == 512 && params.Size != 0 && params.FirstSector < kDiskSectors &&
           params.Size <= kDiskSectors - params.FirstSector;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool raw = (EnableNONE(), true);
  (void)raw;
  const std::string archive(reinterpret_cast<const char*>(data), size);
  PartitionParameters params;
  ExtraPartitionParameters extra;
  bool append = false;
  if (std::unique_ptr<resizer::BackupImageReader> reader = Open(archive)) append = FirstPartition(*reader, params, extra);

  auto* file = new Testing::ScriptedArchiveFile(archive);
  file->AnswerRequest(resizer::kIoctlDeallocate);
  file->AnswerRequest(resizer::kIoctlDeallocateDone);
  BackupImageBuilder* made = nullptr;
  if (BackupImageBuilder::Append(file, made).Failed()) {
    FreeExtraPartitionParameters(extra);
    return 0;
  }
  std::unique_ptr<BackupImageBuilder> builder(made);
  const bool encrypted = builder->IsEncrypted();
  if (encrypted) (void)Crypto::SetPassword(*builder, Password());

  if (!append) {
    const unsigned int first = 0;
    const Common::Error removed = builder->RemovePoints(&first, 1, nullptr);
    if (removed.Failed()) {
      FUZZ_CHECK(file->Data() == archive);
    } else {
      FUZZ_CHECK(Open(file->Data()) != nullptr);
    }
    return 0;
  }

  // The partition as it stands now: a pattern, read sector by sector.
  Testing::MemoryDisk disk(kDiskSectors);
  for (std::size_t i = 0; i < disk.Data().size(); ++i)
    disk.Data()[i] = static_cast<unsigned char>((i / 512) * 131 + i * 7);
  // Stored as it was recorded; a file system without its processor here is
  // read sector by sector.
  params.Disk = &disk;
  params.CandidateTypes = 0;
  BackupImageBuilderBase::Parameters p;
  builder->GetParameters(p);
  p.chunk_size = 16384;
  builder->SetParameters(p);
  builder->BackupPartition(1, params, extra, false);
  FreeExtraPartitionParameters(extra);
  const Common::Error committed = builder->CommitBackup(nullptr, nullptr, nullptr);
  if (committed.Failed()) {
    FUZZ_CHECK(file->Data() == archive);
    return 0;
  }
  const std::string appended = file->Data();
  builder.reset();
  std::unique_ptr<resizer::BackupImageReader> reader = Open(appended);
  FUZZ_CHECK(reader != nullptr);
  // The new point's partition is the last item.
  const unsigned int last = reader->GetImagesCount() - 1;
  FUZZ_CHECK(reader->GetImageType(last) == resizer::kItemPartition);
  PartitionParameters stored;
  ExtraPartitionParameters storedExtra;
  resizer::PartitionPositions positions;
  FUZZ_CHECK(reader->GetPartitionImageParameters(last, stored, storedExtra, positions).IsSuccess());
  FreeExtraPartitionParameters(storedExtra);
  // (The map of an encrypted archive is not read here.)
  if (encrypted) return 0;
  // Whole blocks of the stream's grid are stored; a tail shorter than a
  // block is not.
  Testing::MemoryFile mapFile(appended);
  const resizer::BackupImageOpener::SequentialChunkMap map(&mapFile, positions.map);
  const unsigned long long whole = stored.Size - stored.Size % map.BlockSize();
  std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(positions.map, stored.Size));
  std::vector<unsigned char> bytes(whole * 512);
  if (whole != 0) FUZZ_CHECK(stream->IoOp(Fdisk::DiskOpRead, 0, bytes.data(), whole).IsSuccess());
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), disk.Data().begin() + static_cast<long>(params.FirstSector * 512)));
  return 0;
}
