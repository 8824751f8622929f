// The sector-image appender (resizer/backup/image_appender.h) over the input
// as an archive: appending a point that continues the first stored
// partition (its earlier map, digests and incremental hashes read from the
// input), or taking the first point out. Whatever the input holds, the
// appender refuses it with an error or does the work; a failed append or
// removal leaves the file byte for byte as it was, and one that succeeds
// leaves an archive that opens, whose new point reads back as its source.
// An encrypted archive is opened with the password "fuzz" (its new point's
// content is not compared).
//
// A chunk the new point takes over from the partition it continues is not
// stored again: the writer keeps the earlier chunk because the earlier
// digest of that chunk equals the digest of what it read now. The archive's
// digests are believed, as every incremental backup believes its index, so
// an input whose digest was forged to match reads back the earlier chunk.
// Such a chunk is checked against what the archive said (the earlier entry,
// and the earlier digest equal to the new content's) and not read, as its
// stored bytes may be as damaged as the earlier point has them; every other
// chunk is read back and compared with the disk.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backup/crypt/hash.h"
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

// The bytes the writer digests for chunk `chunk` of a partition stored
// sector by sector from `first`: the bitmap of the blocks present, then
// their sectors.
std::vector<unsigned char> ChunkContent(Testing::MemoryDisk& disk, unsigned long long first,
                                        unsigned long long blocks, unsigned int blockSize, unsigned int chunkBlocks,
                                        unsigned long long chunk) {
  const unsigned long long s = chunk * chunkBlocks;
  const unsigned long long e = std::min(s + chunkBlocks, blocks);
  std::vector<unsigned char> bytes((chunkBlocks + 7) / 8, 0);
  for (unsigned long long j = s; j < e; ++j) bytes[(j - s) / 8] |= static_cast<unsigned char>(1u << ((j - s) % 8));
  const auto from = disk.Data().begin() + static_cast<long>((first + s * blockSize) * 512);
  bytes.insert(bytes.end(), from, from + static_cast<long>((e - s) * blockSize * 512));
  return bytes;
}

// The earlier partition's digest of its chunk `chunk` (its digests are
// packed, one per stored chunk in chunk order).
std::string EarlierDigest(const std::string& appended, const resizer::BackupImageOpener::SequentialChunkMap& map,
                          const resizer::PartitionPositions& positions, unsigned long long chunk) {
  unsigned long long slot = 0;
  for (unsigned long long i = 0; i < chunk; ++i)
    if (map.Item(i).size != 0) ++slot;
  FUZZ_CHECK(positions.chunkHash.position <= appended.size() &&
             positions.chunkHash.size <= appended.size() - positions.chunkHash.position &&
             16 * (slot + 1) <= positions.chunkHash.size);
  return appended.substr(static_cast<std::size_t>(positions.chunkHash.position + 16 * slot), 16);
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
  const unsigned int parent = storedExtra.ParentIndex;
  // The disk has no processor but the raw one: every point appended here
  // is stored sector by sector.
  const bool bySector = storedExtra.HighBackupLevel;
  FreeExtraPartitionParameters(storedExtra);
  // (The map of an encrypted archive is not read here.)
  if (encrypted) return 0;
  std::unique_ptr<resizer::ImageStream> stream(reader->OpenStream(positions.map, stored.Size));
  FUZZ_CHECK(stream != nullptr);
  Testing::MemoryFile mapFile(appended);
  const unsigned char* source = disk.Data().data() + params.FirstSector * 512;
  if (reader->IsHybridBackup()) {
    // A hybrid point shares chunks by digest with every old partition; its
    // content is compared only when it shares none.
    const resizer::BackupImageOpener::HybridChunkMap map(&mapFile, positions.map);
    for (unsigned long long i = 0; i < map.Count(); ++i)
      if (map.Item(i).size != 0 && map.Item(i).offset < archive.size()) return 0;
    std::vector<unsigned char> bytes(stored.Size * 512);
    FUZZ_CHECK(stream->IoOp(Fdisk::DiskOpRead, 0, bytes.data(), stored.Size).IsSuccess());
    FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), source));
    return 0;
  }
  FUZZ_CHECK(bySector);
  // Whole blocks of the stream's grid are stored; a tail shorter than a
  // block is not.
  const resizer::BackupImageOpener::SequentialChunkMap map(&mapFile, positions.map);
  FUZZ_CHECK(map.Alignment() == 0);
  const unsigned long long blocks = stored.Size / map.BlockSize();
  const unsigned long long whole = blocks * map.BlockSize();
  const unsigned long long chunkSectors = static_cast<unsigned long long>(map.BlocksPerChunk()) * map.BlockSize();
  std::unique_ptr<resizer::BackupImageOpener::SequentialChunkMap> earlierMap;
  resizer::PartitionPositions earlier;
  for (unsigned long long chunk = 0; chunk * chunkSectors < whole; ++chunk) {
    const unsigned long long begin = chunk * chunkSectors;
    const unsigned long long end = std::min(whole, (chunk + 1) * chunkSectors);
    const bool taken = chunk < map.Count() && map.Item(chunk).size != 0 && map.Item(chunk).offset < archive.size();
    if (!taken) {
      std::vector<unsigned char> bytes((end - begin) * 512);
      FUZZ_CHECK(stream->IoOp(Fdisk::DiskOpRead, begin, bytes.data(), end - begin).IsSuccess());
      FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), source + begin * 512));
      continue;
    }
    // (Not read: the earlier chunk is as good as the archive kept it.)
    // Taken over: only from the partition this one continues, at the same
    // chunk, whose digest said it holds what the disk holds now.
    FUZZ_CHECK(parent != 0 && parent < last && reader->GetImageType(parent) == resizer::kItemPartition);
    if (!earlierMap) {
      PartitionParameters earlierParams;
      ExtraPartitionParameters e;
      FUZZ_CHECK(reader->GetPartitionImageParameters(parent, earlierParams, e, earlier).IsSuccess());
      FreeExtraPartitionParameters(e);
      earlierMap = std::make_unique<resizer::BackupImageOpener::SequentialChunkMap>(&mapFile, earlier.map);
    }
    FUZZ_CHECK(chunk < earlierMap->Count() && earlierMap->Item(chunk).offset == map.Item(chunk).offset &&
               earlierMap->Item(chunk).size == map.Item(chunk).size);
    const std::vector<unsigned char> content =
        ChunkContent(disk, params.FirstSector, blocks, map.BlockSize(), map.BlocksPerChunk(), chunk);
    unsigned char digest[16];
    FUZZ_CHECK(Crypto::DigestInto(Crypto::kHashMD5, content.data(), content.size(), digest));
    FUZZ_CHECK(EarlierDigest(appended, *earlierMap, earlier, chunk) ==
               std::string(reinterpret_cast<const char*>(digest), 16));
  }
  return 0;
}
