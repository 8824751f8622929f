// A real archive of the host tool copied from one folder place into another
// with a smaller split size: the tool lists the same points for both and
// reads the same disk image back from each.

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "enterprise/backup/places2/file_places.h"
#include "enterprise/backup/places2/place_factory.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace upload_test {

using Testing::Quote;

std::string Tool(const std::string& arguments, int* status) {
  return Testing::Capture(Quote(KESTROM_HOST_TOOL) + " " + arguments + " 2>&1", status);
}

TEST(PlaceUpload, CopiesAHostArchiveIntoAnotherFolderSplitAtEightMiB) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.ext4", "cmp", "stat", "ls"}), "");
  Testing::TempDir dir;
  ASSERT_EQ(Testing::RunShell(Quote(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " +
                              Quote(dir.Join("")) + " >/dev/null 2>&1"),
            0);
  int status = -1;
  const std::string made = Tool("backup " + Quote(dir.Join("vm.kst")) + " " + Quote(dir.Join("vm-disk.img")), &status);
  ASSERT_EQ(status, 0) << made;

  std::unique_ptr<Places::Place> source =
      Places::PlaceFactory::OpenPlace(Common::Utf8ToWString("file://" + dir.Path()), {});
  ASSERT_NE(dynamic_cast<Places::FilePlace*>(source.get()), nullptr);
  std::unique_ptr<Places::Place> target =
      Places::PlaceFactory::OpenPlace(Common::Utf8ToWString("file://" + dir.Join("copy")), {});
  MultiFileArchiveParameters split;
  split.splitSize = 8ll << 20;
  target->SetParameters(split);
  target->Upload(source->OpenForRead(Common::Utf8ToWString("vm.kst")), Common::Utf8ToWString("copy.kst"));

  const std::string volumes = Testing::Capture("cd " + Quote(dir.Join("copy")) + " && ls");
  ASSERT_FALSE(volumes.empty());
  const std::string first = volumes.substr(0, volumes.find('\n'));
  EXPECT_EQ(Testing::Capture("cd " + Quote(dir.Join("copy")) + " && stat -c %s * | awk '$1 > 8388608'"), "");

  const std::string copy = dir.Join("copy/" + first);
  const std::string original_info = Tool("info " + Quote(dir.Join("vm.kst")), &status);
  ASSERT_EQ(status, 0) << original_info;
  const std::string copy_info = Tool("info " + Quote(copy), &status);
  ASSERT_EQ(status, 0) << copy_info;
  EXPECT_EQ(copy_info, original_info);

  ASSERT_EQ(Tool("read " + Quote(dir.Join("vm.kst")) + " " + Quote(dir.Join("a.img")), &status), "");
  ASSERT_EQ(status, 0);
  ASSERT_EQ(Tool("read " + Quote(copy) + " " + Quote(dir.Join("b.img")), &status), "");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Testing::RunShell("cmp -s " + Quote(dir.Join("a.img")) + " " + Quote(dir.Join("b.img"))), 0);
}

}  // namespace upload_test
