// The vocabulary of the interface: the property and file-system token
// tables, and the per-type answers of the file-system table, checked against
// the lists they were written from, parsed here on their own.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "da_api/da_tokens.h"
#include "resizer/factory.h"
#include "fdisk/fs_types.h"

namespace tokens_test {

// The property rows as the interface's documentation lists them, in table
// order.
const char kPropertyRows[] = R"rows(
`active` 2, `adv_boot` 206, `align_custom` 112, `align_mode` 113, `archive_check` 3, `archive_check_now` 29, `archive_check_pits` 45, `archive_check_pits_now` 147, `archive_pit_cur` 46, `archive_pit_desc` 208, `archive_pit_next` 4, `archive_pit_time` 209, `archive_pit_type` 210, `archive_pit_uuid` 47, `archive_index` 207, `archive_speed` 148.
`backup_commit` 149, `backup_discard` 30, `backup_disk` 150, `backup_fast_check` 31, `backup_op_mode` 151, `backup_params` 152, `backup_part` 153, `backup_prelock` 154, `backup_speed` 155, `begin` 118, `bigend` 119, `block` 120, `block128` 121, `blocks` 211, `blocks_bad` 212, `blocks_free` 213, `blocks_free_dyn` 214, `boot` 122.
`can_mount` 215, `can_set_letter` 216, `cancel_flag` 156, `check` 32, `check_full` 33, `clear_disk` 48, `clear_flags` 5, `clone` 114, `close_computer` 34, `commit` 368, `computer` 49, `computer_archive` 6, `computer_common_error` 217, `computer_emulated` 51, `computer_is_uefi` 218, `computer_local` 7, `computer_os` 157, `computer_remote` 50, `context` 8, `context_full` 9, `context_none` 10, `context_op` 219, `consistency` 158, `copy` 11, `copy_create` 12, `copy_disk` 52, `copy_disk_dangerous` 53, `copy_disk_lite` 54, `copy_disk_new_sign` 55, `copy_full` 13, `copy_geometry` 56, `copy_mbr` 57, `copy_mbr_dangerous` 58, `copy_mbr_lite` 59, `copy_mbr_new_sign` 60, `create` 14, `create_group` 15, `current` 61, `cur_disk` 62.
`deact_part` 159, `default_group` 17, `delete` 16, `deploy` 63, `desired_align_custom` 220, `desired_align_mode` 221, `desired_begin` 222, `desired_block` 223, `desired_fats` 224, `desired_fs` 225, `desired_inode` 226, `desired_opt_fat12` 227, `desired_opt_ext2_sparse_super` 228, `desired_opt_ext2_filetype` 229, `desired_opt_ext2_dir_prealloc` 230, `desired_opt_ext2_dir_index` 231, `desired_opt_reiserfs_3_5` 232, `desired_opt_xfs_4` 233, `desired_root` 234, `desired_size` 235, `devs_blk` 236, `devs_char` 237, `dirs` 238, `discard_redo` 160, `disk` 116, `disk_archive_pit` 239, `disk_array_begin` 373, `disk_bios_edd` 240, `disk_bios_ext` 241, `disk_bios_hdd` 242, `disk_bios_num` 64, `disk_bios_num_emu` 161, `disk_bios_num_emu_active` 162, `disk_check` 35, `disk_controller_desc` 243, `disk_counter_read` 244, `disk_counter_write` 245, `disk_data` 65, `disk_devname` 246, `disk_flag` 247, `disk_gpt_guid` 248, `disk_has_bios_num` 249, `disk_has_bios_num_emu` 163, `disk_hw_serial` 250, `disk_iface_type` 251, `disk_iface_host` 252, `disk_iface_bus` 253, `disk_iface_target` 254, `disk_init` 66, `disk_is_bios_ext` 255, `disk_is_copied` 256, `disk_is_mbr_ext` 257, `disk_is_present` 258, `disk_is_read_write` 259, `disk_is_removable` 260, `disk_lock` 164, `disk_lock_skip` 165, `disk_logical_sector_offset` 261, `disk_migrated` 166, `disk_model` 262, `disk_msdos_size1` 263, `disk_next` 167, `disk_nt_serial` 264, `disk_nt_signature` 265, `disk_nt_size1` 266, `disk_num` 67, `disk_object` 267, `disk_physical_sector_size` 268, `disk_ps_type` 269, `disk_reserved_begin` 370, `disk_reserved_entry` 371, `disk_reserved_size` 372, `disk_restored` 168, `disk_size1` 270, `disk_quillet_num` 68, `disk_speed` 271, `disk_sysname` 272, `disk_underlayer_ldm_part_struc` 273, `disk_unsup` 274, `disks` 275.
`ext_part_start` 277, `easy_vol_disk` 18, `easy_vol_show` 69, `error` 169.
`fast_check` 36, `fat` 278, `fat_type` 279, `fats` 123, `fifos` 280, `file_delete` 70, `file_rename` 71, `file_start` 19, `files` 281, `find_dir` 72, `find_interior` 73, `fix_ps_size` 20, `flag` 37, `flush` 21, `flush_cache` 39, `flush_resizes` 38, `force_check` 27, `format` 115, `free` 282, `free_begin` 283, `free_dyn` 284, `free_letters` 285, `free_size` 286, `fs` 124, `fs_error` 287, `fs_error_text` 288, `fs_len` 289, `fs_size` 290, `fs_warnings` 291, `full` 125, `full_begin` 292, `full_size` 293.
`gpt_attributes` 294, `gpt_type` 74.
`hidden` 75, `history_len` 295, `holder` 76.
`id` 77, `ignore_fs` 126, `index` 110, `inode` 296, `inode_bytes` 127, `inodes` 297, `inodes_free` 298, `is_context` 299, `is_context_filled` 300, `is_creatable` 301, `is_creatable_log` 302, `is_creatable_pri` 303, `is_free` 304, `is_free_known` 305, `is_fs_archive` 306, `is_mbr` 307, `is_partition` 308, `is_primary_locked` 309, `is_table` 310, `is_volume` 311.
`journal` 312.
`label` 78, `label_now` 170, `lba_flag` 79, `ldm_vol_guid` 313, `letter` 80, `letter_flags` 314, `linked_id` 315, `links_hard` 316, `links_sym` 317, `linux_ide` 318, `lock` 171, `lock_force_reboot` 172, `lock_part_struc` 173.
`max_cyl` 319, `max_cyl_pts` 320, `max_head` 321, `max_sect` 322, `maximum` 323, `merge` 128, `merge_copy` 129, `merge_dir` 130, `merge_init` 81, `merge_params` 82, `merge_set_path` 83, `merge_start` 84, `minimum` 324, `mount_letter` 174.
`need_reboot_after` 325, `need_reboot_before` 326, `need_reboot_obligatory_after` 327, `next_disk` 22, `next_full` 23, `next_iter` 24, `next_sort` 40, `no_relock` 175, `nofit` 131, `number` 328.
`op_code` 329, `op_duration` 330, `op_len` 331, `op_mark` 85, `op_merge` 176, `op_mode` 177, `op_next` 178, `op_part` 179, `open_archive` 86, `open_local` 25, `open_remote` 87, `open_emulated` 88, `opt_fat12` 132, `opt_ext2_sparse_super` 133, `opt_ext2_filetype` 134, `opt_ext2_large_file` 332, `opt_ext2_ext_attr` 333, `opt_ext2_dir_prealloc` 135, `opt_ext2_dir_index` 136, `opt_ext2_meta_bg` 334, `opt_ext2_resize_inode` 335, `opt_reiserfs_3_5` 137, `opt_xfs_4` 138, `original` 180, `os_unlocked` 336.
`parameter` 337, `part_vol_guid` 339, `path` 89, `pop` 90, `primary` 139, `progress_check` 181, `push` 91, `push_sort` 41, `primary_group_guid` 340, `primary_group_name` 341.
`refresh_allow` 182, `refresh_prevent` 183, `resizer_error` 342, `resizer_error_text` 343, `restored` 184, `root_entries` 140, `root_used` 344, `retain` 141.
`safe_shrink_size` 345, `sector_size` 346, `sernum` 347, `size` 142, `sockets` 348, `sort_advanced` 185, `sort_computer` 186, `sort_descending` 187, `sort_disk` 188, `sort_letters` 189, `sort_method` 190, `sort_number` 191, `sort_numbers` 192, `sort_size` 349, `sort_skipfree` 193, `split_add_path` 92, `split_del_path` 93, `split_init` 94, `split_params` 95, `split_percent` 96, `split_start` 97, `stack_len` 350, `stack_mark` 194, `store_resizes` 195, `strid` 196, `strid_computer` 98, `strid_disk` 99, `strid_partition` 100, `struct_errs` 351, `sup_index` 101, `sync_disks` 26, `system_restore` 102.
`target` 117, `tmp` 197, `trace_disk` 198, `trace_sector` 199, `type` 103.
`uefi_boot_variables` 200, `undelete` 143, `unknown` 0, `unusable_fs` 352, `use_bare_metal` 369, `useful` 354, `user_data` 104, `user_op` 105, `user_property` 106.
`vol_devname` 355, `vol_flags` 356, `vol_location_cnt` 358, `vol_locations` 359, `vol_raid_level` 360, `vol_sector_size` 361, `vol_sysname` 362, `vol_system_restore` 107, `vol_unsup_ps` 201, `vol_write_counter` 364.
`wipe` 108.
)rows";

const unsigned int kUnnamed[] = {1, 28, 42, 43, 44, 109, 111, 144, 145, 146, 202,
                                 203, 204, 205, 276, 338, 353, 357, 363, 365, 366, 367};

// The file-system table as documented: one line per question, one column per
// type from none to lswap (14 has no column).
const char kPredicateRows[] = R"rows(
| IsFsFormattable | x | | x | x | | x | x | x | x | | x | | x | x | x |
| IsFsFreeKnown | | x | x | x | x | x | x | x | x | x | x | | x | x | |
| IsFsCluSizeChanged | | | | | | | | | | | x | | x | x | |
| IsFsCluSizeFormat | | | | | x | x | x | | | | x | | x | x | |
| IsFsNoFit | | | x | | | | | | | | x | | x | x | |
| IsFsLinux | | x | x | x | x | x | x | | | x | | | | | |
| IsFsMicrosoft | | | | | | | | | | | x | x | x | x | |
| IsFsExt2Based | | | | | x | x | x | | | | | | | | |
| IsFsFat | | | | | | | | | | | | | x | x | |
| IsFsJournal | | x | x | x | x | x | | x | x | x | x | | | | |
| IsFsInode | | | | x | x | x | x | | | x | x | | | | |
| IsFsHardlink | | x | x | x | x | x | x | x | x | x | x | | | | |
| IsFsDirectlyAccessed | | | | | | x | x | | | | x | | x | x | |
| IsFsDetectEnoughForFree | | | x | | x | x | x | x | x | | | | | | |
| IsFsDetectEnoughForLabel | | | x | x | x | x | x | | | | | | | | |
| GetFsLabelSize | 0 | 16 | 16 | 16 | 16 | 16 | 16 | 32 | 32 | 12 | 32 | 11 | 11 | 11 | 16 |
| GetFsSernumSize | 0 | 16 | 16 | 16 | 16 | 16 | 16 | 8 | 8 | 16 | 8 | 4 | 4 | 4 | 16 |
)rows";

// Each row reads `name` number.
std::vector<std::pair<std::string, unsigned int>> ParsedRows() {
  std::vector<std::pair<std::string, unsigned int>> rows;
  const std::string text = kPropertyRows;
  std::size_t at = 0;
  while ((at = text.find('`', at)) != std::string::npos) {
    const std::size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    const std::string name = text.substr(at + 1, end - at - 1);
    std::size_t digits = end + 2;
    unsigned int value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
      value = value * 10 + static_cast<unsigned int>(text[digits++] - '0');
    rows.emplace_back(name, value);
    at = end + 1;
  }
  return rows;
}

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) {
    const auto b = cell.find_first_not_of(' ');
    const auto e = cell.find_last_not_of(' ');
    cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
  }
  return cells;
}

// Column i of the documented table is this type.
const int kColumnType[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};

TEST(DaTokens, PropertyTableIsTheDocumentedOne) {
  const auto rows = ParsedRows();
  ASSERT_EQ(rows.size(), 352u);
  const da_token* table = DaGetPropTokens();
  std::set<unsigned long long> values;
  std::size_t i = 0;
  for (; table[i].name; ++i) {
    ASSERT_LT(i, rows.size());
    EXPECT_STREQ(table[i].name, rows[i].first.c_str()) << i;
    EXPECT_EQ(table[i].value, rows[i].second) << rows[i].first;
    EXPECT_LE(table[i].value, kDaPropertyLast);
    EXPECT_TRUE(values.insert(table[i].value).second) << "twice: " << table[i].value;
    // Every named row is found by its name and gives its name back.
    EXPECT_EQ(DaGetTokenValue(table, rows[i].first.c_str()), rows[i].second);
    EXPECT_STREQ(DaGetTokenText(table, rows[i].second), rows[i].first.c_str());
  }
  EXPECT_EQ(i, 352u);
  EXPECT_EQ(table[i].value, 0u);  // the end row
  for (unsigned int n : kUnnamed) {
    EXPECT_EQ(values.count(n), 0u) << n;
    EXPECT_EQ(DaGetTokenText(table, n), nullptr) << n;
  }
  EXPECT_EQ(values.size() + std::size(kUnnamed), kDaPropertyLast + 1);
  EXPECT_EQ(DaGetTokenText(table, 374), nullptr);
  // The enumeration carries the same numbers.
  EXPECT_EQ(prop_cancel_flag, 156u);
  EXPECT_EQ(prop_use_bare_metal, 369u);
  EXPECT_EQ(prop_unknown, 0u);
  EXPECT_EQ(static_cast<unsigned int>(prop_check), static_cast<unsigned int>(kDaPropertyCheck));
  EXPECT_EQ(static_cast<unsigned int>(prop_check_full), static_cast<unsigned int>(kDaPropertyCheckFull));
  EXPECT_EQ(static_cast<unsigned int>(prop_user_op), static_cast<unsigned int>(kDaPropertyUserOp));
}

TEST(DaTokens, FileSystemTableAndLookups) {
  const da_token* fs = DaGetFsTokens();
  const std::vector<std::pair<std::string, unsigned long long>> expected = {
      {"none", 0},  {"reiser4", 1}, {"reiser", 2}, {"ext2", 6},   {"ext3", 5},  {"ext4", 4},
      {"hfs+", 7},  {"hfsx", 8},    {"xfs", 9},    {"jfs", 3},    {"ntfs", 10}, {"hpfs", 11},
      {"fat16", 12}, {"fat", 12},   {"fat32", 13}, {"lswap", 15}};
  std::size_t i = 0;
  for (; fs[i].name; ++i) {
    ASSERT_LT(i, expected.size());
    EXPECT_STREQ(fs[i].name, expected[i].first.c_str());
    EXPECT_EQ(fs[i].value, expected[i].second);
  }
  EXPECT_EQ(i, 16u);
  EXPECT_EQ(fs[i].value, ~0ull);

  EXPECT_EQ(DaGetTokenValue(DaGetPropTokens(), "no_such_property"), 0u);
  EXPECT_EQ(DaGetTokenValue(fs, "no_such_fs"), ~0ull);
  EXPECT_EQ(DaGetTokenValue(fs, nullptr), ~0ull);
  EXPECT_EQ(DaGetTokenText(DaGetPropTokens(), 1), nullptr);
  EXPECT_STREQ(DaGetTokenText(fs, 12), "fat16");
  EXPECT_EQ(DaGetTokenValue(fs, "fat"), 12u);
  EXPECT_EQ(DaGetTokenValue(fs, "NTFS"), ~0ull);
  EXPECT_EQ(DaGetTokenValue(DaGetPropTokens(), "Cancel_Flag"), 0u);
  EXPECT_EQ(DaGetTokenText(fs, 14), nullptr);
}

TEST(FsTypes, EveryAnswerIsTheDocumentedOne) {
  using Predicate = bool (*)(fs_type);
  const std::map<std::string, Predicate> predicates = {
      {"IsFsFormattable", IsFsFormattable},
      {"IsFsFreeKnown", IsFsFreeKnown},
      {"IsFsCluSizeChanged", IsFsCluSizeChanged},
      {"IsFsCluSizeFormat", IsFsCluSizeFormat},
      {"IsFsNoFit", IsFsNoFit},
      {"IsFsLinux", IsFsLinux},
      {"IsFsMicrosoft", IsFsMicrosoft},
      {"IsFsExt2Based", IsFsExt2Based},
      {"IsFsFat", IsFsFat},
      {"IsFsJournal", IsFsJournal},
      {"IsFsInode", IsFsInode},
      {"IsFsHardlink", IsFsHardlink},
      {"IsFsDirectlyAccessed", IsFsDirectlyAccessed},
      {"IsFsDetectEnoughForFree", IsFsDetectEnoughForFree},
      {"IsFsDetectEnoughForLabel", IsFsDetectEnoughForLabel},
  };
  std::istringstream in(kPredicateRows);
  std::string line;
  unsigned int seen = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> cells = Cells(line);
    ASSERT_EQ(cells.size(), 16u) << line;
    const std::string& name = cells[0];
    ++seen;
    for (std::size_t c = 0; c < 15; ++c) {
      const auto fs = static_cast<fs_type>(kColumnType[c]);
      const std::string& cell = cells[c + 1];
      if (name == "GetFsLabelSize") {
        EXPECT_EQ(GetFsLabelSize(fs), std::stoul(cell)) << kColumnType[c];
      } else if (name == "GetFsSernumSize") {
        EXPECT_EQ(GetFsSernumSize(fs), std::stoul(cell)) << kColumnType[c];
      } else {
        ASSERT_TRUE(predicates.count(name)) << name;
        EXPECT_EQ(predicates.at(name)(fs), cell == "x") << name << " " << kColumnType[c];
      }
    }
    for (int unknown : {14, 16, 200, -1}) {
      const auto fs = static_cast<fs_type>(unknown);
      if (name == "GetFsLabelSize") EXPECT_EQ(GetFsLabelSize(fs), 0u);
      else if (name == "GetFsSernumSize") EXPECT_EQ(GetFsSernumSize(fs), 0u);
      else EXPECT_FALSE(predicates.at(name)(fs)) << name << " " << unknown;
    }
  }
  EXPECT_EQ(seen, 17u);
}

fs_type Fs(int v) { return static_cast<fs_type>(v); }

TEST(FsTypes, ResizeAndMergeRules) {
  // Into the same type only, within the ext2 family, within FAT, or never.
  const std::set<int> same = {0, 2, 3, 4, 7, 8, 10, 15};
  for (int a = 0; a <= 16; ++a) {
    for (int b = 0; b <= 16; ++b) {
      bool expected = false;
      if (same.count(a)) expected = a == b;
      if (a == 5 || a == 6) expected = b >= 4 && b <= 6;
      if (a == 12 || a == 13) expected = b == 12 || b == 13;
      EXPECT_EQ(IsFsResizable(Fs(a), Fs(b)), expected) << a << " -> " << b;
    }
  }
  EXPECT_TRUE(IsFsResizable(Fs(5), Fs(4)));   // ext3 into ext4
  EXPECT_FALSE(IsFsResizable(Fs(4), Fs(5)));  // but not back
  EXPECT_TRUE(IsFsMergeable(Fs(12), Fs(13), Fs(12)));
  EXPECT_FALSE(IsFsMergeable(Fs(12), Fs(13), Fs(10)));
  EXPECT_FALSE(IsFsMergeable(Fs(0), Fs(12), Fs(12)));
}

class FsTypesEnabled : public ::testing::Test {
 protected:
  void TearDown() override { SetResizerEnabled(false); }
};

TEST_F(FsTypesEnabled, AutoTypesAndTheResizerFlag) {
  SetResizerEnabled(false);
  // Before the processors are enabled nothing is known by its type byte.
  EXPECT_EQ(GetFsByType(0x07), Fs(0));
  EXPECT_FALSE(IsFsAutoType(Fs(10), 0x07));
  EXPECT_FALSE(IsFsAutoType(Fs(0), 0x00));
  DaEnableResizer();
  EXPECT_TRUE(IsResizerEnabled());
  // HPFS and swap are among the types enabled here.
  EXPECT_NE(resizer::GetCreator(Fs(11)), nullptr);
  EXPECT_NE(resizer::GetCreator(Fs(15)), nullptr);
  EXPECT_EQ(GetFsByType(0x07), Fs(10));
  EXPECT_EQ(GetFsByType(0x83), Fs(6));
  EXPECT_EQ(GetTypeByFs(Fs(6), false, 0, 0), 0x83);
  EXPECT_EQ(GetFsByType(0xAF), Fs(7));
  EXPECT_EQ(GetTypeByFs(Fs(12), false, 65535, 0), 0x04);
  EXPECT_EQ(GetTypeByFs(Fs(12), false, 65536, 0), 0x06);
  EXPECT_EQ(GetTypeByFs(Fs(12), false, 65535, 1), 0x01);
  EXPECT_EQ(GetTypeByFs(Fs(12), true, 65535, 1), 0x0E);

  struct Case {
    int fs;
    unsigned char type;
    bool expected;
  } cases[] = {
      // none: any byte that is no valid partition type, and 0xBB.
      {0, 0x05, true}, {0, 0x00, true}, {0, 0x0F, true}, {0, 0x42, true}, {0, 0xEE, true}, {0, 0xBB, true},
      {0, 0x07, false}, {0, 0x83, false},
      {1, 0x83, true}, {4, 0x83, true}, {9, 0x83, true}, {9, 0x82, false},
      {7, 0xAF, true}, {8, 0xAF, true}, {8, 0x83, false},
      {10, 0x07, true}, {11, 0x07, true}, {10, 0x17, false},
      {12, 0x01, true}, {12, 0x04, true}, {12, 0x06, true}, {12, 0x0E, true}, {12, 0xEF, true},
      {12, 0x0B, false}, {12, 0x12, false},
      {13, 0x0B, true}, {13, 0x0C, true}, {13, 0xBC, true}, {13, 0xEF, true}, {13, 0x06, false},
      {15, 0x82, true}, {15, 0x83, false},
      {14, 0x00, false}, {14, 0x83, false}, {16, 0x83, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFsAutoType(Fs(c.fs), c.type), c.expected) << c.fs << " " << int(c.type);
}

}  // namespace
