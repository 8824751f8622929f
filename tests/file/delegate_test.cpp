#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file/delegate.h"
#include "file/file_error.h"
#include "file/memory_file.h"

namespace delegate_test {

Common::Error Fail(unsigned int code) { return Common::Error(COMMON_LOCATION, code, TEXT_FILE_READ_ERROR); }

using Log = std::vector<std::string>;

// A directory that logs each call and fails the operations named in `failing`.
class ScriptedDir : public rio_dir {
 public:
  explicit ScriptedDir(Log& log) : m_log(log) {}
  ~ScriptedDir() override { m_log.push_back("~dir"); }

  std::vector<std::string> failing;
  i_dir::iterator* iteratorToHand = nullptr;
  rio_dir* dirToHand = nullptr;

  ri_file* OpenI(const unsigned short*, bool) override { return Step<ri_file*>("OpenI", nullptr); }
  ri_file* OpenI(iterator*, bool) override { return Step<ri_file*>("OpenI", nullptr); }
  ri_file* OpenI(const file_identifier*, bool) override { return Step<ri_file*>("OpenI", nullptr); }
  rio_dir* OpenDir(const unsigned short* name) override {
    m_log.push_back("OpenDir " + Narrow(name));
    return Step<rio_dir*>("OpenDir", dirToHand);
  }
  rio_dir* OpenDir(iterator*) override { return Step<rio_dir*>("OpenDir", nullptr); }
  rio_dir* OpenDir(const file_identifier*) override { return Step<rio_dir*>("OpenDir", nullptr); }
  rio_dir* OpenDirOfFile(const unsigned short*&) override { return Step<rio_dir*>("OpenDirOfFile", nullptr); }
  iterator* GetIterator() override { return Step<iterator*>("GetIterator", iteratorToHand); }
  iterator* GetIterator(const unsigned short*) override { return Step<iterator*>("GetIterator", nullptr); }
  iterator* GetIterator(const file_identifier*) override { return Step<iterator*>("GetIterator", nullptr); }
  iterator* GetSelfIterator() override { return Step<iterator*>("GetSelfIterator", nullptr); }
  dir_compare CompareDir(i_dir*) override { return Step("CompareDir", DIR_COMPARE_INSIDE); }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return Step("CompareIDs", 5); }
  bool IsPathSeparator(unsigned short c) const override { return c == '|'; }
  unsigned short PathSeparator() const override { return '|'; }
  bool IsNativePath() const override { return true; }
  ro_file* OpenO(const unsigned short*, bool) override { return Step<ro_file*>("OpenO", nullptr); }
  ro_file* OpenO(iterator*, bool) override { return Step<ro_file*>("OpenO", nullptr); }
  ro_file* OpenO(const file_identifier*, bool) override { return Step<ro_file*>("OpenO", nullptr); }
  rio_file* OpenIO(const unsigned short*, bool) override { return Step<rio_file*>("OpenIO", nullptr); }
  rio_file* OpenIO(iterator*, bool) override { return Step<rio_file*>("OpenIO", nullptr); }
  rio_file* OpenIO(const file_identifier*, bool) override { return Step<rio_file*>("OpenIO", nullptr); }
  rio_file* Create(const unsigned short*, bool, const file_access_internals*) override {
    return Step<rio_file*>("Create", nullptr);
  }
  void Remove(const unsigned short*) override { Step("Remove", 0); }
  void Rename(const unsigned short*, const unsigned short*) override { Step("Rename", 0); }
  void CreateDir(const unsigned short*, const file_access_internals*) override { Step("CreateDir", 0); }
  void RemoveDir(const unsigned short*) override { Step("RemoveDir", 0); }

 private:
  static std::string Narrow(const unsigned short* t) {
    std::string out;
    while (t && *t) out.push_back(static_cast<char>(*t++));
    return out;
  }
  template <class R>
  R Step(const std::string& name, R result) {
    m_log.push_back(name);
    for (const std::string& f : failing)
      if (f == name) {
        SetError(Fail(File::kOpenError));
        return R{};
      }
    ClearError();
    return result;
  }
  Log& m_log;
};

// A file that fails the operations named in `failing`, else acts on memory.
class ScriptedFile : public rio_file {
 public:
  explicit ScriptedFile(Log& log) : m_log(log), m_memory(Common::CreateMemoryFile()) {}
  ~ScriptedFile() override { m_log.push_back("~file"); }
  std::vector<std::string> failing;

  void Read(void* b, unsigned long n, unsigned long& done) override {
    done = 0;
    if (Failing("Read")) return;
    m_memory->Read(b, n, done);
  }
  void Write(const void* b, unsigned long n, unsigned long& done) override {
    done = 0;
    if (Failing("Write")) return;
    m_memory->Write(b, n, done);
  }
  long long Seek(long long p) override { return Failing("Seek") ? -7 : m_memory->Seek(p); }
  long long SeekRel(long long d) override { return Failing("SeekRel") ? -7 : m_memory->SeekRel(d); }
  long long SeekEnd(long long d) override { return Failing("SeekEnd") ? -7 : m_memory->SeekEnd(d); }
  void Truncate(long long s) override {
    if (!Failing("Truncate")) m_memory->Truncate(s);
  }
  long long Position() { return m_memory->SeekRel(0); }

 private:
  bool Failing(const std::string& name) {
    m_log.push_back(name);
    for (const std::string& f : failing)
      if (f == name) {
        SetError(Fail(File::kReadError));
        return true;
      }
    return false;
  }
  Log& m_log;
  std::unique_ptr<Common::MemoryFile> m_memory;
};

class ScriptedIterator : public i_dir::iterator {
 public:
  explicit ScriptedIterator(Log& log) : m_log(log) {}
  ~ScriptedIterator() override { m_log.push_back("~iterator"); }
  int position = 0;
  void Next() override {
    m_log.push_back("Next");
    if (++position == 2) SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  }
  file_identifier* GetIdentifier() override { return nullptr; }
  const unsigned short* FileName() override { return m_name; }
  long long Size() override { return 10 + position; }
  file_type FileType() override { return FILE_TYPE_REGULAR; }

 private:
  const unsigned short m_name[2] = {'n', 0};
  Log& m_log;
};

TEST(DirDelegate, ErrorsAreTakenOverFromTheWrappedDirectory) {
  Log log;
  auto* inner = new ScriptedDir(log);
  rio_dir_delegate dir(inner);
  inner->failing = {"OpenI", "Remove"};
  const unsigned short name[] = {'a', 0};
  EXPECT_EQ(dir.OpenI(name, true), nullptr);
  Common::Error error = dir.GetError();
  EXPECT_EQ(error.GetCode(), File::kOpenError);
  EXPECT_TRUE(inner->GetError().IsSuccess());

  dir.Remove(name);
  EXPECT_TRUE(dir.IsErrorPending());
  dir.Rename(name, name);  // forwarded despite the pending error, which it replaces
  EXPECT_TRUE(dir.GetError().IsSuccess());

  dir.Remove(name);
  const Common::Error innerRecord = dir.PeekError();
  EXPECT_TRUE(dir.IsPathSeparator('|'));
  EXPECT_EQ(dir.PathSeparator(), '|');
  EXPECT_TRUE(dir.IsNativePath());
  EXPECT_EQ(dir.PeekError().GetData(), innerRecord.GetData());  // left alone
  EXPECT_EQ(dir.CompareDir(&dir), DIR_COMPARE_INSIDE);
  EXPECT_EQ(dir.CompareIDs(nullptr, nullptr), 5);
  EXPECT_FALSE(dir.IsErrorPending());
}

TEST(DirDelegate, DefaultsThatReachTheWrappedDirectory) {
  Log log;
  auto* inner = new ScriptedDir(log);
  rio_dir_delegate dir(inner);
  // The read side's defaults answer through the wrapped directory.
  long long total = 1, free = 1, available = 1;
  dir.GetDriveSize(total, free, available);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
  EXPECT_FALSE(inner->IsErrorPending());
  EXPECT_EQ(dir.DriveType(), FILE_TYPE_UNKNOWN_DRIVE);
  EXPECT_EQ(dir.FullPath(), nullptr);

  // Unhandled requests: the wrapped object's 0x4000E, from every base.
  ioctl_argument request{IoctlCode("ABCD")};
  dir.IOCTL(request);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
  static_cast<o_dir&>(dir).IOCTL(request);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
  static_cast<file_object&>(dir).IOCTL(request);
  EXPECT_EQ(dir.GetError().GetCode(), File::kUnsupported);
  EXPECT_FALSE(inner->IsErrorPending());
  EXPECT_EQ(request.code, IoctlCode("ABCD"));

  // OpenRIODir: the wrapped directory opens ".", the delegate hands that out.
  Log otherLog;
  auto* other = new ScriptedDir(otherLog);
  inner->dirToHand = other;
  std::unique_ptr<rio_dir> self(dir.OpenRIODir());
  EXPECT_EQ(self.get(), other);
  EXPECT_EQ(log.back(), "OpenDir");
  EXPECT_EQ(log[log.size() - 2], "OpenDir .");
  inner->dirToHand = nullptr;

  // Iterators are the wrapped directory's own.
  auto* it = new ScriptedIterator(log);
  inner->iteratorToHand = it;
  std::unique_ptr<i_dir::iterator> got(dir.GetIterator());
  EXPECT_EQ(got.get(), it);
  inner->iteratorToHand = nullptr;
}

TEST(DirDelegate, ReadOnlyDelegateHasNoReadWriteView) {
  Log log;
  ri_dir_delegate dir(new ScriptedDir(log));
  EXPECT_EQ(dir.OpenRIODir(), nullptr);
  EXPECT_EQ(dir.CompareIDs(nullptr, nullptr), 5);
}

TEST(DirDelegate, DestroysTheWrappedDirectory) {
  Log log;
  { rio_dir_delegate dir(new ScriptedDir(log)); }
  EXPECT_EQ(log, Log{"~dir"});
  { rio_dir_delegate empty(nullptr); }  // harmless
}

TEST(FileDelegate, RefusesEverythingWhileAnErrorIsPending) {
  Log log;
  auto* inner = new ScriptedFile(log);
  rio_file_delegate file(inner);
  unsigned long done = 0;
  file.Write("0123456789", 10, done);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(file.Seek(2), 2);
  inner->failing = {"Read"};
  char out[4];
  file.Read(out, 4, done);
  EXPECT_EQ(done, 0u);
  ASSERT_TRUE(file.IsErrorPending());
  EXPECT_FALSE(inner->IsErrorPending());
  inner->failing.clear();

  log.clear();
  done = 99;
  file.Read(out, 4, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file.Seek(7), 0);
  EXPECT_EQ(file.SeekEnd(0), 0);
  EXPECT_EQ(file.Size(), 0);
  EXPECT_EQ(file.Rewind(), 0);
  file.Truncate(0);
  file.Write("x", 1, done);
  EXPECT_EQ(done, 0u);
  ioctl_argument request{IoctlCode("ABCD")};
  file.IOCTL(request);
  EXPECT_TRUE(log.empty());  // nothing reached the wrapped file
  EXPECT_EQ(inner->Position(), 2);
  EXPECT_EQ(file.GetError().GetCode(), File::kReadError);

  file.Read(out, 4, done);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(std::string(out, 4), "2345");
  EXPECT_EQ(file.Size(), 10);
  i_file& exact = file;
  exact.Read(out, 4);  // 6789
  exact.Read(out, 4);  // end: the delegate's own exact read reports it
  EXPECT_EQ(file.GetError().GetCode(), File::kEof);
  file.LockShared(0, 1, false);
  EXPECT_EQ(file.GetError().GetCode(), File::kUnsupported);
  EXPECT_FALSE(inner->IsErrorPending());
}

TEST(FileDelegate, ReadOnlyDelegate) {
  Log log;
  auto* inner = new ScriptedFile(log);
  unsigned long done = 0;
  inner->Write("abc", 3, done);
  inner->Seek(0);
  ri_file_delegate file(inner);
  inner->failing = {"SeekRel"};
  EXPECT_EQ(file.SeekRel(1), -7);  // the wrapped result, unchanged
  EXPECT_EQ(file.GetError().GetCode(), File::kReadError);
  char out[3];
  file.Read(out, 3, done);
  EXPECT_EQ(std::string(out, done), "abc");
}

// The arrangement of the mounted-file classes: the wrapped file goes before
// the other base gives up its use of the mount.
struct UseCount {
  explicit UseCount(Log& log) : m_log(log) { m_log.push_back("use"); }
  ~UseCount() { m_log.push_back("unuse"); }
  Log& m_log;
};
class MountedLikeFile : public UseCount, public rio_file_delegate {
 public:
  MountedLikeFile(Log& log, rio_file* file) : UseCount(log), rio_file_delegate(file) {}
};

TEST(FileDelegate, DestroysTheWrappedFileFirst) {
  Log log;
  { MountedLikeFile file(log, new ScriptedFile(log)); }
  EXPECT_EQ(log, (Log{"use", "~file", "unuse"}));
}

TEST(IteratorDelegate, RefusalResultsWhileAnErrorIsPending) {
  Log log;
  auto* inner = new ScriptedIterator(log);
  idir_iterator_delegate it(inner);
  EXPECT_EQ(it.Size(), 10);
  it.Next();
  EXPECT_FALSE(it.IsErrorPending());
  EXPECT_EQ(it.Size(), 11);
  // Defaults of the wrapped iterator come through as they are.
  EXPECT_EQ(it.OwnerID(), 0xFFFFFFFFu);
  EXPECT_EQ(it.HardLinkCount(), 1u);
  it.Next();  // the end
  ASSERT_TRUE(it.IsErrorPending());
  log.clear();
  it.Next();
  EXPECT_EQ(inner->position, 2);
  EXPECT_EQ(it.FileType(), static_cast<file_type>(137));
  EXPECT_EQ(it.FileName(), nullptr);
  EXPECT_EQ(it.GetIdentifier(), nullptr);
  EXPECT_EQ(it.SymbolicLinkTarget(), nullptr);
  EXPECT_FALSE(it.IsHidden());
  EXPECT_FALSE(it.HasSubdirectories());
  EXPECT_EQ(it.OwnerID(), 0u);
  EXPECT_EQ(it.UnixPermissions(), 0u);
  EXPECT_EQ(it.HardLinkCount(), 0u);
  EXPECT_EQ(it.Size(), 0);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(it.GetError().GetCode(), File::kEof);
  EXPECT_EQ(it.FileName()[0], 'n');
}

}  // namespace
