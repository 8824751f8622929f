// When a folder copy's files reach the disk: the C library's flush, sync
// and rename calls are interposed for this program, so the order in which
// a restore makes them can be seen from inside the process.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/copier.h"
#include "archive_test_util.h"
#include "common/text.h"
#include "file/unix/confined_dir.h"
#include "file/unix/posix_dir.h"
#include "testing/temp_dir.h"

namespace copier_sync_test {

// The calls seen while `recording`, in the order they were made.
std::mutex g_lock;
bool g_recording = false;
std::vector<std::string> g_calls;

void Note(const char* call) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_recording) g_calls.emplace_back(call);
}

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace copier_sync_test

extern "C" int fsync(int fd) {
  static const auto real = copier_sync_test::Real<int (*)(int)>("fsync");
  copier_sync_test::Note("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = copier_sync_test::Real<int (*)(int)>("fdatasync");
  copier_sync_test::Note("fsync");
  return real(fd);
}

extern "C" int syncfs(int fd) {
  static const auto real = copier_sync_test::Real<int (*)(int)>("syncfs");
  copier_sync_test::Note("syncfs");
  return real(fd);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static const auto real = copier_sync_test::Real<int (*)(int, const char*, int, const char*)>("renameat");
  copier_sync_test::Note("rename");
  return real(fromDir, from, toDir, to);
}

// A name nothing stands at is taken by the rename that replaces nothing.
extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  static const auto real =
      copier_sync_test::Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  copier_sync_test::Note("rename");
  return real(fromDir, from, toDir, to, flags);
}

namespace copier_sync_test {

using ArchiveTest::Quote;

std::string Out(const std::string& command) {
  std::string text = Testing::Capture(command);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Files under their temporary names first and renamed at the commit; their
// data is made durable by one syncfs before the first rename, not by a
// flush after each file.
TEST(CopierSync, FilesAreSyncedOnceBeforeTheFirstRenameNotFlushedOneByOne) {
  ASSERT_EQ(std::getenv("KESTROM_NO_FILE_FLUSH"), nullptr) << "the flushes are what is looked at";
  Testing::TempDir temp;
  const std::string source = temp.Join("source"), out = temp.Join("out");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(source + "/sub") + " " + Quote(out) + " && cd " + Quote(source) +
                              " && head -c 70000 /dev/urandom > a && printf b > b && : > empty"
                              " && head -c 5000 /dev/urandom > sub/c && printf d > sub/d && printf old > " +
                              Quote(out + "/a")),
            0);
  posix_dir from(source);
  Common::Error error;
  std::unique_ptr<confined_dir> target(confined_dir::Open(out, error));
  ASSERT_TRUE(target) << Common::WStringToUtf8(error.GetText());
  Common::Error made;
  std::unique_ptr<Archive::CopierBase> copier = Archive::CopyDirs(&from, target.get(), 0, made, nullptr, nullptr, 0);
  ASSERT_TRUE(made.IsSuccess());
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_recording = true;
  }
  const Common::Error result = copier->Execute();
  std::vector<std::string> calls;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_recording = false;
    calls.swap(g_calls);
  }
  ASSERT_TRUE(result.IsSuccess()) << Common::WStringToUtf8(result.GetText());
  EXPECT_EQ(Out("diff -r " + Quote(source) + " " + Quote(out) + " 2>&1"), "");
  EXPECT_EQ(Out("find " + Quote(out) + " -name '*~*'"), "");

  std::string seen;
  for (const std::string& call : calls) seen += call + " ";
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "fsync"), 0) << seen;
  // a, b and empty at the top, each written under a temporary name.
  EXPECT_GE(std::count(calls.begin(), calls.end(), "rename"), 3) << seen;
  const auto lastSync = std::find(calls.rbegin(), calls.rend(), "syncfs");
  const auto firstRename = std::find(calls.begin(), calls.end(), "rename");
  ASSERT_NE(lastSync, calls.rend()) << seen;
  EXPECT_LT(calls.rend() - lastSync - 1, firstRename - calls.begin()) << seen;
}

}  // namespace copier_sync_test
