#include "file/unix/unixnet/ronly_dir.h"

#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "file/file_error.h"
#include "file/identifier.h"

namespace ronly_dir_test {

class Level : public ronly_dir {
 public:
  rio_dir* OpenDir(const unsigned short*) override { return nullptr; }
  rio_dir* OpenDir(iterator*) override { return nullptr; }
  rio_dir* OpenDir(const file_identifier*) override { return nullptr; }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const unsigned short*) override { return nullptr; }
  iterator* GetIterator(const file_identifier*) override { return nullptr; }
  iterator* GetSelfIterator() override { return nullptr; }
  const unsigned short* FullPath() override { return nullptr; }
  dir_compare CompareDir(i_dir*) override { return DIR_COMPARE_UNRELATED; }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return 1; }
};

const unsigned short kName[] = {'d', '/', 'f', 0};

TEST(RonlyDirTest, EveryOpeningAndWriteRefuses) {
  Level dir;
  the_identifier id(kName, nullptr, 0);
  const std::function<bool(Level&)> calls[] = {
      [](Level& d) { return d.OpenI(kName, false) == nullptr; },
      [](Level& d) { return d.OpenI(static_cast<i_dir::iterator*>(nullptr), false) == nullptr; },
      [&](Level& d) { return d.OpenI(&id, false) == nullptr; },
      [](Level& d) { return d.OpenO(kName, false) == nullptr; },
      [](Level& d) { return d.OpenO(static_cast<i_dir::iterator*>(nullptr), false) == nullptr; },
      [&](Level& d) { return d.OpenO(&id, false) == nullptr; },
      [](Level& d) { return d.OpenIO(kName, false) == nullptr; },
      [](Level& d) { return d.OpenIO(static_cast<i_dir::iterator*>(nullptr), false) == nullptr; },
      [&](Level& d) { return d.OpenIO(&id, true) == nullptr; },
      [](Level& d) { return d.Create(kName, false, nullptr) == nullptr; },
      [](Level& d) { d.Remove(kName); return true; },
      [](Level& d) { d.Rename(kName, kName); return true; },
      [](Level& d) { d.CreateDir(kName, nullptr); return true; },
      [](Level& d) { d.RemoveDir(kName); return true; },
      [](Level& d) {
        const unsigned short* path = kName;
        const bool none = d.OpenDirOfFile(path) == nullptr;
        return none && path == kName;  // the path pointer never moves
      },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    dir.SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
    EXPECT_TRUE(calls[i](dir)) << i;
    EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported) << i << ": replaces the error held";
    EXPECT_FALSE(dir.IsErrorPending()) << i;
  }
  EXPECT_TRUE(dir.IsPathSeparator(u'/'));
  EXPECT_FALSE(dir.IsPathSeparator(u'\\'));
  EXPECT_EQ(dir.PathSeparator(), u'/');
  EXPECT_FALSE(dir.IsErrorPending());
}

TEST(SelfIteratorTest, OneEntryWithANarrowKey) {
  const unsigned short root[] = {'s', 'm', 'b', ':', '/', '/', 0};
  const unsigned short display[] = {'N', 'e', 't', 0};
  self_iterator it(root, static_cast<file_type>(146), display);
  EXPECT_EQ(it.FileType(), 146u);
  EXPECT_EQ(it.Size(), 0);
  EXPECT_EQ(std::memcmp(it.DisplayName(), display, sizeof display), 0);
  std::unique_ptr<file_identifier> id(it.GetIdentifier());
  auto* named = dynamic_cast<the_identifier*>(id.get());
  ASSERT_TRUE(named);
  EXPECT_EQ(std::memcmp(named->Name(), root, sizeof root), 0);
  ASSERT_TRUE(named->Key());
  EXPECT_EQ(std::memcmp(named->Key(), "smb://", 7), 0) << "six bytes and a zero: length 7";
  EXPECT_FALSE(it.IsErrorPending());
  it.Next();
  EXPECT_EQ(it.GetError().GetCode(), File::kEof);
  it.Next();
  EXPECT_EQ(it.GetError().GetCode(), File::kEof);

  self_iterator plain(root, static_cast<file_type>(146), nullptr);
  EXPECT_EQ(plain.DisplayName(), plain.FileName()) << "an empty display name shows the name";
  const unsigned short none[] = {0};
  self_iterator unnamed(none, static_cast<file_type>(146), nullptr);
  EXPECT_EQ(unnamed.GetIdentifier(), nullptr);
}

}  // namespace ronly_dir_test
