#include "processor/file/file_identifier.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/temp_dir.h"

namespace file_identifier_test {

using Processor::FileIdentifier;
using Processor::String;

std::string Utf8(const String& text) { return text.ToUtf8(); }

String S(const char* text) { return String::FromUtf8(text); }

std::string ReadAll(i_file* file) {
  std::string out;
  char buffer[64];
  for (;;) {
    unsigned long got = 0;
    file->Read(buffer, sizeof buffer, got);
    if (got == 0 || file->IsErrorPending()) return out;
    out.append(buffer, got);
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileIdentifiers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(m_temp.Join("a")) << "alpha";
    std::ofstream(m_temp.Join("b")) << "beta";
  }
  std::unique_ptr<posix_dir> Dir() { return std::make_unique<posix_dir>(m_temp.Path()); }
  // The native identifier of an entry, from a listing of its own.
  std::unique_ptr<file_identifier> Id(const char* name) {
    auto dir = Dir();
    std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(Common::Utf8ToWString(name).c_str()));
    return std::unique_ptr<file_identifier>(entry ? entry->GetIdentifier() : nullptr);
  }
  Testing::TempDir m_temp;
};

TEST_F(FileIdentifiers, EachConstructorGivesAnIdentifierThatOutlivesWhatItWasBuiltFrom) {
  struct Case {
    const char* name;
    std::function<FileIdentifier(posix_dir*, i_dir::iterator*, file_identifier*)> make;
    bool writable;
    bool byName;
  };
  const Case cases[] = {
      {"read-only by name", [](posix_dir* d, i_dir::iterator*, file_identifier*) {
         return FileIdentifier(static_cast<i_dir*>(d), S("a"));
       }, false, true},
      {"read-write by name", [](posix_dir* d, i_dir::iterator*, file_identifier*) {
         return FileIdentifier(static_cast<rio_dir*>(d), S("a"));
       }, true, true},
      {"read-only by identifier", [](posix_dir* d, i_dir::iterator*, file_identifier* id) {
         return FileIdentifier(static_cast<i_dir*>(d), id);
       }, false, false},
      {"read-write by identifier", [](posix_dir* d, i_dir::iterator*, file_identifier* id) {
         return FileIdentifier(static_cast<rio_dir*>(d), id);
       }, true, false},
      {"read-only from an iterator", [](posix_dir* d, i_dir::iterator* it, file_identifier*) {
         return FileIdentifier(static_cast<i_dir*>(d), it);
       }, false, false},
      {"read-write from an iterator", [](posix_dir* d, i_dir::iterator* it, file_identifier*) {
         return FileIdentifier(static_cast<rio_dir*>(d), it);
       }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FileIdentifier> original;
    {
      auto dir = Dir();
      std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(Common::Utf8ToWString("a").c_str()));
      ASSERT_TRUE(entry);
      std::unique_ptr<file_identifier> id(entry->GetIdentifier());
      original = std::make_unique<FileIdentifier>(c.make(dir.get(), entry.get(), id.get()));
      // The iterator stays where it was and stays the caller's.
      EXPECT_EQ(Common::WStringToUtf8(Common::WString(entry->FileName())), "a");
    }
    // The seventh constructor: a copy that outlives its source.
    const FileIdentifier copy(*original);
    original.reset();
    const FileIdentifier& f = copy;

    ASSERT_NE(f.GetDir(), nullptr);
    EXPECT_EQ(f.GetRIODir() != nullptr, c.writable);
    if (c.writable) {
      EXPECT_EQ(static_cast<i_dir*>(f.GetRIODir()), f.GetDir());
    }
    EXPECT_EQ(Utf8(f.GetFileName()), "a");
    std::unique_ptr<i_dir::iterator> listed(f.GetIterator());
    ASSERT_TRUE(listed);
    EXPECT_EQ(Common::WStringToUtf8(Common::WString(listed->FileName())), "a");
    EXPECT_EQ(listed->Size(), 5);
    std::unique_ptr<i_file> in(f.OpenI());
    ASSERT_TRUE(in);
    EXPECT_EQ(ReadAll(in.get()), "alpha");
    in.reset();

    std::unique_ptr<o_file> out(f.OpenO());
    EXPECT_EQ(out != nullptr, c.writable);
    if (out) {
      unsigned long done = 0;
      out->Write("ALPHA", 5, done);
      EXPECT_EQ(done, 5u);
      out.reset();
      EXPECT_EQ(Slurp(m_temp.Join("a")), "ALPHA");
      std::ofstream(m_temp.Join("a")) << "alpha";
    }
    // Only a read-write identifier by name creates its entry.
    unlink(m_temp.Join("a").c_str());
    std::unique_ptr<o_file> made(f.Create());
    EXPECT_EQ(made != nullptr, c.writable && c.byName);
    made.reset();
    EXPECT_EQ(access(m_temp.Join("a").c_str(), F_OK) == 0, c.writable && c.byName);
    std::ofstream(m_temp.Join("a")) << "alpha";
  }
}

TEST_F(FileIdentifiers, ByIdentifierAGoneEntryHasAnEmptyNameAndByNameItKeepsIt) {
  auto dir = Dir();
  std::unique_ptr<file_identifier> id = Id("b");
  ASSERT_TRUE(id);
  const FileIdentifier byId(static_cast<rio_dir*>(dir.get()), id.get());
  const FileIdentifier byName(static_cast<rio_dir*>(dir.get()), S("b"));
  dir.reset();
  ASSERT_EQ(unlink(m_temp.Join("b").c_str()), 0);
  EXPECT_EQ(Utf8(byId.GetFileName()), "");
  EXPECT_EQ(byId.GetDir()->GetError().GetCode(), File::kNotFound);  // the reason stays there
  EXPECT_EQ(Utf8(byName.GetFileName()), "b");
  EXPECT_EQ(std::unique_ptr<i_file>(byName.OpenI()), nullptr);
  EXPECT_TRUE(byName.GetDir()->GetError().Failed());
  EXPECT_EQ(std::unique_ptr<i_dir::iterator>(byName.GetIterator()), nullptr);
}

TEST_F(FileIdentifiers, WithoutADirectoryOrAnImplementationEveryOperationIsEmpty) {
  const FileIdentifier lone(static_cast<i_dir*>(nullptr), S("a"));
  EXPECT_EQ(lone.GetDir(), nullptr);
  EXPECT_EQ(std::unique_ptr<i_file>(lone.OpenI()), nullptr);
  EXPECT_EQ(std::unique_ptr<i_dir::iterator>(lone.GetIterator()), nullptr);
  EXPECT_EQ(Utf8(lone.GetFileName()), "a");
  FileIdentifier copy(lone);
  EXPECT_TRUE(copy.HasImplementation());
  EXPECT_EQ(copy.GetDir(), nullptr);
  // An assignment copies deeply too.
  auto dir = Dir();
  const FileIdentifier other(static_cast<rio_dir*>(dir.get()), S("b"));
  copy = other;
  dir.reset();
  std::unique_ptr<i_file> in(copy.OpenI());
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadAll(in.get()), "beta");
}

// An iterator whose entries have no identifier of their own.
class NamesOnlyIterator : public i_dir::iterator {
 public:
  void Next() override { ++moved; }
  file_identifier* GetIdentifier() override { return nullptr; }
  const unsigned short* FileName() override { return m_name.c_str(); }
  long long Size() override { return 4; }
  file_type FileType() override { return FILE_TYPE_REGULAR; }
  int moved = 0;

 private:
  Common::WString m_name = Common::Utf8ToWString("b");
};

TEST_F(FileIdentifiers, AnEntryWithoutAnIdentifierIsNamedByItsName) {
  auto dir = Dir();
  NamesOnlyIterator entry;
  const FileIdentifier readOnly(static_cast<i_dir*>(dir.get()), &entry);
  const FileIdentifier readWrite(static_cast<rio_dir*>(dir.get()), &entry);
  dir.reset();
  EXPECT_EQ(entry.moved, 0);
  for (const FileIdentifier* f : {&readOnly, &readWrite}) {
    EXPECT_EQ(Utf8(f->GetFileName()), "b");
    std::unique_ptr<i_file> in(f->OpenI());
    ASSERT_TRUE(in);
    EXPECT_EQ(ReadAll(in.get()), "beta");
  }
  // Named by its name, the read-write one can make it again.
  ASSERT_EQ(unlink(m_temp.Join("b").c_str()), 0);
  EXPECT_EQ(std::unique_ptr<o_file>(readOnly.Create()), nullptr);
  EXPECT_NE(std::unique_ptr<o_file>(readWrite.Create()), nullptr);
  EXPECT_EQ(access(m_temp.Join("b").c_str(), F_OK), 0);
}

// ---------------------------------------------------------------------------

TEST(CreateDirectory, AnExistingFolderIsSuccessAndLeavesNoError) {
  Testing::TempDir temp;
  posix_dir dir(temp.Path());
  EXPECT_TRUE(Processor::CreateDirectory(&dir, S("new"), nullptr));
  struct stat st {};
  ASSERT_EQ(stat(temp.Join("new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(Processor::CreateDirectory(&dir, S("new"), nullptr));
  EXPECT_FALSE(dir.IsErrorPending());
  // A file at the name is no folder to go on with.
  std::ofstream(temp.Join("file")) << "x";
  EXPECT_FALSE(Processor::CreateDirectory(&dir, S("file"), nullptr));
  EXPECT_FALSE(dir.IsErrorPending());
  // Nor is a folder whose parent is missing.
  posix_dir missing(temp.Join("missing"));
  EXPECT_FALSE(Processor::CreateDirectory(&missing, S("child"), nullptr));
  EXPECT_FALSE(missing.IsErrorPending());
  EXPECT_FALSE(Processor::CreateDirectory(nullptr, S("x"), nullptr));
}

TEST(IsFileExists, AnswersForEntriesAndNotForPathsUnderMissingFolders) {
  Testing::TempDir temp;
  std::ofstream(temp.Join("file")) << "x";
  ASSERT_EQ(symlink("nowhere", temp.Join("dangling").c_str()), 0);
  ASSERT_EQ(mkdir(temp.Join("folder").c_str(), 0755), 0);
  const struct {
    std::string path;
    bool exists;
  } cases[] = {
      {temp.Join("file"), true},          {temp.Join("folder"), true},        {temp.Join("dangling"), true},
      {temp.Join("absent"), false},       {temp.Join("missing/file"), false}, {temp.Join("file/below"), false},
      {temp.Join("missing/a/b/c"), false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Processor::IsFileExists(S(c.path.c_str())), c.exists) << c.path;
  }
  EXPECT_FALSE(OSFiles()->IsErrorPending());
}

}  // namespace file_identifier_test
