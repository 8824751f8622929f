#include "resizer/partition_operations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fs_processor.h"
#include "testing/fdisk_disks.h"
#include "tests/resizer/error_text.h"

namespace partition_operations_test {

using ResizerTest::TextOf;

// What the fakes were asked, for the assertions.
struct Journal {
  bool sawSaved = false;
  bool calculateGotSource = false;
  bool volatile* cancelDuringCopy = nullptr;  // raised after the first sector
  int failCopyAfter = -1;      // sectors written before the copy fails
  int labelMode = 0;           // 0 in place, 1 refuse (rewrite needed), 2 write then fail
  bool rewriteKeepsLabel = true;
  std::vector<std::string> steps;
} g;

// A file system that sits wherever sector 0 begins with "FK" and its type.
template <int T>
class Fake : public resizer::FSProcessor {
 public:
  fs_type FSType() const override { return static_cast<fs_type>(T); }
  void ReadSuperblock() override {
    resizer::AlignedBuffer b;
    b.Allocate(sectorSize, sectorSize);
    Read(0, 1, b.Data());
    if (b.Data()[0] != 'F' || b.Data()[1] != 'K' || b.Data()[2] != T) throw resizer::InvalidFileSystem(COMMON_LOCATION);
    if (b.Data()[3] == 'D')
      throw resizer::ErrorInSuperblock(COMMON_LOCATION, resizer::UnsupportedFSVersion::kCode,
                                       TEXT_RESERR_UnsupportedFSVersion);
    blockSectors = 1;
    blockCount = fsSectors;
    freeBlocks = fsSectors / 2;
    std::memcpy(label, b.Data() + 8, 32);
  }
  void ReadControlStructures(unsigned int, const PartitionParameters* saved) override {
    g.steps.push_back("read");
    g.sawSaved = saved != nullptr;
    resizer::AlignedBuffer b;
    b.Allocate(sectorSize, sectorSize);
    Read(1, 1, b.Data());  // a cancelled check stops here
    freeBlocks = fsSectors / 4;
  }
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override {
    g.calculateGotSource = source != nullptr;
    blockSectors = 1;
    blockCount = fsSectors;
    if (format.SetVolumeLabel && g.rewriteKeepsLabel) std::memcpy(label, format.VolumeLabel, sizeof label);
  }
  void Resize(FSProcessor* source) override {
    g.steps.push_back("resize");
    resizer::AlignedBuffer b;
    b.Allocate(sectorSize, sectorSize);
    for (unsigned long long s = 0; s < fsSectors; ++s) {
      if (g.failCopyAfter >= 0 && s == static_cast<unsigned long long>(g.failCopyAfter))
        throw resizer::WriteError(COMMON_LOCATION);
      source->Read(s, 1, b.Data());
      if (s == 0) std::memcpy(b.Data() + 8, label, 32);
      Write(s, 1, b.Data());
      if (s == 0 && g.cancelDuringCopy != nullptr) *g.cancelDuringCopy = true;
    }
  }
  void Format() override { g.steps.push_back("format"); }
  void SetVolumeLabel(const FormatParameters& format) override {
    if (g.labelMode == 1) throw resizer::ResizeRequired(COMMON_LOCATION);
    resizer::AlignedBuffer b;
    b.Allocate(sectorSize, sectorSize);
    Read(0, 1, b.Data());
    std::memcpy(b.Data() + 8, format.VolumeLabel, 32);
    Write(0, 1, b.Data());
    if (g.labelMode == 2) throw resizer::WriteError(COMMON_LOCATION);
    std::memcpy(label, format.VolumeLabel, 32);
  }
  FSProcessor* MergeWith(FSProcessor* other, const unsigned short*) override {
    g.steps.push_back("merge");
    return new Fake<T>(this, other);
  }
  void GetBitmap(resizer::Bitmap& bitmap) override { bitmap.Init(blockCount, 0); }

  Fake() = default;

 private:
  // The merged processor owns both halves.
  Fake(FSProcessor* first, FSProcessor* second) : m_first(first), m_second(second) {
    fsSectors = first->GetFSSectors() + second->GetFSSectors();
    blockSectors = 1;
    blockCount = fsSectors;
  }
  std::unique_ptr<FSProcessor> m_first, m_second;
};

constexpr unsigned int kSectors = 64;

class PartitionOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Journal();
    resizer::RegisterCreator(FsType::kNone, &resizer::Registrator<Fake<0>>::Create);
    resizer::RegisterCreator(FsType::kExt2, &resizer::Registrator<Fake<6>>::Create);
    resizer::RegisterCreator(FsType::kFat16, &resizer::Registrator<Fake<12>>::Create);
    Mark(0, 6);
  }
  // Puts a fake file system of `type` at `first`.
  void Mark(unsigned long long first, int type, char flag = 0) {
    unsigned char* s = disk.Sector(first);
    s[0] = 'F';
    s[1] = 'K';
    s[2] = static_cast<unsigned char>(type);
    s[3] = static_cast<unsigned char>(flag);
    for (unsigned int i = 1; i < kSectors; ++i) disk.Sector(first + i)[0] = static_cast<unsigned char>(i);
  }
  PartitionParameters Partition(unsigned long long first = 0, unsigned long long size = kSectors) {
    PartitionParameters p;
    p.Disk = &disk;
    p.FirstSector = first;
    p.Size = size;
    p.CandidateTypes = (1u << 6) | (1u << 12);
    p.CancelFlag = &cancel;
    return p;
  }
  FormatParameters Labelled(const char* text, int type = 6) {
    FormatParameters f;
    f.FS = static_cast<fs_type>(type);
    f.SetVolumeLabel = true;
    for (size_t i = 0; text[i] != 0; ++i) f.VolumeLabel[i] = static_cast<unsigned short>(text[i]);
    return f;
  }

  Testing::MemoryDisk disk{400, 512};
  bool volatile cancel = false;
};

TEST_F(PartitionOperationsTest, DetectAndCheckFillTheRecord) {
  PartitionParameters p = Partition();
  p.WriteCounter = 77;
  ASSERT_TRUE(resizer::entry::DetectFileSystem(p).IsSuccess());
  EXPECT_EQ(6, static_cast<int>(p.FSType));
  EXPECT_EQ(kSectors, p.BlockCount);
  EXPECT_EQ(kSectors / 2, p.FreeBlockCount);
  EXPECT_EQ(0, p.UsefulInformation);
  EXPECT_EQ(77u, p.WriteCounter);
  EXPECT_EQ(&disk, p.Disk);
  EXPECT_TRUE(g.steps.empty());

  ASSERT_TRUE(p.Check().IsSuccess());
  EXPECT_EQ(kSectors / 4, p.FreeBlockCount);
  EXPECT_EQ(1, p.UsefulInformation);
  EXPECT_FALSE(g.sawSaved);  // the record was not checked before
  // A checked record of the same type hands its parameters on.
  ASSERT_TRUE(resizer::entry::Check(p).IsSuccess());
  EXPECT_TRUE(g.sawSaved);
  ASSERT_TRUE(p.FastCheck().IsSuccess());
  EXPECT_EQ(0, p.UsefulInformation);
}

TEST_F(PartitionOperationsTest, FailuresAreStoredInTheRecord) {
  PartitionParameters empty = Partition(0, 0);
  const Common::Error e = resizer::entry::DetectFileSystem(empty);
  EXPECT_EQ(resizer::InvalidPartitionSize::kCode, e.GetCode());
  EXPECT_EQ(e.GetCode(), empty.Error.GetCode());
  EXPECT_EQ(0, empty.UsefulInformation);
  EXPECT_EQ(0u, empty.CandidateTypes);

  // A damaged superblock names the damaged type.
  Mark(100, 12, 'D');
  PartitionParameters damaged = Partition(100);
  EXPECT_EQ(resizer::UnsupportedFSVersion::kCode, resizer::entry::Check(damaged).GetCode());
  EXPECT_EQ(12, static_cast<int>(damaged.FSType));
  EXPECT_EQ(resizer::UnsupportedFSVersion::kCode, damaged.Error.GetCode());

  PartitionParameters noDisk = Partition();
  noDisk.Disk = nullptr;
  EXPECT_EQ("Internal error: source drive not specified", TextOf(resizer::entry::Check(noDisk)));
}

TEST_F(PartitionOperationsTest, CancelledCheckLeavesTheRecordAsItWas) {
  PartitionParameters p = Partition();
  ASSERT_TRUE(p.DetectFileSystem().IsSuccess());
  const PartitionParameters before = p;
  cancel = true;
  EXPECT_EQ(resizer::Canceled::kCode, resizer::entry::Check(p).GetCode());
  EXPECT_EQ(before.FreeBlockCount, p.FreeBlockCount);
  EXPECT_EQ(before.BlockCount, p.BlockCount);
  EXPECT_EQ(before.FSSize, p.FSSize);
  EXPECT_EQ(before.UsefulInformation, p.UsefulInformation);
  EXPECT_EQ(0, std::memcmp(before.VolumeLabel, p.VolumeLabel, sizeof p.VolumeLabel));
  EXPECT_TRUE(p.Error.IsSuccess());
  EXPECT_EQ(before.FSType, p.FSType);
  EXPECT_EQ(before.CandidateTypes, p.CandidateTypes);
}

TEST_F(PartitionOperationsTest, InPlaceCopyCannotBeCancelledAndReportsAChangeOnFailure) {
  PartitionParameters source = Partition(0);
  ASSERT_TRUE(resizer::entry::Check(source).IsSuccess());
  // Onto an overlapping range of the same disk: the cancel flag raised during
  // the copy is ignored.
  PartitionParameters target = Partition(10);
  FormatParameters format;
  format.FS = FsType::kExt2;
  g.cancelDuringCopy = &cancel;
  bool changed = true;
  const Common::Error copied = resizer::entry::Resize(target, source, format, changed);
  ASSERT_TRUE(copied.IsSuccess()) << TextOf(copied);
  EXPECT_FALSE(changed);
  EXPECT_EQ('F', disk.Sector(10)[0]);
  EXPECT_EQ(5, disk.Sector(15)[0]);
  EXPECT_EQ(1, target.UsefulInformation);

  cancel = false;
  g.cancelDuringCopy = nullptr;
  g.failCopyAfter = 5;
  Mark(0, 6);
  EXPECT_EQ(resizer::WriteError::kCode, resizer::entry::Resize(target, source, format, changed).GetCode());
  EXPECT_TRUE(changed);
}

TEST_F(PartitionOperationsTest, AnyPartlyWrittenTargetIsChanged) {
  PartitionParameters source = Partition(0);
  ASSERT_TRUE(resizer::entry::Check(source).IsSuccess());
  PartitionParameters target = Partition(200);
  FormatParameters format;
  format.FS = FsType::kExt2;
  bool changed = true;
  g.failCopyAfter = 0;  // fails before writing anything
  EXPECT_EQ(resizer::WriteError::kCode, resizer::entry::Resize(target, source, format, changed).GetCode());
  EXPECT_FALSE(changed);
  g.failCopyAfter = 3;
  EXPECT_EQ(resizer::WriteError::kCode, resizer::entry::Resize(target, source, format, changed).GetCode());
  EXPECT_TRUE(changed);
}

TEST_F(PartitionOperationsTest, ParameterQueriesTouchNoDisk) {
  PartitionParameters source = Partition(0);
  ASSERT_TRUE(resizer::entry::Check(source).IsSuccess());
  PartitionParameters target;
  target.SectorSize = 512;
  target.Size = 128;
  FormatParameters format;
  format.FS = FsType::kFat16;
  const unsigned int reads = disk.Reads(), writes = disk.Writes();
  ASSERT_TRUE(resizer::entry::GetResizeParameters(target, source, format).IsSuccess());
  EXPECT_EQ(12, static_cast<int>(target.FSType));
  EXPECT_EQ(128u, target.BlockCount);
  EXPECT_EQ(1, target.UsefulInformation);  // the checked source's
  EXPECT_TRUE(g.calculateGotSource);
  EXPECT_EQ(nullptr, target.Disk);
  EXPECT_EQ(reads, disk.Reads());
  EXPECT_EQ(writes, disk.Writes());

  // A source whose check failed is not resized from its parameters.
  source.Error = resizer::CorruptFAT(COMMON_LOCATION);
  EXPECT_EQ(resizer::ResizeImpossible::kCode, resizer::entry::GetResizeParameters(target, source, format).GetCode());
}

TEST_F(PartitionOperationsTest, FormatHasNoSourceAndNeedsATargetDisk) {
  PartitionParameters target = Partition(200);
  FormatParameters format;
  format.FS = FsType::kExt2;
  ASSERT_TRUE(resizer::entry::Format(target, format).IsSuccess());
  EXPECT_FALSE(g.calculateGotSource);
  EXPECT_EQ(std::vector<std::string>{"format"}, g.steps);
  EXPECT_EQ(6, static_cast<int>(target.FSType));
  target.Disk = nullptr;
  EXPECT_EQ("Internal error: destination drive not specified", TextOf(resizer::entry::Format(target, format)));
}

TEST_F(PartitionOperationsTest, MergeNeedsADirectoryNameOnlyToCopy) {
  Mark(100, 6);
  PartitionParameters first = Partition(0), second = Partition(100);
  ASSERT_TRUE(resizer::entry::Check(first).IsSuccess());
  ASSERT_TRUE(resizer::entry::Check(second).IsSuccess());
  PartitionParameters target = Partition(200);
  FormatParameters format;
  format.FS = FsType::kExt2;
  bool changed = true;
  unsigned short empty[1] = {0};
  format.MergeDirName = empty;
  const unsigned int reads = disk.Reads();
  EXPECT_EQ("Internal error: merge directory name not specified",
            TextOf(resizer::entry::Merge(target, first, second, format, changed)));
  EXPECT_EQ(reads, disk.Reads());
  EXPECT_FALSE(changed);
  format.MergeDirName = nullptr;
  g.steps.clear();
  PartitionParameters query;
  query.SectorSize = 512;
  query.Size = 128;
  ASSERT_TRUE(resizer::entry::GetMergeParameters(query, first, second, format).IsSuccess());
  EXPECT_EQ(128u, query.BlockCount);
  EXPECT_EQ(std::vector<std::string>{"merge"}, g.steps);
}

TEST_F(PartitionOperationsTest, LabelInPlaceAndThroughARewriteOfTheDetectedType) {
  PartitionParameters p = Partition();
  ASSERT_TRUE(resizer::entry::Check(p).IsSuccess());
  bool changed = true;
  ASSERT_TRUE(resizer::entry::SetLabel(p, Labelled("DATA", 0), changed).IsSuccess());
  EXPECT_FALSE(changed);
  EXPECT_EQ('D', disk.Sector(0)[8]);
  EXPECT_EQ('D', p.VolumeLabel[0]);
  EXPECT_EQ(6, static_cast<int>(p.FSType));

  // The file system cannot take the label in place: it is rewritten onto
  // itself as the type it was detected as, and the label is really there.
  g.labelMode = 1;
  const Common::Error rewritten = resizer::entry::SetLabel(p, Labelled("BACKUP", 0), changed);
  ASSERT_TRUE(rewritten.IsSuccess()) << TextOf(rewritten);
  EXPECT_EQ((std::vector<std::string>{"read", "read", "resize"}), g.steps);
  EXPECT_EQ('B', disk.Sector(0)[8]);
  EXPECT_EQ('B', p.VolumeLabel[0]);
  EXPECT_EQ(6, static_cast<int>(p.FSType));

  // A rewrite that does not carry the label is no success.
  g.rewriteKeepsLabel = false;
  EXPECT_EQ(resizer::ResizeImpossible::kCode, resizer::entry::SetLabel(p, Labelled("OTHER", 0), changed).GetCode());

  // A label write that fails after writing changed the partition.
  g.labelMode = 2;
  EXPECT_EQ(resizer::WriteError::kCode, resizer::entry::SetLabel(p, Labelled("X"), changed).GetCode());
  EXPECT_TRUE(changed);
}

}  // namespace
