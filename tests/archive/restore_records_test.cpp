#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "archive/restore_records.h"
#include "common/text.h"
#include "file/unix/confined_dir.h"
#include "file/unix/posix_dir.h"
#include "testing/temp_dir.h"

namespace restore_records_test {

// A restored folder's times go to its parent folder as a set-times request
// without an access time, through the plain local folder above the top of
// the restore and through its confined view below it: both give the folder
// the stored modification time and leave its access time alone.
TEST(FolderTimes, TheSameThroughEitherLocalFolder) {
  Testing::TempDir temp;
  struct Way {
    const char* name;
    std::unique_ptr<rio_dir> (*open)(const std::string& path);
  } ways[] = {
      {"plain", [](const std::string& path) { return std::unique_ptr<rio_dir>(new posix_dir(path)); }},
      {"confined",
       [](const std::string& path) {
         Common::Error error;
         return std::unique_ptr<rio_dir>(confined_dir::Open(path, error));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string folder = temp.Join(way.name);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const struct timespec before[2] = {{86400, 250000000}, {86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), before, 0), 0);
    std::unique_ptr<rio_dir> parent = way.open(temp.Path());
    ASSERT_TRUE(parent);
    Archive::ProcessDirectoryParamsRec(
        Archive::DirectoryParamsRec(Common::Utf8ToWString(way.name), parent.get(), 1700000000123ull, 5000));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
    EXPECT_EQ(st.st_atim.tv_sec, 86400);
    EXPECT_EQ(st.st_atim.tv_nsec, 250000000);
  }
}

}  // namespace restore_records_test
