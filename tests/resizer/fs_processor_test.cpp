#include "resizer/fs_processor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/parameters.h"
#include "testing/fdisk_disks.h"
#include "tests/resizer/error_text.h"

namespace fs_processor_test {

using ResizerTest::TextOf;

// Records every transfer that reaches it.
class RecordingDisk : public Testing::MemoryDisk {
 public:
  using MemoryDisk::MemoryDisk;
  struct Call {
    int op;
    unsigned long long start, count;
    const void* buffer;
  };
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    calls.push_back({op, start, count, buffer});
    return MemoryDisk::IoOp(op, start, buffer, count);
  }
  std::vector<Call> calls;
};

class TestProcessor : public resizer::FSProcessor {
 public:
  fs_type FSType() const override { return FsType::kExt2; }
  void ReadSuperblock() override {}
  void ReadControlStructures(unsigned int, const PartitionParameters*) override {}
  void CalculateParameters(const FormatParameters&, FSProcessor*) override {}
  void Resize(FSProcessor*) override {}
  void Format() override {}
  void GetBitmap(resizer::Bitmap&) override {}

  void SetBlocks(unsigned int sectors, unsigned long long count) {
    blockSectors = sectors;
    blockCount = count;
  }
  void SetCounters(unsigned long long files, unsigned long long dirs, unsigned long long bytes) {
    fileCount = files;
    directoryCount = dirs;
    fileBytes = bytes;
    freeBlocks = 3;
    badBlocks = 1;
    fsFlags = 0x41;
    label[0] = 'L';
    label[1] = 'b';
    minimalCloneSectors = 10;
  }
  const unsigned char* VolumeId() const { return volumeId; }
  const unsigned short* Label() const { return label; }
  void SetToCopy(unsigned long long n) { sectorsToCopy = n; }
};

struct Fixture {
  RecordingDisk disk{1000, 512};
  TestProcessor proc;
  resizer::AlignedBuffer buffer;
  Fixture() {
    proc.SetPlacement(&disk, 0, 100, 64, nullptr, nullptr, nullptr, nullptr);
    buffer.Allocate(64 * 512 + 512, 512);
  }
};

TEST(ResizerFSProcessor, ReadAndWriteStayInsideThePartition) {
  Fixture f;
  EXPECT_EQ(f.proc.GetSectorSize(), 512u);
  f.proc.Read(0, 64, f.buffer.Data());
  ASSERT_EQ(f.disk.calls.size(), 1u);
  EXPECT_EQ(f.disk.calls[0].start, 100u);
  EXPECT_INTERNAL(f.proc.Read(1, 64, f.buffer.Data()), "Internal error: attempt to read outside partition");
  EXPECT_INTERNAL(f.proc.Read(64, 1, f.buffer.Data()), "Internal error: attempt to read outside partition");
  EXPECT_INTERNAL(f.proc.Read(~0ull, 2, f.buffer.Data()), "Internal error: attempt to read outside partition");
  EXPECT_INTERNAL(f.proc.Write(60, 5, f.buffer.Data()), "Internal error: attempt to write outside partition");
  EXPECT_INTERNAL(f.proc.Read(0, 1, f.buffer.Data() + 8), "Internal error: unaligned read");
  EXPECT_INTERNAL(f.proc.Write(0, 1, f.buffer.Data() + 8), "Internal error: unaligned write");
  EXPECT_EQ(f.disk.calls.size(), 1u);  // no refused request reached the disk
  EXPECT_EQ(f.proc.GetSectorsWritten(), 0u);
}

TEST(ResizerFSProcessor, DiskFailuresKeepTheirCauseAndCancelComesAfterTheWrite) {
  Testing::MemoryDisk inner(200, 512);
  Testing::FaultyDisk faulty(&inner);
  TestProcessor proc;
  bool volatile cancel = false;
  proc.SetPlacement(&faulty, 512, 10, 50, &cancel, nullptr, nullptr, nullptr);
  resizer::AlignedBuffer b;
  b.Allocate(4096, 512);
  faulty.FailSector(15);
  try {
    proc.Read(5, 1, b.Data());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70003u);
    EXPECT_EQ(e.GetSuberror().GetCode(), Testing::FdiskInjectedError().GetCode());
  }
  try {
    proc.Write(5, 1, b.Data());
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70004u);
  }
  EXPECT_EQ(proc.GetSectorsWritten(), 0u);
  cancel = true;
  std::memset(b.Data(), 0x5A, 512);
  try {
    proc.Write(0, 1, b.Data());
    ADD_FAILURE();
  } catch (const resizer::Canceled& e) {
    EXPECT_EQ(e.GetCode(), 0x70022u);
  }
  EXPECT_EQ(proc.GetSectorsWritten(), 1u);
  EXPECT_EQ(inner.Sector(10)[0], 0x5A);
  proc.DisableCancel();
  EXPECT_NO_THROW(proc.Write(0, 1, b.Data()));
}

TEST(ResizerFSProcessor, BlockListsMergeConsecutiveBlocks) {
  Fixture f;
  f.proc.SetBlocks(2, 32);
  const unsigned long long blocks[] = {5, 6, 7, 9};
  f.proc.WriteBlocks(blocks, 4, f.buffer.Data());
  ASSERT_EQ(f.disk.calls.size(), 2u);
  EXPECT_EQ(f.disk.calls[0].start, 110u);
  EXPECT_EQ(f.disk.calls[0].count, 6u);
  EXPECT_EQ(f.disk.calls[0].buffer, f.buffer.Data());
  EXPECT_EQ(f.disk.calls[1].start, 118u);
  EXPECT_EQ(f.disk.calls[1].count, 2u);
  EXPECT_EQ(f.disk.calls[1].buffer, f.buffer.Data() + 3 * 2 * 512);
  EXPECT_EQ(f.proc.GetSectorsWritten(), 8u);
  const unsigned long long far[] = {1ull << 63};
  EXPECT_INTERNAL(f.proc.ReadBlocks(far, 1, f.buffer.Data()), "Internal error: attempt to read outside partition");
  f.proc.SetToCopy(8);
  EXPECT_NO_THROW(f.proc.CheckSectorsCopied());
  f.proc.SetToCopy(9);
  EXPECT_INTERNAL(f.proc.CheckSectorsCopied(), "Internal error: number of copied sectors differs from counted");
}

TEST(ResizerFSProcessor, PlacementChecksTheSectorSize) {
  Testing::MemoryDisk disk(10, 512);
  TestProcessor p;
  EXPECT_INTERNAL(p.SetPlacement(&disk, 4096, 0, 1, nullptr, nullptr, nullptr, nullptr),
                  "Internal error: sector size does not match in SetPlacement");
  EXPECT_INTERNAL(p.SetPlacement(nullptr, 0, 0, 1, nullptr, nullptr, nullptr, nullptr),
                  "Internal error: sector size not specified");
  const unsigned long long recorded[4] = {7, 8, 9, 10};
  p.SetPlacement(nullptr, 4096, 3, 9, nullptr, nullptr, nullptr, recorded);
  EXPECT_EQ(p.GetSectorSize(), 4096u);
  EXPECT_EQ(p.GetRecordedSectors()[3], 10u);
  // Geometry: 63 sectors per track, 255 heads.
  p.SetPlacement(&disk, 0, 0, 10, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(p.GetGeometry(), 63u | (255u << 16));
}

TEST(ResizerFSProcessor, ChunkSize) {
  TestProcessor p;
  p.SetPlacement(nullptr, 512, 0, 100, nullptr, nullptr, nullptr, nullptr);
  p.SetBlocks(8, 10);
  EXPECT_INTERNAL(p.SetHybridBackupChunkSize(0), "Internal error: invalid chunk size");
  EXPECT_INTERNAL(p.SetHybridBackupChunkSize(4097), "Internal error: invalid chunk size");
  p.SetHybridBackupChunkSize(65536);
  EXPECT_EQ(p.GetBlocksPerChunk(), 16u);
}

TEST(ResizerFSProcessor, SavedInformationRoundTripsAndIsChecked) {
  Fixture f;
  f.proc.SetBlocks(4, 16);
  f.proc.SetCounters(11, 12, 13);
  PartitionParameters saved;
  f.proc.SaveInformation(saved);
  EXPECT_EQ(static_cast<int>(saved.FSType), 6);
  EXPECT_EQ(saved.FSSize, 64u);
  EXPECT_EQ(saved.StatedFSSize, 64u);
  EXPECT_EQ(saved.MinimalCloneSize, 10u);
  EXPECT_EQ(saved.CancelFlag, nullptr);
  EXPECT_EQ(saved.FirstSector, 100u);

  TestProcessor other;
  other.LoadInformation(saved);
  PartitionParameters again;
  other.SaveInformation(again);
  EXPECT_EQ(again.BlockCount, 16u);
  EXPECT_EQ(again.BlockSize, 4u);
  EXPECT_EQ(again.FreeBlockCount, 3u);
  EXPECT_EQ(again.BadBlockCount, 1u);
  EXPECT_EQ(again.FilesCount, 11u);
  EXPECT_EQ(again.DirectoriesCount, 12u);
  EXPECT_EQ(again.FileBytes, 13u);
  EXPECT_EQ(again.Flags, 0x41u);
  EXPECT_EQ(again.MinimalCloneSize, 10u);
  EXPECT_EQ(std::memcmp(again.SerialNumber, saved.SerialNumber, 16), 0);
  EXPECT_EQ(std::memcmp(again.VolumeLabel, saved.VolumeLabel, 512), 0);
  EXPECT_EQ(again.Disk, nullptr);  // placement is not loaded

  struct Bad {
    unsigned int sector;
    unsigned long long fsSize, blocks, bad, free;
    unsigned int blockSize;
  } bad[] = {{0, 64, 16, 0, 0, 1}, {512, 0, 16, 0, 0, 1}, {512, 64, 0, 0, 0, 1},
             {512, 64, 16, 17, 0, 1}, {512, 64, 16, 1, 16, 1}, {512, 64, 16, 0, 0, 0}};
  for (const Bad& b : bad) {
    PartitionParameters p;
    p.SectorSize = b.sector;
    p.FSSize = b.fsSize;
    p.BlockCount = b.blocks;
    p.BadBlockCount = b.bad;
    p.FreeBlockCount = b.free;
    p.BlockSize = b.blockSize;
    EXPECT_INTERNAL(other.LoadInformation(p), "Internal error: invalid generic partition information");
  }
}

TEST(ResizerFSProcessor, DefaultSlots) {
  TestProcessor p;
  resizer::Bitmap b;
  EXPECT_INTERNAL(p.SetFileFilterBitmap(b), "Internal error: file filtering not supported");
  EXPECT_THROW(p.MergeWith(nullptr, nullptr), resizer::MergeImpossible);
  EXPECT_THROW(p.RestoreFromHybridBackup(), resizer::UnsupportedImageVersion);
  FormatParameters fp;
  EXPECT_THROW(p.SetVolumeLabel(fp), resizer::UnableToSetVolumeLabel);
  resizer::NumberArray journal;
  journal.Init(5, 3);
  p.GetJournaledBlocks(journal);
  EXPECT_EQ(journal.Count(), 0u);
  EXPECT_EQ(journal.Words(), nullptr);
  resizer::NumberArray meta;
  p.GetMetadata(meta);
  EXPECT_EQ(meta.Count(), 1u);
  EXPECT_EQ(meta.Get(0), 0u);
  EXPECT_EQ(p.VirtualJournalReplay(), nullptr);
  // Not on a snapshot volume: the snapshot services refuse.
  EXPECT_THROW(p.GetNextSnapshotSector(), resizer::SnapshotError);
  // Fresh processors get a fresh identifier.
  TestProcessor q;
  EXPECT_NE(std::memcmp(p.VolumeId(), q.VolumeId(), 16), 0);
}

struct AreaCase {
  std::vector<int> used;
  unsigned int length;
  std::vector<std::pair<unsigned long long, unsigned int>> areas;  // of the first chunk
  unsigned int bytes;
};

TEST(ResizerFSProcessor, DefaultChunkEnumerator) {
  TestProcessor p;
  p.SetPlacement(nullptr, 512, 0, 1000, nullptr, nullptr, nullptr, nullptr);
  p.SetBlocks(2, 40);
  constexpr unsigned long long Z = resizer::ChunkEnumerator::Area::kZeroFill;
  const AreaCase cases[] = {
      {{0}, 8, {{0, 2}}, 1024},
      {{1, 2, 5}, 8, {{Z, 2}, {2, 4}, {Z, 4}, {10, 2}}, 6 * 1024},
      {{9, 10}, 8, {{Z, 2}, {18, 4}}, 3 * 1024},
      {{39}, 16, {{Z, 14}, {78, 2}}, 8 * 1024},  // the bitmap ends inside the chunk
  };
  for (const AreaCase& c : cases) {
    resizer::Bitmap used;
    used.Init(40, 0);
    for (int b : c.used) used.Set(b, true);
    p.SetHybridBackupChunkSize(c.length * 1024ull);
    std::unique_ptr<resizer::ChunkEnumerator> e(p.GetChunkEnumerator(used));
    std::vector<resizer::ChunkEnumerator::Area> areas(c.length);
    const unsigned int n = e->GetReadAreas(areas.data());
    ASSERT_EQ(n, c.areas.size());
    for (unsigned int i = 0; i < n; ++i) {
      EXPECT_EQ(areas[i].sector, c.areas[i].first) << i;
      EXPECT_EQ(areas[i].count, c.areas[i].second) << i;
    }
    EXPECT_EQ(e->PostProcess(nullptr), c.bytes);
    EXPECT_FALSE(e->CustomAddressing());
  }

  resizer::Bitmap used;
  used.Init(40, 0);
  p.SetHybridBackupChunkSize(8 * 1024);
  EXPECT_INTERNAL(delete p.GetChunkEnumerator(used), "Internal error: block bitmap is empty");
  for (int b : {1, 2, 5, 17, 39}) used.Set(b, true);
  std::unique_ptr<resizer::ChunkEnumerator> e(p.GetChunkEnumerator(used));
  std::vector<unsigned long long> keys{e->GetKey()};
  while (e->NextChunk()) keys.push_back(e->GetKey());
  EXPECT_EQ(keys, (std::vector<unsigned long long>{0, 32, 64}));
  EXPECT_FALSE(e->NextChunk());
  EXPECT_EQ(e->GetKey(), 64u);
  e->FindChunk(0);  // first sector of a chunk whose first block is unused
  EXPECT_EQ(e->GetKey(), 0u);
  e->FindChunk(35);  // block 17
  EXPECT_EQ(e->GetKey(), 32u);
  EXPECT_INTERNAL(e->FindChunk(7), "Internal error: attempt to map unused sector");  // block 3
  EXPECT_INTERNAL(e->FindChunk(8), "Internal error: attempt to map unused sector");  // block 4
  EXPECT_INTERNAL(e->FindChunk(48), "Internal error: attempt to map unused sector");  // chunk 3 is empty
}

TEST(ResizerParameters, MetadataSizeAndOwnedArrays) {
  PartitionParameters p;
  p.FSType = FsType::kFat16;
  p.ReservedSectors = 1;
  p.FATCount = 2;
  p.FATSize = 200;
  p.RootSize = 32;
  EXPECT_EQ(resizer::MetadataSize(p), 433u);
  p.FSType = FsType::kFat32;
  EXPECT_EQ(resizer::MetadataSize(p), 401u);
  p.FSType = FsType::kNtfs;
  EXPECT_EQ(resizer::MetadataSize(p), 0u);

  GroupParameters empty, copy;
  CopyGroupParameters(copy, empty);
  EXPECT_EQ(copy.Members, nullptr);
  GroupParameters three;
  three.MemberCount = 3;
  three.Members = new unsigned int[3]{4, 5, 6};
  CopyGroupParameters(copy, three);
  ASSERT_NE(copy.Members, three.Members);
  EXPECT_EQ(copy.Members[2], 6u);
  FreeGroupParameters(three);
  FreeGroupParameters(copy);

  RaidExtent pieces[3] = {{100, 50, 0}, {2048, 10, 1}, {7, 1, 2}};
  RaidMember plexes[2] = {{1, 2, pieces}, {2, 1, pieces + 2}};
  ExtraPartitionParameters source;
  source.PSType = 0x10;
  source.Raid.Type = 5;
  source.Raid.MemberCount = 2;
  source.Raid.Members = plexes;
  ExtraPartitionParameters raid;
  CopyExtraPartitionParameters(raid, source);
  ASSERT_NE(raid.Raid.Members, plexes);
  EXPECT_EQ(raid.Raid.Type, 5);
  ASSERT_EQ(raid.Raid.MemberCount, 2u);
  EXPECT_EQ(raid.Raid.Members[0].ExtentCount, 2u);
  EXPECT_EQ(raid.Raid.Members[0].Extents[1].Start, 2048u);
  EXPECT_EQ(raid.Raid.Members[1].Value, 2u);
  EXPECT_EQ(raid.Raid.Members[1].Extents[0].DiskNumber, 2u);
  FreeExtraPartitionParameters(raid);

  ExtraPartitionParameters gpt = source;
  gpt.PSType = 8;
  ExtraPartitionParameters gptCopy;
  CopyExtraPartitionParameters(gptCopy, gpt);
  EXPECT_EQ(gptCopy.Raid.Members, nullptr);  // no layout without the group bits
  EXPECT_EQ(gptCopy.Raid.MemberCount, 0u);
  FreeExtraPartitionParameters(gpt);  // must not release the caller's plexes

  FormatParameters fp;
  fp.MergeDirName = new unsigned short[4]{'d', 'i', 'r', 0};
  FreeFormatParameters(fp);
}

}  // namespace
