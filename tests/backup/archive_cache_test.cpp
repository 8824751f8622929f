#include "backup/archive_cache.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>

#include "testing/temp_dir.h"

namespace archive_cache_test {

using backupmedia::ArchiveCache;

std::size_t Entries(const std::string& path) {
  std::size_t count = 0;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++count;
    closedir(d);
  }
  return count;
}

// The cache against a std::deque under random appends, paddings, views and
// removals, with a capacity small enough that it must spill.
void RunModel(unsigned int alignment, unsigned int seed, bool anonymous = true) {
  Testing::TempDir temp;
  constexpr unsigned int kSize = 8192;
  ArchiveCache::Options options;
  options.tempDirectory = temp.Path();
  options.alignment = alignment;
  options.anonymousFile = anonymous;
  std::deque<unsigned char> model;
  unsigned long long begin = 0;
  std::mt19937 random(seed);
  {
    ArchiveCache cache(kSize, options);
    ASSERT_EQ(cache.Alignment(), alignment);
    for (int step = 0; step < 4000; ++step) {
      const unsigned int op = random() % 10;
      if (op < 4) {
        const unsigned int n = random() % (kSize / 2);
        std::string bytes(n, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        ASSERT_TRUE(cache.Append(bytes.data(), n)) << step;
        model.insert(model.end(), bytes.begin(), bytes.end());
      } else if (op == 4) {
        const unsigned int n = random() % 700;
        ASSERT_TRUE(cache.AppendPadding(n));
        model.insert(model.end(), n, 0);
      } else if (op < 8) {
        if (model.empty()) continue;
        const unsigned long long position = begin + random() % (model.size() + 1);
        const unsigned int before = (random() % 2) ? 32 : 0;
        const unsigned int aligns[] = {1, 8, 512};
        const unsigned int align = aligns[random() % 3];
        unsigned char* view = cache.Get(position, before, align);
        ASSERT_NE(view, nullptr) << step;
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(view) % align, 0u);
        const unsigned long long end = begin + model.size();
        const unsigned long long guaranteed = std::min<unsigned long long>(end - position, kSize - 512 - before);
        for (unsigned long long i = 0; i < guaranteed; ++i)
          ASSERT_EQ(view[before + i], model[position - begin + i]) << "step " << step << " byte " << i;
        // The scratch room in front may be overwritten.
        if (before) view[0] = 0xEE;
      } else if (op == 8) {
        const unsigned long long n = model.empty() ? 0 : random() % (model.size() + 1);
        cache.RemoveFromBegin(n);
        model.erase(model.begin(), model.begin() + static_cast<long>(n));
        begin += n;
      } else {
        const unsigned long long n = model.empty() ? 0 : random() % std::min<std::size_t>(model.size() + 1, 3000);
        cache.RemoveFromEnd(n);
        model.erase(model.end() - static_cast<long>(n), model.end());
      }
      ASSERT_EQ(cache.BeginPosition(), begin);
      ASSERT_EQ(cache.HeldSize(), model.size());
    }
    EXPECT_TRUE(cache.HasSpillFile());
    // The spill file is never visible by name.
    EXPECT_EQ(Entries(temp.Path()), 0u);
    // Withdrawing everything gives the spill space back (with blocks, the
    // block around the begin position stays).
    cache.RemoveFromEnd(cache.HeldSize());
    if (alignment == 1) {
      EXPECT_EQ(cache.SpillEnd(), 0u);
    }
  }
  EXPECT_EQ(Entries(temp.Path()), 0u);
}

TEST(ArchiveCache, ModelWithoutAlignment) {
  RunModel(1, 1);
  RunModel(1, 11);
}
TEST(ArchiveCache, ModelWithBlockAlignment) {
  RunModel(512, 2);
  RunModel(64, 12);
}
TEST(ArchiveCache, ModelWithLargeBlocks) { RunModel(4096, 3); }
// The named spill file is created exclusively and unlinked at once.
TEST(ArchiveCache, ModelWithNamedSpillFile) { RunModel(512, 4, false); }

TEST(ArchiveCache, StaysInMemoryWhileItFits) {
  Testing::TempDir temp;
  ArchiveCache::Options options;
  options.tempDirectory = temp.Path();
  ArchiveCache cache(1000 + 512 + 31, options);  // the writer's headroom
  std::string data(900, 'a');
  ASSERT_TRUE(cache.Append(data.data(), 900));
  cache.RemoveFromBegin(800);
  ASSERT_TRUE(cache.Append(data.data(), 850));
  unsigned char* view = cache.Get(800, 32, 512);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(view) % 512, 0u);
  EXPECT_EQ(view[32], 'a');
  EXPECT_FALSE(cache.HasSpillFile());
}

TEST(ArchiveCache, OldBytesComeBackFromTheSpillFile) {
  Testing::TempDir temp;
  ArchiveCache::Options options;
  options.tempDirectory = temp.Path();
  ArchiveCache cache(4096, options);
  std::string data;
  for (int i = 0; i < 40000; ++i) data.push_back(static_cast<char>(i * 7 + i / 256));
  for (std::size_t at = 0; at < data.size(); at += 1000)
    ASSERT_TRUE(cache.Append(data.data() + at, static_cast<unsigned int>(std::min<std::size_t>(1000, data.size() - at))));
  EXPECT_TRUE(cache.HasSpillFile());
  unsigned char* view = cache.Get(100, 32, 1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view) + 32, 3000), data.substr(100, 3000));
  // Forgetting saved bytes frees their spill space for the next save.
  const unsigned long long used = cache.SpillEnd();
  cache.RemoveFromBegin(30000);
  std::string more(20000, 'z');
  for (std::size_t at = 0; at < more.size(); at += 1000) ASSERT_TRUE(cache.Append(more.data() + at, 1000));
  EXPECT_LE(cache.SpillEnd(), used);
  view = cache.Get(30000, 0, 1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view), 3000), data.substr(30000, 3000));
}

TEST(ArchiveCache, WithoutATemporaryDirectoryASaveFails) {
  ArchiveCache::Options options;
  options.tempDirectory = "/nonexistent/kestrom-cache-test";
  ArchiveCache cache(2048, options);
  std::string data(1500, 'q');
  ASSERT_TRUE(cache.Append(data.data(), 1500));
  EXPECT_FALSE(cache.Append(data.data(), 1500));
  EXPECT_EQ(cache.HeldSize(), 1500u);
  EXPECT_EQ(cache.SpillError().GetCode(), 0x4000Au);
  // What it holds stays readable.
  unsigned char* view = cache.Get(0, 0, 1);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[1499], 'q');
}

}  // namespace
