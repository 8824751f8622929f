// The path index's key form: memcmp order of the keys is the path order
// with "/" first, and the walk's steps are seeks on an ordered store.

#include "archive/item_path_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "archive/dictionary.h"
#include "archive/temp_file.h"
#include "archive/utility.h"
#include "archive_test_util.h"
#include "temp_files_in.h"

namespace item_path_key_test {

using Archive::Header::ComparePaths;
using Archive::Header::EncodePathKey;
using ArchiveTest::W;

TEST(ArchiveItemPathKey, KeyOrderIsThePathOrderAndDecodesBack) {
  // Units around every edge of the form: the end, "/", the units below and
  // at ".", and some far above.
  const std::vector<unsigned short> alphabet = {0x0001, ' ', '!', '-', '.', '/', '0', 'a', 0x00E9, 0x2F, 0x30,
                                                0xD800, 0xFFFF};
  std::mt19937 random(11);
  std::vector<Common::WString> paths;
  for (int i = 0; i < 3000; ++i) {
    Common::WString path;
    const int length = static_cast<int>(random() % 7);
    for (int j = 0; j < length; ++j) path.push_back(alphabet[random() % alphabet.size()]);
    paths.push_back(path);
  }
  for (const char16_t* p : {u"/", u"/d", u"/d/x", u"/d/x/y", u"/d/z", u"/d-b", u"/d.txt", u"/d!"})
    paths.push_back(W(p));
  std::vector<Common::WString> byComparator = paths;
  std::sort(byComparator.begin(), byComparator.end(),
            [](const Common::WString& a, const Common::WString& b) { return ComparePaths(a, b) < 0; });
  std::vector<Common::WString> byKey = paths;
  std::sort(byKey.begin(), byKey.end(),
            [](const Common::WString& a, const Common::WString& b) { return EncodePathKey(a) < EncodePathKey(b); });
  ASSERT_EQ(byComparator, byKey);
  for (const Common::WString& path : paths) {
    Common::WString back;
    ASSERT_TRUE(Archive::Header::DecodePathKey(EncodePathKey(path), back));
    EXPECT_EQ(back, path);
  }
  Common::WString back;
  EXPECT_FALSE(Archive::Header::DecodePathKey(std::string("\x00", 1), back));
  EXPECT_FALSE(Archive::Header::DecodePathKey(std::string("\x00\x00", 2), back));
}

TEST(ArchiveItemPathKey, ParentsCoverEveryDepthAndOnlyAfterASlash) {
  struct Case {
    const char16_t* parent;
    const char16_t* child;
    bool is;
  } cases[] = {{u"", u"/a", true},    {u"", u"", false},        {u"a", u"a/b", true}, {u"a", u"a/b/c", true},
               {u"a", u"ab", false},  {u"a", u"a", false},      {u"/", u"/", true},   {u"/", u"/a", true},
               {u"a/", u"a/b", true}, {u"/d", u"/d-b", false}, {u"/d/x", u"/d", false}};
  for (const Case& c : cases)
    EXPECT_EQ(Archive::Header::IsParentOf(W(c.parent), W(c.child)), c.is)
        << "'" << Common::WStringToUtf8(W(c.parent)) << "' '" << Common::WStringToUtf8(W(c.child)) << "'";
}

// The three steps as the item store takes them on its ordered store.
std::vector<std::string> Walk(Itzam::Store& store, const char16_t* from, int kind) {
  std::vector<std::string> seen;
  Itzam::Position at = store.Find(EncodePathKey(W(from)));
  while (at.IsValid()) {
    Itzam::Bytes key;
    EXPECT_EQ(store.KeyAt(at, key), Itzam::kSuccess);
    Common::WString path;
    EXPECT_TRUE(Archive::Header::DecodePathKey(key, path));
    if (!seen.empty() || kind == 0) seen.push_back(Common::WStringToUtf8(path));
    if (kind == 0) {
      store.Next(at);
      continue;
    }
    const Itzam::Bytes end = Archive::Header::SubtreeEndKey(path);
    Itzam::Position next = end.empty() ? Itzam::Position() : store.Seek(end);
    if (kind == 1 && next.IsValid()) {
      Itzam::Bytes nextKey;
      Common::WString nextPath;
      store.KeyAt(next, nextKey);
      Archive::Header::DecodePathKey(nextKey, nextPath);
      if (Archive::Utility::FullPathGetParent(nextPath) != Archive::Utility::FullPathGetParent(path))
        next = Itzam::Position();
    }
    if (seen.empty()) seen.push_back("from " + Common::WStringToUtf8(path));
    at = next;
  }
  return seen;
}

TEST(ArchiveItemPathKey, NextInDirectoryAndSkipSubtreeAreSeeks) {
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Path());
  const Common::WString file = Archive::Utility::MakeUpTemporaryFileName();
  {
    Itzam::Store store(Common::WStringToUtf8(file));
    for (const char16_t* p : {u"/d-b", u"/d/x/y", u"/", u"/d/z", u"/d", u"/d/x"})
      store.Put(EncodePathKey(W(p)), "record");
    using V = std::vector<std::string>;
    struct Case {
      const char16_t* from;
      int kind;  // 0 next, 1 in directory, 2 skip subtree
      V expected;
    } cases[] = {
        {u"/", 0, V{"/", "/d", "/d/x", "/d/x/y", "/d/z", "/d-b"}},
        {u"/d", 0, V{"/d", "/d/x", "/d/x/y", "/d/z", "/d-b"}},
        {u"/d/x", 2, V{"from /d/x", "/d/z", "/d-b"}},
        {u"/d", 2, V{"from /d", "/d-b"}},
        {u"/", 2, V{"from /"}},
        {u"/d/x", 1, V{"from /d/x", "/d/z"}},
        {u"/d", 1, V{"from /d", "/d-b"}},
        {u"/d/z", 1, V{"from /d/z"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << Common::WStringToUtf8(W(c.from)) << " " << c.kind);
      EXPECT_EQ(Walk(store, c.from, c.kind), c.expected);
    }
  }
  Itzam::RemoveFile(file);
  EXPECT_EQ(in.Listing(), "");
}

}  // namespace
