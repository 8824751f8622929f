// The advanced copy: the tree of every kind of entry (make_entry_tree.sh)
// copied into an empty folder and compared by diff, find and du; the
// progress a user callback sees over that tree; failures of either side,
// a cancel part-way, and the threads left afterwards; the drive-name
// tables; and a scripted source that lists drives, hostile names, a folder
// inside itself and an endless chain of folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "common/text.h"
#include "file/backup/advanced_copy.h"
#include "file/backup/per_file_stream.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "testing/recording_trace_sink.h"
#include "tests/file/backup/backup_fixture.h"

namespace advanced_copy_test {

using FileBackupTest::Code;
using FileBackupTest::Dir;
using FileBackupTest::W;
using Testing::Quote;

std::string N(const unsigned short* text) { return text != nullptr ? Common::WStringToUtf8(Common::WString(text)) : ""; }
std::string N(const Common::WString& text) { return Common::WStringToUtf8(text); }

int Threads() { return std::stoi(Testing::Capture("ls /proc/" + std::to_string(getpid()) + "/task | wc -l")); }

// The threads of the process once a first thread has started and ended: a
// sanitiser that keeps a helper thread of its own (ThreadSanitizer's starts
// with the first thread the program makes) then counts it before a test as
// well as after.
int ThreadsAfterAFirstOne() {
  std::thread([] {}).join();
  return Threads();
}

// The entry `name` of `dir`, copied as `as` into `target`.
Common::Error CopyEntry(i_dir& dir, const std::string& name, ro_dir& target, const std::string& as,
                        backup_callback* callback = nullptr) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetIterator(W(name).c_str()));
  if (!entry || entry->IsErrorPending()) return Common::Error(COMMON_LOCATION, File::kNotFound);
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  bool pending = false;
  Common::Error result = AdvancedCopyFile(&dir, id.get(), &target, W(as).c_str(), true, pending, callback, 0, 0);
  EXPECT_FALSE(pending);
  return result;
}

// What a tree copy told its callback, in order. Progress and names come
// from the restore side (the calling thread); the backup side's pooled
// thread asks GetCanceled too.
class RecordingCopyCallback : public advanced_copy_callback {
 public:
  void SetProcessed(long long total) override { events.push_back({"", total}); }
  bool GetCanceled() const override { return canceled.load(); }
  int OnError(ErrorState, const unsigned short*) override { return 0; }
  void SetFileName(const unsigned short* name) override {
    events.push_back({N(name), -1});
    if (!cancelName.empty() && N(name).ends_with("/" + cancelName)) cancelArmed = true;
  }
  struct Event {
    std::string name;    // SetFileName
    long long total;     // SetProcessed (-1 for a name)
  };
  std::vector<Event> events;
  std::atomic<bool> canceled{false};
  // Cancels once a byte count arrives for the entry of this name.
  std::string cancelName;
  bool cancelArmed = false;
};

class CancelOnData : public RecordingCopyCallback {
 public:
  void SetProcessed(long long total) override {
    RecordingCopyCallback::SetProcessed(total);
    if (cancelArmed) canceled = true;
  }
};

class AdvancedCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_temp = new Testing::TempDir();
    const std::string src = s_temp->Join("src");
    s_made = Testing::RunShell("sh " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_entry_tree.sh")) + " " +
                               Quote(src) + " && mkdir -p " + Quote(src + "/nest/inner") + " && printf inside > " +
                               Quote(src + "/nest/inner/file") + " && chmod 0555 " + Quote(src + "/nest/inner") +
                               " && touch -d @1500000000.25 " + Quote(src + "/nest/inner/file") + " " + Quote(src + "/nest/inner") + " " +
                               Quote(src + "/nest") +
                               " && chmod 0751 " + Quote(src) + " && touch -d @1400000000 " + Quote(src)) == 0;
  }
  static void TearDownTestSuite() {
    delete s_temp;
    s_temp = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"python3", "diff", "find", "du", "stat", "cmp", "mkfifo", "mknod", "truncate"}),
              "");
    ASSERT_TRUE(s_made);
    m_threads = ThreadsAfterAFirstOne();
  }
  // No copy leaves a thread running; the pool's idle threads, kept for the
  // next copy, are ended first.
  void TearDown() override {
    Common::ThreadPool::Shutdown();
    EXPECT_EQ(Threads(), m_threads);
  }

  static std::string Listing(const std::string& dir) {
    return Testing::Capture("cd " + Quote(dir) + " && find . -printf '%P %y %m %U %G %T@ %l\\n' | sort");
  }
  static std::string Fresh(const std::string& name) {
    const std::string path = s_temp->Join(name);
    EXPECT_EQ(Testing::RunShell("mkdir " + Quote(path)), 0);
    return path;
  }

  static Testing::TempDir* s_temp;
  static bool s_made;
  int m_threads = 0;
};
Testing::TempDir* AdvancedCopy::s_temp = nullptr;
bool AdvancedCopy::s_made = false;

TEST_F(AdvancedCopy, TheTreeArrivesWholeInAnEmptyFolder) {
  const std::string src = s_temp->Join("src");
  const std::string out = Fresh("whole");
  auto from = Dir(src);
  auto to = Dir(out);
  bool pending = false;
  ASSERT_EQ(Code(AdvancedCopyDirs(from.get(), to.get(), false, pending, nullptr)), 0u);
  EXPECT_FALSE(pending);
  // diff cannot look into a fifo, a socket or a device node: unless the two
  // share every attribute, the change time too, it only says that both are
  // one (the device numbers are compared by stat below).
  EXPECT_EQ(Testing::Capture("diff -r --no-dereference " + Quote(src) + " " + Quote(out) +
                             " 2>&1 | grep -Ev '^File .* is a (fifo|socket|block special file|character special file)"
                             " while file .* is a (fifo|socket|block special file|character special file)$'"),
            "");
  // Every entry with its kind, mode, owners, time and link target, the
  // folders themselves (the top one too) included.
  const std::string listing = Listing(src);
  EXPECT_NE(listing.find("null c 644"), std::string::npos) << listing;
  EXPECT_EQ(Listing(out), listing);
  EXPECT_EQ(Testing::Capture("stat -c '%a %Y' " + Quote(out)), "751 1400000000\n");
  for (const char* device : {"null", "loop"}) {
    EXPECT_EQ(FileBackupTest::Stat(out, device, "%F %t %T"), FileBackupTest::Stat(src, device, "%F %t %T"));
  }
  // 6 bytes of data in 3 MiB.
  EXPECT_LT(std::stoi(Testing::Capture("du -k " + Quote(out + "/sparse") + " | cut -f1")), 64);
  EXPECT_EQ(Testing::Capture("find " + Quote(out) + " -name '*.TMP'"), "");
}

TEST_F(AdvancedCopy, ProgressGrowsOverTheTreeAndEndsAtTheSumOfTheSizes) {
  const std::string src = s_temp->Join("src");
  const std::string out = Fresh("progress");
  auto from = Dir(src);
  auto to = Dir(out);
  RecordingCopyCallback callback;
  bool pending = false;
  ASSERT_EQ(Code(AdvancedCopyDirs(from.get(), to.get(), false, pending, &callback)), 0u);
  // Per entry: its size (lstat), the sum of the entries before it, the
  // largest count seen while it was current.
  struct Row {
    std::string path;
    long long size = 0;
    long long before = 0;
    long long highest = -1;
  };
  std::vector<Row> rows;
  long long sum = 0, last = 0;
  for (const auto& e : callback.events) {
    if (e.total < 0) {
      struct stat st {};
      ASSERT_EQ(lstat(e.name.c_str(), &st), 0) << e.name;
      if (!rows.empty()) sum += rows.back().size;
      rows.push_back({e.name, S_ISDIR(st.st_mode) ? 0 : static_cast<long long>(st.st_size), sum, -1});
      continue;
    }
    ASSERT_FALSE(rows.empty());
    Row& row = rows.back();
    EXPECT_GE(e.total, last) << row.path << ": the count fell";
    EXPECT_LE(e.total, row.before + row.size) << row.path << ": counted past its size";
    last = e.total;
    row.highest = std::max(row.highest, e.total);
  }
  // Every entry named, the top folder first; every non-folder ends at its size.
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(std::stoi(Testing::Capture("find " + Quote(src) + " | wc -l"))));
  for (const Row& row : rows) {
    if (row.size > 0) {
      EXPECT_EQ(row.highest, row.before + row.size) << row.path;
    }
  }
  const long long sizes = std::stoll(
      Testing::Capture("find " + Quote(src) + " ! -type d -printf '%s\\n' | awk '{s+=$1} END {print s+0}'"));
  EXPECT_EQ(last, sizes);
}

// A source folder whose file `broken` cannot be opened. It leaves every
// backup to the common writer, which opens the file through it.
class UnreadableFile : public rio_dir_delegate {
 public:
  explicit UnreadableFile(const std::string& path) : rio_dir_delegate(new posix_dir(path)) {}
  using rio_dir_delegate::OpenI;
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlBackupFile) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
      return;
    }
    rio_dir_delegate::IOCTL(request);
  }
  ri_file* OpenI(i_dir::iterator* entry, bool shared) override {
    if (N(entry->FileName()) == "broken") {
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return nullptr;
    }
    ClearError();
    return rio_dir_delegate::OpenI(entry, shared);
  }
  ri_file* OpenI(const file_identifier* id, bool shared) override {
    std::unique_ptr<i_dir::iterator> entry(GetIterator(id));
    if (entry && N(entry->FileName()) == "broken") {
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return nullptr;
    }
    ClearError();
    return rio_dir_delegate::OpenI(id, shared);
  }
};

TEST_F(AdvancedCopy, EachSideReportsItsOwnFailureAndNothingHalfMadeTakesTheName) {
  const std::string in = Fresh("failing-in");
  const std::string out = Fresh("failing-out");
  ASSERT_EQ(Testing::RunShell("cd " + Quote(in) + " && printf data > broken && head -c 2500000 /dev/urandom > big && "
                              "printf 'the old file' > " + Quote(out + "/broken")),
            0);
  {
    // The source file cannot be read: its error, not the pipe's 0x4FFFF, and
    // the file that stood at the name stays.
    UnreadableFile source(in);
    auto to = Dir(out);
    EXPECT_EQ(Code(CopyEntry(source, "broken", *to, "broken")), File::kReadError);
    EXPECT_EQ(Testing::Capture("cat " + Quote(out + "/broken")), "the old file");
  }
  {
    // The target runs full: the restore side's error.
    const std::string small = Fresh("small");
    ASSERT_EQ(Testing::RunShell("mount -t tmpfs -o size=1m kestrom-copy " + Quote(small)), 0);
    {
      auto from = Dir(in);
      auto to = Dir(small);
      EXPECT_EQ(Code(CopyEntry(*from, "big", *to, "big")), File::kDiskFull);
      EXPECT_EQ(Testing::Capture("ls -A " + Quote(small)), "");
    }
    EXPECT_EQ(Testing::RunShell("umount " + Quote(small)), 0);
  }
  Common::ThreadPool::Shutdown();
  EXPECT_EQ(Threads(), m_threads);
}

TEST_F(AdvancedCopy, ACancelPartWayKeepsTheEarlierFilesAndNoPartOfTheCurrentOne) {
  const std::string in = Fresh("cancel-in");
  ASSERT_EQ(Testing::RunShell("cd " + Quote(in) + " && for f in one two three four; do head -c 300000 /dev/urandom > $f; done"),
            0);
  // The third file the listing gives is canceled once its data flows.
  const std::string third = [&] {
    auto dir = Dir(in);
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    for (int i = 0; i < 2; ++i) it->Next();
    return N(it->FileName());
  }();
  const std::string out = Fresh("cancel-out");
  auto from = Dir(in);
  auto to = Dir(out);
  CancelOnData callback;
  callback.cancelName = third;
  bool pending = false;
  EXPECT_EQ(Code(AdvancedCopyDirs(from.get(), to.get(), false, pending, &callback)), File::kCanceled);
  std::vector<std::string> named;
  for (const auto& e : callback.events)
    if (e.total < 0) named.push_back(e.name.substr(e.name.rfind('/') + 1));
  ASSERT_GE(named.size(), 3u);
  EXPECT_EQ(named.back(), third);
  for (std::size_t i = 0; i + 1 < named.size(); ++i) {
    if (named[i].empty() || named[i] == "cancel-in") continue;
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(in + "/" + named[i]) + " " + Quote(out + "/" + named[i])), 0) << named[i];
  }
  // Nothing of the canceled file, under its name or a temporary one.
  EXPECT_EQ(Testing::Capture("ls -A " + Quote(out) + " | wc -l"), std::to_string(named.size() - 2) + "\n");
  EXPECT_FALSE(FileBackupTest::Exists(out + "/" + third));
}

TEST_F(AdvancedCopy, ALinkAtAFoldersNameInTheTargetIsNotEntered) {
  const std::string in = Fresh("link-in");
  const std::string out = Fresh("link-out");
  const std::string elsewhere = Fresh("elsewhere");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(in + "/sub") + " && printf x > " + Quote(in + "/sub/file") + " && ln -s " +
                              Quote(elsewhere) + " " + Quote(out + "/sub")),
            0);
  auto from = Dir(in);
  auto to = Dir(out);
  bool pending = false;
  const Common::Error result = AdvancedCopyDirs(from.get(), to.get(), false, pending, nullptr);
  EXPECT_EQ(Code(result), File::kOpenError);
  EXPECT_NE(N(result.GetText()).find("sub"), std::string::npos) << N(result.GetText());
  EXPECT_EQ(Testing::Capture("ls -A " + Quote(elsewhere)), "");
  EXPECT_EQ(Testing::Capture("readlink " + Quote(out + "/sub")), elsewhere + "\n");
}

TEST(CopyThread, WhenTheBackupThreadCannotStartNothingWaits) {
  if (FileBackupTest::InChild()) {
    // Here no new thread or process may start (one process for this user),
    // so the files are made without a shell.
    char base[] = "/tmp/kestrom-copy-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string in = base, out = std::string(base) + "/out";
    FILE* f = std::fopen((in + "/f").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    {
      auto from = Dir(in);
      auto to = Dir(out);
      std::printf("copy answered %x\n", Code(CopyEntry(*from, "f", *to, "f")));
      std::unique_ptr<i_dir::iterator> left(to->GetIterator());
      std::printf("left %s\n", left && !left->IsErrorPending() ? N(left->FileName()).c_str() : "nothing");
    }
    std::remove((in + "/f").c_str());
    rmdir(out.c_str());
    rmdir(in.c_str());
    return;
  }
  ASSERT_EQ(Testing::MissingPrograms({"setpriv", "prlimit", "timeout"}), "");
  int status = -1;
  // The limit counts every process of the user on the machine: a user of
  // this test's own, whom no other test runs as.
  const std::string text = FileBackupTest::RunChild(
      "ASAN_OPTIONS=detect_leaks=0 timeout 120 prlimit --nproc=1:1 setpriv --reuid=61323 --regid=61323 --clear-groups",
      &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("copy answered 40019\n"), std::string::npos) << text;
  EXPECT_NE(text.find("left nothing\n"), std::string::npos) << text;
}

// --- names ------------------------------------------------------------------------

TEST(DriveNames, FollowTheNameDisplayNameAndLabel) {
  const struct {
    const char* name;
    const char* display;
    const char* label;
    const char* made;
  } cases[] = {
      {"D", "D", "DATA", "DATA(D)"},
      {"D", "D", "", "Drive(D)"},
      {"D:", "D:", nullptr, "Drive(D)"},
      {"D", "Local Disk (D:)", "DATA", "Local Disk (D)"},
      {"D", "", "DATA", "DATA(D)"},
      {"disk2", "disk2", "", "disk2"},
      {"", "", "", "Drive"},
      {"", "", "Backup:2?", "Backup2"},
      {"//server/share", "ignored", "ignored", "server share"},
      {"\\\\server\\share", "\\\\server\\share", "", "servershare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.made);
    const Common::WString name = W(c.name), display = W(c.display);
    const Common::WString label = c.label != nullptr ? W(c.label) : Common::WString();
    EXPECT_EQ(N(CreateNameForDrive(nullptr, name.c_str(), display.c_str(), c.label != nullptr ? label.c_str() : nullptr)
                    .c_str()),
              c.made);
  }
}

TEST(DriveNames, FilterFileNameKeepsOnlyWhatANameMayHold) {
  const struct {
    const char* text;
    const char* replaced;
    const char* dropped;
  } cases[] = {
      {"a<b>c", "a b c", "abc"}, {"<a", "a", "a"},     {"a?", "a", "a"},   {"abc", "abc", "abc"},
      {"  ", "", ""},            {"a \"b\" ", "a  b", "a b"}, {"|:*", "", ""}, {"x\ty", "x y", "xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Common::WString text = W(c.text);
    EXPECT_EQ(N(FilterFileName(text.c_str(), true).c_str()), c.replaced);
    EXPECT_EQ(N(FilterFileName(text.c_str(), false).c_str()), c.dropped);
  }
  EXPECT_EQ(FilterFileName(nullptr, true), Common::WString());
}

// --- a scripted source ----------------------------------------------------------------

struct Node {
  std::string name;
  file_type type = FILE_TYPE_DIRECTORY;
  std::string display;
  std::string label;
  unsigned long long inode = 0;
  std::string contents;  // a real folder that the entry opens to
  std::vector<std::shared_ptr<Node>> children;
  std::shared_ptr<Node> self;  // lists itself under this name
  bool endless = false;        // lists one folder "d" below it, for ever
  unsigned long long depth = 0;
};

class NodeIdentifier : public file_identifier {
 public:
  explicit NodeIdentifier(std::shared_ptr<Node> named) : node(std::move(named)) {}
  file_identifier* Clone() const override { return new NodeIdentifier(node); }
  std::shared_ptr<Node> node;
};

class NodeIterator : public i_dir::iterator {
 public:
  explicit NodeIterator(std::vector<std::shared_ptr<Node>> list) : m_list(std::move(list)) { Settle(); }
  void Next() override {
    ++m_at;
    Settle();
  }
  file_identifier* GetIdentifier() override { return new NodeIdentifier(m_list[m_at]); }
  const unsigned short* FileName() override { return Keep(m_name, m_list[m_at]->name); }
  const unsigned short* DisplayName() override { return Keep(m_display, m_list[m_at]->display); }
  long long Size() override { return 0; }
  file_type FileType() override { return m_list[m_at]->type; }
  unsigned long long InodeId() override { return m_list[m_at]->inode; }
  long long ModificationTime() override { return 1000; }
  long long StatusChangeTime() override { return 1000; }

 private:
  void Settle() {
    if (m_at >= m_list.size()) SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  }
  static const unsigned short* Keep(Common::WString& slot, const std::string& text) {
    slot = W(text);
    return slot.c_str();
  }
  std::vector<std::shared_ptr<Node>> m_list;
  std::size_t m_at = 0;
  Common::WString m_name, m_display;
};

// A real folder with a volume label.
class LabelledDir : public rio_dir_delegate {
 public:
  LabelledDir(const std::string& path, std::string label) : rio_dir_delegate(new posix_dir(path)), m_label(std::move(label)) {}
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override {
    const Common::WString text = W(m_label);
    for (unsigned int i = 0; i < size; ++i) buffer[i] = i < text.size() ? text[i] : 0;
  }

 private:
  std::string m_label;
};

// The scripted folders: listings, subfolders and identities from the nodes;
// nothing to read (files are passed over or copied from real folders).
class NodeDir : public rio_dir_delegate {
 public:
  NodeDir(const std::string& spare, std::shared_ptr<Node> node, Common::WString path)
      : rio_dir_delegate(new posix_dir(spare)), m_spare(spare), m_node(std::move(node)), m_path(std::move(path)) {}
  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenDir;
  iterator* GetIterator() override {
    ClearError();
    if (m_node->endless) {
      auto child = std::make_shared<Node>();
      child->name = "d";
      child->inode = m_node->depth + 2;
      child->depth = m_node->depth + 1;
      child->endless = true;
      return new NodeIterator({child});
    }
    std::vector<std::shared_ptr<Node>> list = m_node->children;
    if (m_node->self) list.push_back(m_node->self);
    return new NodeIterator(list);
  }
  iterator* GetIterator(const file_identifier* id) override {
    ClearError();
    return new NodeIterator({static_cast<const NodeIdentifier*>(id)->node});
  }
  iterator* GetSelfIterator() override { return Refuse<iterator>(); }
  rio_dir* OpenDir(const unsigned short*) override { return Refuse<rio_dir>(); }
  rio_dir* OpenDir(iterator* entry) override {
    ClearError();
    std::unique_ptr<file_identifier> id(entry->GetIdentifier());
    const std::shared_ptr<Node> node = static_cast<NodeIdentifier*>(id.get())->node;
    if (!node->contents.empty()) return new LabelledDir(node->contents, node->label);
    return new NodeDir(m_spare, node, m_path + W(node->name + "/"));
  }
  const unsigned short* FullPath() override { return m_path.c_str(); }
  void IOCTL(ioctl_argument&) override { SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED)); }

 private:
  template <class T>
  T* Refuse() {
    SetError(Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  std::string m_spare;
  std::shared_ptr<Node> m_node;
  Common::WString m_path;
};

// A target that takes every folder and opens it again, for ever.
class EndlessTarget : public rio_dir_delegate {
 public:
  explicit EndlessTarget(const std::string& spare) : rio_dir_delegate(new posix_dir(spare)), m_spare(spare) {}
  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenDir;
  void CreateDir(const unsigned short*, const file_access_internals*) override {
    ClearError();
    ++made;
  }
  iterator* GetIterator(const unsigned short* name) override {
    ClearError();
    auto node = std::make_shared<Node>();
    node->name = N(name);
    return new NodeIterator({node});
  }
  rio_dir* OpenDir(const unsigned short*) override {
    ClearError();
    return new EndlessTarget(m_spare);
  }
  iterator* GetSelfIterator() override {
    SetError(Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
    return nullptr;
  }
  static inline int made = 0;

 private:
  std::string m_spare;
};

std::shared_ptr<Node> Folder(const std::string& name, unsigned long long inode, file_type type = FILE_TYPE_DIRECTORY) {
  auto node = std::make_shared<Node>();
  node->name = name;
  node->display = name;
  node->type = type;
  node->inode = inode;
  return node;
}

TEST(ScriptedSource, DrivesBecomeFoldersNamedForThemWithTheirContentsInside) {
  ASSERT_EQ(Testing::MissingPrograms({"diff", "find"}), "");
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) +
                              " && mkdir spare out c d e n && printf c > c/system && mkdir d/docs && printf d > d/docs/letter"
                              " && printf e > e/photo && printf n > n/shared"),
            0);
  auto root = Folder("", 1);
  const struct {
    const char* name;
    const char* display;
    const char* label;
    const char* contents;
  } drives[] = {{"C", "C", "SYSTEM", "c"}, {"D:", "D:", "", "d"}, {"E", "Backup disk (E:)", "BK", "e"},
                {"//nas/share", "nas", "", "n"}};
  unsigned long long inode = 10;
  for (const auto& d : drives) {
    auto drive = Folder(d.name, ++inode, FILE_TYPE_LOCAL_DRIVE);
    drive->display = d.display;
    drive->label = d.label;
    drive->contents = temp.Join(d.contents);
    root->children.push_back(drive);
  }
  NodeDir source(temp.Join("spare"), root, W("/"));
  auto target = Dir(temp.Join("out"));
  bool pending = false;
  ASSERT_EQ(Code(AdvancedCopyDirs(&source, target.get(), false, pending, nullptr)), 0u);
  EXPECT_EQ(Testing::Capture("cd " + Quote(temp.Join("out")) + " && find . | sort"),
            ".\n./Backup disk (E)\n./Backup disk (E)/photo\n./Drive(D)\n./Drive(D)/docs\n./Drive(D)/docs/letter\n"
            "./SYSTEM(C)\n./SYSTEM(C)/system\n./nas share\n./nas share/shared\n");
  EXPECT_EQ(Testing::Capture("diff -r " + Quote(temp.Join("d")) + " " + Quote(temp.Join("out/Drive(D)")) + " 2>&1"), "");
}

TEST(ScriptedSource, EntriesWithUnusableNamesArePassedOverWithAWarning) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) + " && mkdir spare out good && printf g > good/kept"), 0);
  auto root = Folder("", 1);
  unsigned long long inode = 10;
  for (const char* name : {"..", ".", "a/b", "", "x/../.."}) root->children.push_back(Folder(name, ++inode));
  auto regular = Folder("../escape", ++inode, FILE_TYPE_REGULAR);
  root->children.push_back(regular);
  auto good = Folder("good", ++inode, FILE_TYPE_LOCAL_DRIVE);
  good->display = "good";
  good->contents = temp.Join("good");
  root->children.push_back(good);
  // A drive whose folder name would climb.
  auto dots = Folder("..", ++inode, FILE_TYPE_LOCAL_DRIVE);
  dots->contents = temp.Join("good");
  root->children.push_back(dots);
  Testing::RecordingTraceSink trace;
  NodeDir source(temp.Join("spare"), root, W("/image/"));
  auto target = Dir(temp.Join("out"));
  bool pending = false;
  ASSERT_EQ(Code(AdvancedCopyDirs(&source, target.get(), false, pending, nullptr)), 0u);
  EXPECT_EQ(Testing::Capture("cd " + Quote(temp.Path()) + " && find . | sort"),
            ".\n./good\n./good/kept\n./out\n./out/good\n./out/good/kept\n./spare\n");
  std::vector<std::string> warned;
  for (const auto& e : trace.Events(Common::kEventWarning, File::kModule)) warned.push_back(e.text);
  ASSERT_EQ(warned.size(), 7u);
  EXPECT_NE(warned[0].find("/image/.."), std::string::npos) << warned[0];
  EXPECT_NE(warned[2].find("/image/a/b"), std::string::npos) << warned[2];
  EXPECT_NE(warned[5].find("/image/../escape"), std::string::npos) << warned[5];
  EXPECT_NE(warned[6].find("/image/.. was"), std::string::npos) << warned[6];
}

TEST(ScriptedSource, AFolderInsideItselfAndAnEndlessChainStopByNameAndAreNoDamage) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) + " && mkdir spare out"), 0);
  const int threads = ThreadsAfterAFirstOne();
  {
    auto root = Folder("", 1);
    auto loop = Folder("loop", 7);
    loop->self = loop;  // lists itself as "loop"
    root->children.push_back(loop);
    NodeDir source(temp.Join("spare"), root, W("/"));
    EndlessTarget target(temp.Join("spare"));
    bool pending = false;
    const Common::Error result = AdvancedCopyDirs(&source, &target, false, pending, nullptr);
    EXPECT_EQ(Code(result), File::kRestoreError);
    EXPECT_NE(N(result.GetText()).find("/loop/loop"), std::string::npos) << N(result.GetText());
    EXPECT_NE(N(result.GetText()).find("file system loop"), std::string::npos) << N(result.GetText());
    loop->self.reset();
  }
  {
    auto root = Folder("", 1);
    root->endless = true;
    NodeDir source(temp.Join("spare"), root, W("/"));
    EndlessTarget target(temp.Join("spare"));
    EndlessTarget::made = 0;
    bool pending = false;
    const Common::Error result = AdvancedCopyDirs(&source, &target, false, pending, nullptr);
    EXPECT_EQ(Code(result), File::kRestoreError);
    EXPECT_NE(N(result.GetText()).find("/d/d/d/"), std::string::npos);
    // The root and 4,095 levels below it, the last refused.
    EXPECT_EQ(EndlessTarget::made, static_cast<int>(kMaxCopyDepth));
  }
  EXPECT_EQ(Testing::Capture("ls -A " + Quote(temp.Join("out"))), "");
  EXPECT_EQ(Threads(), threads);
}

}  // namespace advanced_copy_test
