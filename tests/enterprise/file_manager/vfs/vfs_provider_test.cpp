// The provider table and resolution, and the local providers. The table is
// process-wide: each test installs what it needs and takes it out again.

#include "enterprise/file_manager/vfs/vfs_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "enterprise/file_manager/vfs/local_provider.h"
#include "fake_dir.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"

namespace vfs_provider_test {

using namespace FileManagement;
using VfsTest::N;
using VfsTest::W;

// Records what reaches it; its VFS objects carry the string they were made for.
class RecordingProvider : public VFSProvider {
 public:
  RecordingProvider(const char* uri, std::vector<std::string>* calls) : m_uri(W(uri)), m_calls(calls) {}
  std::unique_ptr<VFS> GetVFS(const Common::WString& path) const override {
    m_calls->push_back("GetVFS:" + N(path));
    return CreateVFS(nullptr, path);
  }
  std::unique_ptr<VFS> ResolveVFS(const Common::WString& path) const override {
    m_calls->push_back("ResolveVFS:" + N(path));
    return CreateVFS(nullptr, path);
  }
  bool IdentifyParsedPath(const Common::Uri& uri) const override { return IsLocalUri(uri); }
  Common::Uri GetUri() const override { return m_uri; }

 private:
  Common::Uri m_uri;
  std::vector<std::string>* m_calls;
};

class Providers : public ::testing::Test {
 protected:
  void TearDown() override {
    std::vector<Common::WString> keys;
    EnumerateVFS(keys, true);
    for (const Common::WString& key : keys) VFSProviderManager::ResetProvider(key);
  }
  void Register(std::initializer_list<std::pair<const char*, unsigned int>> providers) {
    std::shared_ptr<VfsProvidersRepo> repo = VFSProviderManager::CreateProvidersRepo();
    for (const auto& [uri, flags] : providers)
      repo->Add({std::make_shared<RecordingProvider>(uri, &calls), flags});
    RegisterVfsProviders(repo);
  }
  std::vector<std::string> Keys(bool all) {
    std::vector<Common::WString> keys;
    EnumerateVFS(keys, all);
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(N(k));
    return out;
  }
  std::vector<std::string> calls;
};

unsigned int ThrownCode(const std::function<void()>& call, std::string* scheme = nullptr) {
  try {
    call();
  } catch (const Common::Error& e) {
    if (scheme) {
      const unsigned short* field = e.GetWString("scheme");
      *scheme = field ? N(field) : "(none)";
    }
    return e.GetCode();
  }
  return 0;
}

TEST_F(Providers, ResolutionTable) {
  Register({{"avfs:/local", 0}});
  const std::pair<const char*, const char*> cases[] = {
      {"avfs:/local", "GetVFS:"},
      {"avfs:/local?avfs:/local", "GetVFS:"},
      {"avfs:/local?/home/u", "GetVFS:/home/u"},
      {"/etc", "ResolveVFS:/etc"},
      {"file:///etc", "ResolveVFS:file:///etc"},
      {"avfs:/smb?//h/s", "GetVFS://h/s"},
      {"file://host/x", "GetVFS:file://host/x"},
      {"smb://host/x", "GetVFS:smb://host/x"},
  };
  for (const auto& [in, reached] : cases) {
    calls.clear();
    std::unique_ptr<VFS> vfs = ResolveVFS(W(in));
    ASSERT_NE(vfs, nullptr) << in;
    EXPECT_EQ(calls, std::vector<std::string>{reached}) << in;
  }
  std::string scheme;
  EXPECT_EQ(ThrownCode([] { (void)ResolveVFS(Common::WString()); }, &scheme), kVFSProviderNotFoundCode);
  EXPECT_EQ(scheme, "");
  EXPECT_EQ(ThrownCode([] { (void)GetVFS(W("avfs:/localos")); }, &scheme), kVFSProviderNotFoundCode);
  EXPECT_EQ(scheme, "avfs:/localos");
  EXPECT_EQ(ThrownCode([] { (void)GetVFS(W("/x")); }, &scheme), kVFSProviderNotFoundCode);
  EXPECT_EQ(scheme, "/x");
  calls.clear();
  (void)GetVFS(W("avfs:/local?/srv"));
  EXPECT_EQ(calls, std::vector<std::string>{"GetVFS:/srv"});
}

TEST_F(Providers, WithoutTheLocalProviderTheFallbackFails) {
  Register({{"avfs:/other", 0}});
  std::string scheme;
  EXPECT_EQ(ThrownCode([] { (void)ResolveVFS(W("smb://h/x")); }, &scheme), kVFSProviderNotFoundCode);
  EXPECT_EQ(scheme, "avfs:/local");
  // The field never shows a password.
  EXPECT_EQ(ThrownCode([] { (void)GetVFS(W("avfs:/x?//u:secret@h/s")); }, &scheme), kVFSProviderNotFoundCode);
  EXPECT_EQ(scheme, "avfs:/x?//u:***@h/s");
}

TEST_F(Providers, RefusalsAreTracedAtDebugLevelWithoutTheirPasswords) {
  Register({{"avfs:/local", 0}});
  Testing::RecordingTraceSink trace;
  try {
    (void)GetVFS(W("avfs:/x?//u:secret@h/s"));
    ADD_FAILURE();
  } catch (const VFSProviderNotFound& e) {
    EXPECT_STREQ(e.GetFieldList(), "scheme,$module");
    EXPECT_EQ(N(e.GetWString("scheme")), "avfs:/x?//u:***@h/s");
  }
  const std::vector<Testing::RecordedEvent> events = trace.Events(Common::kEventDebug);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error.GetCode(), kVFSProviderNotFoundCode);
  for (const Testing::RecordedEvent& e : trace.Events()) EXPECT_EQ(e.text.find("secret"), std::string::npos);
}

TEST_F(Providers, RegistrationKeysAndFlags) {
  // Refused: not an "avfs" URI. Entries before it stay, later ones are not
  // installed.
  std::string scheme;
  EXPECT_EQ(ThrownCode(
                [&] {
                  Register({{"avfs:/a", 0}, {"file:/x", 0}, {"avfs:/b", 0}});
                },
                &scheme),
            kVFSProviderNotFoundCode);
  EXPECT_EQ(scheme, "file:/x");
  EXPECT_EQ(Keys(true), std::vector<std::string>{"avfs:/a"});
  for (const char* refused : {"avfs", "avfsx:/y", "AVFS:/y"}) {
    EXPECT_EQ(ThrownCode([&] { Register({{refused, 0}}); }), kVFSProviderNotFoundCode) << refused;
  }

  // "avfs:" alone is a key; keys come in code-unit order after what the
  // list held; flags 1 is left out of identification.
  Register({{"avfs:/smb", 0}, {"avfs:/localos", 1}, {"avfs:", 0}, {"avfs:/local", 0}});
  std::vector<Common::WString> list{W("kept")};
  EnumerateVFS(list, true);
  std::vector<std::string> shown;
  for (const auto& k : list) shown.push_back(N(k));
  EXPECT_EQ(shown, (std::vector<std::string>{"kept", "avfs:", "avfs:/a", "avfs:/local", "avfs:/localos",
                                             "avfs:/smb"}));
  EXPECT_EQ(Keys(false), (std::vector<std::string>{"avfs:", "avfs:/a", "avfs:/local", "avfs:/smb"}));
  // A hidden provider is still reached through its own URI.
  calls.clear();
  (void)ResolveVFS(W("avfs:/localos?/x"));
  EXPECT_EQ(calls, std::vector<std::string>{"GetVFS:/x"});

  // Two providers under one key: the second stays, with its flags.
  std::vector<std::string> first, second;
  std::shared_ptr<VfsProvidersRepo> repo = VFSProviderManager::CreateProvidersRepo();
  repo->Add({std::make_shared<RecordingProvider>("avfs:/dup", &first), 0});
  repo->Add({std::make_shared<RecordingProvider>("avfs:/dup", &second), 1});
  RegisterVfsProviders(repo);
  (void)GetVFS(W("avfs:/dup?q"));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, std::vector<std::string>{"GetVFS:q"});
  const std::vector<std::string> visible = Keys(false);
  EXPECT_EQ(std::count(visible.begin(), visible.end(), "avfs:/dup"), 0);

  VFSProviderManager::ResetProvider(W("avfs:/dup"));
  VFSProviderManager::ResetProvider(W("avfs:/none"));
  EXPECT_EQ(ThrownCode([] { (void)GetVFS(W("avfs:/dup")); }), kVFSProviderNotFoundCode);
}

TEST_F(Providers, SameVfsComparesPathsOnly) {
  struct Case {
    const char* uri;
    const char* provider;
    bool same;
  };
  const Case cases[] = {
      {"avfs:/local?x", "avfs:/local", true},
      {"avfs:/local", "avfs:local", true},
      {"avfs:/", "avfs:", true},
      {"avfs:/", "avfs:/", true},
      {"avfs:/localos", "avfs:/local", false},
      {"file:/local", "avfs:/local", true},
      {"avfs:/Local", "avfs:/local", false},
      {"avfs://h/local", "avfs:/local", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSameVfs(Common::Uri(W(c.uri)), Common::Uri(W(c.provider))), c.same)
        << c.uri << " " << c.provider;
  EXPECT_TRUE(IsAvfs(Common::Uri(W("avfs:/x"))));
  EXPECT_FALSE(IsAvfs(Common::Uri(W("AVFS:/x"))));
}

TEST_F(Providers, LookupsWhileProvidersComeAndGo) {
  Register({{"avfs:/local", 0}});
  std::atomic<bool> stop{false};
  // Only this thread's lookups write to it, and it outlives every provider
  // a lookup may still hold after the changer is done.
  std::vector<std::string> ignored;
  std::thread changer([&] {
    for (int i = 0; i < 300; ++i) {
      std::shared_ptr<VfsProvidersRepo> repo = VFSProviderManager::CreateProvidersRepo();
      repo->Add({std::make_shared<RecordingProvider>("avfs:/moving", &ignored), 0});
      RegisterVfsProviders(repo);
      VFSProviderManager::ResetProvider(W("avfs:/moving"));
    }
    stop = true;
  });
  std::vector<std::string> seen;
  while (!stop) {
    std::vector<Common::WString> keys;
    EnumerateVFS(keys, false);
    try {
      (void)GetVFS(W("avfs:/moving"));
    } catch (const VFSProviderNotFound&) {
    }
  }
  changer.join();
  EXPECT_EQ(Keys(true), std::vector<std::string>{"avfs:/local"});
}

// --- the local providers -----------------------------------------------------------

TEST(LocalProviders, TheDefaultSetIsOneOSFilesProvider) {
  std::shared_ptr<VfsProvidersRepo> repo = VFSProviderManager::CreateProvidersRepo();
  GetDefaultVfsProviders(repo);
  const std::vector<VfsProviderEntry> entries = repo->EnumProviders();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(N(entries[0].first->GetUri().AsString()), "avfs:/local");
  EXPECT_EQ(entries[0].second, 0u);
}

TEST(LocalProviders, VfsObjectsOfTheOSFilesProvider) {
  VFSProviderOSFiles provider(Common::Uri(W("avfs:/local")));
  std::unique_ptr<VFS> whole = provider.GetVFS(Common::WString());
  EXPECT_EQ(N(whole->Uri()), "avfs:/local");
  std::unique_ptr<i_dir> root = whole->Open();
  EXPECT_EQ(root->FullPath(), nullptr) << "the filtered root";
  std::unique_ptr<VFS> home = provider.GetVFS(W("/home"));
  EXPECT_EQ(N(home->Uri()), "avfs:/local?/home");
  EXPECT_EQ(N(home->Open()->FullPath()), "/home/");

  std::map<Common::WString, Common::WString> properties;
  home->GetProperties(properties);
  EXPECT_EQ(properties, (std::map<Common::WString, Common::WString>{
                            {W("browsable"), {}}, {W("local"), {}}, {W("resolvable"), {}}}));
  properties = {{W("local"), W("x")}};
  home->GetProperties(properties);
  EXPECT_EQ(N(properties[W("local")]), "x");
  EXPECT_EQ(properties.size(), 3u);

  // Only what it identifies resolves.
  for (const char* refused : {"file://host/x", "smb://host/x", "avfs:/localos?/x"}) {
    std::string uri;
    try {
      (void)provider.ResolveVFS(W(refused));
      ADD_FAILURE() << refused;
    } catch (const FailedOpenLocalRoot& e) {
      EXPECT_EQ(e.GetCode(), File::kOpenError);
      EXPECT_EQ(N(e.GetWString("uri")), refused);
    }
  }
  EXPECT_EQ(N(provider.ResolveVFS(W("file:///x"))->Uri()), "avfs:/local?file:///x");
}

TEST(LocalProviders, AnOSFilesProviderUnderAnotherUri) {
  VFSProviderOSFiles provider(Common::Uri(W("avfs:/localos")));
  EXPECT_TRUE(provider.IdentifyParsedPath(Common::Uri(W("avfs:/localos?/x"))));
  EXPECT_FALSE(provider.IdentifyParsedPath(Common::Uri(W("file:///x"))));
  EXPECT_FALSE(provider.IdentifyParsedPath(Common::Uri(W("avfs:/local"))));
}

TEST(LocalProviders, ARootThatCannotBeOpenedIsReported) {
  class Rootless : public VFSProviderLocal {
   public:
    Rootless() : VFSProviderLocal(Common::Uri(W("avfs:/gone"))) {}
    std::unique_ptr<i_dir> GetVfsRoot() const override { return nullptr; }
  };
  Rootless provider;
  try {
    (void)provider.GetVFS(W("/x"));
    ADD_FAILURE();
  } catch (const FailedOpenLocalOSRoot& e) {
    EXPECT_EQ(e.GetCode(), File::kOpenError);
    EXPECT_EQ(N(e.GetWString("uri")), "avfs:/gone");
    EXPECT_STREQ(e.GetFieldList(), "uri,$module");
  }
}

}  // namespace
