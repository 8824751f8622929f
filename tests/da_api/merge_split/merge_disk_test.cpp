// The merge through the property interface on a disk image that the real
// tools made: two FAT32 partitions filled by mcopy, merged by merge_init,
// merge_set_path and merge_start, carried out by the commit, and checked
// with sfdisk, fsck.fat, mdir and sha256sum.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/env.h"
#include "common/text.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "da_api/op_list_text.h"
#include "da_api/merge_split/merge.h"
#include "fdisk/da_services.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "testing/host_driver.h"
#include "testing/temp_dir.h"

namespace merge_disk_test {

using Testing::Capture;
using Testing::HostDriver;
using Testing::RunShell;

constexpr unsigned int kFlags = 0x1310;
constexpr unsigned long long kPartSectors = 98304;  // 48 MiB

unsigned long long Get(da_property p) { return DaGetProperty(p); }

struct ErrorSeen {
  unsigned int id;
  da_property property;
  unsigned int code;
  unsigned long long count;
};
std::vector<ErrorSeen> g_errors;
void RecordError(unsigned int, unsigned int id, da_property property, const Common::Error& error, bool) {
  g_errors.push_back({id, property, error.GetCode(), error.GetNumber("count")});
}

unsigned long long TextValue(const std::string& text) {
  auto* out = new unsigned short[text.size() + 1];
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[text.size()] = 0;
  return reinterpret_cast<unsigned long long>(out);
}

class MergeDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mcopy", "mdir", "fsck.fat", "mshowfat", "sha256sum", "jq"}), "");
    ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                       Common::Utf8ToWString("/dev/null").c_str()));
    g_errors.clear();
    DaStartup(kFlags);
    DaEnableResizer();
    // The driver as the shared library has it from load on.
    m_probe = FileSystemProbes::SetProbe(FileSystemProbes::kFat, &MountFATFileSystemImplementation);
    DaSetErrorCallBack(&RecordError);
  }
  void TearDown() override {
    DaSetErrorCallBack(nullptr);
    DaCleanup();
    FileSystemProbes::SetProbe(FileSystemProbes::kFat, m_probe);
  }

  // Two FAT32 partitions at `first` and `second`; the source (second) gets
  // a few files and a folder, the target one file of its own.
  // With `between`, a small FAT16 partition lies between the two.
  void MakeImage(unsigned long long first, unsigned long long second, bool between = false,
                 const std::string& targetFormat = "-F 32 -s 1") {
    m_first = first;
    m_second = second;
    m_image = m_host.Dir().Join("merge.img");
    const std::string script = "label: dos\nstart=" + std::to_string(first) + ", size=" + std::to_string(kPartSectors) +
                               ", type=c\nstart=" + std::to_string(second) + ", size=" +
                               std::to_string(kPartSectors) + ", type=c\n" +
                               (between ? "start=" + std::to_string(first + kPartSectors) + ", size=16384, type=6\n"
                                        : std::string());
    const std::string data = m_host.Dir().Join("data");
    ASSERT_EQ(RunShell("truncate -s 160M '" + m_image + "' && printf '" + script + "' | sfdisk -q '" + m_image +
                       "' && mkfs.fat " + targetFormat + " --offset " + std::to_string(first) + " '" + m_image + "' " +
                       std::to_string(kPartSectors / 2) + " >/dev/null && mkfs.fat -F 32 -s 1 --offset " +
                       std::to_string(second) + " '" + m_image + "' " + std::to_string(kPartSectors / 2) +
                       " >/dev/null && mkdir -p '" + data + "/sub' && head -c 300000 /dev/urandom > '" + data +
                       "/a.bin' && head -c 5000 /dev/urandom > '" + data + "/b.txt' && head -c 123457 /dev/urandom > '" +
                       data + "/sub/c.bin' && head -c 999 /dev/urandom > '" + data + "/own.bin' && mcopy -s -i '" +
                       Part(second) + "' '" + data + "/a.bin' '" + data + "/b.txt' '" + data + "/sub' :: && mcopy -i '" +
                       Part(first) + "' '" + data + "/own.bin' ::"),
              0);
    for (const char* name : {"a.bin", "b.txt", "sub/c.bin", "own.bin"})
      m_sums[name] = Sum("'" + data + "/" + name + "'");
  }
  std::string Part(unsigned long long start) const { return m_image + "@@" + std::to_string(start * 512); }
  static std::string Sum(const std::string& file) { return Capture("sha256sum " + file + " | cut -c1-64"); }
  // The sha256 of a file read with mcopy from the partition at `start`;
  // empty when it is not there.
  std::string SumIn(unsigned long long start, const std::string& path) {
    const std::string out = m_host.Dir().Join("out.bin");
    RunShell("rm -f '" + out + "'");
    if (RunShell("mcopy -n -i '" + Part(start) + "' '::" + path + "' '" + out + "' 2>/dev/null") != 0) return "";
    return Sum("'" + out + "'");
  }
  std::vector<Testing::ToolPartition> Partitions() const { return HostDriver::SfdiskPartitions(m_image); }

  // Opens the image; the target (first) current. Answers the source's id.
  unsigned long long Open() {
    EXPECT_NE(m_host.OpenEmulatedByProperty({m_image}), 0u);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long disk = Get(prop_cur_disk);
    DaSetProperty(prop_cur_disk, disk);
    DaSetProperty(prop_find_interior, m_second + 100);
    const unsigned long long source = Get(prop_id);
    DaSetProperty(prop_cur_disk, disk);
    DaSetProperty(prop_find_interior, m_first + 100);
    return source;
  }
  std::string Md5() const { return Capture("md5sum < '" + m_image + "'"); }

  // Opens the image and merges the source (second) into `folder` of the
  // target (first) through the properties; then commits.
  void MergeByProperties(const std::string& folder,
                         std::shared_ptr<Testing::FileEmulatedComputerReader::State> state = nullptr) {
    ASSERT_NE(m_host.OpenEmulatedByProperty({m_image}, {}, std::move(state)), 0u);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long disk = Get(prop_cur_disk);
    ASSERT_NE(disk, 0u);
    DaSetProperty(prop_cur_disk, disk);
    DaSetProperty(prop_find_interior, m_second + 100);
    const unsigned long long source = Get(prop_id);
    DaSetProperty(prop_cur_disk, disk);
    DaSetProperty(prop_find_interior, m_first + 100);
    const unsigned long long target = Get(prop_id);
    ASSERT_NE(source, 0u);
    ASSERT_NE(target, 0u);
    ASSERT_NE(source, target);
    DaSetProperty(prop_merge_init, source);
    ASSERT_EQ(0u, Get(prop_error));
    DaSetProperty(prop_merge_set_path, TextValue(folder));
    ASSERT_EQ(0u, Get(prop_error));
    DaSetProperty(prop_merge_start, 0);
    ASSERT_EQ(0u, Get(prop_error));
    DaCommit();
    m_commitError = static_cast<unsigned int>(Get(prop_error));
  }

  MountImplementation m_probe = nullptr;
  HostDriver m_host;
  std::string m_image;
  unsigned long long m_first = 0;
  unsigned long long m_second = 0;
  std::map<std::string, std::string> m_sums;
  unsigned int m_commitError = 0;
};

bool FatClean(const std::string& image, unsigned long long start, unsigned long long size) {
  const std::string copy = image + ".part";
  const int status = RunShell("dd if='" + image + "' of='" + copy + "' bs=512 skip=" + std::to_string(start) +
                              " count=" + std::to_string(size) + " status=none && fsck.fat -n '" + copy +
                              "' >/dev/null 2>&1");
  RunShell("rm -f '" + copy + "'");
  return status == 0;
}

TEST_F(MergeDiskTest, NeighboursBecomeOnePartitionHoldingEveryFile) {
  MakeImage(2048, 2048 + kPartSectors);
  MergeByProperties("merged");
  EXPECT_EQ(0u, m_commitError);
  EXPECT_TRUE(g_errors.empty()) << g_errors.size() << " errors, first " << std::hex
                                << (g_errors.empty() ? 0 : g_errors[0].code);
  const auto parts = Partitions();
  ASSERT_EQ(1u, parts.size()) << Capture("sfdisk -d '" + m_image + "'");
  EXPECT_EQ(2048u, parts[0].start);
  EXPECT_EQ(2 * kPartSectors, parts[0].size);
  EXPECT_TRUE(FatClean(m_image, parts[0].start, parts[0].size));
  EXPECT_NE("", Capture("mdir -i '" + Part(2048) + "' ::/merged"));
  for (const char* name : {"a.bin", "b.txt", "sub/c.bin"})
    EXPECT_EQ(m_sums[name], SumIn(2048, std::string("/merged/") + name)) << name;
  EXPECT_EQ(m_sums["own.bin"], SumIn(2048, "/own.bin"));
}

TEST_F(MergeDiskTest, SourceAwayFromTheTargetIsDeletedAndNothingGrows) {
  // Another partition between them: not neighbours.
  MakeImage(2048, 2048 + kPartSectors + 16384, true);
  MergeByProperties("");
  EXPECT_EQ(0u, m_commitError);
  const auto parts = Partitions();
  ASSERT_EQ(2u, parts.size()) << Capture("sfdisk -d '" + m_image + "'");
  EXPECT_EQ(2048u, parts[0].start);
  EXPECT_EQ(kPartSectors, parts[0].size);
  EXPECT_EQ(2048u + kPartSectors, parts[1].start);
  EXPECT_EQ(16384u, parts[1].size);
  EXPECT_TRUE(FatClean(m_image, parts[0].start, parts[0].size));
  for (const char* name : {"a.bin", "b.txt", "sub/c.bin"})
    EXPECT_EQ(m_sums[name], SumIn(2048, std::string("/") + name)) << name;
}

// Where the data of the source's a.bin starts (sector of the image), with
// the boot sector's facts that lead there.
struct FileFacts {
  unsigned long long cluster = 0;
  unsigned long long fatStart = 0;
  unsigned long long fatSectors = 0;
  unsigned int fats = 0;
  unsigned long long firstData = 0;
};

// One source file cannot be read whole (a sector of its data fails to read
// on the disk): the move ends with it left behind, and the merge keeps the
// source with that file instead of deleting it, grows nothing, and reports
// the objects left with merge_start.
TEST_F(MergeDiskTest, FileLeftBehindKeepsTheSource) {
  const unsigned long long second = 2048 + kPartSectors;
  MakeImage(2048, second);
  const std::string chain = Capture("mshowfat -i '" + Part(second) + "' ::/a.bin");
  const std::size_t open = chain.find('<');
  ASSERT_NE(std::string::npos, open) << chain;
  const unsigned long long cluster = std::stoull(chain.substr(open + 1));
  const std::vector<unsigned char> boot = Testing::ReadFile(m_image, second * 512, 512);
  ASSERT_EQ(1u, boot[13]);  // one sector a cluster
  const unsigned long long reserved = boot[14] | (boot[15] << 8);
  const unsigned long long fatSectors = boot[36] | (boot[37] << 8) | (boot[38] << 16) | (boot[39] << 24);
  const unsigned long long firstData = second + reserved + boot[16] * fatSectors + (cluster - 2);

  auto state = std::make_shared<Testing::FileEmulatedComputerReader::State>();
  (*state->failReadSector)[1] = firstData + 100;
  MergeByProperties("merged", state);
  EXPECT_EQ(8u, m_commitError);
  ASSERT_EQ(1u, g_errors.size());
  EXPECT_EQ(prop_merge_start, g_errors[0].property);
  EXPECT_EQ(parter_operation::kCommitFailedCode, g_errors[0].code);
  EXPECT_EQ(1u, g_errors[0].count);

  const auto parts = Partitions();
  ASSERT_EQ(2u, parts.size()) << Capture("sfdisk -d '" + m_image + "'");
  EXPECT_EQ(kPartSectors, parts[0].size);
  EXPECT_EQ(second, parts[1].start);
  EXPECT_EQ(kPartSectors, parts[1].size);
  // The file is still whole in the source, and not in the target.
  EXPECT_EQ(m_sums["a.bin"], SumIn(second, "/a.bin"));
  EXPECT_NE(m_sums["a.bin"], SumIn(2048, "/merged/a.bin"));
  // What could be moved stays moved.
  for (const char* name : {"b.txt", "sub/c.bin"}) {
    EXPECT_EQ(m_sums[name], SumIn(2048, std::string("/merged/") + name)) << name;
    EXPECT_EQ("", SumIn(second, std::string("/") + name)) << name;
  }
  EXPECT_TRUE(FatClean(m_image, parts[0].start, parts[0].size));
  EXPECT_TRUE(FatClean(m_image, parts[1].start, parts[1].size));
}

// A source whose FAT chain is cut short (the file's first cluster marked as
// its last) is refused before anything moves: both partitions and every
// file stay as they were.
TEST_F(MergeDiskTest, DamagedSourceIsRefusedBeforeAnythingMoves) {
  const unsigned long long second = 2048 + kPartSectors;
  MakeImage(2048, second);
  const std::string chain = Capture("mshowfat -i '" + Part(second) + "' ::/a.bin");
  const std::size_t open = chain.find('<');
  ASSERT_NE(std::string::npos, open) << chain;
  const unsigned long long cluster = std::stoull(chain.substr(open + 1));
  const std::vector<unsigned char> boot = Testing::ReadFile(m_image, second * 512, 512);
  const unsigned long long reserved = boot[14] | (boot[15] << 8);
  const unsigned long long fatSectors = boot[36] | (boot[37] << 8) | (boot[38] << 16) | (boot[39] << 24);
  for (unsigned int copy = 0; copy < boot[16]; ++copy)
    ASSERT_EQ(0, RunShell("printf '\\377\\377\\377\\017' | dd of='" + m_image + "' bs=1 conv=notrunc status=none seek=" +
                          std::to_string((second + reserved + copy * fatSectors) * 512 + cluster * 4)));
  const std::string before = Capture("md5sum < '" + m_image + "'");

  MergeByProperties("merged");
  EXPECT_NE(0u, m_commitError);
  EXPECT_EQ(before, Capture("md5sum < '" + m_image + "'"));
}

// The quick check at merge_init answers the pre-check block and leaves the
// selection and the disk alone; the emulation of merge_start changes the
// model only.
TEST_F(MergeDiskTest, QuickCheckAndEmulationLeaveTheDiskAlone) {
  MakeImage(2048, 2048 + kPartSectors);
  const std::string table = Capture("sfdisk -d '" + m_image + "'");
  const std::string md5 = Md5();
  const unsigned long long source = Open();
  const unsigned long long computer = Get(prop_computer);
  const unsigned long long disk = Get(prop_cur_disk);
  const unsigned long long target = Get(prop_id);
  ASSERT_NE(0u, source);

  DaSetProperty(prop_tmp, 1);
  std::unique_ptr<unsigned char[]> block(reinterpret_cast<unsigned char*>(DaSetProperty(prop_merge_init, source)));
  EXPECT_EQ(0u, Get(prop_error));
  ASSERT_NE(nullptr, block);
  ASSERT_EQ(13u, Common::LoadLE32(block.get()));
  // Both neighbours' free room: nearly 96 MiB in sectors.
  const unsigned long long free = Common::LoadLE64(block.get() + 4);
  EXPECT_GT(free, 180000u);
  EXPECT_LT(free, 2 * kPartSectors);
  EXPECT_EQ(computer, Get(prop_computer));
  EXPECT_EQ(disk, Get(prop_cur_disk));
  EXPECT_EQ(target, Get(prop_id));
  DaSetProperty(prop_merge_start, 0);  // drops the checked merge
  DaSetProperty(prop_tmp, 0);
  EXPECT_EQ(table, Capture("sfdisk -d '" + m_image + "'"));

  DaSetProperty(prop_merge_init, source);
  DaSetProperty(prop_merge_set_path, TextValue("merged"));
  DaSetProperty(prop_merge_start, 0);
  EXPECT_EQ(0u, Get(prop_error));
  // The model shows one partition over both areas.
  DaSetProperty(prop_id, target);
  EXPECT_EQ(2048u, Get(prop_begin));
  EXPECT_EQ(2 * kPartSectors, Get(prop_size));
  EXPECT_EQ(md5, Md5());
  EXPECT_EQ(table, Capture("sfdisk -d '" + m_image + "'"));
  DaDiscard();
  EXPECT_EQ(md5, Md5());
}

// A stored result block goes into the merge and comes back byte for byte,
// also through a saved and loaded operation list.
TEST_F(MergeDiskTest, FileCheckBlockSurvivesTheOperationList) {
  MakeImage(2048, 2048 + kPartSectors);
  const unsigned long long source = Open();
  ASSERT_NE(0u, source);
  unsigned char record[parter_operation::Merge::kParametrsSize];
  for (unsigned int i = 0; i < sizeof record; ++i) record[i] = static_cast<unsigned char>(0x30 + i);
  std::unique_ptr<unsigned char[]> stored(parter_operation::CreateBlockParams(record, sizeof record));
  const std::vector<unsigned char> bytes(stored.get(), stored.get() + Common::LoadLE32(stored.get()));

  DaSetProperty(prop_merge_init, source);
  // The queue keeps the block it is handed.
  DaSetProperty(prop_merge_params, reinterpret_cast<unsigned long long>(stored.release()));
  ASSERT_EQ(0u, Get(prop_error));
  std::unique_ptr<unsigned char[]> direct(reinterpret_cast<unsigned char*>(Get(prop_merge_params)));
  ASSERT_NE(nullptr, direct);
  EXPECT_EQ(bytes, std::vector<unsigned char>(direct.get(), direct.get() + Common::LoadLE32(direct.get())));

  std::string text;
  ASSERT_EQ(0u, DaSaveOps(text, true, static_cast<unsigned int>(Get(prop_computer))));
  DaCleanup();
  DaStartup(kFlags);
  DaEnableResizer();
  Open();
  Common::Error error;
  ASSERT_EQ(0u, DaLoadOps(text.c_str(), error, nullptr)) << text;
  std::unique_ptr<unsigned char[]> loaded(reinterpret_cast<unsigned char*>(Get(prop_merge_params)));
  ASSERT_NE(nullptr, loaded) << text;
  EXPECT_EQ(bytes, std::vector<unsigned char>(loaded.get(), loaded.get() + Common::LoadLE32(loaded.get())));
}

// The target has too little room for the source's files: the neighbours
// trade room during the move (the source shrinks to its minimum, the target
// grows into what it gave up), and the merge still ends with one partition
// holding every file.
TEST_F(MergeDiskTest, NeighboursTradeRoomWhenTheTargetRunsFull) {
  MakeImage(2048, 2048 + kPartSectors);
  const std::string data = m_host.Dir().Join("big");
  ASSERT_EQ(0, RunShell("mkdir -p '" + data + "' && head -c 39000000 /dev/urandom > '" + data +
                        "/fill.bin' && for i in 1 2 3; do head -c 5000000 /dev/urandom > '" + data +
                        "/part'$i'.bin'; done && mcopy -i '" + Part(2048) + "' '" + data + "/fill.bin' :: && mcopy -i '" +
                        Part(2048 + kPartSectors) + "' '" + data + "/part1.bin' '" + data + "/part2.bin' '" + data +
                        "/part3.bin' ::"));
  for (const char* name : {"part1.bin", "part2.bin", "part3.bin"})
    m_sums[name] = Sum("'" + data + "/" + name + "'");
  MergeByProperties("");
  EXPECT_EQ(0u, m_commitError);
  EXPECT_TRUE(g_errors.empty());
  const auto parts = Partitions();
  ASSERT_EQ(1u, parts.size()) << Capture("sfdisk -d '" + m_image + "'");
  EXPECT_EQ(2048u, parts[0].start);
  EXPECT_EQ(2 * kPartSectors, parts[0].size);
  EXPECT_TRUE(FatClean(m_image, parts[0].start, parts[0].size));
  for (const char* name : {"part1.bin", "part2.bin", "part3.bin", "a.bin", "b.txt", "sub/c.bin"})
    EXPECT_EQ(m_sums[name], SumIn(2048, std::string("/") + name)) << name;
}

// Source and target with different cluster sizes: the room the merged
// partition offers counts each side's blocks in its own size.
TEST_F(MergeDiskTest, EmulatedFreeRoomCountsEachSideInItsOwnBlocks) {
  MakeImage(2048, 2048 + kPartSectors, false, "-F 16 -s 8");
  const unsigned long long source = Open();
  const unsigned long long target = Get(prop_id);
  DaSetProperty(prop_id, source);
  const unsigned long long sourceUsed = (Get(prop_blocks) - Get(prop_blocks_free)) * Get(prop_block);
  ASSERT_EQ(1u, Get(prop_block));
  DaSetProperty(prop_id, target);
  ASSERT_EQ(8u, Get(prop_block));

  parter_operation::Merge merge(nullptr);
  merge.SetToPartition(source);
  ASSERT_EQ(target, merge.Emulate());
  DaSetProperty(prop_id, target);
  const unsigned long long freeNow = Get(prop_blocks_free) * Get(prop_block);
  ASSERT_GT(freeNow, sourceUsed);
  EXPECT_EQ(freeNow - sourceUsed, merge.GetFreeSectors());
  DaDiscard();
}

}  // namespace
