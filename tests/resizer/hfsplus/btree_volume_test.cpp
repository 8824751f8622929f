// The editor on a real catalog, through the catalog file of a resize's
// stack over the volume (as a label change builds it): an xorriso volume
// with 512-byte blocks and 1 KiB catalog nodes gains thousands of empty
// files (file and thread records, in random name order, Latin and
// Cyrillic), loses a third of them, and the grown tree (its file given a
// larger place by the allocation file each time it grows) is flushed; the
// headers and the allocation file follow. grub, 7-Zip and our strict full
// read must all see the expected tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/utf8_form.h"
#include "resizer/bitmap.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/hfsplus/btree_check.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"
#include "tests/resizer/hfsplus/resize_stack.h"

namespace btree_volume_test {

using namespace resizer::hfsplus;
using resizer::hfsplus::BlockRange;
using kestrom_test_btree::CheckTree;
using kestrom_test_btree::TreeFacts;

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) Common::AppendUtf8(out, c);
  return out;
}

std::vector<unsigned char> CatalogKeyBytes(unsigned int parent, const std::u16string& name) {
  std::vector<unsigned char> k(8 + 2 * name.size());
  Common::StoreBE16(k.data(), static_cast<unsigned short>(6 + 2 * name.size()));
  Common::StoreBE32(k.data() + 2, parent);
  Common::StoreBE16(k.data() + 6, static_cast<unsigned short>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) Common::StoreBE16(k.data() + 8 + 2 * i, name[i]);
  return k;
}

std::vector<unsigned char> ThreadData(unsigned int parent, const std::u16string& name) {
  std::vector<unsigned char> d(10 + 2 * name.size(), 0);
  Common::StoreBE16(d.data(), ::hfsplus::kFileThreadRecord);
  Common::StoreBE32(d.data() + 4, parent);
  Common::StoreBE16(d.data() + 8, static_cast<unsigned short>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) Common::StoreBE16(d.data() + 10 + 2 * i, name[i]);
  return d;
}

// The record at a key (which must be there) as node and data pointer.
unsigned char* DataAt(EditorBTree& t, const std::vector<unsigned char>& key, RecordPosition& p) {
  p = t.FindPositionByKey(key.data(), static_cast<unsigned short>(key.size()), 1);
  EXPECT_FALSE(p.IsAbsent());
  EditorNodeBlock& b = t.Node(p.nodeIndex);
  EXPECT_EQ(kestrom_test_btree::KeyBytes(b, p.recordIndex), key);
  return b.NodeRecord(p.recordIndex) + b.DataOffset(p.recordIndex);
}

void Delete(EditorBTree& t, const std::vector<unsigned char>& key) {
  RecordPosition p;
  DataAt(t, key, p);
  t.DeleteRecord(key.data(), static_cast<unsigned short>(key.size()), p);
}

void Add(EditorBTree& t, const std::vector<unsigned char>& key, const std::vector<unsigned char>& data) {
  t.AddRecord(key.data(), static_cast<unsigned short>(key.size()), data.data(), static_cast<unsigned short>(data.size()), 1);
}

std::set<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// Reads the catalog fork (in its eight extents), adds `count` empty files
// to the folder "d" of the root and deletes a third of them, then writes the
// tree back with the fork grown by one run of free blocks. Returns the
// names "d" must hold; `expected` comes in with the names it held.
void GrowAndEdit(const std::string& image, unsigned int count, std::set<std::string>& expected, unsigned int seed) {
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  ASSERT_EQ(p->BlockSize(), 512u);
  const unsigned int nodeSize = p->catalogMeta.nodeSize;
  // Clumps of 512 nodes: the tree grows a few times, each time copied whole
  // to its larger place.
  p->catalogFork.clumpSize.Set(512 * nodeSize);
  auto s = HfsStack::Stack::OverOneVolume(*p);
  RelocatedCatalogFile& t = *s->catalog;
  const unsigned int oldNodes = t.TotalNodes();
  // Growth copies a tree whose list is still in the source's numbering.
  ASSERT_EQ(t.working.State(), resizer::VolumeState::kPast);
  unsigned int added = 0, removed = 0, nextId = p->nextCatalogID;
  {
    RecordPosition pos;
    const unsigned char* f = DataAt(t, CatalogKeyBytes(2, u"d"), pos);
    ASSERT_EQ(Common::LoadBE16(f), ::hfsplus::kFolderRecord);
    const unsigned int folder = Common::LoadBE32(f + 8);
    // Any file record of the volume's catalog serves as the template of an
    // empty file: only its ID and forks matter here.
    std::vector<unsigned char> templ(sizeof(::hfsplus::tHFSPlusCatalogFile), 0);
    Common::StoreBE16(templ.data(), ::hfsplus::kFileRecord);
    std::memcpy(templ.data() + 32, f + 32, 16);  // the folder's owner and mode as a start
    Common::StoreBE16(templ.data() + 32 + 10, 0100644);
    std::mt19937 rng(seed);
    std::vector<std::u16string> names;
    const std::u16string latin = u"abcdefghijklmnopqrstuvwxyz";
    const std::u16string cyrillic = u"абвгдежзиклмнопрстуфхцчшщыэюя";
    std::set<std::u16string> seen;
    while (names.size() < count) {
      const std::u16string& letters = rng() % 2 ? latin : cyrillic;
      std::u16string n = u"n";
      const unsigned int length = 6 + rng() % 10;
      for (unsigned int k = 0; k < length; ++k) n += letters[rng() % letters.size()];
      if (seen.insert(n).second) names.push_back(n);
    }
    std::vector<unsigned int> ids;
    for (const auto& n : names) {
      const unsigned int id = nextId++;
      ids.push_back(id);
      std::vector<unsigned char> record = templ;
      Common::StoreBE32(record.data() + 8, id);
      Add(t, CatalogKeyBytes(folder, n), record);
      Add(t, CatalogKeyBytes(id, u""), ThreadData(folder, n));
      ++added;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i % 3 == 0) {
        Delete(t, CatalogKeyBytes(folder, names[i]));
        Delete(t, CatalogKeyBytes(ids[i], u""));
        ++removed;
      } else {
        expected.insert(Utf8(names[i]));
      }
    }
    unsigned char* fd = DataAt(t, CatalogKeyBytes(2, u"d"), pos);
    Common::StoreBE32(fd + 4, Common::LoadBE32(fd + 4) + added - removed);
    t.Node(pos.nodeIndex).SetAsModified(true);
  }
  t.Flush();
  s->extents->Flush();
  EXPECT_GT(t.TotalNodes(), 6144u);
  EXPECT_GT(t.TotalNodes(), oldNodes);
  EXPECT_GE(t.Map().HolderCount(), 2u) << "a map node was added";
  EXPECT_GE(t.HeaderRecord().treeDepth.Get(), 3) << "the index root split";
  ASSERT_LE(t.current.Count(), 8u) << "the grown catalog stays in the header's extents";
  // The allocator's source view: the catalog's last place and not the
  // ones it left.
  resizer::Bitmap& view = s->allocation->SourceBitmap();
  HfsStack::RewriteAllocation(image, *p, view);
  HfsStack::WriteHeaders(image, *s, &view);
  for (const std::size_t h : {std::size_t{1024}, static_cast<std::size_t>(p->GetBlockCount()) * 512 - 1024}) {
    std::vector<unsigned char> word(4);
    Common::StoreBE32(word.data(), nextId);
    Testing::WriteFile(image, h + offsetof(::hfsplus::tHFSPlusVolumeHeader, nextCatalogID), word);
    Common::StoreBE32(word.data(), p->hfsFileCount + added - removed);
    Testing::WriteFile(image, h + offsetof(::hfsplus::tHFSPlusVolumeHeader, fileCount), word);
  }
  // The tree as it lies in its extents now.
  std::vector<unsigned char> file;
  for (unsigned int i = 0; i < t.current.Count(); ++i) {
    const BlockRange r = t.current.Run(i);
    const auto part = Testing::ReadFile(image, static_cast<std::size_t>(r.first) * 512, r.Length() * 512ull);
    file.insert(file.end(), part.begin(), part.end());
  }
  TreeFacts facts;
  ASSERT_TRUE(CheckTree(file, static_cast<unsigned short>(nodeSize), facts, false));
}

void ExpectEveryReaderAgrees(const std::string& image, const std::string& volumeName,
                             const std::set<std::string>& expected) {
  // Our strict full read: ordered keys, paired threads, the map and the
  // allocation file.
  {
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    resizer::Bitmap bits;
    p->GetBitmap(bits);
  }
  int status = 0;
  const std::string grub = Testing::Capture("grub-fstest '" + image + "' ls /d 2>&1", &status);
  EXPECT_EQ(status, 0) << grub.substr(0, 2000);
  EXPECT_EQ(Words(grub), expected);
  const std::string seven = Testing::Capture("7zz l -ba -slt '" + image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << seven.substr(0, 2000);
  std::set<std::string> sevenNames;
  std::istringstream lines(seven);
  const std::string prefix = "Path = " + volumeName + "/d/";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) sevenNames.insert(line.substr(prefix.size()));
  EXPECT_EQ(sevenNames, expected);
}

TEST(HfsBTreeVolume, AGrownXorrisoCatalogReadsFullyAndListsTheNames) try {
  ASSERT_EQ(Testing::MissingPrograms({"xorriso", "grub-fstest", "7zz"}), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + src + "/d' && cd '" + src + "/d' && for i in $(seq 1 300); do : > old-$i; done"), 0);
  const std::string iso = HfsTest::MakeIso(dir, src, 512, "cat");
  const std::string image = HfsTest::Normalise(dir, iso, "cat.img", "--free 24000");
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::set<std::string> expected;
  for (int i = 1; i <= 300; ++i) expected.insert("old-" + std::to_string(i));
  GrowAndEdit(image, 12500, expected, 148);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ExpectEveryReaderAgrees(image, "HFSVOL", expected);
} catch (const Common::Error& e) {
  const Common::WString t = e.GetText();
  FAIL() << std::string(t.begin(), t.end());
}

// The kernel fills the folder and deletes most of what it made, so the
// catalog has free nodes and grown extents of its own; after our edit the
// guest's read-only listing sees the same names as grub, 7-Zip and we do.
TEST(HfsGuest, AKernelCatalogEditedByTheTreeEditor) try {
  ASSERT_EQ(Testing::MissingPrograms({"xorriso", "grub-fstest", "7zz"}), "");
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir -p '" + src + "/d' && echo base > '" + src + "/d/base'"), 0);
  const std::string iso = HfsTest::MakeIso(dir, src, 512, "g");
  const std::string image = HfsTest::Normalise(dir, iso, "g.img", "--free 30000");
  const std::string tree = dir.Join("tree");
  // The names go to one rm, in the same order: a process for each of the
  // 2,400 costs the emulated guest seconds.
  ASSERT_EQ(Testing::RunShell("set -e; mkdir -p '" + tree + "/d' && cd '" + tree +
                              "' && printf '%s\n' 'i=0; while [ $i -lt 3000 ]; do : > d/k$i; i=$((i+1)); done'"
                              " 'i=0; while [ $i -lt 3000 ]; do [ $((i % 5)) -eq 0 ] || echo d/k$i; i=$((i+1)); done |"
                              " xargs rm'"
                              " > .guest-run && tar -cf ../tree.tar ."),
            0);
  ASSERT_TRUE(Testing::GuestVm::Run("hfsplus", image, "fill", dir.Join("tree.tar")));
  int status = 0;
  std::set<std::string> expected = Words(Testing::Capture("grub-fstest '" + image + "' ls /d 2>&1", &status));
  ASSERT_EQ(expected.size(), 601u);
  // The kernel's deletions left free nodes in its catalog.
  const auto catalogHeader = Testing::ReadFile(image, HfsTest::ForkStart(image, 272) + 14, 106);
  EXPECT_GT(Common::LoadBE32(catalogHeader.data() + 26), 0u);
  GrowAndEdit(image, 12500, expected, 149);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ExpectEveryReaderAgrees(image, "HFSVOL", expected);
  std::set<std::string> listed;
  for (const Testing::GuestFile& f : Testing::GuestVm::List("hfsplus", image))
    if (f.path.rfind("d/", 0) == 0) listed.insert(f.path.substr(2));
  EXPECT_EQ(listed, expected);
} catch (const Common::Error& e) {
  const Common::WString t = e.GetText();
  FAIL() << std::string(t.begin(), t.end());
}

}  // namespace
