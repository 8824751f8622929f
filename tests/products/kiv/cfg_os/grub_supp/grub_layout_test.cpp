// The GRUB layout over the boot model: partition-routed sector I/O, runs of
// sectors read and written, track 0 and the lookups of disks and partitions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text_table.h"
#include "fdisk/holder.h"
#include "fdisk/ver2c/format_message.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "testing/boot_model.h"
#include "testing/temp_dir.h"

namespace grub_layout_test {

using Log = std::vector<std::string>;

Common::WString W(const std::string& text) { return Common::WString(text.begin(), text.end()); }

class CountingPartition : public kiv::PartitionInfoWrapper {
 public:
  CountingPartition(kiv::WrapperObjectCreator* creator, std::unique_ptr<kiv::partition_info> wrapped, Log* log)
      : PartitionInfoWrapper(creator, std::move(wrapped)), m_log(log) {}
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    m_log->push_back("p" + std::to_string(GetBegin()) + " " + std::to_string(sector) + " " + std::to_string(count));
    return PartitionInfoWrapper::IoOp(op, sector, buffer, count);
  }

 private:
  Log* m_log;
};

class CountingCreator : public kiv::WrapperObjectCreator {
 public:
  explicit CountingCreator(Log* log) : m_log(log) {}
  std::unique_ptr<kiv::partition_info> CreatePartitionInfo(std::unique_ptr<kiv::partition_info> object) override {
    if (!object) return nullptr;
    return std::make_unique<CountingPartition>(this, std::move(object), m_log);
  }

 private:
  Log* m_log;
};

// A model disk whose own transfers are logged, with a geometry of its own.
class CountingDisk : public kiv::DiskInfoWrapper {
 public:
  CountingDisk(kiv::WrapperObjectCreator* creator, std::unique_ptr<kiv::disk_info> wrapped, Log* log,
               unsigned char sectorsPerTrack = 63)
      : DiskInfoWrapper(creator, std::move(wrapped)), m_log(log), m_sectorsPerTrack(sectorsPerTrack) {}
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    m_log->push_back("d " + std::to_string(sector) + " " + std::to_string(count));
    return DiskInfoWrapper::IoOp(op, sector, buffer, count);
  }
  void GetMaxLocus(Fdisk::Locus& locus) const override {
    locus = Fdisk::Locus{};
    locus.sector = m_sectorsPerTrack;
    locus.head = 15;
    locus.cylinder = 100;
  }

 private:
  Log* m_log;
  unsigned char m_sectorsPerTrack;
};

class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    m_image = m_dir.Join("disk.img");
    Testing::RunShell("truncate -s " + std::to_string(5050 * 512) + " " + m_image);
    Testing::BootModelComputer computer;
    Testing::BootModelDisk disk;
    disk.image = m_image;
    disk.sectors = 5050;
    disk.biosNumber = 0x80;
    disk.strid = W("disk0");
    for (unsigned long long begin : {2048ull, 3048ull, 5000ull}) {
      Testing::BootModelPartition row;
      row.begin = begin;
      row.size = begin == 5000 ? 100 : 1000;  // the last reaches past the image
      row.numbers[0] = static_cast<unsigned int>(disk.partitions.size() + 1);
      row.strid = W("part" + std::to_string(disk.partitions.size() + 1));
      disk.partitions.push_back(row);
    }
    computer.disks.push_back(disk);
    Testing::BootModelDisk second;
    second.biosNumber = 0x81;
    second.strid = W("disk1");
    computer.disks.push_back(second);
    m_model.Computers().push_back(computer);
  }
  std::unique_ptr<kiv::disk_info> Routed(unsigned char sectorsPerTrack = 63) {
    return kiv::CreatePartitionedIODiskInfo(
        std::make_unique<CountingDisk>(&m_creator, m_model.Disk(0, 0), &m_log, sectorsPerTrack));
  }

  Testing::TempDir m_dir;
  Testing::BootModel m_model;
  std::string m_image;
  Log m_log;
  CountingCreator m_creator{&m_log};
};

TEST_F(Layout, SafeIoOpGoesOneCallPerPartition) {
  struct Case {
    const char* what;
    unsigned long long sector, count;
    Log expected;
  } cases[] = {
      {"one sector of the MBR", 0, 1, {"d 0 1"}},
      {"two sectors before the first partition", 2046, 2, {"d 2046 1", "d 2047 1"}},
      {"inside one partition", 2100, 10, {"p2048 52 10"}},
      {"across two partitions", 3000, 100, {"p2048 952 48", "p3048 0 52"}},
      {"out of a partition into the gap", 4040, 10, {"p3048 992 8", "d 4048 1", "d 4049 1"}},
  };
  for (const Case& c : cases) {
    auto disk = Routed();
    std::vector<unsigned char> buffer(c.count * 512);
    m_log.clear();
    EXPECT_TRUE(disk->IoOp(Fdisk::DiskOpRead, c.sector, buffer.data(), c.count).IsSuccess()) << c.what;
    EXPECT_EQ(m_log, c.expected) << c.what;
  }
  // The whole area before the first partition: one call per sector.
  auto disk = Routed();
  std::vector<unsigned char> buffer(2048 * 512);
  m_log.clear();
  EXPECT_TRUE(disk->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 2048).IsSuccess());
  EXPECT_EQ(m_log.size(), 2048u);
}

TEST_F(Layout, SafeIoOpFailuresNameTheDeviceAndSector) {
  struct Case {
    Fdisk::DiskOp op;
    unsigned long long sector, count;
    const unsigned short* text;
    std::string device;
    std::string failedAt;
  } cases[] = {
      {Fdisk::DiskOpRead, 5040, 20, TEXT_KIV_FAILED_READ_DEVICE, "part3", "40"},
      {Fdisk::DiskOpWrite, 5040, 20, TEXT_KIV_FAILED_WRITE_DEVICE, "part3", "40"},
  };
  for (const Case& c : cases) {
    auto disk = Routed();
    std::vector<unsigned char> buffer(c.count * 512);
    const Common::Error error = disk->IoOp(c.op, c.sector, buffer.data(), c.count);
    ASSERT_TRUE(error.Failed());
    EXPECT_EQ(error.GetCode(), kiv::kKivFailedDeviceIo);
    Fdisk::FormatMessage expected(c.text);
    expected << W(c.device);
    expected << std::stoull(c.failedAt);
    EXPECT_EQ(error.GetText(), expected.Text());
    EXPECT_TRUE(error.GetSuberror().Failed()) << "the I/O error is the cause";
  }
  // Outside partitions the disk's own sector is named; sectors already read
  // stay read.
  Testing::BootModelDisk& row = m_model.State().computers[0].disks[0];
  row.partitions.pop_back();
  auto disk = Routed();
  std::vector<unsigned char> buffer(60 * 512);
  const Common::Error error = disk->IoOp(Fdisk::DiskOpRead, 5000, buffer.data(), 60);
  ASSERT_TRUE(error.Failed());
  Fdisk::FormatMessage expected(TEXT_KIV_FAILED_READ_DEVICE);
  expected << W("disk0");
  expected << 5050ull;
  EXPECT_EQ(error.GetText(), expected.Text());
}

TEST_F(Layout, FragmentedDataAndTrack0) {
  auto disk = Routed();
  kiv::DiskHelper helper(disk.get());
  std::vector<unsigned char> data(700);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
  helper.WriteFragmentedData({{10, 1}, {20, 1}}, data);
  std::vector<unsigned char> at10 = Testing::ReadFile(m_image, 10 * 512, 512);
  std::vector<unsigned char> at20 = Testing::ReadFile(m_image, 20 * 512, 512);
  EXPECT_TRUE(std::equal(at10.begin(), at10.end(), data.begin()));
  EXPECT_TRUE(std::equal(at20.begin(), at20.begin() + 188, data.begin() + 512));
  EXPECT_TRUE(std::all_of(at20.begin() + 188, at20.end(), [](unsigned char b) { return b == 0; }));
  // Longer data is cut to the runs.
  helper.WriteFragmentedData({{30, 1}}, std::vector<unsigned char>(2000, 0xAB));
  EXPECT_EQ(Testing::ReadFile(m_image, 31 * 512, 1)[0], 0);

  std::vector<unsigned char> back;
  helper.ReadFragmentedData({{20, 1}, {10, 1}}, back);
  ASSERT_EQ(back.size(), 1024u);
  EXPECT_TRUE(std::equal(at20.begin(), at20.end(), back.begin()));
  EXPECT_THROW(helper.ReadFragmentedData({{10, 1}, {6000, 1}}, back), Common::Error) << "past the disk end";
  EXPECT_THROW(helper.ReadFragmentedData({{10, ~0ull}, {20, 2}}, back), Common::Error) << "sizes that wrap";

  struct Track {
    unsigned char sectorsPerTrack;
    kiv::DiskHelper::Chunk expected;
  } tracks[] = {{63, {1, 62}}, {1, {1, 0}}, {0, {1, 0}}, {255, {1, 254}}};
  for (const Track& t : tracks) {
    auto d = Routed(t.sectorsPerTrack);
    EXPECT_EQ(kiv::DiskHelper(d.get()).GetTrack0(), t.expected) << int(t.sectorsPerTrack);
  }
  EXPECT_EQ(helper.GetWholeDisk(), (kiv::DiskHelper::Chunk{0, 5050}));
  EXPECT_EQ(helper.GetSectorSize(), 512u);
}

TEST_F(Layout, Lookups) {
  auto root = m_model.Disk(0, 0);
  auto layout = kiv::GrubLayout::Create(*root, nullptr);
  EXPECT_FALSE(layout->GetBiosBootPartition());
  struct Case {
    unsigned int bios;
    const char* strid;  // null: none
  } cases[] = {{0xFF, "disk0"}, {0x80, "disk0"}, {0x81, "disk1"}, {0x82, nullptr}, {0, nullptr}};
  for (const Case& c : cases) {
    auto found = layout->FindDiskByBiosNumber(c.bios);
    if (!c.strid) {
      EXPECT_FALSE(found) << c.bios;
      continue;
    }
    ASSERT_TRUE(found) << c.bios;
    EXPECT_NE(dynamic_cast<kiv::PartitionedIODiskInfo*>(found.get()), nullptr) << c.bios;
    EXPECT_EQ(found->GetStrid(), W(c.strid)) << c.bios;
    auto clone = found->Clone();
    EXPECT_NE(dynamic_cast<kiv::PartitionedIODiskInfo*>(clone.get()), nullptr);
  }
  auto first = layout->FindPartitionByIndex(*root, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetBegin(), 2048u);
  EXPECT_FALSE(layout->FindPartitionByIndex(*root, 7));
  EXPECT_EQ(layout->FindPartitionBySector(*root, 3048)->GetBegin(), 3048u);
  EXPECT_FALSE(layout->FindPartitionBySector(*root, 100));
  auto owner = layout->FindPartitionOwner(*first);
  ASSERT_TRUE(owner);
  EXPECT_NE(dynamic_cast<kiv::PartitionedIODiskInfo*>(owner.get()), nullptr);

  auto partition = m_model.Partition(0, 0, 0);
  auto gpt = kiv::GrubLayout::Create(*root, nullptr, *partition);
  ASSERT_TRUE(gpt->GetBiosBootPartition());
  EXPECT_EQ(gpt->GetBiosBootPartition()->GetBegin(), 2048u);
  EXPECT_EQ(gpt->GetRootDisk()->GetStrid(), W("disk0"));
}

TEST(GrubChunks, Predicates) {
  using H = kiv::ChunksHelper<kiv::DiskHelper::Chunk>;
  EXPECT_TRUE(H::AreChunksOverlapped({100, 4}, {102, 2}));
  EXPECT_FALSE(H::AreChunksOverlapped({100, 2}, {102, 2}));
  EXPECT_TRUE(H::AreChunksSparsed({100, 1}, {102, 1}));
  EXPECT_FALSE(H::AreChunksSparsed({100, 2}, {102, 1}));
  EXPECT_TRUE(H::AreChunksOverlapped({~0ull - 5, 10}, {~0ull - 1, 1})) << "an end past the range does not wrap";
}

}  // namespace
