// The split through the property interface on a disk image that the real
// tools made: one FAT32 partition filled by mcopy, split by split_init,
// split_add_path, split_del_path, split_percent and split_start, carried
// out by the commit, and checked with sfdisk, fsck.fat and sha256sum.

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
#include "da_api/merge_split/split.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "testing/host_driver.h"
#include "testing/temp_dir.h"

namespace split_disk_test {

using Testing::Capture;
using Testing::HostDriver;
using Testing::RunShell;

constexpr unsigned int kFlags = 0x1310;
constexpr unsigned long long kStart = 2048;
constexpr unsigned long long kSectors = 196608;  // 96 MiB

unsigned long long Get(da_property p) { return DaGetProperty(p); }

unsigned long long TextValue(const std::string& text) {
  auto* out = new unsigned short[text.size() + 1];
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[text.size()] = 0;
  return reinterpret_cast<unsigned long long>(out);
}

std::vector<unsigned int> g_errors;
void RecordError(unsigned int, unsigned int, da_property, const Common::Error& error, bool) {
  g_errors.push_back(error.GetCode());
}

bool FatClean(const std::string& image, unsigned long long start, unsigned long long size) {
  const std::string copy = image + ".part";
  const int status = RunShell("dd if='" + image + "' of='" + copy + "' bs=512 skip=" + std::to_string(start) +
                              " count=" + std::to_string(size) + " status=none && fsck.fat -n '" + copy +
                              "' >/dev/null 2>&1");
  RunShell("rm -f '" + copy + "'");
  return status == 0;
}

class SplitDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mcopy", "fsck.fat", "sha256sum", "jq"}), "");
    ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                       Common::Utf8ToWString("/dev/null").c_str()));
    g_errors.clear();
    Start();
    m_image = m_host.Dir().Join("split.img");
    const std::string data = m_host.Dir().Join("data");
    ASSERT_EQ(RunShell("truncate -s 160M '" + m_image + "' && printf 'label: dos\\nstart=" + std::to_string(kStart) +
                       ", size=" + std::to_string(kSectors) + ", type=c\\n' | sfdisk -q '" + m_image +
                       "' && mkfs.fat -F 32 -s 1 --offset " + std::to_string(kStart) + " '" + m_image + "' " +
                       std::to_string(kSectors / 2) + " >/dev/null && mkdir -p '" + data +
                       "/sub' && head -c 400000 /dev/urandom > '" + data + "/keep.bin' && head -c 700000 /dev/urandom > '" +
                       data + "/sub/c.bin' && head -c 3000 /dev/urandom > '" + data +
                       "/sub/skip.bin' && head -c 90000 /dev/urandom > '" + data + "/m.bin' && mcopy -s -i '" +
                       Part(kStart) + "' '" + data + "/keep.bin' '" + data + "/sub' '" + data + "/m.bin' ::"),
              0);
    for (const char* name : {"keep.bin", "sub/c.bin", "sub/skip.bin", "m.bin"})
      m_sums[name] = Capture("sha256sum '" + data + "/" + name + "' | cut -c1-64");
  }
  void TearDown() override { Stop(); }
  void Start() {
    DaStartup(kFlags);
    DaEnableResizer();
    DaSetErrorCallBack(&RecordError);
    m_probe = FileSystemProbes::SetProbe(FileSystemProbes::kFat, &MountFATFileSystemImplementation);
  }
  void Stop() {
    DaSetErrorCallBack(nullptr);
    DaCleanup();
    FileSystemProbes::SetProbe(FileSystemProbes::kFat, m_probe);
  }
  std::string Part(unsigned long long start) const { return m_image + "@@" + std::to_string(start * 512); }
  std::string SumIn(unsigned long long start, const std::string& path) {
    const std::string out = m_host.Dir().Join("out.bin");
    RunShell("rm -f '" + out + "'");
    if (RunShell("mcopy -n -i '" + Part(start) + "' '::" + path + "' '" + out + "' 2>/dev/null") != 0) return "";
    return Capture("sha256sum '" + out + "' | cut -c1-64");
  }
  // Opens the image; the partition at `sector` current.
  void Open(unsigned long long sector) {
    ASSERT_NE(m_host.OpenEmulatedByProperty({m_image}), 0u);
    DaSetProperty(prop_disk_next, 0);
    m_disk = Get(prop_cur_disk);
    Select(sector);
  }
  void Select(unsigned long long sector) {
    DaSetProperty(prop_cur_disk, m_disk);
    DaSetProperty(prop_find_interior, sector);
  }
  std::string Md5() const { return Capture("md5sum < '" + m_image + "'"); }

  MountImplementation m_probe = nullptr;
  HostDriver m_host;
  std::string m_image;
  unsigned long long m_disk = 0;
  std::map<std::string, std::string> m_sums;
};

TEST_F(SplitDiskTest, ChosenFilesMoveIntoTheNewPartition) {
  const std::string table = Capture("sfdisk -d '" + m_image + "'");
  Open(kStart + 100);
  const unsigned long long computer = Get(prop_computer);
  const unsigned long long id = Get(prop_id);
  const unsigned long long disk = Get(prop_cur_disk);

  // The quick check: three variants, the selection and the disk unchanged.
  DaSetProperty(prop_tmp, 1);
  const unsigned long long pre = DaSetProperty(prop_split_init, 0);
  EXPECT_EQ(0u, Get(prop_error));
  ASSERT_NE(0u, pre);
  std::unique_ptr<unsigned char[]> preBlock(reinterpret_cast<unsigned char*>(pre));
  ASSERT_EQ(77u, Common::LoadLE32(preBlock.get()));
  EXPECT_NE(0u, Common::LoadLE64(preBlock.get() + 4 + 16));  // free sectors of variant 0
  EXPECT_EQ(computer, Get(prop_computer));
  EXPECT_EQ(disk, Get(prop_cur_disk));
  EXPECT_EQ(id, Get(prop_id));
  // The file check over the kept pre-check block chooses the variant.
  DaSetProperty(prop_split_add_path, TextValue("sub"));
  DaSetProperty(prop_split_add_path, TextValue("m.bin"));
  DaSetProperty(prop_split_del_path, TextValue("sub\\skip.bin"));
  const unsigned long long file = DaSetProperty(prop_split_start, reinterpret_cast<unsigned long long>(preBlock.release()));
  EXPECT_EQ(0u, Get(prop_error));
  ASSERT_NE(0u, file);
  ASSERT_EQ(58u, Common::LoadLE32(reinterpret_cast<unsigned char*>(file)));
  // The partition had room enough: its own extent is shared.
  EXPECT_EQ(0u, reinterpret_cast<unsigned char*>(file)[4 + 52]);
  DaSetProperty(prop_split_start, 0);
  DaSetProperty(prop_tmp, 0);
  EXPECT_EQ(table, Capture("sfdisk -d '" + m_image + "'"));

  // The split, queued and emulated, then committed.
  const std::string md5 = Md5();
  DaSetProperty(prop_split_init, 0);
  ASSERT_EQ(0u, Get(prop_error));
  DaSetProperty(prop_split_add_path, TextValue("sub"));
  DaSetProperty(prop_split_add_path, TextValue("m.bin"));
  DaSetProperty(prop_split_del_path, TextValue("sub\\skip.bin"));
  DaSetProperty(prop_split_percent, 5000);
  DaSetProperty(prop_split_params, file);  // the queue keeps it
  DaSetProperty(prop_split_start, 0);
  EXPECT_EQ(0u, Get(prop_error));
  EXPECT_EQ(md5, Md5());
  DaCommit();
  EXPECT_EQ(0u, Get(prop_error));
  EXPECT_TRUE(g_errors.empty()) << std::hex << (g_errors.empty() ? 0 : g_errors[0]);

  std::vector<Testing::ToolPartition> parts;
  for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(m_image))
    if (p.type != "5" && p.type != "f") parts.push_back(p);
  ASSERT_EQ(2u, parts.size()) << Capture("sfdisk -d '" + m_image + "'");
  // The placement may shift the source's start by its alignment grain to
  // make room for the logical partition's table.
  EXPECT_LE(parts[0].start, kStart) << Capture("sfdisk -d '" + m_image + "'");
  EXPECT_GE(parts[0].start + 2048, kStart) << Capture("sfdisk -d '" + m_image + "'");
  // The new partition follows the source (a logical one: its table
  // sectors lie between them).
  EXPECT_LE(parts[0].start + parts[0].size, parts[1].start);
  EXPECT_GE(parts[0].start + parts[0].size + 2048, parts[1].start);
  EXPECT_GE(kStart + kSectors, parts[1].start + parts[1].size);
  EXPECT_LE(kStart + kSectors, parts[1].start + parts[1].size + 2048);
  EXPECT_TRUE(FatClean(m_image, parts[0].start, parts[0].size));
  EXPECT_TRUE(FatClean(m_image, parts[1].start, parts[1].size));
  const unsigned long long source = parts[0].start;
  const unsigned long long made = parts[1].start;
  for (const char* name : {"sub/c.bin", "m.bin"}) {
    EXPECT_EQ(m_sums[name], SumIn(made, std::string("/") + name)) << name;
    EXPECT_EQ("", SumIn(source, std::string("/") + name)) << name;
  }
  for (const char* name : {"keep.bin", "sub/skip.bin"}) {
    EXPECT_EQ(m_sums[name], SumIn(source, std::string("/") + name)) << name;
    EXPECT_EQ("", SumIn(made, std::string("/") + name)) << name;
  }

  // The border: the source keeps its minimum plus half of the room left
  // after both minimums, as the properties report them now.
  Stop();
  Start();
  Open(source + 100);
  DaSetProperty(prop_context, 0);
  const unsigned long long ms = Get(prop_minimum);
  DaSetProperty(prop_flush, 0);
  Select(made + 100);
  DaSetProperty(prop_context, 0);
  const unsigned long long mt = Get(prop_minimum);
  DaSetProperty(prop_flush, 0);
  ASSERT_LT(ms + mt, kSectors);
  const unsigned long long expected = ms + (kSectors - ms - mt) / 2;
  // Placement aligns the border to the disk's grain (1 MiB at most).
  EXPECT_LE(parts[0].size > expected ? parts[0].size - expected : expected - parts[0].size, 2048u)
      << "ms " << ms << " mt " << mt << " source " << parts[0].size;
}

}  // namespace

namespace split_disk_test {

// A FAT16 partition whose chosen files are more than the new partition's
// first room: once it is full, the source gives up the room its moved files
// freed (shrunk to its minimum, the new partition grown down into it) and
// the move goes on to the last file.
class SplitResizeDiskTest : public SplitDiskTest {
 protected:
  static constexpr unsigned long long kFatSectors = 122880;  // 60 MiB
  static constexpr int kFiles = 15;
  static constexpr int kFileBytes = 2 * 1024 * 1024;

  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mcopy", "fsck.fat", "sha256sum", "jq"}), "");
    ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                       Common::Utf8ToWString("/dev/null").c_str()));
    g_errors.clear();
    Start();
    m_image = m_host.Dir().Join("resize.img");
    const std::string data = m_host.Dir().Join("data");
    std::string make = "truncate -s " + std::to_string((kStart + kFatSectors) * 512) + " '" + m_image + "' && printf 'label: dos\\nstart=" + std::to_string(kStart) +
                       ", size=" + std::to_string(kFatSectors) + ", type=6\\n' | sfdisk -q '" + m_image +
                       "' && mkfs.fat -F 16 -s 2 --offset " + std::to_string(kStart) + " '" + m_image + "' " +
                       std::to_string(kFatSectors / 2) + " >/dev/null && mkdir -p '" + data + "/move' && head -c 300000 /dev/urandom > '" +
                       data + "/keep.bin'";
    for (int i = 0; i < kFiles; ++i)
      make += " && head -c " + std::to_string(kFileBytes) + " /dev/urandom > '" + data + "/move/f" + std::to_string(i) + ".bin'";
    make += " && mcopy -s -i '" + Part(kStart) + "' '" + data + "/keep.bin' '" + data + "/move' ::";
    ASSERT_EQ(RunShell(make), 0);
    m_sums["keep.bin"] = Capture("sha256sum '" + data + "/keep.bin' | cut -c1-64");
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "move/f" + std::to_string(i) + ".bin";
      m_sums[name] = Capture("sha256sum '" + data + "/" + name + "' | cut -c1-64");
    }
  }
};

TEST_F(SplitResizeDiskTest, FilesBeyondTheNewPartitionsFirstRoomMoveAfterTheSourceShrinks) {
  Open(kStart + 100);
  DaSetProperty(prop_context, 0);
  const unsigned long long minimum = Get(prop_minimum);
  DaSetProperty(prop_flush, 0);
  // The first layout leaves the new partition less room than the files
  // to move take, so the move cannot end without the resize.
  const unsigned long long firstSource = minimum + (kFatSectors - minimum) / 8;
  ASSERT_GT(static_cast<unsigned long long>(kFiles) * kFileBytes / 512, kFatSectors - firstSource);

  // As a host drives it: the quick check, the file check over its
  // figures, then the split queued with the file check's record.
  DaSetProperty(prop_tmp, 1);
  const unsigned long long pre = DaSetProperty(prop_split_init, 0);
  ASSERT_EQ(0u, Get(prop_error));
  ASSERT_NE(0u, pre);
  DaSetProperty(prop_split_add_path, TextValue("move"));
  const unsigned long long file = DaSetProperty(prop_split_start, pre);
  ASSERT_EQ(0u, Get(prop_error));
  ASSERT_NE(0u, file);
  DaSetProperty(prop_split_start, 0);
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_split_init, 0);
  ASSERT_EQ(0u, Get(prop_error));
  DaSetProperty(prop_split_add_path, TextValue("move"));
  DaSetProperty(prop_split_percent, 5000);
  DaSetProperty(prop_split_params, file);
  DaSetProperty(prop_split_start, 0);
  ASSERT_EQ(0u, Get(prop_error));
  DaCommit();
  EXPECT_EQ(0u, Get(prop_error));
  EXPECT_TRUE(g_errors.empty()) << std::hex << (g_errors.empty() ? 0 : g_errors[0]);

  const std::string dump = Capture("sfdisk -d '" + m_image + "'");
  std::vector<Testing::ToolPartition> parts;
  for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(m_image))
    if (p.type != "5" && p.type != "f") parts.push_back(p);
  ASSERT_EQ(2u, parts.size()) << dump;
  // Both stay inside the source's old extent, the new one behind it.
  EXPECT_GE(parts[0].start + 2048, kStart) << dump;
  EXPECT_LE(parts[0].start + parts[0].size, parts[1].start) << dump;
  EXPECT_GE(kStart + kFatSectors, parts[1].start + parts[1].size) << dump;
  EXPECT_TRUE(FatClean(m_image, parts[0].start, parts[0].size)) << dump;
  EXPECT_TRUE(FatClean(m_image, parts[1].start, parts[1].size)) << dump;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/move/f" + std::to_string(i) + ".bin";
    EXPECT_EQ(m_sums[name.substr(1)], SumIn(parts[1].start, name)) << name;
    EXPECT_EQ("", SumIn(parts[0].start, name)) << name;
  }
  EXPECT_EQ(m_sums["keep.bin"], SumIn(parts[0].start, "/keep.bin"));
  EXPECT_EQ("", SumIn(parts[1].start, "/keep.bin"));
}

}  // namespace
