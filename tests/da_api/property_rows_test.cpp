// The writes that set up a partition's desired values and the switches the
// host glue saves and restores: options, root entries, clones, the sort
// settings on the state stack, and the recorded resize values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "da_api/context.h"
#include "da_api/da_interface.h"
#include "da_api/da_state.h"
#include "da_api/history.h"
#include "fdisk/fs_types.h"
#include "fdisk/holder.h"
#include "testing/host_driver.h"
#include "testing/test_processor.h"

namespace property_rows_test {

using Testing::HostDriver;

// As the host starts, but with writes recorded.
constexpr unsigned int kRecordingFlags = 0x1310;

unsigned long long Get(da_property p) { return DaGetProperty(p); }

class PropertyRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    // File-system processing is the process's setting, switched on by
    // whoever loads the resizer (other suites of this program do): these
    // rows are read with it off, as the engine starts.
    m_resizerWasOn = IsResizerEnabled();
    SetResizerEnabled(false);
    DaStartup(kRecordingFlags);
    m_image = m_host.MakeMbrImage("rows.img");
    ASSERT_NE(m_host.OpenEmulatedByProperty({m_image}), 0u);
    DaSetProperty(prop_disk_next, 0);
    m_disk = Get(prop_cur_disk);
    ASSERT_NE(m_disk, 0u);
  }
  void TearDown() override {
    DaCleanup();
    SetResizerEnabled(m_resizerWasOn);
  }

  // The partition at `sector` of the disk becomes current.
  void Select(unsigned long long sector) {
    DaSetProperty(prop_cur_disk, m_disk);
    DaSetProperty(prop_find_interior, sector);
    ASSERT_NE(Get(prop_holder), 0u);
  }
  std::vector<da_property> History() const {
    std::vector<da_property> out;
    for (history_item* i = GetHistory().GetFirst(); i; i = i->GetNext()) out.push_back(i->property);
    return out;
  }

  HostDriver m_host;
  std::string m_image;
  unsigned long long m_disk = 0;
  bool m_resizerWasOn = false;
};

// A disk selected only by stepping to it (disk_next) is the one the commit
// replays the partition selection and the queued change on: the commit
// succeeds and the change lands on that disk's partition.
TEST_F(PropertyRowsTest, ADiskSelectedByDiskNextIsTheOneTheCommitReplaysOn) {
  DaSetProperty(prop_find_interior, 2048);
  ASSERT_NE(Get(prop_holder), 0u);
  DaSetProperty(prop_hidden, 1);
  ASSERT_EQ(Get(prop_error), 0u);
  DaCommit();
  EXPECT_EQ(Get(prop_error), 0u);
  // Hidden: the type (7) gets its hidden bit (0x10) on the disk.
  EXPECT_EQ(Testing::RunShell("sfdisk --part-type '" + m_image + "' 1 2>/dev/null | grep -qx 17"), 0);
}

TEST_F(PropertyRowsTest, OptionsAndRootEntriesAreStoredAsTheFileSystemTakesThem) {
  Select(2048);
  DaSetProperty(prop_context, 0);
  ASSERT_EQ(Get(prop_error), 0u);
  const ContextFormatParameters& f = GetContext().format_params;
  struct Case {
    unsigned long long value;
    bool mask, set;
  };
  for (const Case& k : {Case{2, true, true}, Case{1, true, false}, Case{0, false, false}}) {
    DaSetProperty(prop_opt_ext2_dir_index, k.value);
    EXPECT_EQ(Get(prop_error), 0u);
    EXPECT_EQ((f.FSOptionsMask & 0x40) != 0, k.mask) << k.value;
    EXPECT_EQ((f.FSOptions & 0x40) != 0, k.set) << k.value;
    EXPECT_EQ(Get(prop_desired_opt_ext2_dir_index), k.value);
    // No other option is touched.
    EXPECT_EQ(f.FSOptionsMask & ~0x40u, 0u);
  }
  // Root entries go in units of 16, rounded up.
  for (const auto& [entries, units] : {std::pair{512ull, 32u}, {1ull, 1u}, {0ull, 0u}, {17ull, 2u}}) {
    DaSetProperty(prop_root_entries, entries);
    EXPECT_EQ(f.RootSize, units) << entries;
  }
}

TEST_F(PropertyRowsTest, ACloneTakesOverTheSourcesKindAndNeedsACopy) {
  Select(2048);
  DaSetProperty(prop_context, 0);
  DaSetProperty(prop_clone, 1);
  // Without a source (not a copy) there is nothing to clone.
  EXPECT_FALSE(GetContext().clone);

  DaSetProperty(prop_active, 0);  // the source is active
  Select(53248);
  DaSetProperty(prop_context, 0);
  Select(2048);
  const char letter = reinterpret_cast<holder*>(Get(prop_holder))->GetVolLetter();
  ASSERT_TRUE(letter >= 'C' && letter <= 'Z');
  DaSetProperty(prop_copy, 0);
  ASSERT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_disk, m_disk);
  DaSetProperty(prop_clone, 1);
  const context& c = GetContext();
  ASSERT_TRUE(c.clone);
  EXPECT_EQ(Get(prop_clone), 1u);
  EXPECT_EQ(c.primary, 1u);
  EXPECT_EQ(c.active, 1u);
  // The source's letter migrates; the clone itself is given none.
  EXPECT_EQ(c.clone_letter, letter);
  EXPECT_EQ(c.letter, 0);
  EXPECT_TRUE(c.letter_fixed);
  DaSetProperty(prop_nofit, 1);
  EXPECT_TRUE(c.format_params.DisableFitting);
}

TEST_F(PropertyRowsTest, PushSortSavesTheEightSettingsButNotTheComputer) {
  DaSetProperty(prop_sort_method, 1);
  DaSetProperty(prop_sort_disk, 7);
  DaSetProperty(prop_sort_letters, 2);
  DaSetProperty(prop_sort_descending, 1);
  const std::vector<da_property> saved = {prop_sort_advanced, prop_sort_descending, prop_sort_disk,
                                          prop_sort_letters,  prop_sort_method,     prop_sort_number,
                                          prop_sort_numbers,  prop_sort_skipfree};
  std::vector<unsigned long long> before;
  for (da_property p : saved) before.push_back(Get(p));
  const unsigned int items = GetHistory().GetLen();

  DaSetProperty(prop_push_sort, 0);
  EXPECT_EQ(GetStateStack().GetLen(), 9u);
  DaSetProperty(prop_sort_disk, 99);
  DaSetProperty(prop_sort_method, 3);
  DaSetProperty(prop_sort_advanced, 1);
  DaSetProperty(prop_sort_computer, 5);
  DaSetProperty(prop_pop, prop_stack_mark);
  EXPECT_EQ(Get(prop_error), 0u);
  std::vector<unsigned long long> after;
  for (da_property p : saved) after.push_back(Get(p));
  EXPECT_EQ(after, before);
  EXPECT_EQ(Get(prop_sort_computer), 5u);
  EXPECT_EQ(GetStateStack().GetLen(), 0u);
  // None of it is a pending operation.
  EXPECT_EQ(GetHistory().GetLen(), items);
}

TEST_F(PropertyRowsTest, APopToAMarkThatIsNotThereRestoresEveryEntryAndFails) {
  DaSetProperty(prop_sort_letters, 4);
  DaSetProperty(prop_push, prop_sort_letters);
  DaSetProperty(prop_cur_disk, m_disk);
  DaSetProperty(prop_push, prop_cur_disk);
  DaSetProperty(prop_sort_letters, 1);
  DaSetProperty(prop_cur_disk, 0);
  DaSetProperty(prop_pop, prop_stack_mark);
  EXPECT_EQ(Get(prop_error), 14u);
  EXPECT_EQ(Get(prop_sort_letters), 4u);
  EXPECT_EQ(Get(prop_cur_disk), m_disk);
  EXPECT_EQ(GetStateStack().GetLen(), 0u);
  DaSetProperty(prop_pop, 0);
  EXPECT_EQ(Get(prop_error), 14u);
}

TEST_F(PropertyRowsTest, FlushedResizeValuesAreWrittenInPropertyOrderAndADiskForgetsThePlacement) {
  Select(2048);
  DaSetProperty(prop_context, 0);
  DaSetProperty(prop_store_resizes, 1);
  DaSetProperty(prop_begin, 4096);
  DaSetProperty(prop_primary, 1);
  DaSetProperty(prop_size, 8192);
  DaSetProperty(prop_disk, m_disk);
  DaSetProperty(prop_index, 2);
  const DaResizeRecord* records = DaGetResizeRecords();
  // The disk forgot begin and primary; index came after it.
  EXPECT_FALSE(records[prop_begin - kDaResizeFirst].recorded);
  EXPECT_FALSE(records[prop_primary - kDaResizeFirst].recorded);
  EXPECT_TRUE(records[prop_index - kDaResizeFirst].recorded);

  GetHistory().Clear();
  DaSetProperty(prop_flush_resizes, 0);
  // index 110, disk 116, size 142: in that order, nothing else.
  EXPECT_EQ(History(), (std::vector<da_property>{prop_index, prop_disk, prop_size}));
  for (unsigned int p = kDaResizeFirst; p <= kDaResizeLast; ++p) EXPECT_FALSE(records[p - kDaResizeFirst].recorded);
  EXPECT_FALSE(DaStoreResizes());
}

}  // namespace

namespace property_rows_test {

TEST_F(PropertyRowsTest, HolderAndDiskRowsNeedTheirSelectionAndSetWhatTheyName) {
  DaSetProperty(prop_cur_disk, 0);
  DaSetProperty(prop_id, 0);
  for (da_property p : {prop_flag, prop_user_data, prop_lock, prop_restored, prop_check}) {
    DaSetProperty(p, 1);
    EXPECT_EQ(Get(prop_error), 7u) << p;
  }
  for (da_property p : {prop_disk_data, prop_disk_bios_num_emu, prop_disk_restored, prop_lock_part_struc}) {
    DaSetProperty(p, 1);
    EXPECT_EQ(Get(prop_error), 3u) << p;
  }

  Select(2048);
  auto* h = reinterpret_cast<holder*>(Get(prop_holder));
  stddisk* disk = h->GetDisk();
  DaSetProperty(prop_flag, 0);
  EXPECT_TRUE(h->GetUserFlag() && disk->GetUserFlag());
  DaSetProperty(prop_clear_flags, 0);
  EXPECT_FALSE(h->GetUserFlag() || disk->GetUserFlag());

  DaSetProperty(prop_user_data, 77);
  EXPECT_EQ(Get(prop_user_data), 77u);
  DaSetProperty(prop_disk_data, 99);
  EXPECT_EQ(Get(prop_disk_data), 99u);
  DaSetProperty(prop_restored, 5);
  EXPECT_EQ(h->GetRestoredId(), 5u);

  // The emulated BIOS number shows only while emulation is on.
  const unsigned long long real = Get(prop_disk_bios_num);
  DaSetProperty(prop_disk_bios_num_emu, 0x85);
  EXPECT_EQ(Get(prop_disk_bios_num), real);
  DaSetProperty(prop_disk_bios_num_emu_active, 1);
  EXPECT_EQ(Get(prop_disk_bios_num), 0x85u);
  DaSetProperty(prop_disk_has_bios_num_emu, 0);
  EXPECT_FALSE(disk->HasBiosNumber());
  DaSetProperty(prop_disk_bios_num_emu_active, 0);
  EXPECT_EQ(Get(prop_disk_bios_num), real);

  DaSetProperty(prop_computer_os, 3);
  EXPECT_EQ(Get(prop_computer_os), 3u);
  const auto* group = reinterpret_cast<const unsigned char*>(Get(prop_default_group));
  ASSERT_NE(group, nullptr);
  DaSetProperty(prop_create_group, 0);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(group), 16), std::string(16, '\0'));
  DaSetProperty(prop_computer, 0);
  DaSetProperty(prop_computer_os, 3);
  EXPECT_EQ(Get(prop_error), 19u);
  DaSetProperty(prop_system_restore, 1);
  EXPECT_EQ(Get(prop_error), 19u);
}

}  // namespace

namespace property_rows_test {

// The check reaches the file system's processor: a test processor in the
// FAT16 slot that fails its control-structure read when told to.
TEST(PropertyCheck, ACheckThatFindsErrorsIsFifteenWithTheErrorsKept) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat"}), "");
  Testing::TestProcessor<12>::Installer installer;
  Testing::TestProcessor<12>::Script().blockCount = 32768 / 8;
  DaStartup(kRecordingFlags);
  HostDriver host;
  const std::string image = host.MakeSfdiskImage("check.img", 32, "label: dos\\nstart=2048, size=32768, type=6\\n");
  ASSERT_EQ(Testing::RunShell("mkfs.fat -F 16 --offset 2048 '" + image + "' 16384 >/dev/null 2>&1"), 0);
  ASSERT_NE(host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_find_interior, 2048);
  ASSERT_NE(Get(prop_holder), 0u);

  const unsigned int items = GetHistory().GetLen();
  Testing::TestProcessor<12>::Script().checkError = Common::Error(COMMON_LOCATION, 0x7000B, "damaged");
  DaSetProperty(prop_check_full, 0);
  EXPECT_GT(Testing::TestProcessor<12>::Script().checkCalls, 0u);
  EXPECT_EQ(Get(prop_error), 15u);
  EXPECT_EQ(Get(prop_resizer_error), 0x7000Bu);
  // Not a pending operation.
  EXPECT_EQ(GetHistory().GetLen(), items);
  // Without a current partition there is nothing to check.
  DaSetProperty(prop_id, 0);
  DaSetProperty(prop_check, 0);
  EXPECT_EQ(Get(prop_error), 7u);
  DaCleanup();
}

}  // namespace

namespace property_rows_test {

// Reads of the disk, the partition family and the placement switches that
// have a value for every current object; none of them is a read-only
// refusal (6).
TEST_F(PropertyRowsTest, TheDiskPartitionAndPlacementReadsAnswerForTheCurrentObjects) {
  Select(53248);
  for (da_property p :
       {prop_disk_check, prop_disk_bios_num_emu, prop_disk_bios_num_emu_active, prop_disk_has_bios_num_emu,
        prop_max_cyl_pts, prop_vol_unsup_ps, prop_os_unlocked, prop_vol_raid_level, prop_undelete, prop_align_custom,
        prop_align_mode, prop_format, prop_bigend, prop_block128, prop_full, prop_ignore_fs, prop_nofit, prop_retain,
        static_cast<da_property>(338), static_cast<da_property>(357), static_cast<da_property>(365)}) {
    Get(p);
    EXPECT_EQ(Get(prop_error), 0u) << p;
  }
  // The volumes of a disk just opened still wait for their checks.
  EXPECT_EQ(Get(prop_disk_check), 0u);
  // A volume of a plain partition lies on a disk whose scheme is known.
  EXPECT_EQ(Get(prop_vol_unsup_ps), 0u);

  // The emulated BIOS number reads back as written, with its switch.
  DaSetProperty(prop_disk_bios_num_emu, 0x85);
  DaSetProperty(prop_disk_bios_num_emu_active, 1);
  EXPECT_EQ(Get(prop_disk_bios_num_emu), 0x85u);
  EXPECT_EQ(Get(prop_disk_bios_num_emu_active), 1u);
  EXPECT_EQ(Get(prop_disk_has_bios_num_emu), 1u);
  DaSetProperty(prop_disk_bios_num_emu_active, 0);
  EXPECT_EQ(Get(prop_disk_bios_num_emu_active), 0u);

  // Without a disk the disk reads say so; without a holder the switches.
  DaSetProperty(prop_cur_disk, 0);
  DaSetProperty(prop_id, 0);
  for (da_property p : {prop_disk_check, prop_disk_bios_num_emu, prop_max_cyl_pts}) {
    Get(p);
    EXPECT_EQ(Get(prop_error), 3u) << p;
  }
  for (da_property p : {prop_align_mode, prop_bigend, prop_retain}) {
    Get(p);
    EXPECT_EQ(Get(prop_error), 7u) << p;
  }
}

// While the current holder is the one the context is set up for, the
// switches read the context's values: the alignment as it takes effect,
// the written one under desired_align_mode.
TEST_F(PropertyRowsTest, ThePartitionBeingSetUpReadsTheSwitchesItWasGiven) {
  Select(53248);
  DaSetProperty(prop_context, 0);
  ASSERT_EQ(Get(prop_error), 0u);
  ASSERT_EQ(Get(prop_is_context), 1u);
  for (da_property p : {prop_bigend, prop_full, prop_retain, prop_ignore_fs, prop_nofit, prop_block128}) {
    EXPECT_EQ(Get(p), 0u) << p;
    DaSetProperty(p, 1);
    EXPECT_EQ(Get(prop_error), 0u) << p;
    EXPECT_EQ(Get(p), 1u) << p;
  }
  DaSetProperty(prop_align_mode, 3);
  EXPECT_EQ(Get(prop_desired_align_mode), 3u);
  EXPECT_EQ(Get(prop_align_mode), GetContext().effective_align_mode);
  DaSetProperty(prop_align_custom, 4096);
  EXPECT_EQ(Get(prop_desired_align_custom), 4096u);
  EXPECT_EQ(Get(prop_align_custom), GetContext().effective_align_custom);

  // Another partition answers for itself, not with the context's values.
  Select(2048);
  EXPECT_EQ(Get(prop_is_context), 0u);
  EXPECT_EQ(Get(prop_bigend), 0u);
  EXPECT_EQ(Get(prop_ignore_fs), 0u);
  EXPECT_EQ(Get(prop_align_custom), 0u);
  // 2048 and 16384 sectors: both ends on 1 MiB.
  EXPECT_EQ(Get(prop_align_mode), 3u);
}

// The four later ext options read through the file system's record like
// the seven older ones: 1 for an option the file system has clear.
TEST(PropertyFsReads, AFat16VolumeReadsEveryExtOptionClearIsNoFormatTargetAndChecksItsDisk) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat"}), "");
  DaEnableResizer();
  DaStartup(kRecordingFlags);
  HostDriver host;
  const std::string image = host.MakeSfdiskImage("fsreads.img", 32, "label: dos\\nstart=2048, size=32768, type=6\\n");
  ASSERT_EQ(Testing::RunShell("mkfs.fat -F 16 --offset 2048 '" + image + "' 16384 >/dev/null 2>&1"), 0);
  ASSERT_NE(host.OpenEmulatedByProperty({image}), 0u);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_find_interior, 2048);
  ASSERT_NE(Get(prop_holder), 0u);
  ASSERT_EQ(Get(prop_fs), static_cast<unsigned long long>(FsType::kFat16));
  EXPECT_EQ(Get(prop_format), 0u);
  for (da_property p : {prop_opt_ext2_large_file, prop_opt_ext2_ext_attr, prop_opt_ext2_meta_bg,
                        prop_opt_ext2_resize_inode, prop_opt_ext2_filetype}) {
    EXPECT_EQ(Get(p), 1u) << p;
    EXPECT_EQ(Get(prop_error), 0u) << p;
  }
  // The disk's one volume, a clean FAT the engine knows, waits for no
  // check once the disk is open (the fixture's unknown volumes all do).
  EXPECT_EQ(Get(prop_disk_check), 1u);
  DaCleanup();
}

}  // namespace
