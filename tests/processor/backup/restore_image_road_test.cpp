// The restore operation over sector images written by kestrom-host: a disk
// of examples/make-vm-disk backed up, changed and appended to, opened as an
// archive computer whose two points the browser lists as PitRegular items;
// a file restore choosing one folder per partition of a point's contents,
// which GetContents mounts through the engine's drivers once per point.
// The restored folders equal what make-vm-disk stored, the archive's
// volumes stay as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/image_pits.h"
#include "processor/backup/pits_browser.h"
#include "processor/backup/restore.h"
#include "processor/date.h"
#include "processor/date_format.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/factories.h"
#include "testing/data_dir.h"
#include "testing/driver_archive.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace restore_image_road_test {

using DaProcessor::ImageArchive;
using DaProcessor::Restore;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

String S(const std::string& text) { return String::FromUtf8(text); }
std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

std::vector<std::string> Names(i_dir* dir) {
  std::vector<std::string> out;
  std::unique_ptr<i_dir::iterator> it(dir ? dir->GetIterator() : nullptr);
  for (; it && !it->IsErrorPending(); it->Next()) out.push_back(Common::WStringToUtf8(it->FileName()));
  return out;
}

// The VM disk backed up, a file added to its FAT volume, backed up again
// with --append.
struct VmArchive {
  Testing::TempDir temp;
  std::string work, archive, why;
};

const VmArchive& TheArchive() {
  static const std::unique_ptr<VmArchive> made = [] {
    auto m = std::make_unique<VmArchive>();
    m->why = Testing::MissingPrograms(
        {"sfdisk", "mkfs.fat", "mmd", "mcopy", "mkfs.ext4", "debugfs", "mkntfs", "ntfscp", "diff", "cmp", "sha256sum"});
    if (!m->why.empty()) return m;
    m->work = m->temp.Join("vm");
    if (Testing::RunShell(Quote(Testing::SourcePath("examples/make-vm-disk")) + " " + Quote(m->work) +
                          " >/dev/null 2>&1") != 0) {
      m->why = "make-vm-disk failed";
      return m;
    }
    m->archive = m->work + "/archive/vm.kst";
    const std::string disk = m->work + "/vm-disk.img";
    std::string out;
    if (Testing::RunShell("mkdir -p " + Quote(m->work + "/archive")) != 0 ||
        Testing::RunHostTool("backup", m->archive, disk, &out) != 0) {
      m->why = "kestrom-host backup failed: " + out;
      return m;
    }
    if (Testing::RunShell("cd " + Quote(m->work) + " && echo second > files/second.txt && mcopy -i " +
                          Quote(disk + "@@1M") + " files/second.txt ::docs/second.txt") != 0 ||
        Testing::RunHostTool("backup --append", m->archive, disk, &out) != 0)
      m->why = "kestrom-host backup --append failed: " + out;
    return m;
  }();
  return *made;
}

class RestoreImages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TheArchive().why, "");
    m_fat = FileSystemProbes::SetProbe(FileSystemProbes::kFat, &MountFATFileSystemImplementation);
    m_ext = FileSystemProbes::SetProbe(FileSystemProbes::kExt, &MountExt2FileSystemImplementation);
    m_ntfs = FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation);
    DaStartup(0x1310);
    DaEnableResizer();
  }
  void TearDown() override {
    DaCleanup();
    FileSystemProbes::SetProbe(FileSystemProbes::kFat, m_fat);
    FileSystemProbes::SetProbe(FileSystemProbes::kExt, m_ext);
    FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, m_ntfs);
  }
  // A restore with the archive opened.
  AutoRef<Restore> Opened() {
    AutoRef<Restore> restore(new Restore());
    const std::string& archive = TheArchive().archive;
    posix_dir dir(archive.substr(0, archive.rfind('/')));
    EXPECT_TRUE(restore->SelectArchive(String(u"vm.kst"), &dir));
    EXPECT_EQ(restore->Open(), ImageArchive::kOpened);
    EXPECT_EQ(restore->GetArchiveType(), ImageArchive::kSectorImage);
    return restore;
  }
  // The points as the archive's iterator gives them: number and UID.
  static std::vector<std::pair<int, ImageArchive::Guid>> Points(Restore& restore) {
    std::vector<std::pair<int, ImageArchive::Guid>> out;
    std::unique_ptr<ImageArchive::Iterator> it = restore.GetPitsIterator();
    for (; it->valid(); it->next()) {
      AutoRef<DaProcessor::ArchivePit> pit = static_cast<AutoRef<DaProcessor::ArchivePit>>(*it);
      if (pit) out.emplace_back(pit->GetId(), *pit->GetUID());
    }
    return out;
  }
  std::string Volumes() const { return Sh("cd " + Quote(TheArchive().work + "/archive") + " && sha256sum *"); }

  MountImplementation m_fat = nullptr, m_ext = nullptr, m_ntfs = nullptr;
};

std::string Diff(const std::string& expected, const std::string& restored) {
  return Sh("diff -r -x lost+found -x '$*' -x 'System Volume Information' " + Quote(expected) + " " +
            Quote(restored));
}

TEST_F(RestoreImages, AnAppendedArchiveListsTwoPitRegularItemsWithTheirNumbersUidsAndTimes) {
  AutoRef<Restore> restore = Opened();
  const auto computer = static_cast<unsigned int>(restore->GetArchiveComputer());
  ASSERT_NE(computer, 0u);
  // The engine's own listing.
  std::vector<std::pair<unsigned int, ImageArchive::Guid>> engine;
  {
    DaProcessor::CurrentSection section;
    DaSetProperty(prop_computer, computer);
    DaSetProperty(prop_archive_pit_cur, 0xFFFFFFFF);
    for (;;) {
      DaSetProperty(prop_archive_pit_next, 0);
      const auto n = static_cast<unsigned int>(DaGetProperty(prop_archive_pit_cur));
      if (n == 0xFFFFFFFFu) break;
      engine.emplace_back(n, ImageArchive::Guid::FromBytes(reinterpret_cast<const void*>(DaGetProperty(prop_archive_pit_uuid))));
    }
  }
  ASSERT_EQ(engine.size(), 2u);
  const unsigned long long callerComputer = DaGetProperty(prop_computer);

  AutoRef<DaProcessor::PitsBrowser> browser(new DaProcessor::PitsBrowser());
  std::unique_ptr<Processor::Browser::Iterator> it = browser->GetIterator(restore.get());
  ASSERT_TRUE(it);
  std::vector<AutoRef<DaProcessor::PitRegular>> items;
  long long previousTime = 0;
  for (; it->valid(); it->next()) {
    AutoRef<DaProcessor::PitRegular> item = it->GetItem().QueryInterface<DaProcessor::PitRegular>();
    ASSERT_TRUE(item);
    const std::size_t k = items.size();
    ASSERT_LT(k, engine.size());
    EXPECT_EQ(item->GetComputerId(), computer);
    EXPECT_EQ(item->GetPitNumber(), engine[k].first);
    AutoRef<DaProcessor::ArchivePit> pit = AutoRef<Processor::BrowserItem>(item).QueryInterface<DaProcessor::ArchivePit>();
    ASSERT_TRUE(pit);
    EXPECT_EQ(pit->GetId(), static_cast<int>(engine[k].first));
    EXPECT_TRUE(*pit->GetUID() == engine[k].second);
    EXPECT_GT(pit->GetTime(), 1700000000);
    EXPECT_LE(pit->GetTime(), static_cast<long long>(time(nullptr)));
    EXPECT_GE(pit->GetTime(), previousTime);
    previousTime = pit->GetTime();
    items.push_back(item);
  }
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(DaGetProperty(prop_computer), callerComputer) << "the caller's selection is put back";

  // Texts: key 0 short with flag 1, medium with 0; key 1 no description;
  // key 2 nothing.
  AutoRef<Processor::TextInterface> text = AutoRef<Processor::BrowserItem>(items[0]).QueryInterface<Processor::TextInterface>();
  ASSERT_TRUE(text);
  const Processor::Date when(static_cast<double>(items[0]->GreateArchivePit()->GetTime()) * 1000.0);
  for (const auto& [flags, pattern] : {std::pair{1u, Processor::dp_short}, std::pair{0u, Processor::dp_medium}}) {
    String expected, got;
    std::unique_ptr<Processor::DateFormat> format(Processor::CreateDateTimeFormat(pattern));
    format->Format(expected, when);
    EXPECT_TRUE(text->GetText(0, got, flags));
    EXPECT_EQ(got.ToUtf8(), expected.ToUtf8()) << flags;
  }
  String untouched(u"keep");
  EXPECT_FALSE(text->GetText(2, untouched, 0));
  EXPECT_EQ(untouched.ToUtf8(), "keep");

  // Equality: by computer and number for items, by number for points.
  AutoRef<DaProcessor::PitRegular> same(new DaProcessor::PitRegular(computer, engine[0].first));
  AutoRef<DaProcessor::PitRegular> otherComputer(new DaProcessor::PitRegular(computer + 1, engine[0].first));
  struct Case {
    const char* what;
    Processor::Interface* a;
    Processor::Interface* b;
    bool equal;
  };
  AutoRef<Processor::BrowserItem> clone = items[0]->Clone();
  AutoRef<DaProcessor::ArchivePitImpl> made = DaProcessor::CreateArchivePit(computer, engine[0].first);
  const Case cases[] = {
      {"same computer and number", items[0].get(), same.get(), true},
      {"a clone", items[0].get(), clone.get(), true},
      {"the other point", items[0].get(), items[1].get(), false},
      {"same number, another computer", items[0].get(), otherComputer.get(), false},
      {"an item and a point", items[0].get(), made.get(), false},
      {"nothing", items[0].get(), nullptr, false},
      {"points of one number", made.get(), items[0]->GreateArchivePit().get(), true},
      {"points of two numbers", made.get(), items[1]->GreateArchivePit().get(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dynamic_cast<Processor::Compare*>(c.a)->Equal(c.b), c.equal) << c.what;
    if (auto* item = dynamic_cast<DaProcessor::PitRegular*>(c.a)) {
      EXPECT_EQ(item->Compare(c.b), c.equal ? 1 : 0) << c.what;
    }
  }
  EXPECT_TRUE(*made->GetUID() == engine[0].second);
  EXPECT_EQ(DaGetProperty(prop_computer), callerComputer);

  // The archive computer itself as the parent lists the same points;
  // anything else lists none.
  AutoRef<DaProcessor::Holder> holder = DaProcessor::CreateArchive(computer, engine[0].first);
  ASSERT_TRUE(holder);
  std::unique_ptr<Processor::Browser::Iterator> byComputer = browser->GetIterator(holder.get());
  ASSERT_TRUE(byComputer);
  std::vector<unsigned int> numbers;
  for (; byComputer->valid(); byComputer->next())
    numbers.push_back(byComputer->GetItem().QueryInterface<DaProcessor::PitRegular>()->GetPitNumber());
  EXPECT_EQ(numbers, (std::vector<unsigned int>{engine[0].first, engine[1].first}));
  EXPECT_FALSE(browser->GetIterator(items[0].get()));
  EXPECT_FALSE(browser->GetIterator(nullptr));
}

TEST_F(RestoreImages, OneFolderPerPartitionRestoresFromEachPointAfterItsOwnMount) {
  const std::string volumes = Volumes();
  const std::string files = TheArchive().work + "/files";
  Testing::TempDir expected;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(expected.Path()) + " && mkdir -p docs1 docs2 ntfs etc && cp " +
                              Quote(files + "/fat/readme.txt") + " docs1/ && cp docs1/readme.txt " +
                              Quote(files + "/second.txt") + " docs2/ && cp " + Quote(files + "/ntfs/hello.txt") + " " +
                              Quote(files + "/ntfs/data.bin") + " ntfs/ && cp " + Quote(files + "/ext4/motd") +
                              " etc/"),
            0);
  Testing::TempDir out;
  std::vector<std::pair<int, ImageArchive::Guid>> points;
  {
    AutoRef<Restore> restore = Opened();
    points = Points(*restore);
  }
  ASSERT_EQ(points.size(), 2u);
  for (std::size_t k = 0; k < points.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string into = out.Join("point" + std::to_string(k));
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(into)), 0);
    AutoRef<Restore> restore = Opened();
    ASSERT_TRUE(restore->SelectPitUID(points[k].second));
    restore->SelectArchiveFiles({String(u"C:/docs"), String(u"D:"), String(u"E:/etc/")}, {});
    restore->SelectDestination(S(into));
    EXPECT_TRUE(restore->IsFileOperation());
    Testing::RecordingTraceSink trace;
    ASSERT_TRUE(restore->Prepare(nullptr));
    const Common::Error result = restore->Execute(nullptr);
    restore->Done();
    ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
    EXPECT_EQ(trace.Count(Common::kEventError), 0u);
    std::string summary;
    for (const Testing::RecordedEvent& e : trace.Events(Common::kEventInformation, 1))
      if (e.code == 1020) summary = e.text;
    for (const char* part : {"Backup type", ">Image<", "Restoration of", ">Files<", "Restore to"})
      EXPECT_NE(summary.find(part), std::string::npos) << part << " in " << summary;
    EXPECT_EQ(summary.find("Number of increments"), std::string::npos) << summary;
    EXPECT_EQ(Sh("ls " + Quote(into)), "Drive(C)\nDrive(D)\nDrive(E)\n");
    EXPECT_EQ(Diff(expected.Join(k == 0 ? "docs1" : "docs2"), into + "/Drive(C)/docs"), "");
    EXPECT_EQ(Diff(expected.Join("ntfs"), into + "/Drive(D)"), "");
    EXPECT_EQ(Diff(expected.Join("etc"), into + "/Drive(E)/etc"), "");
  }
  EXPECT_EQ(Volumes(), volumes);
}

TEST_F(RestoreImages, GetContentsMountsOncePerPointAndAgainForAnotherPoint) {
  AutoRef<Restore> restore = Opened();
  const auto points = Points(*restore);
  ASSERT_EQ(points.size(), 2u);
  ASSERT_TRUE(restore->SelectPitUID(points[0].second));
  std::unique_ptr<i_dir> first = restore->GetContents();
  ASSERT_TRUE(first);
  EXPECT_EQ(Names(first.get()), (std::vector<std::string>{"C:", "D:", "E:"}));
  const DaProcessor::Mounter* mount = restore->GetMounter();
  ASSERT_NE(mount, nullptr);
  std::unique_ptr<i_dir> again = restore->GetContents();
  ASSERT_TRUE(again);
  EXPECT_EQ(restore->GetMounter(), mount) << "the same point reuses its mount";
  auto docs = [](i_dir* root) {
    std::unique_ptr<i_dir> dir(root->OpenDir(reinterpret_cast<const unsigned short*>(u"C:/docs")));
    return Names(dir.get());
  };
  EXPECT_EQ(docs(again.get()), (std::vector<std::string>{"readme.txt"}));
  first.reset();
  again.reset();
  ASSERT_TRUE(restore->SelectPitUID(points[1].second));
  std::unique_ptr<i_dir> second = restore->GetContents();
  ASSERT_TRUE(second);
  std::vector<std::string> names = docs(second.get());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"readme.txt", "second.txt"})) << "a new mount of the second point";
}

TEST_F(RestoreImages, ADiskRestoreRunsTheCommitAndSnapshotModeCommitsNothingWithoutItsReader) {
  const std::string disk = TheArchive().work + "/vm-disk.img";
  const std::string before = Sh("sha256sum < " + Quote(disk)) + Volumes();
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot);
    AutoRef<Restore> restore = Opened();
    restore->SetSnapshotRestoreMode(snapshot);
    restore->SelectArchiveFiles({}, {String(u"C:/docs")});  // only left out: still a disk restore
    EXPECT_FALSE(restore->IsFileOperation());
    ASSERT_TRUE(restore->Prepare(nullptr));
    EXPECT_FALSE(restore->HasFileRestoreProcess());
    const Common::Error result = restore->Execute(nullptr);
    restore->Done();
    // Nothing is queued: the plain commit has nothing to do; the
    // snapshot-restore commit has no reader and stops before committing.
    EXPECT_EQ(result.IsSuccess(), !snapshot) << std::hex << result.GetCode();
  }
  EXPECT_EQ(Sh("sha256sum < " + Quote(disk)) + Volumes(), before);
}

}  // namespace restore_image_road_test
