// The host road never writes firmware variables: a backup and a restore run
// with the firmware-variable store pointed at a stand-in leave it byte for
// byte as it was.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace efivars_test {

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

int Tool(const std::string& arguments, std::string* output = nullptr) {
  int status = -1;
  const std::string text = HostTest::Capture(Testing::Cat(KESTROM_HOST_TOOL, " ", arguments, " 2>&1"), &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

TEST(HostEfivars, BackupAndRestoreLeaveTheStoreUntouched) {
  HostTest::TempDir dir;
  const std::string store = dir.Join("efivars");
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(HostTest::Run("mkdir " + Q(store) + " && printf '\\007\\000\\000\\000\\001\\000' > " +
                          Q(store + "/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c") +
                          " && printf '\\007\\000\\000\\000\\001\\000\\000\\000' > " +
                          Q(store + "/Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c") + " && truncate -s 8M " +
                          Q(image) + " && printf 'label: gpt\\n2048,,U\\n' | sfdisk -q " + Q(image) +
                          // mkfs.fat counts KiB: the FAT fits its ESP, which the restore looks into.
                          " && mkfs.fat --offset 2048 " + Q(image) + " 6000 >/dev/null 2>&1"),
            0);
  const std::string listing =
      "cd " + Q(store) + " && ls -l --time-style=full-iso && stat -c %y . && sha256sum *";
  const std::string before = HostTest::Capture(listing);
  std::string out;
  ASSERT_EQ(Tool("--efivars " + Q(store) + " backup " + Q(dir.Join("a.kst")) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Tool("restore --efivars " + Q(store) + " " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("back.img")), &out),
            0)
      << out;
  EXPECT_EQ(HostTest::Capture(listing), before);
  EXPECT_EQ(Tool("info --efivars", &out), 65) << out;
}

// A Boot#### value naming partition 1 (GUID 11223344-5566-7788-99AA-BBCCDDEEFF00,
// start 2048, `sectors` long) and \EFI\debian\grubx64.efi, built from the
// UEFI layout with its 4 attribute bytes in front.
std::vector<unsigned char> EntryNamingTheEsp(unsigned long long sectors) {
  std::vector<unsigned char> b = {7, 0, 0, 0, 1, 0, 0, 0};
  auto add16 = [&](unsigned v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  };
  auto add64 = [&](unsigned long long v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  const std::u16string path = u"\\EFI\\debian\\grubx64.efi";
  add16(42 + 4 + 2 * (path.size() + 1) + 4);
  for (char16_t c : std::u16string(u"debian")) add16(c);
  add16(0);
  b.insert(b.end(), {0x04, 0x01, 42, 0, 1, 0, 0, 0});
  add64(2048);
  add64(sectors);
  b.insert(b.end(), {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00});
  b.insert(b.end(), {2, 2, 0x04, 0x04});
  add16(static_cast<unsigned>(4 + 2 * (path.size() + 1)));
  for (char16_t c : path) add16(c);
  add16(0);
  b.insert(b.end(), {0x7F, 0xFF, 0x04, 0x00});
  return b;
}

TEST(HostEfivars, ARestoreOfAVmDiskWhoseEspTheEntriesNameLeavesThemAlone) {
  HostTest::TempDir dir;
  const std::string store = dir.Join("efivars");
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(HostTest::Run("mkdir " + Q(store) + " && printf '\\007\\000\\000\\000\\001\\000' > " +
                          Q(store + "/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c") + " && truncate -s 16M " +
                          Q(image) + " && sgdisk -o -n 1:2048:+12M -t 1:ef00 -u 1:11223344-5566-7788-99AA-BBCCDDEEFF00 " +
                          Q(image) + " >/dev/null && mkfs.fat --offset 2048 " + Q(image) +
                          " 12288 >/dev/null 2>&1"),
            0);
  const std::vector<unsigned char> entry = EntryNamingTheEsp(12 * 2048);
  std::FILE* f = std::fopen((store + "/Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(entry.data(), 1, entry.size(), f), entry.size());
  std::fclose(f);
  // The entry is the one efibootmgr's decoder reads as naming the ESP.
  const std::string dump = HostTest::Capture("efibootdump -f " + Q(store + "/Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c"));
  ASSERT_NE(dump.find("HD(1,GPT,11223344-5566-7788-99aa-bbccddeeff00,0x800,0x6000)"), std::string::npos) << dump;
  const std::string listing =
      "cd " + Q(store) + " && ls -l --time-style=full-iso && stat -c %y . && sha256sum *";
  const std::string before = HostTest::Capture(listing);
  std::string out;
  ASSERT_EQ(Tool("--efivars " + Q(store) + " backup " + Q(dir.Join("a.kst")) + " " + Q(image), &out), 0) << out;
  // Onto a new disk, and back onto the disk itself.
  ASSERT_EQ(Tool("restore --efivars " + Q(store) + " " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("back.img")), &out),
            0)
      << out;
  ASSERT_EQ(Tool("restore --efivars " + Q(store) + " " + Q(dir.Join("a.kst")) + " " + Q(image), &out), 0) << out;
  EXPECT_EQ(HostTest::Capture(listing), before);
}

}  // namespace
