// The boot restore in a real commit over an emulated MBR disk: the seam
// makes the installed boot restore, a failing repair ends the commit with
// engine error 40 and its record, the data is written all the same, and the
// engine's selection and temporary mode come back as they were.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/kiv_da/da1.h"
#include "testing/boot_restore_spies.h"
#include "testing/host_driver.h"

namespace winboot_commit_test {

unsigned long long Get(da_property p) { return DaGetProperty(p); }

struct Selection {
  unsigned long long computer, disk, begin, tmp;
  bool operator==(const Selection&) const = default;
};
Selection CurrentSelection() { return {Get(prop_computer), Get(prop_cur_disk), Get(prop_begin), Get(prop_tmp)}; }

// Notes the engine's selection on the way into and out of After; its UEFI
// step selects another partition, as a repair would.
class SelectionSpy : public Testing::SpyBootRestore {
 public:
  using Testing::SpyBootRestore::After;
  void After(kiv::computers* workspace, const kiv::computer_list& outputs,
             const kiv::partition_pair_list& replaced) override {
    // The commit leaves nothing selected; a selection of our own shows
    // whether the sequence brings it back.
    DaSetProperty(prop_computer, computer);
    DaSetProperty(prop_disk_next, 0);
    DaSetProperty(prop_cur_disk, Get(prop_cur_disk));
    DaSetProperty(prop_find_interior, 2048);
    *entered = CurrentSelection();
    Testing::SpyBootRestore::After(workspace, outputs, replaced);
    *left = CurrentSelection();
  }
  unsigned long long computer = 0;
  Selection* entered = nullptr;
  Selection* left = nullptr;
};

class BootRestoreCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    DaStartup(0x1210);
    DaEnableResizer();
    m_image = m_host.MakeMbrImage("boot.img");
    m_computer = m_host.OpenEmulatedByProperty({m_image});
    ASSERT_NE(m_computer, 0u);
    DaSetProperty(prop_tmp, 0);
    DaSetProperty(prop_computer, m_computer);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long disk = Get(prop_cur_disk);
    ASSERT_NE(disk, 0u);
    DaSetProperty(prop_cur_disk, disk);
    // The last primary (at 53248) deleted; the first stays selected.
    DaSetProperty(prop_find_interior, 53248);
    DaSetProperty(prop_delete, 0);
    ASSERT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_find_interior, 2048);
    m_installed = kiv::SetBootRestoreMaker([this]() -> std::unique_ptr<kiv::boot_restore> {
      auto made = std::make_unique<SelectionSpy>();
      made->faults = m_faults;
      made->during = [this](Testing::SpyBootRestore&) {
        DaSetProperty(prop_find_interior, 20480);
        m_during = CurrentSelection();
      };
      made->computer = m_computer;
      made->entered = &m_entered;
      made->left = &m_left;
      return made;
    });
  }
  void TearDown() override {
    // The boot restore the library installed at its load, for the tests
    // after this one.
    kiv::SetBootRestoreMaker(std::move(m_installed));
    DaCleanup();
  }

  std::function<std::unique_ptr<kiv::boot_restore>()> m_installed;

  Testing::HostDriver m_host;
  std::string m_image;
  unsigned int m_computer = 0;
  std::map<std::string, Testing::SpyFault> m_faults;
  Selection m_during{};
  Selection m_entered{}, m_left{};

  void CheckSelectionCameBack() {
    EXPECT_NE(m_entered.computer, 0u) << "After ran";
    EXPECT_NE(m_during.begin, m_entered.begin) << "the repair moved the selection";
    EXPECT_EQ(m_left, m_entered);
  }

  // Commits with the UEFI step failing so; the commit's result is error 40.
  void CommitWithAFailing(Testing::SpyFault fault) {
    m_faults = {{"FixUefiBootVariables", fault}};
    DaCommit();
    EXPECT_EQ(Get(prop_error), DaPropertyError::kBootRepairIncomplete);
    const Common::Error record = DaGetError(prop_resizer_error);
    EXPECT_EQ(record.GetCode(), kiv::kKivBootRepairIncomplete);
    EXPECT_EQ(record.GetSuberror().GetCode(), kiv::kKivBootRepairStepFailed);
    CheckSelectionCameBack();
    // The delete is written: the primary at 53248 is gone.
    EXPECT_EQ(Testing::Capture("sfdisk -d '" + m_image + "' | grep -c start="), "3\n");
  }
};

TEST_F(BootRestoreCommit, AFailingRepairEndsWithError40AndTheDataWritten) {
  CommitWithAFailing(Testing::SpyFault::kReturn);
}
TEST_F(BootRestoreCommit, ABadCastOfARepairEndsWithError40AndTheDataWritten) {
  CommitWithAFailing(Testing::SpyFault::kBadCast);
}

TEST_F(BootRestoreCommit, RepairsThatSucceedLeaveNoError) {
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);
  CheckSelectionCameBack();
}

}  // namespace
