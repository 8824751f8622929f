// The disk filter as the ext processor's traversal asks it, in the filtered
// restore of an ext4 volume made by mke2fs -d: a name mask and a path mask
// leave out exactly the files debugfs no longer lists after the restore,
// e2fsck finds the copy clean, and the masks see the partition's drive
// letter in front of every path and a separator after every folder's.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "processor/backup/file_filter.h"
#include "tests/resizer/ext2fs/ext_fixture.h"

namespace disk_filter_ext_test {

using ExtTest::Quote;
using Processor::String;

String S(const std::string& text) { return String::FromUtf8(text); }

// Records the path the masks saw for every question.
class RecordingDiskFilter : public DaProcessor::DiskFileFilter {
 public:
  using DiskFileFilter::DiskFileFilter;
  Result Filter(BackupFileInfo* file) override {
    const Result result = DiskFileFilter::Filter(file);
    if (file != nullptr) seen.push_back(PathOf(file).ToUtf8() + (result == kExclude ? " out" : " in"));
    return result;
  }
  std::vector<std::string> seen;
};

// The names debugfs lists in a folder ("ls -p": /inode/mode/uid/gid/name/size/).
std::set<std::string> Listed(const std::string& answer) {
  std::set<std::string> out;
  std::istringstream in(answer);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '/')) fields.push_back(field);
    if (fields.size() < 6 || fields[1] == "0") continue;  // inode 0: a removed entry
    if (fields[5] == "." || fields[5] == "..") continue;
    out.insert(fields[5]);
  }
  return out;
}

TEST(DiskFilterExtRestore, MasksLeaveOutExactlyTheFilesDebugfsNoLongerLists) {
  ASSERT_EQ(Testing::MissingPrograms({"mke2fs", "debugfs", "e2fsck", "truncate"}), "");
  Testing::TempDir dir;
  const std::string tree = dir.Join("tree");
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(tree + "/keep/sub") + " " + Quote(tree + "/drop/sub") +
                              "; cd " + Quote(tree) +
                              "; for f in keep/one keep/OLD.TMP keep/sub/two keep/sub/x.tmp drop/three"
                              " drop/sub/four top.tmp; do head -c 3000 /dev/urandom > $f; done"),
            0);
  const std::string image =
      ExtTest::MakeImage(dir, "fs.img", 16, "-t ext4 -b 1024 -I 128 -d " + Quote(tree));
  const std::vector<std::string> before =
      ExtTest::Debugfs(dir, image, {"ls -p /", "ls -p /keep", "ls -p /keep/sub", "ls -p /drop", "ls -p /drop/sub"});

  RecordingDiskFilter filter({{7u, S("X:")}});
  filter.SetMasks(DaProcessor::ConvertMasks({S("*.tmp"), S("X:/drop/*")}));
  auto disk = ExtTest::OpenDisk(image);
  auto p = ExtTest::Open(disk.get(), 4);
  p->TraverseDirectoryTree(&filter, 7, false);
  resizer::Bitmap included, used;
  p->GetFilterBitmap(included);
  p->GetBitmap(used);
  const std::string copy = dir.Join("copy.img");
  ExtTest::CopyBlocks(disk.get(), used, 1024, copy, 16);
  {
    auto copyDisk = ExtTest::OpenDisk(copy);
    auto q = ExtTest::Open(copyDisk.get(), 4);
    q->SetFileFilterBitmap(included);
    q->FixAfterRestore(FormatParameters());
  }
  int status = 0;
  const std::string log = Testing::Capture("e2fsck -fn " + Quote(copy) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << log;

  // What the masks saw: drive-prefixed paths, folders ending in "/".
  const std::set<std::string> seen(filter.seen.begin(), filter.seen.end());
  for (const char* expected : {"X:/keep/ in", "X:/keep/one in", "X:/keep/OLD.TMP out", "X:/keep/sub/ in",
                               "X:/keep/sub/x.tmp out", "X:/drop/ in", "X:/drop/three out", "X:/drop/sub/ out",
                               "X:/top.tmp out"})
    EXPECT_EQ(seen.count(expected), 1u) << expected;

  const std::vector<std::string> after =
      ExtTest::Debugfs(dir, copy, {"ls -p /", "ls -p /keep", "ls -p /keep/sub", "ls -p /drop", "ls -p /drop/sub"});
  ASSERT_EQ(after.size(), before.size());
  const std::vector<std::string> folders = {"/", "/keep", "/keep/sub", "/drop", "/drop/sub"};
  std::set<std::string> vanished;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::set<std::string> was = Listed(before[i]), is = Listed(after[i]);
    for (const std::string& name : was)
      if (is.count(name) == 0) vanished.insert((folders[i] == "/" ? "" : folders[i]) + "/" + name);
  }
  // "/drop/sub" is gone with its folder, so its listing after is empty too.
  const std::set<std::string> excluded = {"/top.tmp", "/keep/OLD.TMP", "/keep/sub/x.tmp", "/drop/three",
                                          "/drop/sub", "/drop/sub/four"};
  EXPECT_EQ(vanished, excluded);
}

}  // namespace disk_filter_ext_test
