// The file filter's masks and switches over trees made at run time: a walk
// as the selection directory makes it gives the same decisions as a Python
// model of the rules applied to find's list; the system and hidden switches
// over a FAT image agree with what mattrib shows; the disk filter's paths
// carry drive prefixes and folders end in the separator.

#include "processor/backup/file_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/filesys/driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/unix/posix_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace file_filter_test {

using DaProcessor::DiskFileFilter;
using DaProcessor::FileFilterer;
using Processor::String;
using Testing::Quote;

String S(const std::string& text) { return String::FromUtf8(text); }
std::string Utf8(const String& text) { return text.ToUtf8(); }

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) out.insert(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Walks `dir` as the selection directory does: a folder the filter leaves
// out is not entered. Kept entries go into `kept` relative to the root,
// folders with a trailing "/".
void Walk(const FileFilterer& filter, i_dir* dir, const std::string& relative, std::set<std::string>& kept) {
  const String full(dir->FullPath());
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) {
    const String name(it->FileName());
    const std::string leaf = Utf8(name);
    if (static_cast<unsigned int>(it->FileType()) >= FILE_TYPE_DIRECTORY) {
      std::unique_ptr<i_dir> sub(dir->OpenDir(it.get()));
      ASSERT_TRUE(sub);
      String path(sub->FullPath());
      if (!filter.ResolveDir(0, dir, it.get(), path.GetTerminatedBuffer(), it->FileName())) continue;
      kept.insert(relative + leaf + "/");
      Walk(filter, sub.get(), relative + leaf + "/", kept);
    } else {
      String path = full + name;
      if (filter.ResolveFile(0, dir, nullptr, it.get(), path.GetTerminatedBuffer())) kept.insert(relative + leaf);
    }
  }
}

// The rules as the model states them: masks with "/" are path masks; a
// mask matches case-blind, "*" and "?" stay inside one component, "," and
// "|" part alternatives; trailing slashes do not count.
const char* const kPythonModel = R"PY(
import re, subprocess, sys
root, hidden, masks = sys.argv[1], sys.argv[2] == '1', sys.argv[3:]
def rx(mask):
    mask = mask.replace('\\', '/').rstrip('/')
    alts = re.split('[,|]', mask)
    out = []
    for a in alts:
        s = ''
        for c in a:
            s += '[^/]*' if c == '*' else '[^/]' if c == '?' else re.escape(c)
        out.append(s)
    return re.compile('(' + '|'.join(out) + ')', re.I | re.S)
names = [rx(m) for m in masks if '/' not in m]
paths = [rx(m) for m in masks if '/' in m]
def cut(t): return t.replace('\\', '/').rstrip('/')
lines = subprocess.run(['find', root, '-mindepth', '1', '-printf', '%y %P\\n'], capture_output=True, text=True).stdout.split('\n')
entries = sorted(l for l in lines if l)
out = set(); dropped = set()
for e in entries:
    kind, rel = e[0], e[2:]
    parts = rel.split('/')
    if any('/'.join(parts[:i]) in dropped for i in range(1, len(parts))): continue
    name = parts[-1]
    full = root + '/' + rel + ('/' if kind == 'd' else '')
    bad = (hidden and name.startswith('.')) or any(r.fullmatch(cut(name)) for r in names) \
        or any(r.fullmatch(cut(full)) for r in paths)
    if bad:
        if kind == 'd': dropped.add(rel)
        continue
    out.add(rel + ('/' if kind == 'd' else ''))
print('\n'.join(sorted(out)))
)PY";

class MaskTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"python3", "find", "mkdir"}), "");
    ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(m_temp.Path()) +
                                "; mkdir -p src/cache/sub src/keep/cache src/.cache/deep docs 'src/Ärger'"
                                "; for f in src/A.TMP src/b.tmp src/x.tmpl docs/A.TMP src/cache/x.txt"
                                " src/cache/sub/y.txt src/keep/cache/z.txt src/.cache/deep/w src/cache.txt"
                                " src/.profile 'src/Ärger/Öl.TMP' 'src/Ärger/note'; do printf x > \"$f\"; done"),
              0);
    m_dir = std::make_unique<posix_dir>(m_temp.Path());
  }

  std::set<std::string> Kept(const std::vector<std::string>& masks, bool hidden) {
    FileFilterer filter;
    std::list<String> list;
    for (const std::string& m : masks) list.push_back(S(m));
    filter.SetMasks(list);
    filter.SetExcludeHidden(hidden);
    std::set<std::string> kept;
    Walk(filter, m_dir.get(), "", kept);
    return kept;
  }

  std::set<std::string> Model(const std::vector<std::string>& masks, bool hidden) {
    std::string command = "python3 -c " + Quote(kPythonModel) + " " + Quote(m_temp.Path()) + (hidden ? " 1" : " 0");
    for (const std::string& m : masks) command.append(" ").append(Quote(m));
    return Lines(Testing::Capture(command));
  }

  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(MaskTree, DecisionsEqualThePythonModelOverFindsList) {
  const std::string root = m_temp.Path();
  std::string backslashed = root + "/src\\cache\\*";
  struct Case {
    std::vector<std::string> masks;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {{"*.tmp"}, false},
      {{root + "/src/cache/*"}, false},
      {{backslashed}, false},
      {{"*.tmp", root + "/src/cache/*", "note"}, false},
      {{}, true},
      {{"*.TXT|*.tmpl"}, true},
      {{"cache"}, false},
      {{root + "/src/k?ep"}, false},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& m : c.masks) label += m + " ";
    SCOPED_TRACE(label + (c.hidden ? "with hidden excluded" : ""));
    EXPECT_EQ(Kept(c.masks, c.hidden), Model(c.masks, c.hidden));
  }

  // The named effects, spelt out.
  const std::set<std::string> tmp = Kept({"*.tmp"}, false);
  for (const char* gone : {"src/A.TMP", "src/b.tmp", "docs/A.TMP", "src/Ärger/Öl.TMP"}) EXPECT_EQ(tmp.count(gone), 0u) << gone;
  EXPECT_EQ(tmp.count("src/x.tmpl"), 1u);
  for (const std::string& mask : {root + "/src/cache/*", backslashed}) {
    const std::set<std::string> kept = Kept({mask}, false);
    EXPECT_EQ(kept.count("src/cache/"), 1u);
    EXPECT_EQ(kept.count("src/cache/x.txt"), 0u);
    EXPECT_EQ(kept.count("src/cache/sub/"), 0u);
    EXPECT_EQ(kept.count("src/cache/sub/y.txt"), 0u);
    EXPECT_EQ(kept.count("src/keep/cache/z.txt"), 1u);
    EXPECT_EQ(kept.count("src/cache.txt"), 1u);
  }
  const std::set<std::string> visible = Kept({}, true);
  EXPECT_EQ(visible.count("src/.cache/"), 0u);
  EXPECT_EQ(visible.count("src/.cache/deep/w"), 0u);
  EXPECT_EQ(visible.count("src/.profile"), 0u);
  EXPECT_EQ(visible.count("src/cache/x.txt"), 1u);
}

TEST_F(MaskTree, AMaskOfOnlyBackslashesIsANameMaskAndIsNamedInAWarning) {
  Testing::RecordingTraceSink trace;
  FileFilterer filter;
  const std::string mask = "src\\cache\\*";
  filter.SetMasks({S(mask), S("*.tmp"), S(""), S("a/b")});
  ASSERT_EQ(filter.NameMasks().size(), 3u);
  EXPECT_EQ(Utf8(filter.NameMasks().front()), mask);
  ASSERT_EQ(filter.PathMasks().size(), 1u);
  const std::vector<Testing::RecordedEvent> events = trace.Events(Common::kEventWarning, 11);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].text.find(mask), std::string::npos) << events[0].text;
  // Compared with names: it matches nothing below src/cache.
  EXPECT_EQ(Kept({mask}, false), Model({}, false));
  // The virtual rule: one name, one mask.
  EXPECT_TRUE(filter.MatchMask(m_dir.get(), S("A.TMP").GetTerminatedBuffer(), S("*.tmp").GetTerminatedBuffer()));
  EXPECT_TRUE(filter.MatchMask(m_dir.get(), S("a\\b").GetTerminatedBuffer(), S("a/b").GetTerminatedBuffer()));
  EXPECT_FALSE(filter.MatchMask(m_dir.get(), S("a/b").GetTerminatedBuffer(), S("*").GetTerminatedBuffer()));
}

// ---------------------------------------------------------------------------
// The switches over a FAT volume through the engine's driver.

class FatAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.vfat", "mcopy", "mmd", "mattrib", "truncate"}), "");
    m_image = m_temp.Join("fat.img");
    const std::string script = "set -e; cd " + Quote(m_temp.Path()) +
                               "; printf x > f; truncate -s 4M fat.img; mkfs.vfat fat.img > /dev/null"
                               "; mmd -i fat.img ::/DIR ::/HID"
                               "; for n in PLAIN.TXT SYS.TXT HID.TXT BOTH.TXT DIR/IN.TXT; do mcopy -i fat.img f ::/$n; done"
                               "; mattrib -i fat.img +s ::/SYS.TXT; mattrib -i fat.img +h ::/HID.TXT"
                               "; mattrib -i fat.img +s +h ::/BOTH.TXT; mattrib -i fat.img +h ::/HID";
    ASSERT_EQ(Testing::RunShell(script), 0);
    m_disk = Testing::FileDisk::Open(m_image);
    ASSERT_TRUE(m_disk);
    m_handler = MountFATFileSystemImplementation(m_disk.get(), 0, m_disk->GetMaxAbsSector() + 1, 0x42110001u,
                                                 nullptr, nullptr, 0);
    ASSERT_NE(m_handler, nullptr);
    m_handler->AddRef();
    m_root.reset(m_handler->GetRootDir());
    ASSERT_NE(m_root, nullptr);
  }
  void TearDown() override {
    m_root.reset();
    if (m_handler != nullptr) m_handler->Release();
  }

  // mattrib's flags of a root entry: "S", "H", "SH" or "".
  std::string Mattrib(const std::string& name) const {
    const std::string line = Testing::Capture("mattrib -i " + Quote(m_image) + " " + Quote("::/" + name));
    const std::string flags = line.substr(0, line.find(':'));
    std::string out;
    if (flags.find('S') != std::string::npos) out += "S";
    if (flags.find('H') != std::string::npos) out += "H";
    return out;
  }

  Testing::TempDir m_temp;
  std::string m_image;
  std::unique_ptr<Testing::FileDisk> m_disk;
  FileSystemMountHandler* m_handler = nullptr;
  std::unique_ptr<rio_dir> m_root;
};

TEST_F(FatAttributes, SystemAndHiddenSwitchesAgreeWithMattrib) {
  for (int switches = 0; switches < 4; ++switches) {
    const bool system = (switches & 1) != 0, hidden = (switches & 2) != 0;
    SCOPED_TRACE(std::string(system ? "system " : "") + (hidden ? "hidden" : ""));
    FileFilterer filter;
    filter.SetExcludeSystem(system);
    filter.SetExcludeHidden(hidden);
    int seen = 0, dropped = 0;
    std::unique_ptr<i_dir::iterator> it(m_root->GetIterator());
    for (; it && !it->IsErrorPending(); it->Next()) {
      const std::string name = Utf8(String(it->FileName()));
      if (name == "." || name == "..") continue;
      ++seen;
      const std::string flags = Mattrib(name);
      const bool expected = (system && flags.find('S') != std::string::npos) ||
                            (hidden && flags.find('H') != std::string::npos);
      EXPECT_EQ(filter.NeedExcludeAsSystemOrHidden(it.get()), expected) << name << " " << flags;
      dropped += expected ? 1 : 0;
    }
    EXPECT_EQ(seen, 6);
    // SYS.TXT and BOTH.TXT are system; HID.TXT, BOTH.TXT and HID hidden.
    EXPECT_EQ(dropped, (system ? 2 : 0) + (hidden ? 3 : 0) - (system && hidden ? 1 : 0));
  }
}

// An entry that only answers its attributes.
class AttributeEntry : public BackupFileInfo {
 public:
  AttributeEntry(unsigned int attributes, bool hidden, file_type kind, std::string name, std::string path,
                 unsigned int partition)
      : m_attributes(attributes), m_hidden(hidden), m_kind(kind), m_name(S(name)), m_path(S(path)),
        m_partition(partition) {}
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const unsigned short* FileName() override { return m_name.GetTerminatedBuffer(); }
  long long Size() override { return 0; }
  file_type FileType() override { return m_kind; }
  unsigned int DOSAttributes() override { return m_attributes; }
  bool IsHidden() override { return m_hidden; }
  unsigned int PartitionID() override { return m_partition; }
  const unsigned short* Path() override { return m_path.GetTerminatedBuffer(); }

 private:
  unsigned int m_attributes;
  bool m_hidden;
  file_type m_kind;
  String m_name;
  String m_path;
  unsigned int m_partition;
};

TEST(FileFilterSwitches, AttributesOfAllBitsMeanNoneAndNoEntryIsKept) {
  FileFilterer filter;
  filter.SetExcludeSystem(true);
  AttributeEntry none(0xFFFFFFFFu, false, FILE_TYPE_REGULAR, "a", "/a", 0);
  AttributeEntry system(0x4, false, FILE_TYPE_REGULAR, "a", "/a", 0);
  AttributeEntry archive(0x20, true, FILE_TYPE_REGULAR, "a", "/a", 0);
  EXPECT_FALSE(filter.NeedExcludeAsSystemOrHidden(&none));
  EXPECT_TRUE(filter.NeedExcludeAsSystemOrHidden(&system));
  EXPECT_FALSE(filter.NeedExcludeAsSystemOrHidden(&archive));
  EXPECT_FALSE(filter.NeedExcludeAsSystemOrHidden(nullptr));
  EXPECT_TRUE(filter.ResolveFile(0, nullptr, nullptr, nullptr, nullptr));
}

TEST(DiskFileFilter, DrivePrefixesAndFolderSeparatorsReachThePathMasks) {
  DiskFileFilter filter({{7u, S("X:")}});
  filter.SetMasks({S("X:/data/*"), S("/plain/*"), S("*.bak")});
  EXPECT_EQ(filter.Filter(nullptr), BackupFileFilter::kAbort);
  struct Row {
    unsigned int partition;
    file_type kind;
    const char* name;
    const char* path;
    BackupFileFilter::Result expected;
  };
  const Row rows[] = {
      // With the letter: the mask with "X:" applies, the plain one does not.
      {7, FILE_TYPE_REGULAR, "f", "/data/f", BackupFileFilter::kExclude},
      {7, FILE_TYPE_DIRECTORY, "sub", "/data/sub", BackupFileFilter::kExclude},
      {7, FILE_TYPE_DIRECTORY, "data", "/data", BackupFileFilter::kIncludeAndAsk},
      {7, FILE_TYPE_REGULAR, "f", "/plain/f", BackupFileFilter::kIncludeAndAsk},
      // Without a letter the path is matched as the processor gives it;
      // backslashes are separators of neither.
      {9, FILE_TYPE_REGULAR, "f", "/plain/f", BackupFileFilter::kExclude},
      {9, FILE_TYPE_REGULAR, "f", "/data/f", BackupFileFilter::kIncludeAndAsk},
      {9, FILE_TYPE_REGULAR, "old.BAK", "/x/old.BAK", BackupFileFilter::kExclude},
      {9, FILE_TYPE_DIRECTORY, "x.bak", "/x.bak", BackupFileFilter::kExclude},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " on " + std::to_string(row.partition));
    AttributeEntry entry(0, false, row.kind, row.name, row.path, row.partition);
    EXPECT_EQ(filter.Filter(&entry), row.expected);
  }
  // A folder's path ends in the separator: a mask naming it with a slash at
  // the end still matches (trailing separators do not count), and the mask
  // "X:/data/" keeps its files.
  DiskFileFilter exact({{7u, S("X:")}});
  exact.SetMasks({S("X:/data/")});
  AttributeEntry folder(0, false, FILE_TYPE_DIRECTORY, "data", "/data", 7);
  AttributeEntry file(0, false, FILE_TYPE_REGULAR, "f", "/data/f", 7);
  EXPECT_EQ(exact.Filter(&folder), BackupFileFilter::kExclude);
  EXPECT_EQ(exact.Filter(&file), BackupFileFilter::kIncludeAndAsk);
  EXPECT_EQ(Utf8(DaProcessor::ConvertPathSeparators(S("a/b\\c"))), "a/b\\c");
}

}  // namespace file_filter_test
