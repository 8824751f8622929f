// File selections over a tree made with coreutils: both ways of building
// one list their items in order, each item serves as its file or folder
// (path by realpath, size and times by stat) and as a credential, holders
// outlive the selection, and the caller's initializers, directories and
// identifiers stay the caller's.

#include "processor/file/file_selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "file/unix/posix_dir.h"
#include "processor/file/file_interfaces.h"
#include "tests/processor/file/file_model_fixture.h"

namespace file_selection_test {

using namespace Processor;
using FileModelTest::S;
using FileModelTest::Utf8;
using Testing::Quote;

// A password no text may show.
const char* const kSecret = "pw-Marker-7f3a";

class FileSelections : public ::testing::Test {
 protected:
  void SetUp() override {
    FileModelTest::MakeTree(m_temp.Path());
    m_dir = std::make_unique<posix_dir>(m_temp.Path());
    m_sub = std::unique_ptr<rio_dir>(m_dir->OpenDir(S("dir").GetTerminatedBuffer()));
    ASSERT_TRUE(m_sub);
  }

  // A new identifier of `name` in `dir` (caller owns).
  static file_identifier* Id(i_dir* dir, const std::string& name) {
    std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(S(name).GetTerminatedBuffer()));
    return entry ? entry->GetIdentifier() : nullptr;
  }

  std::string Stat(const std::string& path, const char* format) const {
    return Testing::Capture("stat -c '" + std::string(format) + "' -- " + Quote(path));
  }

  // What the items of one list stand for: full path, size and times as
  // one line each.
  static std::vector<std::string> Describe(InterfaceIterator* it) {
    std::vector<std::string> out;
    for (; it->valid(); it->next()) {
      AutoRef<Interface> item = *it;
      AutoRef<FileHolder> holder = InterfaceCast<FileHolder>(item.get());
      if (!holder) {
        out.push_back("no holder");
        continue;
      }
      const bool folder = static_cast<bool>(InterfaceCast<FolderRead>(item.get()));
      out.push_back(Utf8(holder->GetFullPath()) + " " + (folder ? "" : std::to_string(holder->GetSize()) + " ") +
                    std::to_string(static_cast<long long>(std::llround(holder->ModificationTime().GetValue()))) +
                    " " + std::to_string(static_cast<long long>(std::llround(holder->AccessTime().GetValue()))));
    }
    return out;
  }

  // The same from realpath and stat.
  std::string Expected(const std::string& relative, bool folder) const {
    const std::string path = m_temp.Join(relative);
    std::string real = Testing::Capture("realpath -s -- " + Quote(path));
    real.pop_back();
    const long long modified = std::llround(std::stod(Stat(path, "%.3Y")) * 1000.0);
    const long long accessed = std::llround(std::stod(Stat(path, "%.3X")) * 1000.0);
    std::string size = Stat(path, "%s");
    size.pop_back();
    return real + (folder ? "/ " : " " + size + " ") + std::to_string(modified) + " " + std::to_string(accessed);
  }

  Testing::TempDir m_temp;
  std::unique_ptr<posix_dir> m_dir;
  std::unique_ptr<rio_dir> m_sub;
};

TEST_F(FileSelections, BothWaysOfBuildingListTheEntriesInOrderAsStatAndRealpathShow) {
  std::unique_ptr<file_identifier> plain(Id(m_dir.get(), "plain.txt"));
  std::unique_ptr<file_identifier> wide(Id(m_dir.get(), FileModelTest::NonAsciiName()));
  std::unique_ptr<file_identifier> longName(Id(m_dir.get(), FileModelTest::LongName()));
  std::unique_ptr<file_identifier> link(Id(m_dir.get(), "link"));
  std::unique_ptr<file_identifier> sub(Id(m_dir.get(), "dir"));
  ASSERT_TRUE(plain && wide && longName && link && sub);

  const std::vector<std::string> included = {Expected("plain.txt", false), Expected("dir", true),
                                             Expected(FileModelTest::NonAsciiName(), false),
                                             Expected("dir", true)};
  const std::vector<std::string> excluded = {Expected(FileModelTest::LongName(), false), Expected("link", false)};

  std::list<FileSelection::Initializer> in, out;
  in.push_back({m_dir.get(), plain.get(), S(""), S("")});
  in.push_back({m_sub.get(), nullptr, S(""), S("")});
  in.push_back({m_dir.get(), wide.get(), S("user"), S(kSecret)});
  in.push_back({m_dir.get(), sub.get(), S(""), S("")});
  out.push_back({m_dir.get(), longName.get(), S(""), S("")});
  out.push_back({m_dir.get(), link.get(), S(""), S("")});
  AutoRef<FileSelection> byInitializers = CreateSelection(in, out);

  const std::list<i_dir::dir_and_ident> pairsIn = {
      {m_dir.get(), plain.get()}, {m_sub.get(), nullptr}, {m_dir.get(), wide.get()}, {m_dir.get(), sub.get()}};
  const std::list<i_dir::dir_and_ident> pairsOut = {{m_dir.get(), longName.get()}, {m_dir.get(), link.get()}};
  AutoRef<FileSelection> byPairs = CreateSelection(pairsIn, pairsOut);

  // The caller's lists, directories and identifiers go; the selections stay.
  in.clear();
  out.clear();
  plain.reset();
  wide.reset();
  sub.reset();
  m_sub.reset();

  for (FileSelection* selection : {byInitializers.get(), byPairs.get()}) {
    std::unique_ptr<InterfaceIterator> included_it(selection->GetIncluded());
    std::unique_ptr<InterfaceIterator> excluded_it(selection->GetExcluded());
    EXPECT_EQ(Describe(included_it.get()), included);
    EXPECT_EQ(Describe(excluded_it.get()), excluded);
  }

  // Credentials: copied by the initializer form, empty by the pair form.
  auto third = [](FileSelection* selection) {
    std::unique_ptr<InterfaceIterator> it(selection->GetIncluded());
    it->next();
    it->next();
    AutoRef<Interface> item = *it;
    return InterfaceCast<Credential>(item.get());
  };
  String user, password;
  AutoRef<Credential> withLogin = third(byInitializers.get());
  ASSERT_TRUE(withLogin);
  withLogin->GetUserName(user);
  withLogin->GetPassword(password);
  EXPECT_EQ(Utf8(user), "user");
  EXPECT_EQ(Utf8(password), kSecret);
  EXPECT_TRUE(withLogin->IsExist());
  AutoRef<Credential> withoutLogin = third(byPairs.get());
  ASSERT_TRUE(withoutLogin);
  EXPECT_FALSE(withoutLogin->IsExist());
}

TEST_F(FileSelections, AnItemIsItsCredentialAndAFreshHolderForEveryOtherQuery) {
  std::unique_ptr<file_identifier> plain(Id(m_dir.get(), "plain.txt"));
  AutoRef<FileSelection> selection = CreateSelection(
      std::list<FileSelection::Initializer>{{m_dir.get(), plain.get(), S(""), S("")}}, {});
  EXPECT_TRUE(InterfaceCast<FileSelection>(selection.get()));
  EXPECT_FALSE(InterfaceCast<Credential>(selection.get()));
  EXPECT_EQ(selection->GetInterfaceClass(), InterfaceMetaClass<FileSelection>::GetInstance());

  AutoRef<FileRead> file;
  {
    std::unique_ptr<InterfaceIterator> it(selection->GetIncluded());
    ASSERT_TRUE(it->valid());
    AutoRef<Interface> item = *it;
    AutoRef<Credential> credential = InterfaceCast<Credential>(item.get());
    ASSERT_TRUE(credential);
    EXPECT_EQ(static_cast<Interface*>(credential.get()), item.get());
    EXPECT_EQ(credential->GetInterfaceClass(), InterfaceMetaClass<Credential>::GetInstance());

    AutoRef<FileHolder> first = InterfaceCast<FileHolder>(item.get());
    AutoRef<FileHolder> second = InterfaceCast<FileHolder>(item.get());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(first->Equal(second.get()));
    file = InterfaceCast<FileRead>(item.get());
    ASSERT_TRUE(file);

    // The credential rules.
    EXPECT_FALSE(credential->IsExist());
    EXPECT_TRUE(credential->SetUserName(S("someone")));
    EXPECT_FALSE(credential->IsExist());
    EXPECT_TRUE(credential->SetUserName(S("")));
    EXPECT_TRUE(credential->SetPassword(S(kSecret)));
    EXPECT_FALSE(credential->IsExist());
    EXPECT_TRUE(credential->SetUserName(S("someone")));
    EXPECT_TRUE(credential->IsExist());
    credential->Clear();
    String user, password;
    credential->GetUserName(user);
    credential->GetPassword(password);
    EXPECT_TRUE(user.isEmpty());
    EXPECT_TRUE(password.isEmpty());
    EXPECT_FALSE(credential->IsExist());

    // The iterator stays in its bounds.
    it->prev();
    EXPECT_TRUE(it->valid());
    it->next();
    EXPECT_FALSE(it->valid());
    it->next();
    EXPECT_FALSE(it->valid());
    EXPECT_FALSE(static_cast<AutoRef<Interface>>(*it));
    it->prev();
    EXPECT_TRUE(it->valid());
  }
  // The holder outlives the selection and the caller's directory.
  selection.Reset();
  plain.reset();
  m_sub.reset();
  m_dir.reset();
  file->OpenRead(true);
  char text[12] = {};
  file->Read(text, 11);
  EXPECT_EQ(std::string(text, 11), "hello world");
}

TEST_F(FileSelections, DestroyingTheInitializersLeavesTheirDirectoriesAndIdentifiersUsable) {
  std::unique_ptr<file_identifier> plain(Id(m_dir.get(), "plain.txt"));
  AutoRef<FileSelection> selection;
  {
    auto list = std::make_unique<std::list<FileSelection::Initializer>>();
    list->push_back({m_dir.get(), plain.get(), S("user"), S(kSecret)});
    list->push_back({m_sub.get(), nullptr, S(""), S("")});
    selection = CreateSelection(*list, {});
  }
  // The caller's directory and identifier still work after the list went.
  std::unique_ptr<i_dir::iterator> entry(m_dir->GetIterator(plain.get()));
  ASSERT_TRUE(entry);
  EXPECT_EQ(Utf8(String(entry->FileName())), "plain.txt");
  std::unique_ptr<i_dir::iterator> sub(m_sub->GetSelfIterator());
  ASSERT_TRUE(sub);
  EXPECT_EQ(Utf8(String(sub->FileName())), "dir");
  // And so do the selection's own copies once the caller's are gone.
  plain.reset();
  m_sub.reset();
  std::unique_ptr<InterfaceIterator> it(selection->GetIncluded());
  std::vector<std::string> names;
  for (; it->valid(); it->next()) {
    AutoRef<Interface> item = *it;
    names.push_back(Utf8(InterfaceCast<FileHolder>(item.get())->GetName()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"plain.txt", "dir"}));
}

TEST_F(FileSelections, EmptyListsGiveIteratorsNotValidFromTheStart) {
  AutoRef<FileSelection> selection =
      CreateSelection(std::list<FileSelection::Initializer>{}, std::list<FileSelection::Initializer>{});
  std::unique_ptr<InterfaceIterator> in(selection->GetIncluded());
  std::unique_ptr<InterfaceIterator> out(selection->GetExcluded());
  EXPECT_FALSE(in->valid());
  EXPECT_FALSE(out->valid());
  in->prev();
  EXPECT_FALSE(in->valid());
  AutoRef<FileSelection> fromPairs =
      CreateSelection(std::list<i_dir::dir_and_ident>{}, std::list<i_dir::dir_and_ident>{});
  EXPECT_FALSE(std::unique_ptr<InterfaceIterator>(fromPairs->GetIncluded())->valid());
}

TEST_F(FileSelections, AnItemWithoutADirectoryRaisesNullReferenceWithoutThePassword) {
  AutoRef<FileSelection> selection = CreateSelection(
      std::list<FileSelection::Initializer>{{nullptr, nullptr, S("user"), S(kSecret)}}, {});
  std::unique_ptr<InterfaceIterator> it(selection->GetIncluded());
  ASSERT_TRUE(it->valid());
  AutoRef<Interface> item = *it;
  EXPECT_TRUE(InterfaceCast<Credential>(item.get()));
  bool raised = false;
  try {
    (void)InterfaceCast<FileHolder>(item.get());
  } catch (const Error& error) {
    raised = true;
    EXPECT_EQ(error.GetCode(), 0x10001u);
    EXPECT_EQ(Utf8(String(error.GetText().c_str())).find(kSecret), std::string::npos);
  }
  EXPECT_TRUE(raised);
}

}  // namespace file_selection_test
