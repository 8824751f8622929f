// A memmove called from code built without the sanitizer (ISA-L, zlib,
// libstdc++) is checked as the sanitizer checks it: a read or a write past
// a block, and a read of a freed one, are reported in the caller with the
// size moved; overlapping moves keep their bytes. The test programs of a
// GCC build carry a faster memmove of their own (testing/asan_memmove), and
// these are the checks it must keep.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)

namespace asan_memmove_test {

using Move = void* (*)(void*, const void*, std::size_t);

// The memmove an uninstrumented library's call reaches: the first one in
// the program's lookup order, not a builtin the compiler checks inline.
Move LibraryMemmove() { return reinterpret_cast<Move>(dlsym(RTLD_DEFAULT, "memmove")); }

char* volatile AsanMemmoveTestBlock = nullptr;

TEST(AsanMemmove, OverlappingMovesKeepTheirBytes) {
  const Move move = LibraryMemmove();
  ASSERT_NE(move, nullptr);
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>('a' + i % 26);
  const std::string original = bytes;
  // Forward by one, back by one, and onto itself.
  move(bytes.data() + 1, bytes.data(), bytes.size() - 1);
  EXPECT_EQ(bytes.substr(1), original.substr(0, original.size() - 1));
  EXPECT_EQ(bytes[0], original[0]);
  move(bytes.data(), bytes.data() + 1, bytes.size() - 1);
  EXPECT_EQ(bytes.substr(0, bytes.size() - 1), original.substr(0, original.size() - 1));
  move(bytes.data(), bytes.data(), bytes.size());
  EXPECT_EQ(bytes.substr(0, bytes.size() - 1), original.substr(0, original.size() - 1));
  EXPECT_EQ(move(bytes.data(), bytes.data() + 5, 0), bytes.data());
}

TEST(AsanMemmove, AReadPastABlockIsReportedWithItsSize) {
  EXPECT_DEATH(
      {
        AsanMemmoveTestBlock = static_cast<char*>(std::malloc(64));
        std::memset(AsanMemmoveTestBlock, 'x', 64);
        char room[128];
        LibraryMemmove()(room, AsanMemmoveTestBlock, 65);
      },
      "heap-buffer-overflow[^#]*READ of size 65");
}

TEST(AsanMemmove, AWritePastABlockIsReportedWithItsSize) {
  EXPECT_DEATH(
      {
        AsanMemmoveTestBlock = static_cast<char*>(std::malloc(64));
        char source[64] = {};
        LibraryMemmove()(AsanMemmoveTestBlock + 1, source, 64);
      },
      "heap-buffer-overflow[^#]*WRITE of size 64");
}

TEST(AsanMemmove, AReadOfAFreedBlockIsReported) {
  EXPECT_DEATH(
      {
        AsanMemmoveTestBlock = static_cast<char*>(std::malloc(64));
        std::free(AsanMemmoveTestBlock);
        char room[8];
        LibraryMemmove()(room, AsanMemmoveTestBlock, 8);
      },
      "heap-use-after-free[^#]*READ of size 8");
}

}  // namespace asan_memmove_test

#endif
