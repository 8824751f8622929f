// Errors met while the partition set examines a partition: the mount
// failure's code is dropped quietly, any other error becomes a warning, and
// the partition stays findable by what was entered before the error.

#include <gtest/gtest.h>

#include <memory>

#include "common/trace.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/wrappers.h"
#include "products/kiv/os_enum/partition_helper.h"
#include "products/kiv/os_enum/partition_set.h"
#include "testing/boot_model.h"
#include "testing/recording_trace_sink.h"

namespace partition_set_errors_test {

// A partition whose label cannot be read.
class LabelThrows : public kiv::PartitionInfoWrapper {
 public:
  LabelThrows(kiv::WrapperObjectCreator* creator, std::unique_ptr<kiv::partition_info> wrapped, unsigned int code)
      : PartitionInfoWrapper(creator, std::move(wrapped)), m_creator(creator), m_code(code) {}
  kiv::wstring GetLabel() const override { throw Common::Error(COMMON_LOCATION, m_code, "label unreadable"); }
  std::unique_ptr<kiv::partition_info> Clone() const override {
    return std::make_unique<LabelThrows>(m_creator, PartitionInfoWrapper::Clone(), m_code);
  }

 private:
  kiv::WrapperObjectCreator* m_creator;
  unsigned int m_code;
};

TEST(PartitionSetErrors, ALabelErrorOfTheMountCodeIsQuietOthersWarn) {
  Testing::BootModelComputer computer;
  computer.id = 1;
  Testing::BootModelDisk disk;
  disk.id = 10;
  for (unsigned int i = 0; i < 2; ++i) {
    Testing::BootModelPartition p;
    p.id = 11 + i;
    p.numbers[0] = i + 1;
    p.humanReadableName = Common::Utf8ToWString("sdz" + std::to_string(i + 1));
    p.serial = std::string(16, static_cast<char>(0x10 + i));
    disk.partitions.push_back(p);
  }
  computer.disks.push_back(disk);
  Testing::BootModel model({computer});
  kiv::SimpleWrapperObjectCreator creator;
  {
    std::shared_ptr<kiv::PartitionSet> set = kiv::PartitionSet::Create();
    Testing::RecordingTraceSink trace;
    set->AddPartition(LabelThrows(&creator, model.Partition(0, 0, 0), 0x600000));
    EXPECT_EQ(trace.Count(Common::kEventWarning), 0u);
    set->AddPartition(LabelThrows(&creator, model.Partition(0, 0, 1), 0x600064));
    const auto warnings = trace.Events(Common::kEventWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].error.GetCode(), 0x600064u);
    for (unsigned int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      Testing::TaggedPartitionId id(11 + i);
      EXPECT_TRUE(set->FindByIdentifier(id));
      EXPECT_TRUE(set->FindByLinuxDeviceName("sdz" + std::to_string(i + 1)));
      // The UUID comes after the label in the guarded step: not entered.
      EXPECT_FALSE(set->FindByFsUuid(kiv::FormatFsUuid(std::string(16, static_cast<char>(0x10 + i)))));
    }
  }
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
