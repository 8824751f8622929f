#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/temp_dir.h"

namespace {

// After this many successful reads, the next readdir of the process fails
// with EIO; negative: never.
std::atomic<int> g_readdirFailAfter{-1};

}  // namespace

// Interposes the C library's readdir for this test program, so that a read
// failure in the middle of a listing can be shown.
extern "C" struct dirent* readdir(DIR* stream) {
  using ReaddirFn = struct dirent* (*)(DIR*);
  static const ReaddirFn real = reinterpret_cast<ReaddirFn>(dlsym(RTLD_NEXT, "readdir"));
  int left = g_readdirFailAfter.load();
  if (left == 0) {
    g_readdirFailAfter.store(-1);
    errno = EIO;
    return nullptr;
  }
  if (left > 0) g_readdirFailAfter.store(left - 1);
  return real(stream);
}

namespace {

TEST(PosixListing, AFailedReadIsAnErrorNotTheEnd) {
  Testing::TempDir temp;
  for (const char* name : {"a", "b", "c", "d"}) std::ofstream(temp.Join(name)) << name;
  posix_dir dir(temp.Path());
  // The iterator stands on the first entry; the read for the second fails.
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_TRUE(it);
  ASSERT_FALSE(it->IsErrorPending());
  g_readdirFailAfter.store(0);
  it->Next();
  g_readdirFailAfter.store(-1);
  Common::Error error = it->GetError();
  EXPECT_EQ(error.GetCode(), File::kReadError);
  EXPECT_TRUE(error.Contains(Common::kPosixErrorCode));
}

// Read ahead, the listing gives the entries read before the failure, then
// the failure where the next one would stand: never an end.
TEST(PosixListing, AFailedReadAheadIsAnErrorWhereItsEntryWouldStand) {
  Testing::TempDir temp;
  for (int i = 0; i < 20; ++i) {
    std::string leaf = "f";
    leaf += std::to_string(i);
    std::ofstream(temp.Join(leaf)) << i;
  }
  posix_dir dir(temp.Path());
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_TRUE(it);
  auto* local = dynamic_cast<posix_dir::iterator*>(it.get());
  ASSERT_NE(local, nullptr);
  // Five more reads succeed (a few may be "." and ".."); the sixth fails.
  g_readdirFailAfter.store(5);
  local->StatAhead();
  g_readdirFailAfter.store(-1);
  int seen = 0;
  for (; !it->IsErrorPending(); it->Next()) {
    ++seen;
    EXPECT_EQ(it->Size(), it->FileName()[1] >= u'0' && it->FileName()[2] != 0 ? 2 : 1);
  }
  EXPECT_GE(seen, 4);
  EXPECT_LE(seen, 6);
  Common::Error error = it->GetError();
  EXPECT_EQ(error.GetCode(), File::kReadError);
  EXPECT_TRUE(error.Contains(Common::kPosixErrorCode));
}

}  // namespace
