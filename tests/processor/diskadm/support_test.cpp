#include "processor/diskadm/support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"

namespace support_test {

using Processor::String;

Common::WString W(const std::string& utf8) { return String(String::fromUTF8(utf8)).ToWString(); }

std::string N(const unsigned short* text) {
  if (!text) return "<null>";
  std::string out;
  String(Common::WString(text)).toUTF8String(out);
  return out;
}

std::string N(const String& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string("<missing>");
}

// The full path of the item `ident` names in `dir`, or of `dir` itself.
std::string PathOf(i_dir* dir, const file_identifier* ident) {
  if (!dir) return "<no dir>";
  if (!ident) return N(dir->FullPath());
  const std::unique_ptr<i_dir::iterator> item(dir->GetIterator(ident));
  if (!item) return "<no item>";
  std::string base = N(dir->FullPath());
  if (base.empty() || base.back() != '/') base += '/';
  return base + N(item->FileName());
}

// A tree with a space and non-ASCII letters in its names, and a link.
class SupportTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new Testing::TempDir();
    const std::string root = tmp->Path();
    ASSERT_EQ(Testing::RunShell("cd '" + root + "' && mkdir -p 'Daten Ärger/Übersicht' plain/inner && "
                                "touch 'Daten Ärger/Bericht über.txt' plain/file && ln -s plain/inner link"),
              0);
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  void SetUp() override { base.reset(OSFiles()->OpenDir(W(tmp->Path()).c_str())); }

  static Testing::TempDir* tmp;
  std::unique_ptr<i_dir> base;
};

Testing::TempDir* SupportTree::tmp = nullptr;

TEST(SupportLog, AnErrorWithItsOwnMessageIsLoggedAloneAndOneWithoutGetsTheContext) {
  Testing::RecordingTraceSink sink;
  const Common::Error own(COMMON_LOCATION, 0x40011, "The backup place is gone.");
  DaProcessor::LogError(own, String(u"Opening the place"));
  const Common::Error bare(COMMON_LOCATION, 0x10424);
  DaProcessor::LogError(bare, String(u"Opening the place"));
  DaProcessor::LogError(Common::Error(), String(u"Nothing failed"));

  const std::vector<Testing::RecordedEvent> events = sink.Events(Common::kEventError);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].module, 4u);
  EXPECT_EQ(events[0].code, 0x11u);
  EXPECT_NE(events[0].text.find("The backup place is gone."), std::string::npos) << events[0].text;
  EXPECT_EQ(events[0].text.find("Opening the place"), std::string::npos) << events[0].text;
  EXPECT_EQ(events[1].module, 1u);
  EXPECT_EQ(events[1].code, 0x424u);
  EXPECT_EQ(events[1].text.rfind("Opening the place\n", 0), 0u) << events[1].text;
  EXPECT_EQ(events[2].module, 0u);
  EXPECT_EQ(events[2].code, 0u);
  EXPECT_EQ(events[2].text.rfind("Nothing failed\n", 0), 0u) << events[2].text;
}

TEST(SupportEscape, SpecialsBecomeDecimalReferences) {
  const struct {
    std::u16string source;
    std::string escaped;
  } cases[] = {
      {u"R&D", "R&#38;D"},
      {u"/", "&#47;"},
      {u"", ""},
      {u"a<b", "a&#60;b"},
      {u"<>&\"'\\/|", "&#60;&#62;&#38;&#34;&#39;&#92;&#47;&#124;"},
      {u"Übersicht 1-2", "Übersicht 1-2"},
  };
  for (const auto& c : cases) {
    String out(u"stale");
    DaProcessor::ApplyEscapement(String(c.source.c_str()), out);
    EXPECT_EQ(N(out), c.escaped) << N(String(c.source.c_str()));
  }
  String out;
  DaProcessor::ApplyEscapement(String(u"x-y&z"), out, String(u"-"));
  EXPECT_EQ(N(out), "x&#45;y&z");
}

TEST_F(SupportTree, FindInDirectoryIgnoresTrailingSeparatorsAndFindsTheBaseForADot) {
  const std::string root = RealPath(tmp->Path());
  const struct {
    std::string path;
    std::string found;  // the full path of what was found
  } cases[] = {
      {"plain/file", root + "/plain/file"},
      {"plain/inner/", root + "/plain/inner"},
      {"plain/inner///", root + "/plain/inner"},
      {"Daten Ärger/Bericht über.txt", root + "/Daten Ärger/Bericht über.txt"},
      {"Daten Ärger/Übersicht/", root + "/Daten Ärger/Übersicht"},
      {"link", root + "/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<i_dir> dir;
    std::unique_ptr<file_identifier> ident;
    ASSERT_TRUE(DaProcessor::FindInDirectory(base.get(), W(c.path).c_str(), &dir, &ident));
    ASSERT_TRUE(ident);
    EXPECT_EQ(PathOf(dir.get(), ident.get()), c.found);
    // Without an identifier only the directory holding the item is asked for.
    std::unique_ptr<i_dir> only;
    ASSERT_TRUE(DaProcessor::FindInDirectory(base.get(), W(c.path).c_str(), &only, nullptr));
    EXPECT_EQ(RealPath(N(only->FullPath())), RealPath(N(dir->FullPath())));
  }
  std::unique_ptr<i_dir> dir(OSFiles()->OpenDir(W("/").c_str()));
  std::unique_ptr<file_identifier> ident;
  EXPECT_FALSE(DaProcessor::FindInDirectory(base.get(), W("plain/absent").c_str(), &dir, &ident));
  EXPECT_FALSE(dir);
  EXPECT_FALSE(ident);
}

TEST_F(SupportTree, ResolvePathsGivesTheBaseForAnEmptyPathAndHandsBackTheMissingOnes) {
  const std::string root = RealPath(tmp->Path());
  Testing::RecordingTraceSink sink;
  const std::list<String> paths = {String(String::fromUTF8("Daten Ärger/Übersicht/")), String(), String(u"plain/gone"),
                                   String(u"plain/file"), String(u"nowhere/")};
  std::list<DaProcessor::DirAndIdent> out;
  const std::vector<String> missing =
      DaProcessor::ResolvePaths(base.get(), paths, &out, String(u"The path {0} is not found and is left out."));

  ASSERT_EQ(out.size(), 3u);
  auto it = out.begin();
  EXPECT_EQ(PathOf(it->dir.get(), it->ident.get()), root + "/Daten Ärger/Übersicht");
  ++it;
  EXPECT_FALSE(it->ident);
  ASSERT_TRUE(it->dir);
  EXPECT_EQ(RealPath(N(it->dir->FullPath())), root);
  ++it;
  EXPECT_EQ(PathOf(it->dir.get(), it->ident.get()), root + "/plain/file");

  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(N(missing[0]), "plain/gone");
  EXPECT_EQ(N(missing[1]), "nowhere/");
  const std::vector<Testing::RecordedEvent> events = sink.Events(Common::kEventError, 4);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].code, 17u);
  EXPECT_EQ(events[0].text, "The path plain/gone is not found and is left out.");
  EXPECT_EQ(events[1].text, "The path nowhere/ is not found and is left out.");
}

TEST_F(SupportTree, ResolvePathInVfsGivesTheParentAndTheFolderOrAClearErrorAndAChosenRootIsItself) {
  const std::shared_ptr<FileManagement::VfsProvidersRepo> repo = FileManagement::VFSProviderManager::CreateProvidersRepo();
  FileManagement::GetDefaultVfsProviders(repo);
  FileManagement::RegisterVfsProviders(repo);

  const std::string folder = tmp->Join("Daten Ärger/Übersicht");
  i_dir::dir_and_ident out{nullptr, nullptr};
  const Common::Error result = DaProcessor::ResolvePathInVFS(W(folder), Common::Credentials(), out);
  ASSERT_TRUE(result.IsSuccess()) << N(String(result.GetText()));
  const std::unique_ptr<i_dir> parent(out.dir);
  const std::unique_ptr<const file_identifier> ident(out.id);
  ASSERT_TRUE(parent);
  ASSERT_TRUE(ident);
  EXPECT_EQ(RealPath(N(parent->FullPath())), RealPath(tmp->Join("Daten Ärger")));
  EXPECT_EQ(PathOf(parent.get(), ident.get()), RealPath(folder));

  for (const std::string& path : {std::string("/"), tmp->Join("plain/absent")}) {
    SCOPED_TRACE(path);
    i_dir::dir_and_ident none{nullptr, nullptr};
    const Common::Error error = DaProcessor::ResolvePathInVFS(W(path), Common::Credentials(), none);
    EXPECT_TRUE(error.Failed());
    EXPECT_EQ(none.dir, nullptr);
    EXPECT_EQ(none.id, nullptr);
  }
  i_dir::dir_and_ident none{nullptr, nullptr};
  const Common::Error root = DaProcessor::ResolvePathInVFS(W("/"), Common::Credentials(), none);
  EXPECT_EQ(root.GetCode(), File::kNotFound);
  EXPECT_NE(N(String(root.GetText())).find(": /"), std::string::npos) << N(String(root.GetText()));

  // A path chosen to back up: the root stands as the folder itself, any
  // other folder as for ResolvePathInVFS, and a missing one fails alike.
  i_dir::dir_and_ident top{nullptr, nullptr};
  ASSERT_TRUE(DaProcessor::ResolveChosenPathInVFS(W("/"), Common::Credentials(), top).IsSuccess());
  const std::unique_ptr<i_dir> topDir(top.dir);
  ASSERT_TRUE(topDir);
  EXPECT_EQ(top.id, nullptr);
  EXPECT_EQ(N(topDir->FullPath()), "/");
  i_dir::dir_and_ident chosen{nullptr, nullptr};
  ASSERT_TRUE(DaProcessor::ResolveChosenPathInVFS(W(folder), Common::Credentials(), chosen).IsSuccess());
  const std::unique_ptr<i_dir> chosenParent(chosen.dir);
  const std::unique_ptr<const file_identifier> chosenIdent(chosen.id);
  ASSERT_TRUE(chosenParent && chosenIdent);
  EXPECT_EQ(PathOf(chosenParent.get(), chosenIdent.get()), RealPath(folder));
  i_dir::dir_and_ident absent{nullptr, nullptr};
  EXPECT_TRUE(DaProcessor::ResolveChosenPathInVFS(W(tmp->Join("plain/absent")), Common::Credentials(), absent).Failed());
  EXPECT_EQ(absent.dir, nullptr);
  EXPECT_EQ(absent.id, nullptr);
  FileManagement::VFSProviderManager::ResetProvider(W("avfs:/local"));
}

}  // namespace support_test
