// The mover container: classification into the four arrays, the counts and
// the byte sums, the move order of hard-linked names, handing objects out,
// the filtered view and folder interning.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/merge_split/mover_container.h"

namespace mover_container_test {

using Common::ToWString;
using Common::Utf8ToWString;
using Common::WString;
using parter_operation::MoverContainer;
using parter_operation::MoverObject;
using Info = MoverObject::ObjectInfo;

Info MakeInfo(MoverObject::TypeObject kind, unsigned long long size, unsigned long long inode = 0,
              unsigned int links = 1, unsigned int attributes = 0x20) {
  Info info;
  info.kind = kind;
  info.sizeOnDisk = size;
  info.usedAsSize = size + 1;  // tells the two sums apart
  info.inodeId = inode;
  info.linkCount = links;
  info.attributes = attributes;
  return info;
}

void Add(MoverContainer& c, const char* folder, const char* name, const Info& info, unsigned int state = 0) {
  c.AddObject(Utf8ToWString(folder), Utf8ToWString(name), Utf8ToWString(std::string("t/") + folder),
              Utf8ToWString(name), info, state);
}

// Names in queue order.
std::vector<std::string> QueueOrder(MoverContainer& c) {
  c.PrepareList();
  std::vector<std::string> names;
  for (unsigned int p = 0; p < c.GetMaximalIndex(); ++p) names.push_back(Common::WStringToUtf8(c.GetObjectByIndex(p)->name));
  return names;
}

// Hands every queueable object out and marks it with `state`; answers the
// names in the order they came.
std::vector<std::string> DrainAs(MoverContainer& c, unsigned int state) {
  std::vector<std::string> names;
  for (auto handle = c.GetQueuedObject(0); handle; handle = c.GetQueuedObject(0)) {
    names.push_back(Common::WStringToUtf8(handle->Get()->SourceName()));
    handle->Get()->SetState(state);
    handle.reset();
  }
  return names;
}

TEST(MoverObjectTest, StatesAreClassified) {
  struct Row {
    unsigned int state;
    bool bad;
    bool finished;
    bool queueable;
    unsigned int done;
    unsigned int cant;
  };
  const Row rows[] = {
      {0, false, false, true, 0, 0},  {1, false, true, false, 1, 1},  {2, true, false, true, 2, 2},
      {3, true, true, false, 3, 3},   {4, true, true, false, 4, 4},   {5, true, true, false, 5, 5},
      {6, true, true, false, 6, 6},   {7, true, true, false, 7, 7},   {8, true, true, false, 8, 8},
      {9, true, true, false, 9, 9},   {10, true, false, true, 3, 4},  {11, false, false, true, 1, 9},
      {12, false, false, true, 1, 9}, {13, false, false, false, 13, 13},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    EXPECT_EQ(row.bad, MoverObject::IsBadState(row.state));
    EXPECT_EQ(row.finished, MoverObject::IsFinishState(row.state));
    EXPECT_EQ(row.queueable, MoverObject::IsQueueableState(row.state));
    MoverObject done({}, {}, {}, {}, Info(), row.state);
    done.SetStateDone();
    EXPECT_EQ(row.done, done.GetState());
    MoverObject cant({}, {}, {}, {}, Info(), row.state);
    cant.SetStateCant();
    EXPECT_EQ(row.cant, cant.GetState());
  }
}

TEST(MoverContainerTest, ObjectsGoToTheirArraysInMoveOrder) {
  MoverContainer c;
  Add(c, "d/", "dir", MakeInfo(MoverObject::kTypeDirectory, 4096, 50, 3));  // hard-linked directory
  Add(c, "", "plain", MakeInfo(MoverObject::kTypeFile, 10));
  Add(c, "", "packed", MakeInfo(MoverObject::kTypeFile, 20, 0, 1, 0x820));
  Add(c, "", "packed-linked", MakeInfo(MoverObject::kTypeFile, 30, 60, 2, 0x820));
  Add(c, "", "no-inode", MakeInfo(MoverObject::kTypeFile, 40, 0, 2));
  Add(c, "", "link", MakeInfo(MoverObject::kTypeSymlink, 0));
  Add(c, "", "sparse", MakeInfo(MoverObject::kTypeFile, 50, 0, 1, 0x220));
  Add(c, "", "secret", MakeInfo(MoverObject::kTypeFile, 5, 0, 1, 0x4020));
  Add(c, "", "locked", MakeInfo(MoverObject::kTypeFile, 6, 0, 1, 0x21));

  EXPECT_EQ((std::vector<std::string>{"packed", "plain", "no-inode", "link", "sparse", "secret", "locked",
                                      "packed-linked", "dir"}),
            QueueOrder(c));
  EXPECT_EQ(2u, c.GetNumberCompressed());
  EXPECT_EQ(1u, c.GetNumberSymlinks());
  EXPECT_EQ(1u, c.GetNumberSparse());
  EXPECT_EQ(1u, c.GetNumberCrypted());
  EXPECT_EQ(1u, c.GetNumberUnaccessed());
  EXPECT_EQ(9u, c.GetTotalObjectCount());
  EXPECT_EQ(0u, c.GetBadObjectCount());

  // The hard-linked directory and file are out of the single sums; the
  // file without inode id is in them and in its own sum.
  EXPECT_EQ(4096u + 10 + 20 + 30 + 40 + 50 + 5 + 6, c.GetSizeAll().onDisk);
  EXPECT_EQ(4096u + 10 + 20 + 30 + 40 + 50 + 5 + 6 + 9, c.GetSizeAll().usedAs);
  EXPECT_EQ(10u + 20 + 40 + 50 + 5 + 6, c.GetSizeSingle().onDisk);
  EXPECT_EQ(40u, c.GetSizeLinkedWithoutInode().onDisk);
  EXPECT_EQ(41u, c.GetSizeLinkedWithoutInode().usedAs);
  // Only the hard-linked array is summed per inode: the directory is moved
  // with the directories.
  EXPECT_EQ(30u, c.GetSizePerInode().onDisk);
  EXPECT_FALSE(c.IsInodeComplete(50));
}

TEST(MoverContainerTest, IncompleteInodesComeLastAndCountOnce) {
  struct Row {
    const char* name;
    unsigned long long inode;
    unsigned int links;
    unsigned long long size;
  };
  // Inode 7 has a third name outside the tree; inodes 3 and 9 are whole.
  const Row rows[] = {
      {"seven-a", 7, 3, 700}, {"nine-a", 9, 2, 900}, {"three-a", 3, 2, 300},
      {"seven-b", 7, 3, 700}, {"nine-b", 9, 2, 900}, {"three-b", 3, 2, 300},
  };
  MoverContainer c;
  for (const Row& row : rows) Add(c, "", row.name, MakeInfo(MoverObject::kTypeFile, row.size, row.inode, row.links));

  std::vector<std::string> order = QueueOrder(c);
  ASSERT_EQ(6u, order.size());
  auto inodeOf = [](const std::string& name) { return name.substr(0, name.find('-')); };
  EXPECT_EQ((std::vector<std::string>{"three", "three", "nine", "nine", "seven", "seven"}),
            (std::vector<std::string>{inodeOf(order[0]), inodeOf(order[1]), inodeOf(order[2]), inodeOf(order[3]),
                                      inodeOf(order[4]), inodeOf(order[5])}));
  EXPECT_EQ(300u + 900 + 700, c.GetSizePerInode().onDisk);
  EXPECT_EQ(700u, c.GetSizeIncompleteInodes().onDisk);
  EXPECT_EQ(701u, c.GetSizeIncompleteInodes().usedAs);
  EXPECT_EQ(0u, c.GetSizeSingle().onDisk);

  // A name added later completes inode 7: the sums follow on the next look.
  Add(c, "x/", "seven-c", MakeInfo(MoverObject::kTypeFile, 700, 7, 3));
  EXPECT_EQ(0u, c.GetSizeIncompleteInodes().onDisk);
  EXPECT_EQ(300u + 900 + 700, c.GetSizePerInode().onDisk);
  order = QueueOrder(c);
  ASSERT_EQ(7u, order.size());
  EXPECT_EQ((std::vector<std::string>{"three", "three", "seven", "seven", "seven", "nine", "nine"}),
            (std::vector<std::string>{inodeOf(order[0]), inodeOf(order[1]), inodeOf(order[2]), inodeOf(order[3]),
                                      inodeOf(order[4]), inodeOf(order[5]), inodeOf(order[6])}));
}

TEST(MoverContainerTest, ObjectsAreHandedOutUntilTheirStateSaysOtherwise) {
  MoverContainer c;
  Add(c, "", "a", MakeInfo(MoverObject::kTypeFile, 1));
  Add(c, "", "unreadable", MakeInfo(MoverObject::kTypeFile, 2), MoverObject::kStateSourceUnreadable);
  Add(c, "", "b", MakeInfo(MoverObject::kTypeFile, 3));
  EXPECT_EQ(1u, c.GetBadObjectCount());

  {
    auto first = c.GetQueuedObject(0);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(ToWString(u"a"), first->Get()->SourceName());
    EXPECT_EQ(ToWString(u"t/"), first->Get()->TargetFolder());
    EXPECT_EQ(ToWString(u"a"), first->Get()->TargetName());
    EXPECT_EQ(c.GetWorkedObject(), first->Get());
    first->Get()->SetState(MoverObject::kStateMoving);
  }
  // Still queueable: the same object again.
  {
    auto again = c.GetQueuedObject(0);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(ToWString(u"a"), again->Get()->SourceName());
    EXPECT_EQ(11u, again->Get()->GetState());
    again->Get()->SetStateDone();
  }
  EXPECT_EQ(1u, c.GetFinishObjectCount());
  // The object entered as 8 is skipped, bad and never finished.
  EXPECT_EQ((std::vector<std::string>{"b"}), DrainAs(c, MoverObject::kStateTargetUnwritable));
  EXPECT_EQ(nullptr, c.GetQueuedObject(0));
  EXPECT_EQ(2u, c.GetBadObjectCount());
  EXPECT_EQ(2u, c.GetFinishObjectCount());
  EXPECT_EQ(3u, c.GetTotalObjectCount());
}

TEST(MoverContainerTest, TheFilterSelectsKindsAndAttributes) {
  MoverContainer c;
  Add(c, "f/", "file", MakeInfo(MoverObject::kTypeFile, 1, 0, 1, 0x20));
  Add(c, "f/", "sparse", MakeInfo(MoverObject::kTypeFile, 1, 0, 1, 0x220));
  Add(c, "", "link", MakeInfo(MoverObject::kTypeSymlink, 0, 0, 1, 0x20));
  Add(c, "", "dev", MakeInfo(MoverObject::kTypeCharDevice, 0, 0, 1, 0));
  Add(c, "", "dir", MakeInfo(MoverObject::kTypeDirectory, 0, 0, 1, 0x21));

  parter_operation::ObjectsList* list = c.GetObjectsList();
  EXPECT_EQ(list, c.GetObjectsList());
  EXPECT_EQ(0u, list->GetNumObjects());  // nothing until a filter is set

  struct Row {
    unsigned int filter;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {0, {}},
      {0x10000 | 0x20, {"file", "sparse"}},
      {0x10000 | 0x200, {"sparse"}},
      {0x10000, {}},  // a kind without attribute bits lists nothing
      {0x100000, {"link"}},
      {0x20000, {"dev"}},
      {0x800000 | 0x1, {"dir"}},
      {0xFFFFFFFF, {"file", "sparse", "link", "dev", "dir"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    list->SetFilter(row.filter);
    std::vector<std::string> names;
    for (unsigned int i = 0; i < list->GetNumObjects(); ++i) names.push_back(Common::WStringToUtf8(list->GetName(i)));
    EXPECT_EQ(row.names, names);
  }
  list->SetFilter(0x10000 | 0x200);
  ASSERT_EQ(1u, list->GetNumObjects());
  EXPECT_EQ(ToWString(u"f/"), list->GetPath(0));
  EXPECT_EQ(ToWString(u"f/sparse"), list->GetFullPath(0));
  EXPECT_EQ(0x10220u, list->GetAttributes(0));
  EXPECT_EQ(WString(), list->GetName(5));
  EXPECT_EQ(0u, list->GetAttributes(5));

  // Taken when the filter is set: a new object shows after a change.
  Add(c, "", "sparse2", MakeInfo(MoverObject::kTypeFile, 1, 0, 1, 0x220));
  list->SetFilter(0x10000 | 0x200);
  EXPECT_EQ(1u, list->GetNumObjects());
  list->SetFilter(0);
  list->SetFilter(0x10000 | 0x200);
  EXPECT_EQ(2u, list->GetNumObjects());
}

TEST(MoverContainerTest, FolderTextsAreInternedByText) {
  struct Row {
    const char16_t* text;
    unsigned int hash;
  };
  const Row rows[] = {{u"", 0x3b75655eu}, {u"dir/", 0xd56b8288u}, {u"\u00c4rger/\u00fc", 0x5d55a701u}};
  for (const Row& row : rows) EXPECT_EQ(row.hash, MoverContainer::ComputeHash(ToWString(row.text)));

  for (bool collide : {false, true}) {
    SCOPED_TRACE(collide);
    MoverContainer c;
    if (collide) c.SetHashFunction([](const WString&) { return 42u; });
    const unsigned int a = c.GetIndexDirectoryString(ToWString(u"a/"));
    const unsigned int b = c.GetIndexDirectoryString(ToWString(u"b/"));
    const unsigned int aa = c.GetIndexDirectoryString(ToWString(u"a//"));  // the same folder, another text
    EXPECT_NE(a, b);
    EXPECT_NE(a, aa);
    EXPECT_EQ(a, c.GetIndexDirectoryString(ToWString(u"a/")));
    EXPECT_EQ(b, c.GetIndexDirectoryString(ToWString(u"b/")));
    EXPECT_EQ(ToWString(u"a/"), c.GetDirectoryStringByIndex(a));
    EXPECT_EQ(ToWString(u"b/"), c.GetDirectoryStringByIndex(b));
    EXPECT_EQ(ToWString(u"a//"), c.GetDirectoryStringByIndex(aa));
    EXPECT_EQ(WString(), c.GetDirectoryStringByIndex(99));
  }
}

// More folders than a 16-bit index holds, and an inode with more names than
// a 16-bit count: every object keeps its own folder, the inode is complete.
TEST(MoverContainerTest, ManyFoldersAndNamesKeepTheirOwnIndexes) {
  constexpr unsigned int kFolders = 70000;
  MoverContainer c;
  for (unsigned int i = 0; i < kFolders; ++i) {
    const std::string folder = std::to_string(i).insert(0, 1, 'd') + '/';
    Add(c, folder.c_str(), "f", MakeInfo(MoverObject::kTypeFile, 1, 77, kFolders));
  }
  EXPECT_TRUE(c.IsInodeComplete(77));
  EXPECT_EQ(0u, c.GetSizeIncompleteInodes().onDisk);
  EXPECT_EQ(1u, c.GetSizePerInode().onDisk);

  std::vector<bool> seen(kFolders, false);
  unsigned int count = 0;
  for (auto handle = c.GetQueuedObject(0); handle; handle = c.GetQueuedObject(0)) {
    const std::string folder = Common::WStringToUtf8(handle->Get()->SourceFolder());
    ASSERT_EQ("t/" + folder, Common::WStringToUtf8(handle->Get()->TargetFolder()));
    ASSERT_EQ('d', folder.front());
    const unsigned long i = std::stoul(folder.substr(1));
    ASSERT_LT(i, kFolders);
    ASSERT_FALSE(seen[i]) << folder;
    seen[i] = true;
    ++count;
    handle->Get()->SetState(MoverObject::kStateMoved);
    handle.reset();  // tells the container before the next is asked for
  }
  EXPECT_EQ(kFolders, count);
  EXPECT_EQ(kFolders, c.GetFinishObjectCount());
}

}  // namespace
