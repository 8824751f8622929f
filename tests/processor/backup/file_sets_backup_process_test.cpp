// The file-set backup process over snapshot roots registered beforehand
// (the snapshot road of the fixture: two ext4 partitions made by
// mkfs.ext4 -d, loop-mounted as root in a private mount namespace). Each
// case backs up through the full builder into a file, restores into a
// fresh folder and lists it with find; the kept names are those find
// -iname gives over the folder as it was at snapshot time, and the files
// cmp equal to that state although the live folder changed after it.

#include "processor/backup/file_sets_backup_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file/filesys/mount_function.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "tests/processor/backup/snapshot_road_fixture.h"
#include "tests/processor/file/file_model_fixture.h"

namespace file_sets_backup_process_test {

using DaProcessor::FileSet;
using DaProcessor::FileSetsBackupProcessImpl;
using SnapshotRoadFixture::Checks;
using SnapshotRoadFixture::Exists;
using SnapshotRoadFixture::LazyFile;
using SnapshotRoadFixture::Narrow;
using SnapshotRoadFixture::RestoreInto;
using SnapshotRoadFixture::Road;
using Processor::String;
using SnapshotRoadFixture::S;
using SnapshotRoadFixture::W;
using SnapshotRoadFixture::WorkDir;
using Testing::Quote;

// Records the folders the filter is asked about and the files it lets in.
class RecordingProcess : public FileSetsBackupProcessImpl {
 public:
  using FileSetsBackupProcessImpl::FileSetsBackupProcessImpl;
  bool ResolveDir(unsigned int partition, i_dir* dir, i_dir::iterator* entry, const unsigned short* path,
                  const unsigned short* name) const override {
    const bool answer = FileSetsBackupProcessImpl::ResolveDir(partition, dir, entry, path, name);
    std::lock_guard<std::mutex> lock(m_lock);
    asked.push_back(Narrow(dir != nullptr ? dir->FullPath() : nullptr));
    return answer;
  }
  bool ResolveFile(unsigned int partition, i_dir* dir, file_identifier* id, i_dir::iterator* entry,
                   const unsigned short* path) const override {
    const bool answer = FileSetsBackupProcessImpl::ResolveFile(partition, dir, id, entry, path);
    std::lock_guard<std::mutex> lock(m_lock);
    files.push_back(Narrow(path) + Narrow(entry != nullptr ? entry->FileName() : nullptr));
    return answer;
  }
  mutable std::vector<std::string> asked;
  mutable std::vector<std::string> files;

 private:
  mutable std::mutex m_lock;
};

FileSet Set(const std::string& path, const std::string& mask, bool recursive) {
  FileSet set;
  set.path = S(path);
  set.mask = S(mask);
  set.recursive = recursive;
  return set;
}

// A creator holding a new snapshot of each partition, as a backup operation
// hands one over.
std::unique_ptr<DaProcessor::DirSnapshotCreatorImpl> Snapshotted(const std::vector<unsigned int>& partitions) {
  auto creator = std::make_unique<DaProcessor::DirSnapshotCreatorImpl>();
  for (unsigned int id : partitions)
    if (rio_dir* root = MountFileSystemFunction::Default().MountSnapshot(id, true, 0, nullptr))
      creator->AddSnapshottedDir(id, root);
  return creator;
}

// The files below `into`, relative to the folder the restore made for the
// folder that holds `marker`, sorted; "?" when the marker is missing.
std::string Listed(const std::string& into, const std::string& folderName) {
  const std::string found = Testing::Capture("find " + Quote(into) + " -type d -name " + Quote(folderName) +
                                             " | head -1");
  if (found.empty()) return "?";
  const std::string folder = found.substr(0, found.size() - 1);
  return Testing::Capture("cd " + Quote(folder) + " && find . -type f | sed 's|^\\./||' | LC_ALL=C sort");
}

// The first file of that name below `into`.
std::string FirstFound(const std::string& into, const std::string& name) {
  std::string found = Testing::Capture("find " + Quote(into) + " -name " + Quote(name) + " | head -1");
  if (!found.empty()) found.pop_back();
  return found;
}

// What find says the sets keep over `root` (at snapshot time).
std::string Oracle(const std::string& root, const std::string& expression) {
  return Testing::Capture("cd " + Quote(root) + " && find . " + expression +
                          " -type f | sed 's|^\\./||' | LC_ALL=C sort");
}

class FileSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "loop mounts in a mount namespace need root";
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "sfdisk", "fsfreeze", "mount", "dd", "cp", "cmp", "find",
                                        "sort", "sed", "truncate"}),
              "");
    ASSERT_FALSE(SnapshotRoadFixture::LiveDiskTemplate().empty());
  }
  WorkDir m_work;
};

TEST_F(FileSetsTest, TheSetsMasksAndRecursionChooseTheFilesReadFromTheSnapshot) {
  const int result = FileModelTest::InChild([&] {
    Road road(m_work.Path());
    if (const int started = road.Start(); started != 0) return started;
    Checks check;
    const std::string d = road.Live("sets/D");
    const std::string before = m_work.Join("before");
    check(Testing::RunShell("cp -a " + Quote(d) + " " + Quote(before)) == 0, "copy before");
    struct Case {
      const char* name;
      std::list<FileSet> includes;
      std::list<FileSet> excludes;
      bool additional;
      const char* oracle;  // find's expression over D at snapshot time
    };
    const std::vector<Case> cases = {
        {"flat", {Set(d, "*.txt", false)}, {}, false, "-maxdepth 1 -iname '*.txt'"},
        {"recursive", {Set(d, "*.txt", true)}, {}, false, "-iname '*.txt'"},
        {"excluded", {Set(d, "*.txt", false)}, {Set(d, "a*", false)}, false, "-maxdepth 1 -iname '*.txt' ! -iname 'a*'"},
        {"additional", {Set(d, "*.txt", false)}, {}, true, "-maxdepth 1 -iname '*.txt'"},
    };
    for (const Case& c : cases) {
      const std::string archive = m_work.Join(std::string(c.name) + ".arc");
      const unsigned int destroyedBefore = road.Destroyed();
      const unsigned int madeBefore = static_cast<unsigned int>(road.records.size());
      std::vector<std::string> asked, files;
      {
        DaProcessor::SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
        RecordingProcess process(&builder, Snapshotted({road.partitionId}));
        check(process.GetSnapshotCreator()->SnapshottedPartitions().size() == 1, std::string(c.name) + ": root");
        // The live folder changes after the snapshot.
        check(Testing::RunShell("printf CHANGED | dd of=" + Quote(d + "/A.TXT") + " conv=notrunc status=none; " +
                                "printf NEW > " + Quote(d + "/sub/b.txt")) == 0,
              "change");
        std::unique_ptr<i_dir> additional;
        if (c.additional) additional = std::make_unique<posix_dir>(road.Live2("extra"));
        const Common::Error init = process.Init(c.includes, c.excludes, std::move(additional), S(archive), nullptr,
                                                DaProcessor::SnapshotIfPossible, false);
        check(init.IsSuccess(), std::string(c.name) + ": init " + std::to_string(init.GetCode()));
        const Common::Error backup = process.Backup(nullptr);
        check(backup.IsSuccess(), std::string(c.name) + ": backup " + std::to_string(backup.GetCode()));
        process.RunPostBackupAction(0);
        // The root registered beforehand and the one made for the
        // additional folder while the selection was built.
        const unsigned int made = static_cast<unsigned int>(road.records.size()) - madeBefore;
        check(made == (c.additional ? 2u : 1u), std::string(c.name) + ": snapshots made");
        check(road.Destroyed() - destroyedBefore == made, std::string(c.name) + ": all released");
        asked = process.asked;
        files = process.files;
      }
      const std::string into = m_work.Join(std::string("restored-") + c.name);
      check(RestoreInto(archive, into).IsSuccess(), std::string(c.name) + ": restore");
      const std::string kept = Listed(into, "D");
      const std::string expected = Oracle(before, c.oracle);
      check(kept == expected, std::string(c.name) + ": kept\n" + kept + "expected\n" + expected);
      if (kept.find("A.TXT") != std::string::npos)
        check(Testing::RunShell("cmp " + Quote(FirstFound(into, "A.TXT")) + " " + Quote(before + "/A.TXT")) == 0,
              std::string(c.name) + ": A.TXT as at snapshot time");
      if (c.additional) {
        // The additional folder's own file whatever the masks; its
        // subfolder follows the sets, which cover nothing there.
        check(Listed(into, "extra") == "file.md\n", std::string(c.name) + ": additional " + Listed(into, "extra"));
      }
      if (std::string(c.name) == "flat") {
        // Folders that no set covers are asked about once and never
        // entered: nothing below them is looked at.
        bool deeperSubAsked = false, subFileSeen = false;
        for (const std::string& a : asked)
          if (a.find("deeper/sub") != std::string::npos) deeperSubAsked = true;
        for (const std::string& f : files)
          if (f.find("/sub/") != std::string::npos) subFileSeen = true;
        check(!deeperSubAsked && !subFileSeen, "flat: uncovered folders not entered");
      }
      check(Testing::RunShell("printf a > " + Quote(d + "/A.TXT") + "; printf b > " + Quote(d + "/sub/b.txt")) == 0,
            "change back");
    }
    return check.Result();
  });
  EXPECT_EQ(result, 0);
}

TEST_F(FileSetsTest, WithoutASnapshottedIncludeSetThereIsNothingToBackUp) {
  const int result = FileModelTest::InChild([&] {
    Road road(m_work.Path());
    if (const int started = road.Start(); started != 0) return started;
    Checks check;
    Testing::RecordingTraceSink trace;
    const std::string outside = m_work.Join("outside");
    check(Testing::RunShell("mkdir -p " + Quote(outside) + " && printf x > " + Quote(outside + "/x.txt")) == 0,
          "outside");
    const std::string archive = m_work.Join("none.arc");
    DaProcessor::SimpleFileBackupBuilder builder(std::make_unique<LazyFile>(archive));
    {
      // No creator at all.
      FileSetsBackupProcessImpl process(&builder, nullptr);
      const Common::Error init = process.Init({Set(road.Live("sets/D"), "*", true)}, {}, nullptr, S(archive),
                                              nullptr, DaProcessor::SnapshotIfPossible, false);
      check(init.GetCode() == DaProcessor::kNothingToBackupCode, "no creator: 0x40011");
      check(process.GetSelectionDir() == nullptr, "no creator: nothing built");
    }
    {
      // The only include set has no view; the additional folder alone
      // does not count.
      FileSetsBackupProcessImpl process(&builder, Snapshotted({road.partitionId}));
      const Common::Error init =
          process.Init({Set(outside, "*", true)}, {}, std::make_unique<posix_dir>(road.Live("sets/E")), S(archive),
                       nullptr, DaProcessor::SnapshotIfPossible, false);
      check(init.GetCode() == DaProcessor::kNothingToBackupCode, "no view: 0x40011");
      check(String(init.GetText()).ToUtf8() == "There is nothing to backup.", "the text");
      check(process.GetSelectionDir() == nullptr, "no view: nothing built");
      check(road.Destroyed() == 0, "held until the process goes");
    }
    check(road.Destroyed() == 1, "a failed Init's roots released with the process");
    unsigned int named = 0;
    for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning))
      if (e.text.find("'" + outside + "'") != std::string::npos) ++named;
    check(named == 1, "the set without a view named once");
    check(!Exists(archive), "no archive file");

    // One set without a view among others: named, and the backup goes on.
    const std::string written = m_work.Join("written.arc");
    {
      DaProcessor::SimpleFileBackupBuilder other(std::make_unique<LazyFile>(written));
      FileSetsBackupProcessImpl process(&other, Snapshotted({road.partitionId}));
      const Common::Error init =
          process.Init({Set(outside, "*", true), Set(road.Live("sets/E"), "*.txt", false)},
                       {Set(m_work.Join("nowhere"), "*", false)}, nullptr, S(written), nullptr,
                       DaProcessor::SnapshotIfPossible, false);
      check(init.IsSuccess(), "with another set: init");
      check(process.Backup(nullptr).IsSuccess(), "with another set: backup");
      process.RunPostBackupAction(0);
    }
    named = 0;
    for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning))
      if (e.text.find("'" + m_work.Join("nowhere") + "'") != std::string::npos) ++named;
    check(named == 1, "the exclude set without a view named");
    const std::string into = m_work.Join("restored");
    check(RestoreInto(written, into).IsSuccess(), "restore");
    check(Listed(into, "E") == "e.txt\n", "the other set backed up");
    return check.Result();
  });
  EXPECT_EQ(result, 0);
}

}  // namespace file_sets_backup_process_test
