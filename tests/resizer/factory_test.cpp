#include "resizer/factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "resizer/errors.h"
#include "resizer/fs_processor.h"
#include "testing/fdisk_disks.h"

namespace factory_test {

// What each fake type does when asked for its superblock.
enum class Answer { Accept, Refuse, Damaged, ReadFails };
Answer g_answers[17];
std::vector<int> g_tried;
int g_created = 0;

template <int T>
class FakeProcessor : public resizer::FSProcessor {
 public:
  FakeProcessor() { ++g_created; }
  fs_type FSType() const override { return static_cast<fs_type>(T); }
  void ReadSuperblock() override {
    g_tried.push_back(T);
    switch (g_answers[T]) {
      case Answer::Accept:
        return;
      case Answer::Refuse:
        throw resizer::InvalidFileSystem(COMMON_LOCATION);
      case Answer::Damaged:
        throw resizer::ErrorInSuperblock(COMMON_LOCATION, resizer::UnsupportedFSVersion::kCode,
                                         TEXT_RESERR_UnsupportedFSVersion);
      case Answer::ReadFails:
        throw Common::Error(COMMON_LOCATION, resizer::ReadError::kCode, TEXT_RESERR_ReadError);
    }
  }
  void ReadControlStructures(unsigned int, const PartitionParameters*) override {}
  void CalculateParameters(const FormatParameters&, FSProcessor*) override {}
  void Resize(FSProcessor*) override {}
  void Format() override {}
  void GetBitmap(resizer::Bitmap&) override {}
  void RestoreFromHybridBackup() override { g_tried.push_back(100 + T); }
};

template <int T>
void Enable() {
  resizer::RegisterCreator(static_cast<fs_type>(T), &resizer::Registrator<FakeProcessor<T>>::Create);
}

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Enable<0>();
    Enable<4>();
    Enable<5>();
    Enable<6>();
    Enable<10>();
    Enable<13>();
    for (Answer& a : g_answers) a = Answer::Refuse;
    g_answers[0] = Answer::Accept;
    g_tried.clear();
    g_created = 0;
    params.Disk = &disk;
    params.FirstSector = 10;
    params.Size = 100;
  }
  int Detect(unsigned int stated, unsigned int candidates, unsigned int operation = 0) {
    params.FSType = static_cast<fs_type>(stated);
    params.CandidateTypes = candidates;
    std::unique_ptr<resizer::FSProcessor> p(resizer::DetectSourceFSProcessor(operation, params));
    EXPECT_EQ(p->GetFirstSector(), 10u);
    EXPECT_EQ(p->GetFSSectors(), 100u);
    return static_cast<int>(p->FSType());
  }
  Testing::MemoryDisk disk{200, 512};
  PartitionParameters params;
};

TEST_F(FactoryTest, CreationByType) {
  std::unique_ptr<resizer::FSProcessor> p(resizer::DoCreateFSProcessor(FsType::kExt4));
  EXPECT_EQ(static_cast<int>(p->FSType()), 4);
  for (int t : {-1, 7, 14, 17, 1000}) EXPECT_THROW(resizer::DoCreateFSProcessor(static_cast<fs_type>(t)), resizer::InvalidFileSystem) << t;
  params.Size = 0;
  EXPECT_THROW(resizer::InitSourceFSProcessor(0, params, FsType::kExt4), resizer::InvalidPartitionSize);
}

TEST_F(FactoryTest, TheStatedTypeWinsThenTheLowestCandidate) {
  g_answers[6] = Answer::Accept;
  g_answers[5] = Answer::Accept;
  EXPECT_EQ(Detect(6, (1 << 4) | (1 << 5) | (1 << 6)), 6);
  EXPECT_EQ(g_tried, (std::vector<int>{6}));

  g_tried.clear();
  g_answers[6] = Answer::Refuse;
  EXPECT_EQ(Detect(6, (1 << 4) | (1 << 5) | (1 << 6)), 5);
  EXPECT_EQ(g_tried, (std::vector<int>{6, 4, 5}));

  // Empty slots (7, 8, 9) are skipped without a creation attempt.
  g_tried.clear();
  g_created = 0;
  EXPECT_EQ(Detect(0, (1 << 7) | (1 << 8) | (1 << 5) | 1), 5);
  EXPECT_EQ(g_tried, (std::vector<int>{5}));
  EXPECT_EQ(g_created, 1);
}

TEST_F(FactoryTest, UnknownFileSystemsFallBackToTheRawProcessorOnlyWhenStatedNone) {
  EXPECT_EQ(Detect(0, 0), 0);
  EXPECT_EQ(g_tried, (std::vector<int>{0}));
  g_tried.clear();
  EXPECT_EQ(Detect(0, (1 << 4) | (1 << 10) | (1 << 13)), 0);
  EXPECT_EQ(g_tried, (std::vector<int>{4, 10, 13, 0}));
  params.FSType = FsType::kNtfs;
  params.CandidateTypes = (1 << 4) | (1 << 13);
  EXPECT_THROW(resizer::DetectSourceFSProcessor(0, params), resizer::InvalidFileSystem);
  // Only the stated type among the candidates: it alone is tried.
  params.CandidateTypes = 1 << 10;
  EXPECT_THROW(resizer::DetectSourceFSProcessor(0, params), resizer::InvalidFileSystem);
}

TEST_F(FactoryTest, OtherErrorsEndDetection) {
  g_answers[4] = Answer::ReadFails;
  g_answers[5] = Answer::Accept;
  params.CandidateTypes = (1 << 4) | (1 << 5);
  try {
    delete resizer::DetectSourceFSProcessor(0, params);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70003u);
  }
  EXPECT_EQ(g_tried, (std::vector<int>{4}));

  g_tried.clear();
  g_answers[4] = Answer::Damaged;
  try {
    delete resizer::DetectSourceFSProcessor(0, params);
    ADD_FAILURE();
  } catch (const resizer::ErrorInSuperblock& e) {
    EXPECT_EQ(static_cast<int>(e.GetFSType()), 4);
    EXPECT_EQ(e.GetCode(), 0x7000Au);
  }
  EXPECT_EQ(g_tried, (std::vector<int>{4}));
}

TEST_F(FactoryTest, HybridSourcesArePreparedBeforeTheSuperblock) {
  g_answers[5] = Answer::Accept;
  EXPECT_EQ(Detect(5, 0, resizer::kOperationHybridSource), 5);
  EXPECT_EQ(g_tried, (std::vector<int>{105, 5}));
}

}  // namespace
