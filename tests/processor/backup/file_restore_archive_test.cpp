// File restores from a file archive: the tree of make_tree.sh backed up
// twice by the builders (changed in between, copied with cp -a before each
// backup) and restored through FileRestoreProcessFromFileArchive. Whole
// points compare by diff -r, getfattr and stat with their copies; chosen
// folders, items left out, the three mask modes and path masks as one table
// judged by find and cmp; unknown items and nothing to restore by their
// events and codes; a cancel from another thread during a 20,000-file
// restore leaves no temporary name behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive_files.h"
#include "archive/selection_dir.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/file_filter.h"
#include "processor/backup/file_restore_process.h"
#include "testing/data_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace file_restore_archive_test {

using DaProcessor::FileBackupReader;
using DaProcessor::FileRestoreProcessFromFileArchive;
using ArchiveFiles::CreateFile;
using ArchiveFiles::HasCode;
using ArchiveFiles::OpenRead;
using ArchiveFiles::OpenReadWrite;
using ArchiveFiles::Text;
using Processor::String;
using Testing::Quote;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }
String S(const std::string& text) { return String(W(text).c_str()); }

// A folder in memory (the tree's large xattrs need tmpfs), removed at the
// end.
class ShmDir : public ArchiveFiles::ShmDir {
 public:
  ShmDir() : ArchiveFiles::ShmDir("kestrom-frestore") {}
};

// A full point of `source` through a selection that holds it, as the file
// backup process hands it over.
Common::Error WriteFull(const std::string& archive, const std::string& source) {
  posix_dir dir(source);
  DaProcessor::FileFilterer filterer;
  Common::Error error;
  Archive::PathStrings chosen;
  std::unique_ptr<ri_dir> selection(Archive::CreateSelectedDir({i_dir::dir_and_ident{&dir, nullptr}}, filterer,
                                                               nullptr, &error, false, false, false, &chosen,
                                                               nullptr, nullptr, nullptr));
  if (!selection) return error.Failed() ? error : Common::Error(COMMON_LOCATION, 0x40011);
  DaProcessor::SimpleFileBackupBuilder builder(CreateFile(archive));
  return builder.Write(selection.get(), nullptr, false, &filterer, nullptr, &chosen, nullptr, nullptr, nullptr);
}

Common::Error WriteIncremental(const std::string& archive, const std::string& source) {
  DaProcessor::FileBackupIncrementalBuilder builder(OpenReadWrite(archive), Archive::kIncremental);
  if (builder.GetOpenError().Failed()) return builder.GetOpenError();
  posix_dir dir(source);
  return builder.Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::unique_ptr<FileBackupReader> OpenReader(const std::string& archive) {
  std::unique_ptr<ri_file> file = OpenRead(archive);
  std::unique_ptr<FileBackupReader> reader;
  const Common::Error error = FileBackupReader::Create(file, reader);
  EXPECT_TRUE(error.IsSuccess()) << Text(error);
  return reader;
}

// The lines of `find -printf '%P\n' | sort` below `dir`.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> lines;
  std::istringstream in(Testing::Capture("cd " + Quote(dir) + " && find . -mindepth 1 -printf '%P\\n' | LC_ALL=C sort"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Only(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (keep(line)) out.push_back(line);
  return out;
}

bool Under(const std::string& line, const std::string& folder) {
  return line == folder || line.rfind(folder + "/", 0) == 0;
}

// The regular files below `restored` that differ from their namesakes
// below `reference` (cmp); empty when all agree.
std::string Differing(const std::string& restored, const std::string& reference) {
  return Testing::Capture("bash -c " + Quote("cd " + Quote(restored) +
                                             " && find . -type f -print0 | while IFS= read -r -d '' f; do cmp -s \"$f\" " +
                                             Quote(reference) + "/\"$f\" || echo \"$f\"; done"));
}

// diff -r, the sorted xattr dumps and the stat lines of two trees; empty
// when they agree. FIFOs are left to stat (diff calls two FIFOs different).
std::string Compare(const std::string& reference, const std::string& restored) {
  std::string out = Testing::Capture("diff -r --no-dereference -x fifo " + Quote(reference) + " " + Quote(restored) +
                                     " 2>&1");
  const std::string xattrs = "getfattr -R -h -d -m - -e hex . 2>/dev/null | LC_ALL=C sort";
  if (Testing::Capture("cd " + Quote(reference) + " && " + xattrs) !=
      Testing::Capture("cd " + Quote(restored) + " && " + xattrs))
    out += "extended attributes differ; ";
  const std::string stats = "find . -mindepth 1 -not -type l -exec stat -c '%n %a %u %g %s %Y' {} + | LC_ALL=C sort";
  const std::string a = Testing::Capture("cd " + Quote(reference) + " && " + stats);
  const std::string b = Testing::Capture("cd " + Quote(restored) + " && " + stats);
  if (a != b) out += "stat lines differ:\n" + a + "---\n" + b;
  if (a.empty()) out += "no entries in the reference";
  return out;
}

// The tree, its copies before each backup and the two-point archive; made
// once per program.
struct Road {
  ShmDir top;
  std::string src, ref[2], archive, why;
};

const Road& TheRoad() {
  static const std::unique_ptr<Road> road = [] {
    auto r = std::make_unique<Road>();
    r->why = Testing::MissingPrograms({"bash", "setfattr", "getfattr", "truncate", "dd", "cp", "touch", "mkdir", "rm",
                                       "diff", "stat", "find", "sort", "cmp", "mkfifo"});
    if (!r->why.empty()) return r;
    if (r->top.Path().empty()) {
      r->why = "no folder in /dev/shm";
      return r;
    }
    r->src = r->top.Path() + "/src";
    r->archive = r->top.Path() + "/files.arc";
    r->ref[0] = r->top.Path() + "/ref1";
    r->ref[1] = r->top.Path() + "/ref2";
    // The 1 GiB sparse file gives way to a small one: the runs stay short.
    if (Testing::RunShell("bash " + Quote(Testing::SourcePath("tests/archive") + "/make_tree.sh") + " " +
                          Quote(r->src) + " 200 2>/dev/null && cd " + Quote(r->src) +
                          " && rm sizes/sparse && truncate -s 4M sizes/sparse"
                          " && printf start | dd of=sizes/sparse conv=notrunc status=none"
                          " && touch -d '2021-06-15 10:20:30 UTC' sizes/sparse . && cp -a . " + Quote(r->ref[0])) != 0) {
      r->why = "make_tree.sh failed";
      return r;
    }
    Common::Error error = WriteFull(r->archive, r->src);
    if (error.Failed()) {
      r->why = "full: " + Text(error);
      return r;
    }
    if (Testing::RunShell("cd " + Quote(r->src) +
                          " && printf CHANGED | dd of=sizes/4095 conv=notrunc status=none"
                          " && touch -d '2022-01-02 00:00:00 UTC' sizes/4095"
                          " && rm sizes/empty && mkdir -p added/deeper && printf new > added/deeper/file"
                          " && touch -d '2022-01-03 00:00:00 UTC' added/deeper/file added/deeper added sizes"
                          " && cp -a . " + Quote(r->ref[1])) != 0) {
      r->why = "the change failed";
      return r;
    }
    error = WriteIncremental(r->archive, r->src);
    if (error.Failed()) r->why = "incremental: " + Text(error);
    return r;
  }();
  return *road;
}

struct Outcome {
  Common::Error error;
  std::string into;  // the destination folder
};

struct Choice {
  std::vector<std::string> items;
  std::vector<std::string> leftOut;
  unsigned int maskMode = 0;
  std::vector<std::string> masks;
  int point = 0;  // 0 the last
  // Run on the destination before the restore (made when empty).
  std::string prepare;
  bool preserveCheck = false;
};

Choice Pick(std::vector<std::string> items, std::vector<std::string> leftOut = {}, unsigned int maskMode = 0,
            std::vector<std::string> masks = {}, std::string prepare = {}, bool preserveCheck = false) {
  Choice c;
  c.items = std::move(items);
  c.leftOut = std::move(leftOut);
  c.maskMode = maskMode;
  c.masks = std::move(masks);
  c.prepare = std::move(prepare);
  c.preserveCheck = preserveCheck;
  return c;
}

std::list<String> Strings(const std::vector<std::string>& texts) {
  std::list<String> out;
  for (const std::string& t : texts) out.push_back(S(t));
  return out;
}

Outcome RestoreWith(const Road& road, const std::string& into, const Choice& setup) {
  Outcome outcome;
  outcome.into = into;
  if (!setup.prepare.empty()) {
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(into) + " && cd " + Quote(into) + " && " + setup.prepare), 0);
  }
  std::unique_ptr<FileBackupReader> reader = OpenReader(road.archive);
  if (!reader) {
    outcome.error = Common::Error(COMMON_LOCATION, 0x40011);
    return outcome;
  }
  if (setup.point) reader->SetCurrentPit(setup.point);
  if (setup.preserveCheck) reader->SetOverwriteMode(2, true, false, false);
  std::unique_ptr<i_dir> root(reader->GetDir());
  FileRestoreProcessFromFileArchive process(reader.get(), std::move(root), nullptr);
  std::list<String> items = Strings(setup.items);
  outcome.error = process.Init(S(into), String(), String(), items, Strings(setup.leftOut), setup.maskMode,
                               Strings(setup.masks), nullptr, nullptr);
  if (outcome.error.Failed()) return outcome;
  outcome.error = process.Restore(nullptr);
  return outcome;
}

TEST(FileRestoreFromArchive, EachWholePointRestoresAsItsCopy) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  ShmDir out;
  for (int point = 1; point <= 2; ++point) {
    for (const char* whole : {"", "/"}) {
      SCOPED_TRACE("point " + std::to_string(point) + " as '" + whole + "'");
      Choice setup;
      setup.point = point;
      if (*whole) setup.items = {whole};
      const std::string into = out.Path() + "/p" + std::to_string(point) + (*whole ? "slash" : "none");
      const Outcome outcome = RestoreWith(road, into, setup);
      ASSERT_TRUE(outcome.error.IsSuccess()) << Text(outcome.error);
      EXPECT_EQ(Compare(road.ref[point - 1], into + road.src), "");
    }
  }
}

TEST(FileRestoreFromArchive, ChosenItemsLeftOutItemsAndMasksAsATable) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  const std::string& src = road.src;
  const std::vector<std::string> all = Listing(road.ref[1]);
  ASSERT_FALSE(all.empty());
  using Keep = std::function<bool(const std::string&)>;
  const struct {
    const char* what;
    Choice setup;
    Keep keep;
    // Files whose content is not the archive's (kept in place).
    std::vector<std::pair<std::string, std::string>> contents;
  } cases[] = {
      {"a chosen folder", Pick({src + "/sizes"}), [](const std::string& l) { return Under(l, "sizes"); }, {}},
      {"a chosen folder with a trailing slash", Pick({src + "/links/"}),
       [](const std::string& l) { return Under(l, "links"); }, {}},
      {"a folder left out inside a chosen one", Pick({src + "/names"}, {src + "/names/папка"}),
       [](const std::string& l) { return Under(l, "names") && !Under(l, "names/папка"); }, {}},
      {"a file left out inside a chosen folder", Pick({src + "/sizes"}, {src + "/sizes/4095"}),
       [](const std::string& l) { return Under(l, "sizes") && l != "sizes/4095"; }, {}},
      {"a name mask in mode 1 excludes", Pick({src + "/links"}, {}, 1, {"trio*"}),
       [](const std::string& l) { return Under(l, "links") && l.rfind("links/trio", 0) != 0; }, {}},
      {"a name mask in mode 0 does nothing", Pick({src + "/links"}, {}, 0, {"trio*"}),
       [](const std::string& l) { return Under(l, "links"); }, {}},
      {"a path mask in mode 0 excludes", Pick({src + "/links"}, {}, 0, {src + "/links/pair*"}),
       [](const std::string& l) { return Under(l, "links") && l.rfind("links/pair", 0) != 0; }, {}},
      {"a folder path mask in mode 0 excludes the folder", Pick({src + "/symlinks"}, {}, 0, {src + "/symlinks/folder"}),
       [](const std::string& l) { return Under(l, "symlinks") && !Under(l, "symlinks/folder"); }, {}},
      {"mode 2 keeps an existing file while a missing one comes",
       Pick({src + "/sizes"}, {}, 2, {"one"}, "mkdir -p ." + src + "/sizes && printf old > ." + src + "/sizes/one", true),
       [](const std::string& l) { return Under(l, "sizes"); }, {{"sizes/one", "old"}}},
      // Nothing chosen: what is left out or masked stays behind all the same.
      {"a left-out folder with no chosen item", Pick({}, {src + "/many"}),
       [](const std::string& l) { return !Under(l, "many"); }, {}},
      {"a name mask in mode 1 with no chosen item", Pick({}, {}, 1, {"d1*"}),
       [](const std::string& l) { return l.rfind("many/d1", 0) != 0; }, {}},
      {"a path mask with the whole point chosen", Pick({"/"}, {}, 0, {src + "/modes"}),
       [](const std::string& l) { return !Under(l, "modes"); }, {}},
  };
  ShmDir out;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string into = out.Path() + "/case" + std::to_string(n++);
    const Outcome outcome = RestoreWith(road, into, c.setup);
    ASSERT_TRUE(outcome.error.IsSuccess()) << Text(outcome.error);
    const std::string landed = into + src;
    EXPECT_EQ(Listing(landed), Only(all, c.keep));
    std::string differing = Differing(landed, road.ref[1]);
    for (const auto& [file, text] : c.contents) {
      EXPECT_EQ(Testing::Capture("cat " + Quote(landed + "/" + file)), text);
      const std::string line = "./" + file + "\n";
      const std::size_t at = differing.find(line);
      if (at != std::string::npos) differing.erase(at, line.size());
    }
    EXPECT_EQ(differing, "");
  }
}

TEST(FileRestoreFromArchive, AnUnknownItemIsOneEventAndTheRestStillComes) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  ShmDir out;
  const std::string missing = road.src + "/no-such-folder";
  {
    Testing::RecordingTraceSink trace;
    Choice setup;
    setup.items = {road.src + "/sizes", missing};
    const Outcome outcome = RestoreWith(road, out.Path() + "/one", setup);
    ASSERT_TRUE(outcome.error.IsSuccess()) << Text(outcome.error);
    EXPECT_EQ(Listing(outcome.into + road.src),
              Only(Listing(road.ref[1]), [](const std::string& l) { return Under(l, "sizes"); }));
    const std::vector<Testing::RecordedEvent> events = trace.Events(Common::kEventError, 4);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0x11u);
    EXPECT_EQ(events[0].text, "File or folder '" + missing + "' not found within specified backup archive file.");
  }
  {
    Testing::RecordingTraceSink trace;
    Choice setup;
    setup.items = {missing};
    const Outcome outcome = RestoreWith(road, out.Path() + "/none", setup);
    EXPECT_EQ(outcome.error.GetCode(), 0x40011u) << Text(outcome.error);
    EXPECT_EQ(Common::WStringToUtf8(outcome.error.GetText()), "There is nothing to restore.");
    EXPECT_EQ(trace.Events(Common::kEventError, 4).size(), 1u);
    EXPECT_EQ(Listing(outcome.into), std::vector<std::string>{});
  }
}

TEST(FileRestoreFromArchive, AnUnknownItemLeftOutIsOneEventAndChangesNothing) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  ShmDir out;
  Testing::RecordingTraceSink trace;
  Choice setup;
  setup.items = {road.src + "/links"};
  setup.leftOut = {road.src + "/links/none"};
  const Outcome outcome = RestoreWith(road, out.Path() + "/d", setup);
  ASSERT_TRUE(outcome.error.IsSuccess()) << Text(outcome.error);
  EXPECT_EQ(Listing(outcome.into + road.src),
            Only(Listing(road.ref[1]), [](const std::string& l) { return Under(l, "links"); }));
  EXPECT_EQ(trace.Events(Common::kEventError, 4).size(), 1u);
}

TEST(FileRestoreFromArchive, MasksAreSortedAndABackslashOnlyMaskIsNamedInAWarning) {
  Testing::RecordingTraceSink trace;
  FileRestoreProcessFromFileArchive process(nullptr, nullptr, nullptr);
  const Common::Error error = process.Init(String(), String(), String(), {}, {}, 1,
                                           Strings({"*.tmp", "/*.log", "dir\\sub", "a/b", "\\x", "c\\d/e"}),
                                           nullptr, nullptr);
  EXPECT_TRUE(error.IsSuccess()) << Text(error);
  std::vector<std::string> names, paths;
  for (const String& m : process.NameMasks()) names.push_back(m.ToUtf8());
  for (const String& m : process.PathMasks()) paths.push_back(m.ToUtf8());
  EXPECT_EQ(names, (std::vector<std::string>{"*.tmp", "/*.log", "dir/sub", "/x"}));
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b", "c/d/e"}));
  const std::vector<Testing::RecordedEvent> warnings = trace.Events(Common::kEventWarning, 11);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].text.find("dir\\sub"), std::string::npos) << warnings[0].text;
  EXPECT_FALSE(process.NeedReboot());
  EXPECT_FALSE(process.Rebooting());
  // No reader: nothing to restore.
  EXPECT_EQ(process.Restore(nullptr).GetCode(), 0x40011u);
}

// 20,000 small files, backed up once; a cancel from another thread stops
// the restore with the file layer's code and leaves no temporary name.
// How many regular files stand below `root` (links not followed), counted
// up to `enough`; a folder that is not there yet, or changes under the
// count, gives what was counted so far.
std::size_t RegularFilesBelow(const std::string& root, std::size_t enough) {
  std::error_code error;
  std::size_t count = 0;
  std::filesystem::recursive_directory_iterator it(root, error), end;
  for (; !error && it != end && count < enough; it.increment(error))
    if (it->is_regular_file(error) && !it->is_symlink(error)) ++count;
  return count;
}

TEST(FileRestoreFromArchive, ACancelFromAnotherThreadStopsTheRestoreAndLeavesNoTemporaryName) {
  ShmDir top;
  ASSERT_FALSE(top.Path().empty());
  const std::string src = top.Path() + "/many";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && cd " + Quote(src) +
                              " && for d in $(seq 0 39); do mkdir d$d; (cd d$d && seq 0 499 | xargs -n 500 touch"
                              " && for f in 0 1 2 3; do printf x > $f; done); done"),
            0);
  ASSERT_EQ(Testing::Capture("find " + Quote(src) + " -type f | wc -l"), "20000\n");
  const std::string archive = top.Path() + "/many.arc";
  ASSERT_TRUE(WriteFull(archive, src).IsSuccess());
  std::unique_ptr<FileBackupReader> reader = OpenReader(archive);
  ASSERT_TRUE(reader);
  const std::string into = top.Path() + "/out";
  FileRestoreProcessFromFileArchive process(reader.get(), reader->GetDir(), nullptr);
  ASSERT_TRUE(process.Init(S(into), String(), String(), Strings({src}), {}, 0, {}, nullptr, nullptr).IsSuccess());
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    // Once some files stand in the destination, the restore runs. Counted
    // here, not by a find every few milliseconds: each would fork this
    // whole sanitised process.
    while (!done && RegularFilesBelow(into, 50) < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    process.Cancel();
  });
  const Common::Error error = process.Restore(nullptr);
  done = true;
  canceller.join();
  EXPECT_TRUE(HasCode(error, 0x4000F)) << Text(error);
  // Whatever is left carries a name of the source.
  const std::vector<std::string> theirs = Listing(src);
  for (const std::string& line : Listing(into + src))
    EXPECT_TRUE(std::binary_search(theirs.begin(), theirs.end(), line)) << line;
}

}  // namespace file_restore_archive_test
