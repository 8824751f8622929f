// The ordered dictionaries on their throw-away SQLite stores: key order,
// overwriting, the text values' limits, iteration both ways and the files
// they leave behind (none), and the ordered store under them with the pairs
// it holds back.

#include "archive/dictionary.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "archive/itzam.h"
#include "archive/offset_index.h"
#include "archive_test_util.h"
#include "file/file_error.h"
#include "temp_files_in.h"

namespace dictionary_test {

using Archive::Header::ArchiveOffsetKey;
using Archive::Header::ItzamCoordinates;
using OffsetDictionary = Itzam::TemporaryItzamBtreeDictionary<ArchiveOffsetKey, ItzamCoordinates>;

struct SectorKey {
  unsigned long long sector = 0;
  bool operator<(const SectorKey& other) const { return sector < other.sector; }
};

}  // namespace

namespace Itzam {
template <>
struct KeyForm<dictionary_test::SectorKey> {
  static Bytes Encode(const dictionary_test::SectorKey& key) {
    Bytes out;
    AppendBigEndian(out, key.sector, 8);
    return out;
  }
};
}  // namespace Itzam

namespace dictionary_test {

using TextDictionary = Itzam::TemporaryItzamBtreeDictionary<SectorKey, Common::WString>;

TEST(ArchiveDictionary, OffsetKeysComeBackInTheirOwnOrderBothWays) {
  ASSERT_EQ(Testing::MissingPrograms({"find", "sort"}), "");
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Path());
  OffsetDictionary dictionary;
  // Offsets whose little-endian bytes would sort otherwise, numbers that
  // split a shared offset, and the extremes.
  std::vector<ArchiveOffsetKey> keys = {{0, 0},     {0, 1},          {255, 0},        {256, 0},
                                        {256, 65535}, {0x1000000, 7}, {~0ull, 0}, {~0ull, 65535},
                                        {1ull << 63, 2}};
  std::vector<ArchiveOffsetKey> shuffled = keys;
  std::mt19937 random(7);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  for (const ArchiveOffsetKey& key : shuffled)
    dictionary.Add(key, ItzamCoordinates{static_cast<long long>(key.offset), key.number});
  std::sort(keys.begin(), keys.end());

  std::vector<ArchiveOffsetKey> forward;
  for (auto it = dictionary.GetForwardIterator(); it->IsValid(); it->Move()) {
    const ItzamCoordinates v = it->GetValue();
    forward.push_back({static_cast<unsigned long long>(v.reference), static_cast<unsigned short>(v.index)});
  }
  ASSERT_EQ(forward.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(forward[i].offset, keys[i].offset) << i;
    EXPECT_EQ(forward[i].number, keys[i].number) << i;
  }
  std::vector<ArchiveOffsetKey> backward;
  for (auto it = dictionary.GetBackwardIterator(); it->IsValid(); it->Move()) {
    const ItzamCoordinates v = it->GetValue();
    backward.push_back({static_cast<unsigned long long>(v.reference), static_cast<unsigned short>(v.index)});
  }
  ASSERT_EQ(backward.size(), keys.size());
  EXPECT_EQ(backward.front().offset, keys.back().offset);
  EXPECT_EQ(backward.back().offset, keys.front().offset);
}

TEST(ArchiveDictionary, AddingAKeyTwiceKeepsOneEntryWithTheSecondValue) {
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Path());
  OffsetDictionary dictionary;
  EXPECT_FALSE(dictionary.GetForwardIterator()->IsValid());
  ItzamCoordinates untouched{42, 43};
  EXPECT_FALSE(dictionary.Find({5, 0}, untouched));
  EXPECT_EQ(untouched.reference, 42);
  EXPECT_FALSE(dictionary.IsPresent({5, 0}));

  dictionary.Add({5, 0}, {1, 0});
  dictionary.Add({5, 0}, {2, 9});
  EXPECT_TRUE(dictionary.IsPresent({5, 0}));
  EXPECT_FALSE(dictionary.IsPresent({5, 1}));
  ItzamCoordinates found;
  ASSERT_TRUE(dictionary.Find({5, 0}, found));
  EXPECT_EQ(found.reference, 2);
  EXPECT_EQ(found.index, 9);
  int visits = 0;
  for (auto it = dictionary.GetForwardIterator(); it->IsValid(); it->Move()) ++visits;
  EXPECT_EQ(visits, 1);
}

TEST(ArchiveDictionary, TextValuesUpTo65535UnitsAndNotOneMore) {
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Path());
  TextDictionary dictionary;
  struct Case {
    unsigned long long sector;
    std::size_t units;
    bool stored;
  } cases[] = {{1, 0, true}, {2, 1, true}, {3, 65535, true}, {4, 65536, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    Common::WString value(c.units, 0);
    for (std::size_t i = 0; i < c.units; ++i) value[i] = static_cast<unsigned short>(0xD800 + i % 3000);
    if (c.stored) {
      dictionary.Add({c.sector}, value);
      Common::WString back = ArchiveTest::W(u"old");
      ASSERT_TRUE(dictionary.Find({c.sector}, back));
      EXPECT_EQ(back, value);
    } else {
      try {
        dictionary.Add({c.sector}, value);
        ADD_FAILURE() << "stored";
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), File::kInvalidUsage);
      }
      EXPECT_FALSE(dictionary.IsPresent({c.sector}));
    }
  }
}

TEST(ArchiveDictionary, NoFileStaysOnceTheDictionaryIsGone) {
  ASSERT_EQ(Testing::MissingPrograms({"find", "sort"}), "");
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Path());
  std::string path;
  {
    TextDictionary dictionary;
    path = Common::WStringToUtf8(dictionary.Path());
    EXPECT_EQ(path.rfind(temp.Path(), 0), 0u) << path;
    for (unsigned long long i = 0; i < 3000; ++i) dictionary.Add({i * 7919 % 3001}, Common::WString(40, 'x'));
    // Only the database file itself: no journal, no temporary file.
    const std::string listing = in.Listing();
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
  }
  EXPECT_EQ(in.Listing(), "");
}

TEST(ArchiveDictionary, AStoreOpensOnlyTheEmptyFileMadeForItNeverALinkOrANewFile) {
  Testing::TempDir temp;
  const std::string target = temp.Join("target");
  {
    std::ofstream out(target);
    out << "keep";
  }
  ASSERT_EQ(::symlink(target.c_str(), temp.Join("link").c_str()), 0);
  ASSERT_EQ(::mkdir(temp.Join("dir").c_str(), 0700), 0);
  for (const char* name : {"missing", "link", "dir"}) {
    SCOPED_TRACE(name);
    try {
      Itzam::Store store(temp.Join(name));
      ADD_FAILURE() << "opened";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Archive::kItzamFailed);
      EXPECT_NE(e.GetAString("description"), nullptr);
    }
  }
  struct stat st {};
  EXPECT_NE(::lstat(temp.Join("missing").c_str(), &st), 0);
  EXPECT_EQ(Testing::Capture("cat " + ArchiveTest::Quote(target)), "keep");
}

// Far more pairs than Put holds back at once, put in no order and replaced
// while held back and after being written: every read sees the last record
// of every key, and a scan that replaces records (its own key's and a later
// one's) meets each key once, in order, with what was put last.
TEST(ArchiveDictionary, PairsPutAreSeenByEveryReadWhetherHeldBackOrWritten) {
  Testing::TempDir temp;
  const std::string path = temp.Join("store");
  std::ofstream(path).close();
  Itzam::Store store(path);
  constexpr int kCount = 20000;
  auto key = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "k%06d", i);
    return std::string(text);
  };
  std::vector<int> order(kCount);
  for (int i = 0; i < kCount; ++i) order[static_cast<std::size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(283));
  std::vector<std::string> expected(kCount);
  Itzam::Bytes record;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const int i = order[n];
    expected[static_cast<std::size_t>(i)] = "first " + key(i);
    store.Put(key(i), expected[static_cast<std::size_t>(i)]);
    ASSERT_EQ(store.Get(key(i), record), Itzam::kSuccess) << key(i);
    ASSERT_EQ(record, expected[static_cast<std::size_t>(i)]);
    // One put a while ago, written by now or not, replaced.
    if (n >= 100 && n % 7 == 0) {
      const int earlier = order[n - 100];
      expected[static_cast<std::size_t>(earlier)] = "again " + key(earlier);
      store.Put(key(earlier), expected[static_cast<std::size_t>(earlier)]);
    }
  }
  EXPECT_EQ(store.Get("k", record), Itzam::kNotFound);
  EXPECT_EQ(store.Count(), kCount);

  // A key put last is found at once, and the walk in order meets it.
  store.Put("l", "last");
  ASSERT_TRUE(store.Find("l").IsValid());
  Itzam::Position at = store.First();
  Itzam::Bytes walked;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(at.IsValid()) << i;
    ASSERT_EQ(store.KeyAt(at, walked), Itzam::kSuccess);
    ASSERT_EQ(walked, key(i));
    ASSERT_EQ(store.RecordAt(at, record), Itzam::kSuccess);
    ASSERT_EQ(record, expected[static_cast<std::size_t>(i)]);
    ASSERT_EQ(store.Next(at), Itzam::kSuccess) << i;
  }
  ASSERT_EQ(store.KeyAt(at, walked), Itzam::kSuccess);
  EXPECT_EQ(walked, "l");
  EXPECT_EQ(store.Next(at), Itzam::kAtEnd);

  int visited = 0;
  std::string previous;
  store.Scan([&](long long, Itzam::BytesView k, Itzam::BytesView r) {
    EXPECT_LT(previous, k);
    previous = std::string(k);
    if (k == "l") {
      EXPECT_EQ(r, "last");
    } else {
      const int i = visited;
      EXPECT_EQ(k, key(i));
      // The record a scan gave to this key when it visited the one before.
      EXPECT_EQ(r, i % 2 ? "ahead " + key(i) : expected[static_cast<std::size_t>(i)]);
      store.Put(k, "scanned " + std::string(k));
      if (i % 2 == 0 && i + 1 < kCount) store.Put(key(i + 1), "ahead " + key(i + 1));
    }
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, kCount + 1);
  for (int i : {0, 1, kCount / 2, kCount - 1}) {
    ASSERT_EQ(store.Get(key(i), record), Itzam::kSuccess);
    EXPECT_EQ(record, "scanned " + key(i));
  }
  EXPECT_EQ(store.Count(), kCount + 1);
}

// A key handed over whole is taken, not copied: whichever way its pairs
// came (in key order, out of it, put again, some held back and some
// written), the store answers as one given the same pairs by copy.
TEST(ArchiveDictionary, KeysTakenWholeAnswerAsKeysCopied) {
  // Longer than a string keeps in place, so the taken bytes are the key's own.
  auto key = [](int i) {
    char text[64];
    std::snprintf(text, sizeof text, "/a/folder/deep/enough/to/leave/the/string/%06d", i);
    return std::string(text);
  };
  constexpr int kCount = 6000;
  struct Order {
    const char* name;
    bool shuffled;
  };
  for (const Order order : {Order{"in key order", false}, Order{"shuffled", true}}) {
    SCOPED_TRACE(order.name);
    std::vector<int> keys(kCount);
    for (int i = 0; i < kCount; ++i) keys[static_cast<std::size_t>(i)] = i;
    if (order.shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(307));
    Testing::TempDir temp;
    std::ofstream(temp.Join("copied")).close();
    std::ofstream(temp.Join("taken")).close();
    Itzam::Store copied(temp.Join("copied"));
    Itzam::Store taken(temp.Join("taken"));
    Itzam::Bytes record;
    for (std::size_t n = 0; n < keys.size(); ++n) {
      const int i = keys[n];
      const std::string value = "record " + std::to_string(i);
      copied.Put(key(i), value);
      taken.PutTaking(key(i), value);
      ASSERT_EQ(taken.Get(key(i), record), Itzam::kSuccess) << i;
      ASSERT_EQ(record, value);
      if (n >= 50 && n % 11 == 0) {
        const int earlier = keys[n - 50];
        copied.Put(key(earlier), "again");
        taken.PutTaking(key(earlier), "again");
      }
    }
    ASSERT_EQ(taken.Count(), copied.Count());
    Itzam::Position a = copied.First();
    Itzam::Position b = taken.First();
    Itzam::Bytes keyA, keyB, recordA, recordB;
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(a.IsValid() && b.IsValid()) << i;
      ASSERT_EQ(copied.KeyAt(a, keyA), Itzam::kSuccess);
      ASSERT_EQ(taken.KeyAt(b, keyB), Itzam::kSuccess);
      ASSERT_EQ(keyB, keyA);
      ASSERT_EQ(keyB, key(i));
      ASSERT_EQ(copied.RecordAt(a, recordA), Itzam::kSuccess);
      ASSERT_EQ(taken.RecordAt(b, recordB), Itzam::kSuccess);
      ASSERT_EQ(recordB, recordA) << i;
      const int next = copied.Next(a);
      ASSERT_EQ(taken.Next(b), next) << i;
      ASSERT_EQ(next, i + 1 < kCount ? Itzam::kSuccess : Itzam::kAtEnd) << i;
    }
  }
}

// A bulk load (a tree read back) holds back pairs put in key order and
// writes them in batches: every one is found while held, and after its
// end every pair has a row, the rows in key order (a read-ahead's single
// pass relies on it), and a pair put out of order during it, or a replaced
// one, keeps its last record. Without a bulk load the same pairs have
// their rows at once.
TEST(ArchiveDictionary, ABulkLoadInKeyOrderGivesEveryPairItsRowInKeyOrderAtItsEnd) {
  auto key = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "k%06d", i);
    return std::string(text);
  };
  // Records of many lengths: a batch's pairs take the room of those
  // written before them, longer and shorter ones alike.
  auto value = [&key](int i) { return "record " + key(i) + std::string(static_cast<std::size_t>(i * 7919 % 61), 'x'); };
  constexpr int kCount = 20000;
  for (const bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "bulk" : "as they come");
    Testing::TempDir temp;
    const std::string path = temp.Join("store");
    std::ofstream(path).close();
    Itzam::Store store(path);
    if (bulk) store.BeginBulkLoad();
    Itzam::Bytes record;
    long long row = 0;
    int held = 0;
    for (int i = 0; i < kCount; ++i) {
      store.Put(key(i), value(i));
      ASSERT_EQ(store.Get(key(i), record, &row), Itzam::kSuccess) << i;
      ASSERT_EQ(record, value(i));
      if (row < 1) ++held;
      if (!bulk) {
        ASSERT_GE(row, 1) << i;
      }
    }
    // A key below the last one, and a key put again.
    store.Put("a", "out of order");
    store.Put(key(7), "again");
    if (bulk) {
      EXPECT_GT(held, kCount / 2);
      store.EndBulkLoad();
    }
    // Writes what is held back in either case.
    EXPECT_EQ(store.Count(), kCount + 1);
    long long previous = 0;
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(store.Get(key(i), record, &row), Itzam::kSuccess) << i;
      ASSERT_GT(row, previous) << i;
      previous = row;
      ASSERT_EQ(record, i == 7 ? "again" : value(i));
    }
    ASSERT_EQ(store.Get("a", record), Itzam::kSuccess);
    EXPECT_EQ(record, "out of order");
  }
}

// The store answers a lookup of a key it never held from its filter of
// the keys put: no key put may be missed, whichever way it came (a put,
// a copy from another store, after a clear), however many came before,
// and keys that differ from those put only in a few of their last units
// must mostly be told apart.
TEST(ArchiveDictionary, EveryKeyPutIsFoundAndTheFilterTellsOthersApart) {
  // Paths as the item index keys them: 16-bit units, big-endian.
  auto key = [](const char* form, int i, int j) {
    char text[64];
    std::snprintf(text, sizeof text, form, i, j);
    std::string out;
    for (const char* c = text; *c; ++c) {
      out.push_back('\0');
      out.push_back(*c);
    }
    return out;
  };
  constexpr int kFolders = 300;
  constexpr int kFiles = 1000;
  Itzam::KeyFilter filter;
  for (int i = 0; i < kFolders; ++i)
    for (int j = 0; j < kFiles; ++j) filter.Add(key("/src/d%04d/f%06d", i, j));
  int missed = 0;
  int answered = 0;
  for (int i = 0; i < kFolders; ++i)
    for (int j = 0; j < kFiles; ++j) {
      if (!filter.MayHold(key("/src/d%04d/f%06d", i, j))) ++missed;
      if (filter.MayHold(key("/src/d%04d/g%06d", i, j))) ++answered;
    }
  EXPECT_EQ(missed, 0);
  // About 1% for ten bits a key; a weak hash or a level that lost its
  // bits shows as far more.
  EXPECT_LT(answered, kFolders * kFiles / 25);
  filter.Clear();
  EXPECT_FALSE(filter.MayHold(key("/src/d%04d/f%06d", 0, 0)));

  Testing::TempDir temp;
  for (const char* name : {"source", "target"}) std::ofstream(temp.Join(name)).close();
  Itzam::Store source(temp.Join("source"));
  Itzam::Store target(temp.Join("target"));
  Itzam::Bytes record;
  for (int j = 0; j < 50000; ++j) source.Put(key("/a/f%d%06d", 0, j), "r");
  target.Put(key("/b/%d%d", 1, 2), "own");
  target.PutAll(source);
  for (int j = 0; j < 50000; j += 997) {
    ASSERT_EQ(target.Get(key("/a/f%d%06d", 0, j), record), Itzam::kSuccess) << j;
    EXPECT_EQ(record, "r");
  }
  EXPECT_EQ(target.Get(key("/b/%d%d", 1, 3), record), Itzam::kNotFound);
  target.Clear();
  EXPECT_EQ(target.Get(key("/a/f%d%06d", 0, 0), record), Itzam::kNotFound);
  target.Put(key("/a/f%d%06d", 0, 0), "again");
  ASSERT_EQ(target.Get(key("/a/f%d%06d", 0, 0), record), Itzam::kSuccess);
  EXPECT_EQ(record, "again");
}

// A row's mark is set by Update and goes with every other write of the
// row (a Put, whether held back or not, a scan's Put), stays through a copy
// into another store and is dropped by ClearMarks; Update supersedes a
// pair of its key still held back.
TEST(ArchiveDictionary, AMarkFollowsItsRowUntilTheRowIsPutAgain) {
  Testing::TempDir temp;
  std::ofstream(temp.Join("a")).close();
  std::ofstream(temp.Join("b")).close();
  Itzam::Store store(temp.Join("a"));
  for (const char* k : {"a", "b", "c", "d"}) store.Put(k, std::string("first ") + k);
  Itzam::Bytes record;
  long long row = 0;
  bool marked = true;
  auto rowOf = [&](const char* k) {
    long long r = 0;
    EXPECT_EQ(store.Get(k, record, &r, &marked), Itzam::kSuccess) << k;
    return r;
  };
  const long long b = rowOf("b");
  const long long c = rowOf("c");
  ASSERT_GE(b, 1);
  EXPECT_FALSE(marked);
  EXPECT_FALSE(store.HasMarks());
  ASSERT_EQ(store.Update(b, "b", "marked b", true), Itzam::kSuccess);
  ASSERT_EQ(store.Update(c, "c", "marked c", true), Itzam::kSuccess);
  EXPECT_EQ(store.Update(1000, "x", "none", true), Itzam::kNotFound);
  ASSERT_EQ(store.Get("b", record, &row, &marked), Itzam::kSuccess);
  EXPECT_EQ(row, b);
  EXPECT_TRUE(marked);
  EXPECT_EQ(record, "marked b");
  EXPECT_TRUE(store.IsMarked(c));

  // Out of order, so held back: the held-back pair has no row and no mark
  // yet, and its write drops the row's.
  store.Put("c", "put c");
  ASSERT_EQ(store.Get("c", record, &row, &marked), Itzam::kSuccess);
  EXPECT_EQ(record, "put c");
  EXPECT_EQ(row, -1);
  EXPECT_FALSE(marked);
  EXPECT_EQ(store.Count(), 4);
  EXPECT_FALSE(store.IsMarked(c));
  EXPECT_TRUE(store.IsMarked(b));
  // A pair held back loses to an Update of its row.
  store.Put("d", "held d");
  store.Put("a", "held a");
  const long long d = store.Find("d").reference;
  store.Put("d", "held d again");
  ASSERT_EQ(store.Update(d, "d", "updated d", true), Itzam::kSuccess);
  EXPECT_EQ(store.Count(), 4);
  ASSERT_EQ(store.Get("d", record, &row, &marked), Itzam::kSuccess);
  EXPECT_EQ(record, "updated d");
  EXPECT_TRUE(marked);

  // A copy keeps the marks, under the copy's own rows.
  Itzam::Store copy(temp.Join("b"));
  copy.Put("0", "before");
  copy.PutAll(store);
  std::vector<std::string> marks;
  copy.Scan([&](long long r, Itzam::BytesView k, Itzam::BytesView) {
    if (copy.IsMarked(r)) marks.emplace_back(k);
    return true;
  });
  EXPECT_EQ(marks, (std::vector<std::string>{"b", "d"}));

  // A scan's Put of a marked row drops its mark; ClearMarks every mark.
  store.Scan([&](long long, Itzam::BytesView k, Itzam::BytesView) {
    if (k == "b") store.Put(k, "scanned b");
    return true;
  });
  EXPECT_FALSE(store.IsMarked(b));
  EXPECT_TRUE(store.IsMarked(d));
  store.ClearMarks();
  EXPECT_FALSE(store.HasMarks());
  EXPECT_FALSE(store.IsMarked(d));
  ASSERT_EQ(store.Get("d", record), Itzam::kSuccess);
  EXPECT_EQ(record, "updated d");
}

// The open descriptors' targets, as /proc tells them.
std::vector<std::string> OpenFiles() {
  std::vector<std::string> out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      char target[4096] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0) out.emplace_back(target, static_cast<std::size_t>(n));
    }
    ::closedir(dir);
  }
  return out;
}

// Records read ahead are only a faster way to the rows: whatever reads
// ahead, drops, puts (held back or written), updates, copies and clears
// come in between, every Get answers the record, row and mark the rows
// hold, as a plain map of the pairs says. The tree is written in key order
// first (one pass of rows, as a tree read back is); after it is cleared,
// half of it again and the rest out of order, so that the rows' order
// breaks away from the keys'.
TEST(ArchiveDictionary, RecordsReadAheadAnswerAsTheRowsDoWhateverIsWrittenBetween) {
  Testing::TempDir temp;
  std::ofstream(temp.Join("store")).close();
  Itzam::Store store(temp.Join("store"));
  int others = 0;
  std::mt19937 random(283);
  auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // Paths of three levels over a small alphabet, "/" the separator.
  std::vector<std::string> keys;
  for (const char* a : {"a", "b", "ab", "ba"})
    for (const char* b : {"", "/x", "/y", "/xy"})
      for (const char* c : {"", "/1", "/2", "/12"})
        if (!(*b == 0 && *c != 0)) keys.push_back(std::string(a) + b + c);
  std::sort(keys.begin(), keys.end());
  std::map<std::string, std::string> model;
  std::size_t version = 0;
  auto put = [&](const std::string& key) {
    const std::string record = key + " #" + std::to_string(++version);
    store.Put(key, record);
    model[key] = record;
  };
  for (const std::string& key : keys) put(key);
  // The folders a walk reads ahead: everything below a prefix, the entries
  // of the next level taken and what lies below them sought past.
  auto classify = [](const std::string& prefix) {
    return [prefix](Itzam::BytesView key, Itzam::Bytes& bound) {
      if (key.substr(0, prefix.size()) != prefix) return Itzam::Store::Ahead::kStop;
      const std::size_t slash = key.find('/', prefix.size());
      if (slash == Itzam::BytesView::npos) return Itzam::Store::Ahead::kTake;
      bound.assign(key.substr(0, slash));
      bound.push_back('/' + 1);
      return Itzam::Store::Ahead::kSeek;
    };
  };
  const std::vector<std::string> prefixes = {"", "a/", "ab/", "b/x/", "ba/xy/", "a/x/"};
  Itzam::Bytes record;
  auto expect = [&](const std::string& key) {
    ASSERT_EQ(store.Get(key, record), Itzam::kSuccess) << key;
    EXPECT_EQ(record, model[key]) << key;
  };
  // Each kind of write to a key read ahead, in turn: its record held is
  // stale at once.
  store.ReadAhead(0, "", classify(""), 1u << 20);
  store.ReadAhead(1, "a/", classify("a/"), 1u << 20);
  const std::string updated = "a/x", putHere = "b", putBack = "ba";
  ASSERT_EQ(store.Update(store.Find(updated).reference, updated, "updated", false), Itzam::kSuccess);
  model[updated] = "updated";
  put(putHere);
  store.Put("0", "out of order");  // from here on pairs are held back
  model["0"] = "out of order";
  put(putBack);
  for (const std::string& key : {updated, putHere, putBack, std::string("0"), std::string("ab")}) expect(key);
  store.ReadAhead(0, "", classify(""), 1u << 20);
  {
    const std::string name = temp.Join("other" + std::to_string(++others));
    std::ofstream(name).close();
    Itzam::Store other(name);
    other.Put("ab", "copied");
    store.PutAll(other);
    model["ab"] = "copied";
  }
  expect("ab");
  store.ReadAhead(0, "", classify(""), 1u << 20);
  store.Clear();
  ASSERT_EQ(store.Get("a", record), Itzam::kNotFound);
  model.clear();
  for (std::size_t i = 0; i < keys.size(); i += 2) put(keys[i]);
  for (int step = 0; step < 6000; ++step) {
    const std::string& key = keys[pick(keys.size())];
    SCOPED_TRACE("step " + std::to_string(step) + ", key " + key);
    switch (pick(10)) {
      case 0:
      case 1: {
        const std::string& prefix = prefixes[pick(prefixes.size())];
        store.ReadAhead(pick(4), prefix, classify(prefix), pick(3) == 0 ? 100 : 1u << 20);
        break;
      }
      case 2:
        store.DropAhead(pick(4));
        break;
      case 3:
        put(key);
        break;
      case 4: {
        // By the row's position, so that a record read ahead stays held.
        const long long row = store.Find(key).reference;
        if (row < 1) break;
        const std::string now = key + " updated #" + std::to_string(++version);
        ASSERT_EQ(store.Update(row, key, now, pick(2) == 0), Itzam::kSuccess);
        model[key] = now;
        break;
      }
      case 5:
        if (pick(40) == 0) {
          const std::string name = temp.Join("other" + std::to_string(++others));
          std::ofstream(name).close();
          Itzam::Store other(name);
          other.Put(key, "copied");
          store.PutAll(other);
          model[key] = "copied";
        } else if (pick(60) == 0) {
          store.Clear();
          model.clear();
        }
        break;
      default: {
        long long row = -1;
        bool marked = false;
        const int state = store.Get(key, record, &row, &marked);
        const auto want = model.find(key);
        ASSERT_EQ(state, want == model.end() ? Itzam::kNotFound : Itzam::kSuccess);
        if (want == model.end()) break;
        EXPECT_EQ(record, want->second);
        // Written rows are named and carry their marks; a pair still held
        // back has no row yet.
        if (row >= 1) {
          EXPECT_EQ(store.Find(key).reference, row);
          EXPECT_EQ(marked, store.IsMarked(row));
        }
        break;
      }
    }
  }
  for (const auto& [key, want] : model) {
    ASSERT_EQ(store.Get(key, record), Itzam::kSuccess) << key;
    EXPECT_EQ(record, want) << key;
  }
}

TEST(ArchiveDictionary, SQLitesOwnTemporaryFilesAreMadeInThePrivateDirectory) {
  ASSERT_EQ(Testing::MissingPrograms({"find", "sort"}), "");
  Testing::TempDir temp;
  ArchiveTest::TempFilesIn in(temp.Path());
  TextDictionary dictionary;  // the stores' file system is in place from here
  const std::string path = Common::WStringToUtf8(dictionary.Path());
  const std::string privateDirectory = path.substr(0, path.rfind('/'));
  // A database of the same file system that needs a temporary table bigger
  // than its cache: SQLite asks for a nameless file.
  const std::string other = temp.Join("other.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(other.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "kestrom-archive"),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA temp_store=FILE; PRAGMA cache_size=8; CREATE TEMP TABLE t(x);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                         " INSERT INTO t SELECT randomblob(1000) FROM n;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<std::string> temporary;
  for (const std::string& target : OpenFiles())
    if (target.rfind(privateDirectory + "/", 0) == 0 && target.find(" (deleted)") != std::string::npos)
      temporary.push_back(target);
  EXPECT_EQ(temporary.size(), 1u);
  sqlite3_close(db);
  // Unlinked at once: the directory shows only the dictionary's file.
  const std::string listing = in.Listing();
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;
}

// Child: the store's directory on a private 64 KiB tmpfs. Adding runs into
// the full file system and is thrown as the store's failure; destroying the
// dictionary afterwards neither crashes nor leaves a file. 77 when no tmpfs
// can be mounted here.
int FillTinyTmpfs(const std::string& directory) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  ArchiveTest::TempFilesIn in(directory);
  int outcome = 10;
  try {
    TextDictionary dictionary;
    outcome = 11;
    for (unsigned long long i = 0; i < 100000; ++i) dictionary.Add({i}, Common::WString(500, 'q'));
  } catch (const Common::Error& e) {
    // Made, then full: SQLite's own code for a full disk (13) in "code".
    outcome = outcome == 11 && e.GetCode() == Archive::kItzamFailed && (e.GetNumber("code") & 0xFF) == 13 ? 0 : 12;
  }
  if (outcome == 0 && in.Listing() != "") outcome = 13;
  return outcome;
}

TEST(ArchiveDictionary, AFullFileSystemIsTheStoresFailureAndLeavesNothing) {
  Testing::TempDir temp;
  const std::string mountPoint = temp.Join("mnt");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(FillTinyTmpfs(mountPoint));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Pairs put out of order are held back and written in groups while the
// puts go on: when the disk fills under a group, SQLite's failure still
// comes out, from a later call, and the calls that write after it try the
// pairs held back again and fail instead of dropping them and going on as
// if they were written.
int FillTinyTmpfsOutOfOrder(const std::string& directory) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
  auto full = [](const Common::Error& e) {
    return e.GetCode() == Archive::kItzamFailed && (e.GetNumber("code") & 0xFF) == 13;
  };
  const std::string path = directory + "/store";
  std::ofstream(path).close();
  {
    Itzam::Store store(path);
    std::vector<int> order(40000);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    bool failed = false;
    for (std::size_t n = 0; n < order.size() && !failed; ++n) {
      try {
        store.Put("key " + std::to_string(order[n]), std::string(200, 'r') + std::to_string(order[n]));
      } catch (const Common::Error& e) {
        if (!full(e)) return 20;
        failed = true;
      }
    }
    if (!failed) return 21;
    for (int again = 0; again < 3; ++again) {
      try {
        (void)store.Count();
        return 22;
      } catch (const Common::Error& e) {
        // A database that lost a statement midway (no journal) may say it
        // is damaged after that: a failure still, never a success.
        if (again == 0 ? !full(e) : e.GetCode() != Archive::kItzamFailed) return 23;
      }
    }
  }
  if (unlink(path.c_str()) != 0) return 24;
  DIR* left = opendir(directory.c_str());
  if (!left) return 25;
  int entries = 0;
  while (const dirent* entry = readdir(left))
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++entries;
  closedir(left);
  return entries == 0 ? 0 : 26;
}

TEST(ArchiveDictionary, AFullDiskUnderPairsHeldBackFailsEveryWriteAfterIt) {
  Testing::TempDir temp;
  const std::string mountPoint = temp.Join("mnt");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(FillTinyTmpfsOutOfOrder(mountPoint));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// Records replaced a run at a time: one as long as the old one is written
// where it lies, a longer or shorter one as a row's update; each mark is
// dropped and a row gone is named back. Every record reads back after a
// run made in the middle of a scan, and the scan still meets every key.
TEST(ArchiveDictionary, RecordsReplacedInARunReadBackWhateverTheirLength) {
  Testing::TempDir temp;
  std::ofstream(temp.Join("store")).close();
  Itzam::Store store(temp.Join("store"));
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  for (const std::string& key : keys) store.Put(key, key + "-old");
  std::vector<long long> rows;
  for (const std::string& key : keys) {
    Itzam::Bytes record;
    long long row = -1;
    ASSERT_EQ(store.Get(key, record, &row), Itzam::kSuccess);
    ASSERT_GE(row, 0);
    store.Mark(row, true);
    rows.push_back(row);
  }
  const std::vector<std::string> records = {"a-new", "b-longer", "c", "d-new", "e-new"};
  std::vector<Itzam::Store::Replacement> run;
  for (std::size_t i = 0; i < keys.size(); ++i) run.push_back({rows[i], keys[i], records[i]});
  run.push_back({rows.back() + 1000, "zz", "zz-new"});
  std::vector<std::size_t> missing;
  std::vector<std::string> scanned;
  store.Scan([&](long long, Itzam::BytesView key, Itzam::BytesView) {
    if (scanned.empty()) store.UpdateEach(run, missing);
    scanned.push_back(std::string(key));
    return true;
  });
  EXPECT_EQ(scanned, keys);
  EXPECT_EQ(missing, std::vector<std::size_t>{keys.size()});
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    Itzam::Bytes record;
    bool marked = true;
    ASSERT_EQ(store.Get(keys[i], record, nullptr, &marked), Itzam::kSuccess);
    EXPECT_EQ(record, records[i]);
    EXPECT_FALSE(marked);
  }
  Itzam::Bytes none;
  EXPECT_EQ(store.Get("zz", none), Itzam::kNotFound);
}
