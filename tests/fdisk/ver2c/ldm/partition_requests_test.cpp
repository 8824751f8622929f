// The partition-table requests of the conversions, sent to a driver that
// records them, and the check that no partition of an MBR disk reaches
// where its database would go.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/partition_requests.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"
#include "testing/fdisk_disks.h"

namespace partition_requests_test {

namespace Key = Fdisk::NamedVars::Key;

// Records each request; creations answer `createResult` and the next id.
class RecordingDriver : public Fdisk::PSDriver {
 public:
  void Accept(Fdisk::PSDriverVisitor*) override {}
  const Fdisk::PortionMap& GetLayer() const override { return m_layer; }
  Common::Error CreatePortion(const Fdisk::NamedVars::VarContainer& request, unsigned int& id) override {
    calls.push_back({"create", request});
    if (createResult.Failed()) return createResult;
    id = ++lastId;
    return Common::Error();
  }
  Common::Error DeletePortion(const Fdisk::NamedVars::VarContainer& request) override {
    calls.push_back({"delete", request});
    return Common::Error();
  }
  Common::Error ChangePortion(const Fdisk::NamedVars::VarContainer& request) override {
    calls.push_back({"change", request});
    return changeResult;
  }
  Common::Error Commit() override { return Common::Error(); }

  std::vector<std::pair<std::string, Fdisk::NamedVars::VarContainer>> calls;
  Common::Error createResult;
  Common::Error changeResult;
  unsigned int lastId = 500;

 private:
  Fdisk::PortionMap m_layer;
};

TEST(LdmPartitionRequests, AnMbrCreationLandsExactlyAndAnActiveOneIsMarkedAfter) {
  Fdisk::LdmDisk disk;
  disk.id = 42;
  RecordingDriver driver;
  unsigned int id = 7;
  ASSERT_TRUE(Fdisk::LdmCreateMbrPortion(&driver, 2048, 4096, true, false, 0x42, &disk, id).IsSuccess());
  ASSERT_EQ(driver.calls.size(), 1u);
  EXPECT_EQ(id, 501u);
  const auto& create = driver.calls[0].second;
  EXPECT_EQ(driver.calls[0].first, "create");
  EXPECT_EQ(Fdisk::NamedVars::Get(create, Key::Start), 2048u);
  EXPECT_EQ(Fdisk::NamedVars::Get(create, Key::Size), 4096u);
  EXPECT_EQ(Fdisk::NamedVars::Get(create, Key::Type), 0x42u);
  EXPECT_TRUE(Fdisk::NamedVars::Get(create, Key::PrimaryFlag));
  EXPECT_EQ(Fdisk::NamedVars::Get(create, Key::DiskID), 42u);
  EXPECT_FALSE(Fdisk::NamedVars::Get(create, Key::BeginAligned));
  EXPECT_FALSE(Fdisk::NamedVars::Get(create, Key::EndAligned));

  // From a kept description: logical, with the boot mark.
  Fdisk::MbrPortionInfo info;
  info.start = 10000;
  info.size = 300;
  info.type = 0x07;
  info.notPrimary = 1;
  info.bootStatus = 0x80;
  ASSERT_TRUE(Fdisk::LdmCreateMbrPortion(&driver, info, &disk).IsSuccess());
  ASSERT_EQ(driver.calls.size(), 3u);
  EXPECT_FALSE(Fdisk::NamedVars::Get(driver.calls[1].second, Key::PrimaryFlag));
  EXPECT_EQ(driver.calls[2].first, "change");
  EXPECT_EQ(Fdisk::NamedVars::Get(driver.calls[2].second, Key::PortionID), 502u);
  EXPECT_TRUE(Fdisk::NamedVars::Get(driver.calls[2].second, Key::ActiveBootStatus));

  // A refused creation keeps the id and sends no activation.
  driver.createResult = Common::Error(COMMON_LOCATION, 0x100C01);
  id = 7;
  EXPECT_EQ(Fdisk::LdmCreateMbrPortion(&driver, 1, 2, true, true, 0x42, &disk, id).GetCode(), 0x100C01u);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(driver.calls.size(), 4u);

  // A refused boot mark is answered; the partition is made all the same.
  driver.createResult = Common::Error();
  driver.changeResult = Common::Error(COMMON_LOCATION, 0x100C02);
  EXPECT_EQ(Fdisk::LdmCreateMbrPortion(&driver, 1, 2, true, true, 0x42, &disk, id).GetCode(), 0x100C02u);
  EXPECT_EQ(id, 503u);
  EXPECT_EQ(driver.calls.size(), 6u);
}

TEST(LdmPartitionRequests, ThePartitionsOfAnMbrDiskMustEndBeforeTheDatabase) {
  Testing::MemoryDisk device(64);
  Fdisk::LdmDisk disk;
  disk.id = 9;
  static const unsigned int numbers[3] = {1, 1, 1};
  auto table = [&](std::vector<std::tuple<unsigned int, unsigned long long, unsigned long long, bool>> parts) {
    std::map<unsigned int, Fdisk::PSPortion> out;
    for (const auto& [diskId, start, size, empty] : parts) {
      Fdisk::PSPortion p(1,
                         std::make_unique<Fdisk::MbrLocation>(diskId, start, size, size, 0, 0x07, &device,
                                                              Fdisk::PartitionStatus::InMbr, false, numbers),
                         empty, Fdisk::SimpleDiskRestricted::IOMode::Normal);
      out.emplace(p.GetID(), p);
    }
    return out;
  };
  struct Row {
    const char* what;
    std::vector<std::tuple<unsigned int, unsigned long long, unsigned long long, bool>> parts;
    unsigned int code;
  };
  const std::vector<Row> rows = {
      {"ends exactly at the database", {{9, 63, 937, false}}, 0},
      {"one sector more", {{9, 63, 938, false}}, 0x10901B},
      {"free space past it", {{9, 63, 500, false}, {9, 563, 2000, true}}, 0},
      {"another disk's partition", {{8, 63, 5000, false}}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Fdisk::LdmCheckMbrConversion(&disk, 1000, table(r.parts)).GetCode(), r.code);
  }
}

}  // namespace partition_requests_test
