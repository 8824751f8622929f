// The HFS+ row of the damaged volumes: xorriso's HFS+ volume grown into one
// of its own, its catalog's second leaf node damaged with dd (a record count
// whose offsets run past the node), mounted through the probe and
// registered under a partition id as the mount by id does. Listing the
// folder whose entries reach that leaf gives the corrupted code with a text
// that names the partition, the catalog node and its number; a volume
// header damaged the same way is reported by the mount itself.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/endian.h"
#include "common/text.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"
#include "tests/file/filesys/hfsplus/hfsplus_raw_volume.h"

namespace hfsplus_damage_test {

constexpr unsigned int kPartition = 4243;

std::string Text(const Common::Error& error) { return Common::WStringToUtf8(error.GetText()); }

// A folder of 400 long names, so that the catalog has several leaves and
// the folder's entries run on from the first leaf into the second (the
// files' thread records, keyed by their own ids, come after them).
struct Volume {
  Volume() {
    const std::string src = dir.Join("src");
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Testing::Quote(src) + "/d && cd " + Testing::Quote(src) +
                                "/d && for i in $(seq 1 400); do : > "
                                "\"an-entry-with-a-name-long-enough-to-fill-the-catalog-nodes-$i\"; done"),
              0);
    image = HfsEngineTest::MakeGrown(dir, HfsEngineTest::MakeIso(dir, src), false, "v.img");
  }
  Testing::TempDir dir;
  std::string image;
};

// The catalog's header node and first leaf, read raw: its node size, the
// second leaf and where node 0 lies.
struct Catalog {
  unsigned long long start = 0;
  unsigned int nodeSize = 0;
  unsigned int firstLeaf = 0;
  unsigned int secondLeaf = 0;
};

Catalog CatalogOf(const std::string& image) {
  const HfsEngineTest::RawVolume v = HfsEngineTest::OpenRaw(image);
  Catalog c;
  c.start = static_cast<unsigned long long>(v.header.catalogFile.extents.extent[0].startBlock.Get()) * v.blockSize;
  const auto header = Testing::ReadFile(image, c.start, 14 + 32);
  // The header record follows the 14-byte descriptor: first leaf at 10,
  // node size at 18; a node's descriptor begins with its forward link.
  c.firstLeaf = Common::LoadBE32(header.data() + 14 + 10);
  c.nodeSize = Common::LoadBE16(header.data() + 14 + 18);
  if (c.nodeSize == 0) return c;
  const auto leaf = Testing::ReadFile(image, c.start + static_cast<unsigned long long>(c.firstLeaf) * c.nodeSize, 4);
  c.secondLeaf = Common::LoadBE32(leaf.data());
  return c;
}

int Poke(const std::string& image, unsigned long long offset, const std::string& octal) {
  return Testing::RunShell("printf '" + octal + "' | dd of=" + Testing::Quote(image) + " bs=1 seek=" +
                           std::to_string(offset) + " conv=notrunc status=none");
}

TEST(HfsPlusDamage, ACatalogNodeMetThroughAMountNamesThePartitionAndTheNode) {
  ASSERT_EQ(Testing::MissingPrograms({"xorriso", "python3", "dd"}), "");
  Volume volume;
  const Catalog catalog = CatalogOf(volume.image);
  ASSERT_GE(catalog.nodeSize, 512u);
  ASSERT_NE(catalog.secondLeaf, 0u) << "the catalog fits one leaf";
  // 0xFFFF records: their offsets run past the node.
  ASSERT_EQ(Poke(volume.image, catalog.start + static_cast<unsigned long long>(catalog.secondLeaf) * catalog.nodeSize + 10,
                 "\\377\\377"),
            0);

  const HfsEngineTest::ScopedHfsPlusProbe probe;
  auto disk = Testing::FileDisk::Open(volume.image);
  ASSERT_NE(disk, nullptr);
  FileSystemMountHandler* handler = MountHFSPlusFileSystemImplementation(
      disk.get(), 0, disk->GetMaxAbsSector() + 1, HfsEngineTest::NextMountCacheId(), nullptr, nullptr, 0);
  ASSERT_NE(handler, nullptr) << "the damage lies where the mount reads";
  ASSERT_TRUE(FileSystemMountHandler::Register(handler, kPartition));
  std::unique_ptr<rio_dir> root(handler->GetRootDir());
  handler->Release();
  ASSERT_NE(root, nullptr);

  const unsigned short d[] = {'d', 0};
  std::unique_ptr<rio_dir> sub(root->OpenDir(d));
  Common::Error error;
  if (!sub) {
    error = root->GetError();
  } else {
    std::unique_ptr<i_dir::iterator> it(sub->GetIterator());
    if (!it) {
      error = sub->GetError();
    } else {
      while (!it->IsErrorPending()) it->Next();
      error = it->GetError();
    }
  }
  // The code stays the one callers know.
  ASSERT_EQ(error.GetCode(), File::kCorrupted) << Text(error);
  const std::string text = Text(error);
  EXPECT_EQ(text.rfind("The file is corrupted: partition " + std::to_string(kPartition) + ": ", 0), 0u) << text;
  EXPECT_NE(text.find("catalog node " + std::to_string(catalog.secondLeaf) + ": "), std::string::npos) << text;
  EXPECT_EQ(error.GetNumber("partition"), kPartition);
}

TEST(HfsPlusDamage, AVolumeHeaderTheMountCannotUseIsReportedByTheMount) {
  ASSERT_EQ(Testing::MissingPrograms({"xorriso", "python3", "dd"}), "");
  Volume volume;
  // Signed "H+" still, with block size 3: no driver may take it, and the
  // mount says why.
  ASSERT_EQ(Poke(volume.image, hfsplus::kVolumeHeaderOffset + 40, "\\000\\000\\000\\003"), 0);
  const HfsEngineTest::ScopedHfsPlusProbe probe;
  auto disk = Testing::FileDisk::Open(volume.image);
  ASSERT_NE(disk, nullptr);
  Common::Error failure;
  std::unique_ptr<rio_dir> root(MountAnyFileSystem.TryMount(disk.get(), 0, disk->GetMaxAbsSector() + 1, failure));
  EXPECT_EQ(root, nullptr);
  ASSERT_EQ(failure.GetCode(), File::kCorrupted) << Text(failure);
  EXPECT_EQ(Text(failure).rfind("The file is corrupted: volume header: ", 0), 0u) << Text(failure);
}

}  // namespace hfsplus_damage_test
