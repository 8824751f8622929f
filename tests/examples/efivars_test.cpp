// The host road never writes firmware variables: a backup and a restore run
// with the firmware-variable store pointed at a stand-in leave it byte for
// byte as it was.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "tests/host/library/host_test_util.h"

namespace {

std::string Q(const std::string& path) { return "'" + path + "'"; }

int Tool(const std::string& arguments, std::string* output = nullptr) {
  int status = -1;
  const std::string text = HostTest::Capture(std::string(KESTROM_HOST_TOOL) + " " + arguments + " 2>&1", &status);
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
                          " && mkfs.fat --offset 2048 " + Q(image) + " 12000 >/dev/null 2>&1"),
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

}  // namespace
