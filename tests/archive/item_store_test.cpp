// The item store: lookups, the three walk steps, the limits of paths and
// records, the offset index, merging, the store's life and the serialised
// item tree with its damaged forms.

#include "archive/item_store.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/item_path_key.h"
#include "archive/utility.h"
#include "archive_test_util.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "temp_files_in.h"
#include "testing/failing_allocation.h"
#include "testing/per_file_stream_standins.h"

namespace item_store_test {

using Archive::Header::DataBaseTreeHolder;
using Archive::Header::Item;
using ArchiveTest::W;
using Iterator = DataBaseTreeHolder::Iterator;

constexpr unsigned long long k52 = Archive::MakeVersion(5, 2);

std::string U8(const Common::WString& text) { return Common::WStringToUtf8(text); }

std::shared_ptr<Item> NewItem(const Common::WString& path, long long sizeOnDisk = 0, unsigned int status = 1) {
  auto item = std::make_shared<Item>(Archive::Utility::FullPathGetName(path).c_str(), path.c_str(), 1000, 7, 0, 0,
                                     static_cast<file_type>(128), 10, sizeOnDisk, status, 0, nullptr);
  return item;
}

// A store held by its root item, as the header manager holds it.
class Store {
 public:
  Store() : m_store(new DataBaseTreeHolder()) {
    m_error = m_store->GetError();
    m_root = std::make_shared<Item>(static_cast<file_type>(137));
    if (m_error.IsSuccess()) m_store->InsertItem(Common::WString(), m_root);
  }
  DataBaseTreeHolder* operator->() const { return m_store; }
  DataBaseTreeHolder* get() const { return m_store; }
  const Common::Error& error() const { return m_error; }
  std::shared_ptr<Item>& root() { return m_root; }
  void Add(const char16_t* path, long long sizeOnDisk = 0, unsigned int status = 1) {
    EXPECT_TRUE(m_store->InsertItem(W(path), NewItem(W(path), sizeOnDisk, status))) << U8(W(path));
  }

 private:
  DataBaseTreeHolder* m_store;
  Common::Error m_error;
  std::shared_ptr<Item> m_root;
};

std::string PathAt(const Iterator& it) {
  if (!it.IsValid()) return "end";
  const std::shared_ptr<Item> item = *it;
  return item ? U8(item->GetFullPath()) : "none";
}

class ItemStore : public testing::Test {
 protected:
  // The listings of the private directory.
  void SetUp() override { ASSERT_EQ(Testing::MissingPrograms({"find", "sort"}), ""); }

  Testing::TempDir m_temp;
  ArchiveTest::TempFilesIn m_in{m_temp.Path()};
};

TEST_F(ItemStore, TheThreeStepsWalkTheTreeInSlashFirstOrder) {
  Store store;
  ASSERT_TRUE(store.error().IsSuccess());
  for (const char16_t* p : {u"/d-b", u"/d/x/y", u"/", u"/d/z", u"/d", u"/d/x"}) store.Add(p);
  EXPECT_EQ(PathAt(store->Begin()), "/");
  EXPECT_EQ(U8(store->GetRoot()->GetFullPath()), "/");
  struct Case {
    const char16_t* from;
    int kind;  // 0 ++, 1 DoNextInDir, 2 DoNextSkipSubitems
    std::vector<std::string> expected;
  } cases[] = {
      {u"/", 0, {"/d", "/d/x", "/d/x/y", "/d/z", "/d-b", "end"}},
      {u"/d", 0, {"/d/x", "/d/x/y", "/d/z", "/d-b", "end"}},
      {u"/d/x", 2, {"/d/z", "/d-b", "end"}},
      {u"/d", 2, {"/d-b", "end"}},
      {u"/", 2, {"end"}},
      {u"/d/x", 1, {"/d/z", "end"}},
      {u"/d", 1, {"/d-b", "end"}},
      {u"/d/z", 1, {"end"}},
      {u"/d/x/y", 1, {"end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << U8(W(c.from)) << " " << c.kind);
    Iterator it = store->GetItemIterator(W(c.from));
    ASSERT_TRUE(it.IsValid());
    std::vector<std::string> seen;
    while (seen.size() < 10) {
      if (c.kind == 0) ++it;
      else if (c.kind == 1) it.DoNextInDir();
      else it.DoNextSkipSubitems();
      seen.push_back(PathAt(it));
      if (!it.IsValid()) break;
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_FALSE(store->IsErrorPending());
    EXPECT_EQ(it, store->End());
  }
}

TEST_F(ItemStore, WithoutTheTopItemTheDirectoryStepEndsAndKeepsKeyNotFound) {
  Store store;
  for (const char16_t* p : {u"/d-b", u"/d/x/y", u"/d/z", u"/d", u"/d/x"}) store.Add(p);
  Iterator it = store->GetItemIterator(W(u"/d"));
  it.DoNextInDir();
  EXPECT_FALSE(it.IsValid());
  const Common::Error error = store->GetError();
  EXPECT_EQ(error.GetCode(), Archive::kItzamFailed);
  EXPECT_EQ(error.GetNumber("code"), 5u);
  ASSERT_NE(error.GetWString("itemName"), nullptr);
  EXPECT_EQ(Common::WString(error.GetWString("itemName")), W(u"/"));
  EXPECT_FALSE(store->IsErrorPending());
}

TEST_F(ItemStore, LookupsNormaliseAndAMissKeepsItsError) {
  Store store;
  store.Add(u"a/b");
  store.Add(u"/");
  store.Add(u"/a\\b");
  struct Case {
    const char16_t* asked;
    const char16_t* found;  // null: none
  } cases[] = {{u"a/b/", u"a/b"}, {u"a\\b", u"a/b"}, {u"a\\b//", u"a/b"}, {u"/", u"/"},
               {u"/a\\b", u"/a\\b"}, {u"/a/b", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(W(c.asked)));
    const std::shared_ptr<Item> item = store->Get(W(c.asked));
    if (c.found) {
      ASSERT_TRUE(item);
      EXPECT_EQ(item->GetFullPath(), W(c.found));
    } else {
      EXPECT_FALSE(item);
      EXPECT_TRUE(store->IsErrorPending());
      // Pending: even a present path gives none until the error is taken.
      EXPECT_FALSE(store->Get(W(u"/")));
      const Common::Error error = store->GetError();
      EXPECT_EQ(error.GetNumber("code"), 5u);
    }
  }
  // While one holder lives, the same path gives the same object.
  const std::shared_ptr<Item> first = store->Get(W(u"a/b"));
  EXPECT_EQ(store->Get(W(u"a/b")), first);
}

TEST_F(ItemStore, PathsUpTo32767UnitsAndRecordsUpTo65535Bytes) {
  Store store;
  const Common::WString longest(32767, u'p');
  EXPECT_TRUE(store->InsertItem(longest, NewItem(W(u"x"))));
  EXPECT_FALSE(store->InsertItem(Common::WString(32768, u'p'), NewItem(W(u"x"))));
  EXPECT_EQ(store->GetError().GetCode(), File::kOutOfMemory);

  // A record of exactly n bytes: an archiver id fills what the rest leaves.
  auto sized = [](unsigned long long bytes) {
    auto item = NewItem(W(u"/r"));
    std::unique_ptr<Common::MemoryFile> probe(Common::CreateMemoryFile());
    item->WriteToStream(probe.get(), false);
    item->SetArchiverId(std::string(static_cast<std::size_t>(bytes - probe->Size()), 'a'));
    return item;
  };
  EXPECT_TRUE(store->InsertItem(W(u"/r"), sized(65535)));
  EXPECT_TRUE(store->Get(W(u"/r")));
  const std::shared_ptr<Item> tooLong = sized(65536);
  EXPECT_FALSE(store->InsertItem(W(u"/s"), tooLong));
  EXPECT_EQ(store->GetError().GetCode(), File::kOutOfMemory);
  // Not attached either: it may outlive the store.
  EXPECT_EQ(tooLong->GetStore(), nullptr);
  // Not cached and not in the index.
  EXPECT_FALSE(store->Get(W(u"/s")));
  EXPECT_EQ(store->GetError().GetNumber("code"), 5u);
}

TEST_F(ItemStore, HardLinksShareAnOffsetUnderSuccessiveNumbers) {
  Store store;
  for (const char16_t* p : {u"/", u"/a", u"/b", u"/c", u"/e"}) store.Add(p);
  auto at = [&](const char16_t* p, long long offset, unsigned int inode) {
    std::shared_ptr<Item> item = store->Get(W(p));
    item->SetOffset(offset);
    item->SetInodeId(inode);
    return item;
  };
  const auto a = at(u"/a", 500, 1), b = at(u"/b", 500, 1), c = at(u"/c", 500, 0), e = at(u"/e", 100, 0);
  store->CollateItems(a);
  store->CollateItems(b);
  EXPECT_TRUE(store->GetSequentialIterator()->IsValid());
  store->CollateItems(c);  // not hard-linked: replaces number 0
  store->CollateItems(e);
  std::vector<std::string> order;
  for (auto it = store->GetSequentialIterator(); it->IsValid(); it->Move()) {
    const std::shared_ptr<Item> item = store->GetItem(it.get());
    order.push_back(item ? U8(item->GetFullPath()) : "none");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/e", "/c", "/b"}));
}

TEST_F(ItemStore, TheSizeOnDiskCountsEveryTopLevelItemPresentInTheSlice) {
  Store store;
  store.root()->SetSizeOnDisk(1);
  // Two drives: before, only the first one's items were counted.
  store.Add(u"C:", 10);
  store.Add(u"C:/f", 100);
  store.Add(u"C:/gone", 1000, 3);
  store.Add(u"D:", 10000);
  store.Add(u"D:/f", 100000, 2);
  store.Add(u"D:/old", 1000000, 4);
  EXPECT_EQ(store.root()->CalcItemsSizeOnDiskRecursively(), 1 + 10 + 100 + 10000 + 100000);
  store.root()->SetStatus(3);
  EXPECT_EQ(store.root()->CalcItemsSizeOnDiskRecursively(), 0);
}

TEST_F(ItemStore, MergingCopiesTheIndexedItemsAndIntoItselfNothing) {
  Store target, source;
  target.Add(u"/");
  source.Add(u"/");
  source.Add(u"/s1");
  source.Add(u"/s2");
  target->Insert(target.get());
  EXPECT_EQ(target->Count(), 1);
  target->Insert(source.get());
  EXPECT_FALSE(target->IsErrorPending());
  EXPECT_EQ(target->Count(), 3);
  ASSERT_TRUE(target->Get(W(u"/s2")));
  EXPECT_EQ(target->Get(W(u"/s2"))->GetStore(), target.get());
}

// A merge carries each record whole, in place of the target's own record
// of the same path, and leaves the target's other paths alone; the source
// keeps its items.
TEST_F(ItemStore, AMergeCarriesWholeRecordsOverTheTargetsOwn) {
  Store target, source;
  target.Add(u"/a", 5, 1);
  target.Add(u"/only", 6, 1);
  source.Add(u"/a", 700, 2);
  source.Add(u"/a/b", 800, 0);
  source.Add(u"/c", 900, 4);
  target->Insert(source.get());
  ASSERT_FALSE(target->IsErrorPending());
  EXPECT_EQ(target->Count(), 4);
  const struct {
    const char16_t* path;
    long long sizeOnDisk;
    unsigned int status;
  } expected[] = {{u"/a", 700, 2}, {u"/a/b", 800, 0}, {u"/c", 900, 4}, {u"/only", 6, 1}};
  for (const auto& e : expected) {
    const std::shared_ptr<Item> item = target->Get(W(e.path));
    ASSERT_TRUE(item) << U8(W(e.path));
    EXPECT_EQ(item->GetSizeOnDisk(), e.sizeOnDisk) << U8(W(e.path));
    EXPECT_EQ(item->GetStatus(), e.status) << U8(W(e.path));
    EXPECT_EQ(item->GetName(), Archive::Utility::FullPathGetName(W(e.path))) << U8(W(e.path));
  }
  EXPECT_EQ(source->Count(), 3);
  EXPECT_EQ(PathAt(source->Begin()), "/a");
}

TEST_F(ItemStore, ReleasingTheLastItemDeletesTheStoreAndItsFiles) {
  {
    Store store;
    for (int i = 0; i < 200; ++i) store->InsertItem(W(u"/f") + Common::Utf8ToWString(std::to_string(i)), NewItem(W(u"f")));
    std::shared_ptr<Item> held = store->Get(W(u"/f7"));
    ASSERT_TRUE(held);
    store.root().reset();
    // The held item keeps the store alive.
    EXPECT_NE(m_in.Listing(), "");
    held->SetSize(77);
    held.reset();
  }
  EXPECT_EQ(m_in.Listing(), "");
}

TEST(ItemStoreWithoutFiles, AStoreWithoutItsIndexRefusesEveryUse) {
  Testing::TempDir temp;
  {
    std::ofstream out(temp.Join("file"));
  }
  // The temporary files would go below a regular file.
  ArchiveTest::TempFilesIn in(temp.Join("file/below"));
  DataBaseTreeHolder store;
  EXPECT_EQ(store.GetError().GetCode(), File::kCreateError);
  EXPECT_TRUE(store.IndexPath().empty());
  EXPECT_FALSE(store.Get(W(u"/")));
  EXPECT_EQ(store.GetError().GetCode(), File::kInvalidUsage);
  auto item = NewItem(W(u"/x"));
  EXPECT_FALSE(store.InsertItem(W(u"/x"), item));
  EXPECT_EQ(store.GetError().GetCode(), File::kInvalidUsage);
  EXPECT_EQ(item->GetStore(), nullptr);
  Testing::RecordingChunkWriter writer;
  std::unique_ptr<file_backup_stream> stream = writer.CreateChunk('g');
  store.Write(stream.get());
  EXPECT_EQ(store.GetError().GetCode(), File::kInvalidUsage);
  EXPECT_EQ(writer.chunks.at(0).bytes, "");
  EXPECT_FALSE(store.Begin().IsValid());
}

TEST_F(ItemStore, ItemsFetchedChangedAndReleasedOnSeveralThreadsAreWrittenBack) {
  Store store;
  store.Add(u"/");
  for (int i = 0; i < 400; ++i)
    ASSERT_TRUE(store->InsertItem(W(u"/f") + Common::Utf8ToWString(std::to_string(i)), NewItem(W(u"f"))));
  // Each thread owns the paths i with i % 4 == its number.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int round = 0; round < 3; ++round) {
        for (int i = t; i < 400; i += 4) {
          std::shared_ptr<Item> item = store->Get(W(u"/f") + Common::Utf8ToWString(std::to_string(i)));
          if (item) item->SetSize(item->GetSize() + i);
        }
        // Walking beside them: the steps share the store's lock, not the
        // items (an item's values carry no lock of their own).
        long long steps = 0;
        for (Iterator it = store->Begin(); it.IsValid(); ++it) ++steps;
        EXPECT_EQ(steps, 401);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(store->IsErrorPending());
  for (int i = 0; i < 400; ++i) {
    const std::shared_ptr<Item> item = store->Get(W(u"/f") + Common::Utf8ToWString(std::to_string(i)));
    ASSERT_TRUE(item) << i;
    EXPECT_EQ(item->GetSize(), 10 + 3 * i) << i;
  }
}

// A changed item is written back when its last holder lets it go, in the
// item's destructor: memory that runs out there is the store's failure, not
// the end of the process.
TEST_F(ItemStore, MemoryThatRunsOutWritingBackAReleasedItemIsTheStoresFailure) {
  Store store;
  store.Add(u"/");
  // A name long enough that its key and record take memory of their own.
  const char16_t* path = u"/a file whose name is long enough to need memory of its own";
  store.Add(path);
  std::shared_ptr<Item> item = store->Get(W(path));
  ASSERT_TRUE(item);
  item->SetSize(4096);
  Testing::FailAllocationsHere(true);
  item.reset();
  Testing::FailAllocationsHere(false);
  ASSERT_TRUE(store->IsErrorPending());
  EXPECT_TRUE(store->GetError().Contains(File::kOutOfMemory)) << U8(store->GetError().GetText());
}

TEST_F(ItemStore, AnItemOutlivingItsStoreIsDetached) {
  auto* store = new DataBaseTreeHolder();
  ASSERT_TRUE(store->GetError().IsSuccess());
  auto item = NewItem(W(u"/x"));
  ASSERT_TRUE(store->InsertItem(W(u"/x"), item));
  delete store;  // an owner may delete it while items are attached
  EXPECT_EQ(item->GetStore(), nullptr);
  EXPECT_FALSE(item->GetParent());
  EXPECT_EQ(m_in.Listing(), "");
}

// ---------------------------------------------------------------------------
// The serialised tree

std::string WriteTree(DataBaseTreeHolder* store) {
  Testing::RecordingChunkWriter writer;
  std::unique_ptr<file_backup_stream> stream = writer.CreateChunk('g');
  store->Write(stream.get());
  EXPECT_TRUE(store->GetError().IsSuccess());
  return writer.chunks.at(0).bytes;
}

void Fill(Store& store) {
  for (const char16_t* p : {u"/", u"/d", u"/d/x", u"/d/x/y", u"/d/z", u"/d-b", u"/\u00e9t\u00e9 !.txt"}) store.Add(p);
  std::shared_ptr<Item> odd = store->Get(W(u"/d/z"));
  odd->SetTarget(W(u"t"));
  odd->SetArchiverId("odd");  // an odd record length
  odd->SetVisited(true);
}

TEST_F(ItemStore, WriteReadWriteGivesTheSameBytes) {
  Store first;
  Fill(first);
  const std::string bytes = WriteTree(first.get());
  Store second;
  buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
  second->Read(&in, k52);
  ASSERT_TRUE(second->GetError().IsSuccess());
  EXPECT_EQ(second->Count(), 7);
  // Settling changes unvisited items; a walk that meets every item again
  // (each released at once, so written back on release) keeps them.
  for (Iterator it = second->Begin(); it.IsValid(); ++it) (*it)->SetVisited(true);
  EXPECT_EQ(WriteTree(second.get()), bytes);

  Store empty;
  EXPECT_EQ(WriteTree(empty.get()), std::string(4, '\0'));
}

// A backup attaches each new item and changes it again before it is final
// (its data's offset, its flags), some long after: whatever reads the index
// in order (a walk, a count, the tree, a merge) finds every attached item,
// and an item let go leaves its last values, whether or not such a read
// came between.
TEST_F(ItemStore, AttachedItemsAreInEveryOrderedReadAndLeaveTheirLastValues) {
  Store store;
  store.Add(u"/d");
  auto held = NewItem(W(u"/d/held"));
  auto late = NewItem(W(u"/d/late"));
  ASSERT_TRUE(store->InsertItem(W(u"/d/held"), held));
  ASSERT_TRUE(store->InsertItem(W(u"/d/late"), late));
  late->SetOffset(900);
  late.reset();
  EXPECT_EQ(store->Count(), 3);
  std::vector<std::string> order;
  for (Iterator it = store->Begin(); it.IsValid(); ++it) order.push_back(PathAt(it));
  EXPECT_EQ(order, (std::vector<std::string>{"/d", "/d/held", "/d/late"}));
  EXPECT_EQ(PathAt(store->GetItemIterator(W(u"/d/held"))), "/d/held");

  // Held through a merge and through the tree's writing.
  auto inMerge = NewItem(W(u"/m"));
  ASSERT_TRUE(store->InsertItem(W(u"/m"), inMerge));
  Store target;
  target->Insert(store.get());
  ASSERT_FALSE(target->IsErrorPending());
  EXPECT_EQ(target->Count(), 4);
  EXPECT_TRUE(target->Get(W(u"/m")));

  held->SetOffset(700);
  held->SetSizeOnDisk(77);
  held.reset();
  ASSERT_TRUE(store->Get(W(u"/d/held")));
  EXPECT_EQ(store->Get(W(u"/d/held"))->GetOffset(), 700);
  EXPECT_EQ(store->Get(W(u"/d/held"))->GetSizeOnDisk(), 77);
  EXPECT_EQ(store->Get(W(u"/d/late"))->GetOffset(), 900);

  inMerge->SetVisited(true);
  inMerge->SetOffset(300);
  const std::string bytes = WriteTree(store.get());
  inMerge.reset();
  Store second;
  buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
  second->Read(&in, k52);
  ASSERT_TRUE(second->GetError().IsSuccess());
  EXPECT_EQ(second->Count(), 4);
  ASSERT_TRUE(second->Get(W(u"/m")));
  EXPECT_EQ(second->Get(W(u"/m"))->GetOffset(), 300);
  EXPECT_EQ(second->Get(W(u"/m"))->GetStatus(), 1u);
  EXPECT_EQ(second->Get(W(u"/d/held"))->GetOffset(), 700);
}

TEST_F(ItemStore, ACutStreamStopsAsCorruptedAndKeepsTheEntriesBefore) {
  Store first;
  Fill(first);
  const std::string bytes = WriteTree(first.get());
  long long lastCount = -1;
  for (std::size_t cut = 0; cut < bytes.size(); cut += 97) {
    SCOPED_TRACE(cut);
    Store second;
    const std::string part = bytes.substr(0, cut);
    buf_ifile<char> in(part.data(), static_cast<long long>(part.size()));
    second->Read(&in, k52);
    const Common::Error error = second->GetError();
    ASSERT_EQ(error.GetCode(), File::kCorrupted);
    if (cut >= 4) {
      ASSERT_EQ(error.GetSuberror().GetCode(), File::kReadError);
      EXPECT_EQ(error.GetSuberror().GetSuberror().GetCode(), File::kEof);
    } else {
      EXPECT_EQ(error.GetSuberror().GetCode(), File::kEof);
    }
    EXPECT_GE(second->Count(), lastCount);
    lastCount = second->Count();
  }
  EXPECT_GT(lastCount, 0);
}

std::string U32(unsigned int v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

std::string Frame(const Common::WString& units) {
  std::string out = U32(static_cast<unsigned int>(units.size()));
  for (unsigned short u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string RecordFrame() {
  auto item = NewItem(W(u"x"));
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  item->WriteToStream(file.get(), true);
  std::string bytes(static_cast<const char*>(file->GetData()), static_cast<std::size_t>(file->Size()));
  if (bytes.size() % 2) bytes.push_back('\0');
  return U32(static_cast<unsigned int>(bytes.size() / 2)) + bytes;
}

TEST_F(ItemStore, CraftedEntriesAreRefusedAsDamage) {
  const Common::WString zero(1, 0);
  struct Case {
    const char* what;
    std::string bytes;
    unsigned int code;
  } cases[] = {
      {"fine", U32(1) + Frame(W(u"/ok") + zero) + RecordFrame(), 0},
      {"a huge count alone", U32(0xFFFFFFFF), File::kCorrupted},
      {"a path frame over the limit", U32(1) + U32(0x8001), File::kCorrupted},
      {"a record frame over the limit", U32(1) + Frame(W(u"/ok") + zero) + U32(0xFFFFFFFF), File::kCorrupted},
      {"no closing zero", U32(1) + Frame(W(u"/ok")) + RecordFrame(), File::kCorrupted},
      {"a zero inside", U32(1) + Frame(W(u"/a") + zero + W(u"b") + zero) + RecordFrame(), File::kCorrupted},
      {"the empty path", U32(1) + Frame(zero) + RecordFrame(), File::kCorrupted},
      {"an empty frame", U32(1) + Frame(Common::WString()) + RecordFrame(), File::kCorrupted},
      {"a dot-dot component", U32(1) + Frame(W(u"/a/../etc") + zero) + RecordFrame(), File::kCorrupted},
      {"a dot component", U32(1) + Frame(W(u"./a") + zero) + RecordFrame(), File::kCorrupted},
      {"a lone dot-dot", U32(1) + Frame(W(u"..") + zero) + RecordFrame(), File::kCorrupted},
      {"a record that does not parse", U32(1) + Frame(W(u"/ok") + zero) + Frame(W(u"zz")), File::kReadError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store store;
    buf_ifile<char> in(c.bytes.data(), static_cast<long long>(c.bytes.size()));
    store->Read(&in, k52);
    EXPECT_EQ(store->GetError().GetCode(), c.code);
    EXPECT_EQ(store->Count(), c.code == 0 ? 1 : 0);
  }
}

TEST_F(ItemStore, TheRootItemReadsAndWritesTheWholeTree) {
  Store first;
  Fill(first);
  Testing::RecordingChunkWriter writer;
  std::unique_ptr<file_backup_stream> stream = writer.CreateChunk('g');
  Common::Error error;
  first.root()->WriteRootItem(stream.get(), error);
  ASSERT_TRUE(error.IsSuccess());
  const std::string bytes = writer.chunks.at(0).bytes;

  Store second;
  buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
  second.root()->ReadRootItem(&in, k52, error);
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_EQ(second->Count(), 7);
  buf_ifile<char> again(bytes.data(), static_cast<long long>(bytes.size()));
  // Below 4.0 the bytes are read as the older nested tree, which they are not.
  second.root()->ReadRootItem(&again, Archive::MakeVersion(3, 5), error);
  EXPECT_EQ(error.GetCode(), File::kReadError);
  EXPECT_EQ(second->Count(), 7);
  Item detached(static_cast<file_type>(137));
  detached.ReadRootItem(&again, k52, error);
  EXPECT_EQ(error.GetCode(), File::kInvalidUsage);
  const std::string cut = bytes.substr(0, 10);
  buf_ifile<char> shortIn(cut.data(), static_cast<long long>(cut.size()));
  Store third;
  third.root()->ReadRootItem(&shortIn, k52, error);
  EXPECT_EQ(error.GetCode(), File::kReadError);
  EXPECT_EQ(error.GetSuberror().GetCode(), File::kCorrupted);
  // Cut after some of its items: a fresh store keeps none of them, one that
  // held items keeps those.
  const std::string most = bytes.substr(0, bytes.size() - 3);
  buf_ifile<char> mostIn(most.data(), static_cast<long long>(most.size()));
  Store fourth;
  fourth.root()->ReadRootItem(&mostIn, k52, error);
  EXPECT_EQ(error.GetCode(), File::kReadError);
  EXPECT_EQ(fourth->Count(), 0);
  buf_ifile<char> mostAgain(most.data(), static_cast<long long>(most.size()));
  second.root()->ReadRootItem(&mostAgain, k52, error);
  EXPECT_EQ(error.GetCode(), File::kReadError);
  EXPECT_EQ(second->Count(), 7);
}

TEST_F(ItemStore, WritingSettlesEveryItemsStatus) {
  Store store;
  Fill(store);
  const std::string bytes = WriteTree(store.get());
  // Nothing was visited but /d/z: every other item is removed now.
  EXPECT_EQ(store->Get(W(u"/d"))->GetStatus(), 3u);
  EXPECT_EQ(store->Get(W(u"/d/z"))->GetStatus(), 1u);
  EXPECT_FALSE(store->Get(W(u"/d/z"))->IsVisited());
}

// A tree whose settled records run to megabytes, with an item still held
// in its middle: every record the store keeps afterwards is the settled
// one, those before the held item, after it and at the very end alike.
TEST_F(ItemStore, WritingABigTreeSettlesEveryRecordTheStoreKeeps) {
  Store store;
  store.Add(u"/d");
  constexpr int kItems = 24000;
  auto pathOf = [](int i) {
    char name[64];
    std::snprintf(name, sizeof(name), "/d/a-long-enough-name-for-a-real-record-%05d", i);
    return Common::Utf8ToWString(name);
  };
  for (int i = 0; i < kItems; ++i) {
    const Common::WString path = pathOf(i);
    ASSERT_TRUE(store->InsertItem(path, NewItem(path)));
    if (i % 3 == 0) store->Get(path)->SetVisited(true);
  }
  std::shared_ptr<Item> held = store->Get(pathOf(kItems / 2));
  held->SetVisited(true);
  const std::string bytes = WriteTree(store.get());
  EXPECT_GT(bytes.size(), std::size_t{3} << 20);
  held.reset();
  for (int i = 0; i < kItems; ++i) {
    SCOPED_TRACE(i);
    const std::shared_ptr<Item> item = store->Get(pathOf(i));
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->IsVisited());
    EXPECT_EQ(item->GetStatus(), i % 3 == 0 || i == kItems / 2 ? 1u : 3u);
    if (HasFailure()) break;
  }
}

// What a walk over a tree read back does: every item fetched, some
// visited (unchanged, or changed), each released at once. An item visited
// and left as it was is visited when fetched again, in this store and in
// a merge of it (whole or a range), and every store writes the same tree:
// the visited items as they are, the others removed.
TEST_F(ItemStore, VisitedItemsStayVisitedOnceReleasedAndInAMerge) {
  Store first;
  Fill(first);
  const std::string bytes = WriteTree(first.get());
  Store second;
  buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
  second->Read(&in, k52);
  ASSERT_TRUE(second->GetError().IsSuccess());
  const std::vector<std::string> visited = {"/d", "/d/x/y", "/d/z"};
  for (Iterator it = second->Begin(); it.IsValid(); ++it) {
    std::shared_ptr<Item> item = *it;
    ASSERT_TRUE(item);
    const std::string path = U8(item->GetFullPath());
    if (std::find(visited.begin(), visited.end(), path) == visited.end()) continue;
    item->SetVisited(true);
    if (path == "/d/x/y") item->SetSize(99);  // changed as well
    item->SetStatus(path == "/d/x/y" ? 2 : 0);
  }
  auto expectVisited = [&](DataBaseTreeHolder* store, const char* how) {
    for (Iterator it = store->Begin(); it.IsValid(); ++it) {
      const std::shared_ptr<Item> item = *it;
      ASSERT_TRUE(item) << how;
      const std::string path = U8(item->GetFullPath());
      const bool expected = std::find(visited.begin(), visited.end(), path) != visited.end();
      EXPECT_EQ(item->IsVisited(), expected) << how << " " << path;
      EXPECT_EQ(store->Get(item->GetFullPath())->IsVisited(), expected) << how << " " << path;
    }
    EXPECT_EQ(store->Get(W(u"/d/x/y"))->GetSize(), 99) << how;
  };
  expectVisited(second.get(), "read");
  Store whole;
  whole->Insert(second.get());
  expectVisited(whole.get(), "merged");
  Store range;
  range->Insert(second.get(), second->Begin(), second->End());
  expectVisited(range.get(), "merged range");

  const std::string written = WriteTree(second.get());
  EXPECT_EQ(WriteTree(whole.get()), written);
  EXPECT_EQ(WriteTree(range.get()), written);
  for (Iterator it = second->Begin(); it.IsValid(); ++it) {
    const std::shared_ptr<Item> item = *it;
    const std::string path = U8(item->GetFullPath());
    EXPECT_FALSE(item->IsVisited()) << path;
    const bool wasVisited = std::find(visited.begin(), visited.end(), path) != visited.end();
    // The first tree removed all but /d/z: removed earlier now.
    EXPECT_EQ(item->GetStatus(), wasVisited ? (path == "/d/x/y" ? 2u : 0u) : 4u) << path;
  }
  // Read back, the written tree says the same.
  Store third;
  buf_ifile<char> again(written.data(), static_cast<long long>(written.size()));
  third->Read(&again, k52);
  ASSERT_TRUE(third->GetError().IsSuccess());
  EXPECT_EQ(third->Get(W(u"/d"))->GetStatus(), 0u);
  EXPECT_EQ(third->Get(W(u"/d/x"))->GetStatus(), 4u);
  EXPECT_EQ(third->Get(W(u"/d/x/y"))->GetStatus(), 2u);
  EXPECT_EQ(third->Get(W(u"/d/x/y"))->GetSize(), 99);
  EXPECT_FALSE(third->Get(W(u"/d/z"))->IsVisited());
}

// An item let go with only its visited mark (or its hard-link figures)
// moved keeps its record and gets the mark, whether the record was read
// from the previous tree (mark clear inside it) or put by an earlier walk
// (the mark inside it); a field moved beside the mark is written.
TEST_F(ItemStore, AMarkOnlyReleaseMovesTheMarkAndKeepsTheRecord) {
  Store first;
  Fill(first);
  const std::string bytes = WriteTree(first.get());
  Store store;
  buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
  store->Read(&in, k52);
  ASSERT_TRUE(store->GetError().IsSuccess());
  EXPECT_TRUE(store->InsertItem(W(u"/new"), NewItem(W(u"/new"))));
  {
    std::shared_ptr<Item> put = store->Get(W(u"/new"));
    ASSERT_TRUE(put);
    put->SetVisited(true);
  }
  // Through the index's position, as a walk of the store reads its rows.
  auto reread = [&](const char16_t* path) {
    std::shared_ptr<Item> item = *store->GetItemIterator(W(path));
    EXPECT_TRUE(item) << U8(W(path));
    return item;
  };
  const std::vector<const char16_t*> paths = {u"/d", u"/d/x/y", u"/d/z", u"/new"};
  for (const bool on : {true, false, true}) {
    for (const char16_t* path : paths) {
      std::shared_ptr<Item> item = reread(path);
      ASSERT_TRUE(item);
      item->SetVisited(on);
      item->SetPrelHardLinkInfo(Archive::Header::PrelHardLinkInfo{});
      EXPECT_TRUE(item->IsModified());
      EXPECT_TRUE(item->IsMarkOnlyModified());
    }
    for (const char16_t* path : paths) EXPECT_EQ(reread(path)->IsVisited(), on) << U8(W(path));
  }
  {
    std::shared_ptr<Item> item = reread(u"/d/z");
    item->SetVisited(false);
    item->SetSize(1234);
    EXPECT_FALSE(item->IsMarkOnlyModified());
  }
  EXPECT_FALSE(reread(u"/d/z")->IsVisited());
  EXPECT_EQ(reread(u"/d/z")->GetSize(), 1234);
  EXPECT_TRUE(reread(u"/d")->IsVisited());
  EXPECT_TRUE(store->GetError().IsSuccess());
}

TEST_F(ItemStore, AVisitedHardLinkTakesItsContentItemsDataAndState) {
  Store store;
  store.Add(u"/");
  store.Add(u"/first");
  store.Add(u"/link");
  {
    std::shared_ptr<Item> first = store->Get(W(u"/first"));
    first->SetOffset(900);
    first->SetBackupedByBlocks(true);
    first->SetDeduplicated(true);
    first->SetStatus(2);
    first->SetVisited(true);
    first->SetInodeId(1);
    std::shared_ptr<Item> link = store->Get(W(u"/link"));
    link->SetContentItem(first);
    link->SetInodeId(1);
    link->SetVisited(true);
    EXPECT_EQ(link->GetContentItem(), first);
  }
  WriteTree(store.get());
  const std::shared_ptr<Item> link = store->Get(W(u"/link"));
  EXPECT_EQ(link->GetOffset(), 900);
  EXPECT_EQ(link->GetStatus(), 2u);
  EXPECT_TRUE(link->IsBackupedByBlocks());
  EXPECT_TRUE(link->IsDeduplicated());
  EXPECT_FALSE(link->IsModified());
  Common::Error error;
  const Iterator self = link->GetSelfIterator(error);
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_EQ(self, store->GetItemIterator(W(u"/link")));
  // Top-level items whose whole path is a root have no parent and count as
  // siblings.
  EXPECT_FALSE(store->Get(W(u"/"))->GetParent());
  EXPECT_TRUE(Item::IsSameParentObjects(store->Get(W(u"/")), store->Get(W(u"/"))));
  EXPECT_EQ(link->GetParent(), store->Get(W(u"/")));
}

// Child: the store's files on a private 64 KiB tmpfs. Inserting runs into
// the full file system: InsertItem answers false with the store's error
// kept, and releasing everything neither crashes nor leaves a file.
// A tiny tmpfs at `directory` in a mount namespace of its own, the
// temporary files made in it; 77 when it cannot be had.
int MountTinyTmpfs(const std::string& directory) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  return 0;
}

// A failure of the index's own (SQLite's full disk) somewhere in the chain.
bool IsFullDisk(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Archive::kItzamFailed && (at.GetNumber("code") & 0xFF) == 13) return true;
  return false;
}

int FillTinyTmpfs(const std::string& directory) {
  if (const int mounted = MountTinyTmpfs(directory)) return mounted;
  ArchiveTest::TempFilesIn in(directory);
  int outcome = 10;
  {
    Store store;
    if (store.error().Failed()) return 11;
    for (int i = 0; i < 100000 && outcome == 10; ++i) {
      auto item = NewItem(W(u"f"));
      item->SetTarget(Common::WString(400, u't'));
      if (!store->InsertItem(W(u"/f") + Common::Utf8ToWString(std::to_string(i)), item)) {
        const Common::Error error = store->GetError();
        outcome = error.GetCode() == Archive::kItzamFailed && (error.GetNumber("code") & 0xFF) == 13 ? 0 : 12;
      }
    }
  }
  if (outcome == 0 && in.Listing() != "") outcome = 13;
  return outcome;
}

// A tree read back into an index on a full file system, its rows written
// in batches on another thread: the read fails with the full disk, never
// a silent success with rows missing, and leaves no file.
int ReadTreeIntoTinyTmpfs(const std::string& directory, const std::string& tree) {
  if (const int mounted = MountTinyTmpfs(directory)) return mounted;
  ArchiveTest::TempFilesIn in(directory);
  int outcome = 10;
  {
    Store store;
    if (store.error().Failed()) return 11;
    buf_ifile<char> bytes(tree.data(), static_cast<long long>(tree.size()));
    Common::Error error;
    store.root()->ReadRootItem(&bytes, k52, error);
    if (error.IsSuccess() && store->GetError().IsSuccess()) return 12;
    outcome = IsFullDisk(error) || IsFullDisk(store->GetError()) ? 0 : 14;
  }
  if (outcome == 0 && in.Listing() != "") outcome = 13;
  return outcome;
}

TEST_F(ItemStore, ATreeReadBackOntoAFullFileSystemFailsWithTheFullDisk) {
  std::string tree;
  {
    Store source;
    ASSERT_TRUE(source.error().IsSuccess());
    // More than the index's cache holds in memory (32 MiB).
    for (int i = 0; i < 5000; ++i) {
      auto item = NewItem(W(u"f"));
      item->SetTarget(Common::WString(4000, u't'));
      ASSERT_TRUE(source->InsertItem(W(u"/f") + Common::Utf8ToWString(std::to_string(100000 + i)), item));
    }
    Testing::RecordingChunkWriter writer;
    std::unique_ptr<file_backup_stream> stream = writer.CreateChunk('g');
    Common::Error error;
    source.root()->WriteRootItem(stream.get(), error);
    ASSERT_TRUE(error.IsSuccess());
    tree = writer.chunks.at(0).bytes;
  }
  const std::string mountPoint = m_temp.Join("mnt");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(ReadTreeIntoTinyTmpfs(mountPoint, tree));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ItemStore, AFullFileSystemMakesInsertItemAnswerFalse) {
  const std::string mountPoint = m_temp.Join("mnt");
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

}  // namespace
