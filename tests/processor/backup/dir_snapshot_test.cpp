// Directory snapshots of a file backup. The ext2/3/4 geometry handed to a
// snapshot volume is checked against dumpe2fs, crafted superblocks are
// refused before anything is allocated, and a link chain is followed nine
// links deep. Over the local-computer double, an ext4 volume made by
// mkfs.ext4 -d is loop-mounted in a private mount namespace (as root) as
// the live folder; the snapshot maker hands out a frozen copy of it. The
// backup read from the snapshot holds the state at snapshot time, one
// snapshot serves both folders of its partition, failures are warned
// about only when asked to, a required snapshot that cannot be made stops
// the backup, the snapshots end with the backup, and inside a virtual
// environment a snapshot that cannot be read falls back to a plain mount.

#include "processor/backup/dir_snapshot.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "fdisk/ver2c/snapshot_ext2.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "file/unix/posix_dir.h"
#include "file/unix/unix_tree.h"
#include "processor/backup/file_backup_process.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/diskadm/engine.h"
#include "processor/file/file_holder.h"
#include "processor/stl_iterator.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/classic_local_computer.h"
#include "testing/fdisk_disks.h"
#include "testing/recording_snapshot_volume.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/processor/backup/snapshot_road_fixture.h"
#include "tests/processor/file/file_model_fixture.h"

namespace dir_snapshot_test {

using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

using SnapshotRoadFixture::Checks;
using SnapshotRoadFixture::Exists;
using SnapshotRoadFixture::FolderOf;
using SnapshotRoadFixture::ImageSnapshot;
using SnapshotRoadFixture::LazyFile;
using SnapshotRoadFixture::ListSelection;
using SnapshotRoadFixture::LiveDiskTemplate;
using SnapshotRoadFixture::Narrow;
using SnapshotRoadFixture::RestoreInto;
using SnapshotRoadFixture::Road;
using SnapshotRoadFixture::S;
using SnapshotRoadFixture::W;
using SnapshotRoadFixture::Warnings;
using SnapshotRoadFixture::WorkDir;

bool HasCode(const Common::Error& error, unsigned int code) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == code) return true;
  return false;
}

// --- the ext2 geometry ---

struct Geometry {
  unsigned long long blockSize = 0, blocks = 0, firstBlock = 0, perGroup = 0, groups = 0;
};

unsigned long long Field(const std::string& header, const std::string& name) {
  const std::size_t at = header.find("\n" + name + ":");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(header.substr(at + name.size() + 2));
}

Geometry FromDumpe2fs(const std::string& image) {
  Geometry g;
  const std::string header = "\n" + Testing::Capture("dumpe2fs -h " + Quote(image) + " 2>/dev/null");
  g.blockSize = Field(header, "Block size");
  g.blocks = Field(header, "Block count");
  g.firstBlock = Field(header, "First block");
  g.perGroup = Field(header, "Blocks per group");
  g.groups = std::stoull(Testing::Capture("dumpe2fs " + Quote(image) + " 2>/dev/null | grep -c '^Group [0-9]'"));
  return g;
}

struct Collection {
  Common::Error error;
  ImageSnapshot::Collected collected;
  unsigned long long blocks = 0;
  bool bitmap = false;
};

Collection Collect(const std::string& image) {
  Collection out;
  Testing::RecordingSnapshotVolume::Record record;
  ImageSnapshot snapshot(record, out.collected, Testing::FileDisk::Open(image));
  std::unique_ptr<unsigned char[]> bitmap;
  out.error = DaProcessor::CollectExt2ParametersAndGetBitmap(&snapshot, out.blocks, bitmap);
  out.bitmap = bitmap != nullptr;
  return out;
}

// Writes `bytes` (given as printf escapes) at `offset` of a copy of
// `image`, made as `copy`.
bool Patch(const std::string& image, const std::string& copy, unsigned int offset, const std::string& bytes) {
  return Testing::RunShell("cp " + Quote(image) + " " + Quote(copy) + " && printf '" + bytes + "' | dd of=" +
                           Quote(copy) + " bs=1 seek=" + std::to_string(offset) +
                           " conv=notrunc status=none") == 0;
}

TEST(Ext2Geometry, TheVolumeGetsTheGeometryDumpe2fsShowsAndCraftedSuperblocksAreRefused) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "dumpe2fs", "dd", "cp", "grep"}), "");
  Testing::TempDir temp;
  struct Made {
    const char* name;
    const char* options;
  };
  for (const Made& m : {Made{"small", "-b 1024 small.img 8M"}, Made{"large", "-b 4096 large.img 64M"}}) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) + " && mkfs.ext4 -q -F " + m.options), 0);
    const std::string image = temp.Join(std::string(m.name) + ".img");
    const Geometry expected = FromDumpe2fs(image);
    const Collection got = Collect(image);
    ASSERT_TRUE(got.error.IsSuccess());
    ASSERT_EQ(got.collected.calls, 1u);
    const Fdisk::SnapshotVolume::Ext2Parameters& p = got.collected.params;
    EXPECT_EQ(p.blockSize, expected.blockSize);
    EXPECT_EQ(p.blockCount, expected.blocks);
    EXPECT_EQ(p.firstDataBlock, expected.firstBlock);
    EXPECT_EQ(p.blocksPerGroup, expected.perGroup);
    EXPECT_EQ(p.groupCount, expected.groups);
    EXPECT_EQ(got.blocks, expected.blocks);
    EXPECT_TRUE(got.bitmap);
    EXPECT_TRUE(got.collected.bitmapZeroed);
    for (const auto& group : got.collected.groups) EXPECT_EQ(group.blockBitmap, 0u);
  }

  // Superblocks at byte 1024 of the small image, each patched one way.
  const std::string image = temp.Join("small.img");
  struct Crafted {
    const char* what;
    unsigned int offset;
    const char* bytes;
  };
  for (const Crafted& c : {Crafted{"magic", 1024 + 56, "\\000\\000"},
                           Crafted{"no blocks per group", 1024 + 32, "\\000\\000\\000\\000"},
                           Crafted{"log block size 7", 1024 + 24, "\\007\\000\\000\\000"},
                           Crafted{"log block size huge", 1024 + 24, "\\000\\000\\000\\200"},
                           Crafted{"first data block past the end", 1024 + 20, "\\000\\000\\001\\000"},
                           Crafted{"no blocks", 1024 + 4, "\\000\\000\\000\\000"},
                           Crafted{"larger than the volume", 1024 + 4, "\\000\\000\\020\\000"}}) {
    SCOPED_TRACE(c.what);
    const std::string copy = temp.Join("crafted.img");
    ASSERT_TRUE(Patch(image, copy, c.offset, c.bytes));
    const Collection got = Collect(copy);
    EXPECT_EQ(got.error.GetCode(), File::kUnsupported);
    EXPECT_EQ(got.collected.calls, 0u);
    EXPECT_FALSE(got.bitmap);
  }

  // A volume shorter than the superblock's end.
  Testing::MemoryDisk tiny(3);
  Testing::RecordingSnapshotVolume::Record record;
  Testing::RecordingSnapshotVolume volume(record, 3, &tiny);
  unsigned long long blocks = 0;
  std::unique_ptr<unsigned char[]> bitmap;
  EXPECT_EQ(DaProcessor::CollectExt2ParametersAndGetBitmap(&volume, blocks, bitmap).GetCode(), File::kUnsupported);
  EXPECT_EQ(record.reads, 0u);
}

// --- links ---

TEST(PhysicalPath, AChainOfTenLinksIsFollowedNineLinksDeep) {
  ASSERT_EQ(Testing::MissingPrograms({"ln", "mkdir"}), "");
  WorkDir work;
  std::string script = "set -e; cd " + Quote(work.Path()) + "; mkdir -p real/inner; ln -s real l1";
  for (int i = 2; i <= 10; ++i) script += "; ln -s l" + std::to_string(i - 1) + " l" + std::to_string(i);
  script += "; ln -s " + Quote(work.Join("real")) + " absolute";
  ASSERT_EQ(Testing::RunShell(script), 0);

  Common::WString out;
  // Nine links end at the real folder.
  ASSERT_TRUE(DaProcessor::GetPhysicalPath(W(work.Join("l9/inner")), out));
  EXPECT_EQ(Common::WStringToUtf8(out), work.Join("real/inner/"));
  // The tenth is not followed: the answer is the folder opened for it.
  ASSERT_TRUE(DaProcessor::GetPhysicalPath(W(work.Join("l10/inner")), out));
  EXPECT_EQ(Common::WStringToUtf8(out), work.Join("l1/"));
  ASSERT_TRUE(DaProcessor::GetPhysicalPath(W(work.Join("absolute/inner/")), out));
  EXPECT_EQ(Common::WStringToUtf8(out), work.Join("real/inner/"));
  ASSERT_TRUE(DaProcessor::GetPhysicalPath(W(work.Join("real")), out));
  EXPECT_EQ(Common::WStringToUtf8(out), work.Join("real/"));
  EXPECT_FALSE(DaProcessor::GetPhysicalPath(W(work.Join("missing/inner")), out));
}

// --- the roots held ---

unsigned int g_rootsDeleted = 0;
class CountedRoot : public posix_dir {
 public:
  using posix_dir::posix_dir;
  ~CountedRoot() override { ++g_rootsDeleted; }
};

TEST(SnapshotRoots, ARootRegisteredOverAnotherReleasesTheOneBeforeUnlessItIsTheSame) {
  WorkDir work;
  g_rootsDeleted = 0;
  auto* first = new CountedRoot(work.Path());
  auto* second = new CountedRoot(work.Path());
  {
    DaProcessor::DirSnapshotCreatorImpl creator;
    creator.AddSnapshottedDir(7, first);
    creator.AddSnapshottedDir(7, first);
    EXPECT_EQ(g_rootsDeleted, 0u);
    creator.AddSnapshottedDir(7, second);
    EXPECT_EQ(g_rootsDeleted, 1u);
    EXPECT_EQ(creator.SnapshottedPartitions(), std::set<unsigned int>{7});
    creator.ReleaseSnapshots();
    EXPECT_EQ(g_rootsDeleted, 2u);
    EXPECT_TRUE(creator.SnapshottedPartitions().empty());
    creator.AddSnapshottedDir(9, new CountedRoot(work.Path()));
  }
  // The destruction releases what is still held.
  EXPECT_EQ(g_rootsDeleted, 3u);
}

// --- snapshots over the local-computer double ---

// Hears the snapshot callbacks.
class SnapshotListener : public DaProcessor::CallbackDelegator {
 public:
  void OnFdiskSnapshotCallBack(unsigned int id, const Fdisk::SnapshotVolume* volume, bool start) override {
    heard.push_back(std::to_string(id) + (volume != nullptr ? " volume" : "") + (start ? " start" : " end"));
  }
  std::vector<std::string> heard;
};

class SnapshotRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "loop mounts in a mount namespace need root";
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "sfdisk", "fsfreeze", "mount", "dd", "cp", "cmp", "diff",
                                        "truncate", "find"}),
              "");
    ASSERT_FALSE(LiveDiskTemplate().empty());
  }
  WorkDir m_work;
};

TEST_F(SnapshotRoad, TheBackupHoldsTheFilesAsTheyWereWhenTheSnapshotWasTaken) {
  const int result = FileModelTest::InChild([&] {
    Road road(m_work.Path());
    if (const int started = road.Start(); started != 0) return started;
    Checks check;
    // The state at snapshot time, the excluded folder taken out of it.
    check(Testing::RunShell("chmod 0750 " + Quote(road.Live("data")) + " && cp -a " + Quote(road.Live("data")) + " " +
                            Quote(m_work.Join("before")) + " && rm -r " + Quote(m_work.Join("before/skip"))) == 0,
          "copy before");
    AutoRef<ListSelection> selection(new ListSelection());
    selection->Include(road.Live("data"));
    selection->Include(road.Live("other"));
    selection->Exclude(road.Live("data/skip"));
    AutoRef<SnapshotListener> listener(new SnapshotListener());
    const std::string archive = m_work.Join("snap.arc");
    {
      DaProcessor::SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
      DaProcessor::FileBackupProcessImpl process(&builder, 0);
      const Common::Error init = process.Init(selection.get(), S(archive), listener.get(), nullptr,
                                              DaProcessor::SnapshotIfPossible, false);
      check(init.IsSuccess(), "init");
      // Both folders of the partition share one snapshot.
      check(road.makerCalls == 1, "one snapshot");
      check(process.GetSnapshotCreator().SnapshottedPartitions() == std::set<unsigned int>{road.partitionId},
            "one root");
      const std::string id = std::to_string(road.partitionId);
      check(listener->heard == std::vector<std::string>{id + " start", id + " end"}, "the handler heard both");
      bool excludedInSnapshot = false;
      for (const DaProcessor::SnapshottedFile& item : process.GetSnapshottedExcluded())
        if (item.partitionId == road.partitionId && item.ident == nullptr) excludedInSnapshot = true;
      check(excludedInSnapshot, "the excluded folder is found in the snapshot");

      // The live files change after the snapshot, and so does the chosen
      // folder's own mode.
      check(Testing::RunShell("printf CHANGED | dd of=" + Quote(road.Live("data/second")) +
                              " conv=notrunc status=none && rm " + Quote(road.Live("data/first")) + " && chmod 0701 " +
                              Quote(road.Live("data")) + " && sync") == 0,
            "change");
      const Common::Error backup = process.Backup(nullptr);
      check(backup.IsSuccess(), "backup");
      check(road.Destroyed() == 0, "the snapshot lives through the backup");
      process.RunPostBackupAction(0);
      check(road.Destroyed() == 1, "released after the backup");
      check(process.GetSnapshotCreator().SnapshottedPartitions().empty(), "nothing held");
      process.RunPostBackupAction(0);
      check(road.Destroyed() == 1 && road.makerCalls == 1, "the second call finds nothing");
    }
    const std::string into = m_work.Join("restored");
    check(RestoreInto(archive, into).IsSuccess(), "restore");
    const std::string data = FolderOf(into, "second");
    check(!data.empty(), "restored data found");
    check(Testing::RunShell("cmp " + Quote(data + "/second") + " " + Quote(m_work.Join("before/second"))) == 0,
          "cmp second");
    check(Testing::Capture("diff -r " + Quote(m_work.Join("before")) + " " + Quote(data) + " 2>&1").empty(),
          "diff -r data");
    check(Testing::Capture("stat -c %a " + Quote(data)) == Testing::Capture("stat -c %a " + Quote(m_work.Join("before"))),
          "the folder's mode as it was at snapshot time");
    check(!FolderOf(into, "o").empty(), "the other folder");
    return check.Result();
  });
  EXPECT_EQ(result, 0);
}

TEST_F(SnapshotRoad, ARootMapsToTheSnapshotRootAndFailuresAreToldOnlyWhenReporting) {
  const int result = FileModelTest::InChild([&] {
    Road road(m_work.Path());
    if (const int started = road.Start(); started != 0) return started;
    Checks check;
    Testing::RecordingTraceSink trace;
    {
      DaProcessor::DirSnapshotCreatorImpl creator;
      posix_dir root(road.Mnt());
      std::unique_ptr<ri_dir> snapshotted(creator.Snapshot(&root, true, nullptr));
      check(snapshotted != nullptr, "the root snapshotted");
      if (snapshotted) {
        const std::string path = Narrow(snapshotted->FullPath());
        check(path != Narrow(root.FullPath()), "not the live folder: " + path);
        std::unique_ptr<i_dir::iterator> data(snapshotted->GetIterator(W("data").c_str()));
        check(data != nullptr, "the snapshot root holds data");
        std::unique_ptr<ri_dir> again(creator.Snapshot(&root, true, nullptr));
        check(again && again->CompareDir(snapshotted.get()) == DIR_COMPARE_SAME, "the same root again");
      }
      check(road.makerCalls == 1, "one snapshot");

      // Outside every partition of the model.
      posix_dir outside(m_work.Path());
      check(creator.Snapshot(&outside, false, nullptr) == nullptr, "undetermined, quiet");
      check(Warnings(trace, "Failed to determine") == 0, "no warning when quiet");
      check(creator.Snapshot(&outside, true, nullptr) == nullptr, "undetermined, reported");
      check(Warnings(trace, "Failed to determine corresponding partition for path '" + m_work.Path() + "/'.\n"
                            "Backup operation will not snapshot that path.") == 1,
            "one warning naming the path");
    }
    check(road.Destroyed() == 1, "the creator released its snapshot");

    // The maker refuses: warned about only when reporting.
    road.refuse = true;
    DaProcessor::DirSnapshotCreatorImpl creator;
    posix_dir data(road.Live("data"));
    const std::string mounted = "Failed to snapshot partition with ID: " + std::to_string(road.partitionId) +
                                " containing path '" + road.Live("data") + "/' being backed up.";
    check(creator.Snapshot(&data, false, nullptr) == nullptr, "refused, quiet");
    check(Warnings(trace, "Failed to snapshot") == 0, "no warning when quiet");
    check(creator.Snapshot(&data, true, nullptr) == nullptr, "refused, reported");
    check(Warnings(trace, mounted) == 1, "one warning naming partition and path");
    check(creator.SnapshottedPartitions().empty(), "nothing held");
    return check.Result();
  });
  EXPECT_EQ(result, 0);
}

TEST_F(SnapshotRoad, ARequiredSnapshotThatCannotBeMadeStopsTheBackupAndAPossibleOneReadsLive) {
  const int result = FileModelTest::InChild([&] {
    Road road(m_work.Path());
    if (const int started = road.Start(); started != 0) return started;
    Checks check;
    road.refuse = true;
    AutoRef<ListSelection> selection(new ListSelection());
    selection->Include(road.Live("data"));
    {
      const std::string archive = m_work.Join("required.arc");
      DaProcessor::SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
      DaProcessor::FileBackupProcessImpl process(&builder, 0);
      const Common::Error init =
          process.Init(selection.get(), S(archive), nullptr, nullptr, DaProcessor::SnapshotRequired, false);
      check(HasCode(init, 0x17001A), "required: 0x17001A");
      check(!Exists(archive), "no archive file");
    }
    {
      const std::string archive = m_work.Join("possible.arc");
      {
        DaProcessor::SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
        DaProcessor::FileBackupProcessImpl process(&builder, 0);
        const Common::Error init =
            process.Init(selection.get(), S(archive), nullptr, nullptr, DaProcessor::SnapshotIfPossible, false);
        check(init.IsSuccess(), "possible: init");
        // Read live: what changes now is what is backed up.
        check(Testing::RunShell("printf later > " + Quote(road.Live("data/first"))) == 0, "change");
        check(process.Backup(nullptr).IsSuccess(), "possible: backup");
        process.RunPostBackupAction(0);
      }
      const std::string into = m_work.Join("live");
      const Common::Error restored = RestoreInto(archive, into);
      check(restored.IsSuccess(), "restore " + std::to_string(restored.GetCode()) + " " +
                                      String(restored.GetText()).ToUtf8());
      const std::string data = FolderOf(into, "second");
      check(!data.empty() && Testing::Capture("diff -r " + Quote(road.Live("data")) + " " + Quote(data)).empty(),
            "the live folder backed up");
    }

    // A required snapshot made for one folder and refused for the next:
    // Init fails, and the snapshot made ends with the process.
    road.refuse = false;
    {
      AutoRef<ListSelection> two(new ListSelection());
      two->Include(road.Live("data"));
      // Named to come after the live folder.
      two->Include(m_work.Join("zz-outside"));
      check(Testing::RunShell("mkdir -p " + Quote(m_work.Join("zz-outside"))) == 0, "outside folder");
      const std::string archive = m_work.Join("half.arc");
      DaProcessor::SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
      auto process = std::make_unique<DaProcessor::FileBackupProcessImpl>(&builder, 0);
      const Common::Error init =
          process->Init(two.get(), S(archive), nullptr, nullptr, DaProcessor::SnapshotRequired, false);
      check(init.Failed(), "half: init fails");
      check(road.makerCalls >= 3 && road.records.size() == 1, "one snapshot made");
      check(road.Destroyed() == 0, "held until the process goes");
      process.reset();
      check(road.Destroyed() == 1, "released by the destruction");
    }
    return check.Result();
  });
  EXPECT_EQ(result, 0);
}

TEST_F(SnapshotRoad, InsideAVirtualEnvironmentAnUnreadableSnapshotFallsBackToAPlainMount) {
  const int result = FileModelTest::InChild([&] {
    setenv(DaProcessor::kVirtualEnvironmentVariable, "101", 1);
    Road road(m_work.Path());
    // No live mount: the plain mount takes the volume itself.
    if (const int started = road.Start(false); started != 0) return started;
    Checks check;
    {
      DaProcessor::DirSnapshotCreatorImpl creator(0x10);
      ri_dir* root = creator.DoSnapshot(road.partitionId, W("/"), true, nullptr);
      check(root != nullptr, "snapshot road");
      check(road.records.size() == 1, "one snapshot");
      if (!road.records.empty()) {
        const auto& events = road.records.front().events;
        check(events.size() >= 3 && events[0] == "control 0x10" && events[1] == "control 0x2", "controls");
        check(!events.empty() && events.back().rfind("bitmap 0 0 ", 0) == 0, "the bitmap handed over");
        check(road.collected.front().calls == 1, "the geometry collected");
      }
      if (root) {
        std::unique_ptr<i_dir::iterator> data(root->GetIterator(W("data").c_str()));
        check(data != nullptr, "the snapshot holds data");
      }
      FileSystemMountHandler* shared = FileSystemMountHandler::CaptureRegistered(road.partitionId);
      check(shared != nullptr && (shared->MountFlags() & FileSystemMountHandler::kMountOwnsDisk) != 0,
            "registered under the partition");
      if (shared) shared->Release();
    }
    check(road.Destroyed() == 1, "released");

    road.patchSnapshotMagic = true;
    {
      DaProcessor::DirSnapshotCreatorImpl creator;
      ri_dir* root = creator.DoSnapshot(road.partitionId, W("/"), true, nullptr);
      check(road.records.size() == 2, "second snapshot taken");
      check(road.Destroyed() == 2, "the unreadable snapshot dropped");
      check(road.records.size() == 2 && road.records.back().bitmaps.empty(), "no bitmap for it");
      check(root != nullptr, "a plain mount instead");
      if (root) {
        std::unique_ptr<i_dir::iterator> data(root->GetIterator(W("data").c_str()));
        check(data != nullptr, "the plain mount holds data");
      }
    }
    return check.Result();
  });
  EXPECT_EQ(result, 0);
}

}  // namespace dir_snapshot_test
