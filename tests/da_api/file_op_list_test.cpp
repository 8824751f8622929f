// The queued file operations: the list, the items that file_delete and
// file_rename make, and DaAddFileRename on a computer whose volume 3 is
// mounted at /mnt/a under a root volume 1.

#include "da_api/file_op_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "da_api/context.h"
#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "testing/classic_computer.h"
#include "testing/temp_dir.h"

namespace file_op_list_test {

Common::WString W(const char* text) { return Common::Utf8ToWString(text); }

class FileOpListTest : public ::testing::Test {
 protected:
  void SetUp() override { CleanupFileOpItemList(); }
  void TearDown() override {
    CleanupFileOpItemList();
    GetContext().cur_holder = nullptr;
  }
};

TEST_F(FileOpListTest, ListPositionsAndForeignItems) {
  FileOpItem_list& list = GetFileOpItemList();
  EXPECT_EQ(list.GetByOrdinal(1), nullptr);
  EXPECT_EQ(list.GetByOrdinal(0), nullptr);

  auto* a = new FileOpItem(1, W("/a").c_str());
  auto* b = new FileOpItem(1, W("/b").c_str());
  list.AddLast(b);
  list.AddFirst(a);
  list.AddFirst(nullptr);
  EXPECT_EQ(a->GetOrdinal(), 1u);
  EXPECT_EQ(b->GetOrdinal(), 2u);
  EXPECT_EQ(list.GetByOrdinal(2), b);
  EXPECT_EQ(list.GetByOrdinal(3), nullptr);

  // An item of another list, and one already removed, change nothing.
  FileOpItem_list other;
  auto* stranger = new FileOpItem(2, W("/s").c_str());
  other.AddLast(stranger);
  list.Remove(stranger);
  EXPECT_EQ(other.GetLen(), 1u);
  list.Remove(a);
  list.Remove(a);
  EXPECT_EQ(list.GetLen(), 1u);
  EXPECT_EQ(a->GetOrdinal(), 0u);
  delete a;
  // Destroying an item takes it out of its list.
  delete b;
  EXPECT_EQ(list.GetLen(), 0u);
}

TEST_F(FileOpListTest, StorePairsRenamesWithTheLastDeletion) {
  FileOpItem_list& list = GetFileOpItemList();
  // A rename with nothing to complete is dropped.
  FileOpItem::Store(prop_file_rename, W("/lost").c_str());
  EXPECT_EQ(list.GetLen(), 0u);

  FileOpItem::Store(prop_file_delete, W("/x").c_str());
  FileOpItem::Store(prop_file_rename, W("/x.new").c_str());
  FileOpItem::Store(prop_file_rename, W("/second").c_str());
  FileOpItem::Store(prop_active, W("/other").c_str());
  FileOpItem::Store(prop_file_delete, W("/y").c_str());
  ASSERT_EQ(list.GetLen(), 2u);
  EXPECT_EQ(list.GetFirst()->GetName(), W("/x"));
  EXPECT_EQ(list.GetFirst()->GetNewName(), W("/x.new"));
  EXPECT_EQ(list.GetLast()->GetName(), W("/y"));
  EXPECT_TRUE(list.GetLast()->GetNewName().empty());
  EXPECT_EQ(list.GetFirst()->GetPartitionId(), 0u);

  CleanupFileOpItemList();
  EXPECT_EQ(list.GetLen(), 0u);
}

TEST(CloneStr, CopiesOrAnswersNull) {
  EXPECT_EQ(CloneStr(nullptr), nullptr);
  EXPECT_EQ(CloneStr(W("").c_str()), nullptr);
  unsigned short* copy = CloneStr(W("abc").c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Common::WString(copy), W("abc"));
  delete[] copy;
}

// The local machine: one disk with one partition whose volume is index 3
// at /mnt/a; everything else lies on the root volume 1.
class MountedComputer : public Testing::ClassicTestComputer {
 public:
  using ClassicTestComputer::ClassicTestComputer;
  Common::Error SbGetVolIndexByDir(unsigned int, unsigned int, const unsigned short* dir,
                                   unsigned int& index) override {
    const Common::WString d = dir ? Common::WString(dir) : Common::WString();
    const Common::WString mount = W("/mnt/a");
    if (d.compare(0, mount.size(), mount) == 0 && (d.size() == mount.size() || d[mount.size()] == '/')) {
      index = 3;
    } else if (d.empty() || d[0] == '/') {
      index = 1;
    } else {
      index = 0;
    }
    return Common::Error();
  }
};

struct Write {
  da_property property;
  unsigned long long number;
  Common::WString text;
};
std::vector<Write> g_writes;

unsigned int RecordWrite(da_property property, unsigned long long value) {
  Write w{property, 0, {}};
  if (property == prop_file_delete || property == prop_file_rename) {
    auto* text = reinterpret_cast<unsigned short*>(value);
    if (text) w.text = text;
    delete[] text;
  } else {
    w.number = value;
  }
  g_writes.push_back(w);
  return 1;
}

TEST(DaAddFileRename, QueuesTheVolumeRelativeNamesOnTheVolumesPartition) {
  Testing::TempDir dir;
  const std::string image = dir.Join("local.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + image + "' && printf 'start=2048, size=4096, type=83\\n' | sfdisk -q '" +
                              image + "' >/dev/null 2>&1"),
            0);
  MountedComputer local({image});
  holder* partition = nullptr;
  for (holder* h = local.Disk(1)->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition()) partition = h;
  ASSERT_NE(partition, nullptr);
  local.AddVolume();
  local.AddVolume();
  Testing::ClassicTestVolHandler* volume = local.AddVolume();
  volume->AddRef();
  partition->SetVolHandler(volume);
  da_computer* previousLocal = GetLocalComputer();
  SetLocalComputer(&local);
  const DaPropertyWriter previousWriter = SetFileRenamePropertyWriter(&RecordWrite);

  struct Row {
    const char* from;
    const char* to;
    bool queued;
    const char* deleted;
    const char* renamed;
  };
  const Row rows[] = {
      {"/mnt/a/x.new", "/mnt/a/x", true, "/x", "/x.new"},
      // A name without a directory lies in the other's directory.
      {"x.new", "/mnt/a/sub/x", true, "/sub/x", "/sub/x.new"},
      {"/mnt/a/x.new", "/y", false, nullptr, nullptr},  // two volumes
      {"x.new", "x", false, nullptr, nullptr},          // no volume
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
    g_writes.clear();
    EXPECT_EQ(DaAddFileRename(W(row.from).c_str(), W(row.to).c_str()), row.queued);
    if (!row.queued) {
      EXPECT_TRUE(g_writes.empty());
      continue;
    }
    ASSERT_EQ(g_writes.size(), 3u);
    EXPECT_EQ(g_writes[0].property, prop_id);
    EXPECT_EQ(g_writes[0].number, partition->GetId());
    EXPECT_EQ(g_writes[1].property, prop_file_delete);
    EXPECT_EQ(g_writes[1].text, W(row.deleted));
    EXPECT_EQ(g_writes[2].property, prop_file_rename);
    EXPECT_EQ(g_writes[2].text, W(row.renamed));
  }
  EXPECT_FALSE(DaAddFileRename(nullptr, W("/mnt/a/x").c_str()));

  // The parse on its own: the deepest cut that still belongs to volume 3.
  const Common::WString path = W("/mnt/a/d/f");
  const unsigned short* at = path.c_str();
  const unsigned short* last = nullptr;
  EXPECT_EQ(GetVolIndexAndParse(at, last, path.size()), 3u);
  EXPECT_EQ(Common::WString(at), W("/d/f"));
  EXPECT_EQ(Common::WString(last), W("/f"));

  // Without a writer nothing is queued.
  SetFileRenamePropertyWriter(nullptr);
  EXPECT_FALSE(DaAddFileRename(W("/mnt/a/x.new").c_str(), W("/mnt/a/x").c_str()));
  SetFileRenamePropertyWriter(previousWriter);
  SetLocalComputer(previousLocal);
  partition->SetVolHandler(nullptr);
}

TEST(GetVolIndexAndParse, NothingWithoutPathOrLocalComputer) {
  da_computer* previousLocal = GetLocalComputer();
  SetLocalComputer(nullptr);
  const Common::WString path = W("/mnt/a/x");
  const unsigned short* at = path.c_str();
  const unsigned short* last = at;
  EXPECT_EQ(GetVolIndexAndParse(at, last, path.size()), 0u);
  EXPECT_EQ(at, nullptr);
  EXPECT_EQ(last, nullptr);
  SetLocalComputer(previousLocal);
  const unsigned short* none = nullptr;
  EXPECT_EQ(GetVolIndexAndParse(none, last, 4), 0u);
}

}  // namespace
