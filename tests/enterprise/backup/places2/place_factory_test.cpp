// The factory and its registry with test accessors under the standard
// keys: the road of each scheme, the fallback to the virtual file system,
// exact keys, the one-time registration, and the "places" errors with
// passwords kept out of their texts.

#include "enterprise/backup/places2/place_factory.h"

#include <gtest/gtest.h>

#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <string>

#include "common/text.h"
#include "enterprise/backup/places2/places_error.h"
#include "enterprise/backup/places2/schemes.h"
#include "file/file_error.h"
#include "places_test_place.h"
#include "testing/recording_trace_sink.h"
#include "testing/thrown_code.h"

namespace place_factory_test {

using Common::WString;
using PlacesTest::TestPlace;

WString W(const char* text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

// What the test accessors saw, by key.
std::map<std::string, int>& Calls() {
  static std::map<std::string, int> calls;
  return calls;
}

class TestAccessor : public Places::PlaceAccessor {
 public:
  explicit TestAccessor(std::string key, std::function<bool(const Common::Uri&)> takes = nullptr)
      : m_key(std::move(key)), m_takes(std::move(takes)) {}
  std::unique_ptr<Places::Place> OpenPlace(const Common::Uri& uri) override {
    {
      // Places may be opened from several threads at once.
      static std::mutex lock;
      std::lock_guard<std::mutex> guard(lock);
      ++Calls()[m_key];
    }
    if (m_takes && !m_takes(uri)) return nullptr;
    return std::make_unique<TestPlace>(uri, m_key);
  }

 private:
  std::string m_key;
  std::function<bool(const Common::Uri&)> m_takes;
};

class ThrowingAccessor : public Places::PlaceAccessor {
 public:
  std::unique_ptr<Places::Place> OpenPlace(const Common::Uri&) override {
    ++Calls()["throwing"];
    throw Common::Error(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY);
  }
};

void Register(const char* key, std::unique_ptr<Places::PlaceAccessor> accessor) {
  Places::AccessorsRegistry::SetAccessor(W(key), std::move(accessor));
}

int g_enablerRuns = 0;
int g_enablerFailures = 0;

// The standard keys, each with a test accessor; the file accessor declines
// URIs with a host, as the real one may.
void TestPlaces() {
  ++g_enablerRuns;
  if (g_enablerFailures > 0) {
    --g_enablerFailures;
    throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  }
  Register("file", std::make_unique<TestAccessor>("file", [](const Common::Uri& u) { return u.Host().empty(); }));
  Register("/file", std::make_unique<TestAccessor>("/file"));
  Register("/folder", std::make_unique<TestAccessor>("/folder"));
  Places::EnableVelm();
  Register("/network", std::make_unique<TestAccessor>("/network"));
  Register("smb", std::make_unique<TestAccessor>("smb"));
  Register("avfs", std::make_unique<TestAccessor>("avfs"));
  Register("/nfs", std::make_unique<TestAccessor>("/nfs"));
  Register("nfs", std::make_unique<TestAccessor>("nfs"));
}

void ClearRegistry() {
  for (const char* key : {"file", "/file", "/folder", "velm", "/network", "smb", "avfs", "/nfs", "nfs", "SMB", "Smb"})
    Places::AccessorsRegistry::SetAccessor(W(key), nullptr);
}

class PlaceFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearRegistry();
    Calls().clear();
    g_enablerRuns = 0;
    g_enablerFailures = 0;
    Places::SetDefaultPlacesEnablerForTesting(TestPlaces);
  }
  void TearDown() override {
    ClearRegistry();
    Places::SetDefaultPlacesEnablerForTesting(nullptr);
  }

  static TestPlace& Opened(std::unique_ptr<Places::Place>& place) {
    auto* test = dynamic_cast<TestPlace*>(place.get());
    EXPECT_NE(test, nullptr);
    return *test;
  }
};

// The debug events that carried an error of `code`.
std::size_t DebugErrors(const Testing::RecordingTraceSink& trace, unsigned int code) {
  std::size_t n = 0;
  for (const auto& event : trace.Events(1))
    if (event.error.GetCode() == code) ++n;
  return n;
}

using Testing::CodeOf;

TEST_F(PlaceFactoryTest, EachSchemeTakesItsRoad) {
  const struct {
    const char* text;
    const char* key;    // the accessor that made the place
    const char* uri;    // the URI the place was made for
    const char* query;  // its query
  } kRoads[] = {
      {"smb://h/s", "smb", "smb://h/s", ""},
      {"velm:/network?smb://h/s", "/network", "velm:/network?smb://h/s", "smb://h/s"},
      {"velm:/file?/data", "/file", "velm:/file?/data", "/data"},
      {"velm:/folder?/data", "/folder", "velm:/folder?/data", "/data"},
      {"velm:/nfs?nfs://h/e", "/nfs", "velm:/nfs?nfs://h/e", "nfs://h/e"},
      {"/abs", "file", "/abs", ""},
      {"file:/abs/dir", "file", "file:/abs/dir", ""},
      {"nfs://h/export", "nfs", "nfs://h/export", ""},
      {"avfs:/local?/x", "avfs", "avfs:/local?/x", "/x"},
      {"tape:/x", "avfs", nullptr, "tape:/x"},
      {"ftp://h/x", "avfs", nullptr, "ftp://h/x"},
      {"sftp://h/x", "avfs", nullptr, "sftp://h/x"},
      {"bsp://h/x", "avfs", nullptr, "bsp://h/x"},
      {"nook:/x", "avfs", nullptr, "nook:/x"},
      {"velm:/cd?x", "avfs", nullptr, "velm:/cd?x"},
      {"Velm:/network?smb://h/s", "avfs", nullptr, "Velm:/network?smb://h/s"},
      // The file accessor declines a share: "avfs:/smb" with its "smb" form.
      {"file://srv/share/dir", "avfs", "avfs:/smb?smb://srv/share/dir", "smb://srv/share/dir"},
  };
  for (const auto& row : kRoads) {
    SCOPED_TRACE(row.text);
    std::unique_ptr<Places::Place> place = Places::PlaceFactory::OpenPlace(W(row.text), {});
    ASSERT_NE(place, nullptr);
    TestPlace& test = Opened(place);
    EXPECT_EQ(test.tag, row.key);
    if (row.uri) {
      EXPECT_EQ(N(test.Uri().AsString()), row.uri);
    }
    if (std::string(row.key) == "avfs" && !row.uri) {
      EXPECT_EQ(N(test.Uri().Path()), "/local");
    }
    EXPECT_EQ(N(test.Uri().Query()), row.query);
  }
}

TEST_F(PlaceFactoryTest, TheCredentialsReachThePlace) {
  const Common::Credentials credentials{W("user"), W("pass")};
  std::unique_ptr<Places::Place> place = Places::PlaceFactory::OpenPlace(W("smb://h/s"), credentials);
  EXPECT_EQ(place->GetCredentials(), credentials);
  // Without credentials the user part of the URI stays, its password does not.
  place = Places::PlaceFactory::OpenPlace(W("smb://u:secret@h/s"), {});
  EXPECT_EQ(place->GetCredentials(), Common::Credentials{});
}

TEST_F(PlaceFactoryTest, AVelmUriWithAHostIsABackupError) {
  Testing::RecordingTraceSink trace;
  try {
    Places::PlaceFactory::OpenPlace(W("velm://h/network?smb://h/s"), {});
    FAIL() << "no error";
  } catch (const Backup::Error& error) {
    EXPECT_EQ(error.GetCode(), Places::kUnknownSchemeCode);
    EXPECT_EQ(error.GetText(), WString(TEXT_UNKNOWN_SCHEME_SPECIFIED));
  }
  EXPECT_EQ(Calls()["/network"], 0);
  EXPECT_EQ(DebugErrors(trace, Places::kUnknownSchemeCode), 1u);
}

TEST_F(PlaceFactoryTest, NothingToFallBackToIsAnUnknownScheme) {
  Places::EnableDefaultPlaces();
  Places::AccessorsRegistry::SetAccessor(W("avfs"), nullptr);
  for (const char* text : {"ftp://h/x", "tape:/x", "velm:/cd?x"}) {
    SCOPED_TRACE(text);
    Testing::RecordingTraceSink trace;
    try {
      Places::PlaceFactory::OpenPlace(W(text), {});
      FAIL() << "no error";
    } catch (const Backup::Error&) {
      FAIL() << "a plain error was expected";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), Places::kUnknownSchemeCode);
    }
    EXPECT_EQ(DebugErrors(trace, Places::kUnknownSchemeCode), 1u);
  }
}

TEST_F(PlaceFactoryTest, AThrowingAccessorGetsNoFallback) {
  Places::EnableDefaultPlaces();
  Register("smb", std::make_unique<ThrowingAccessor>());
  EXPECT_EQ(CodeOf([] { Places::PlaceFactory::OpenPlace(W("smb://h/s"), {}); }), File::kNotReady);
  EXPECT_EQ(Calls()["throwing"], 1);
  EXPECT_EQ(Calls()["avfs"], 0);
}

TEST_F(PlaceFactoryTest, KeysDifferingInCaseAreNotFound) {
  Places::EnableDefaultPlaces();
  Register("smb", nullptr);
  Register("SMB", std::make_unique<TestAccessor>("SMB"));
  Register("Smb", std::make_unique<TestAccessor>("Smb"));
  std::unique_ptr<Places::Place> place = Places::PlaceFactory::OpenPlace(W("smb://h/s"), {});
  EXPECT_EQ(Opened(place).tag, "avfs");
  EXPECT_EQ(N(place->Uri().AsString()), "avfs:/smb?smb://h/s");
  EXPECT_EQ(Calls()["SMB"], 0);
  EXPECT_EQ(Calls()["Smb"], 0);
}

TEST_F(PlaceFactoryTest, SetAccessorHandsBackWhatItReplaces) {
  EXPECT_EQ(Places::AccessorsRegistry::SetAccessor(W("nothing-here"), nullptr), nullptr);
  EXPECT_EQ(Places::AccessorsRegistry::SetAccessor(W("k"), std::make_unique<TestAccessor>("one")), nullptr);
  std::unique_ptr<Places::PlaceAccessor> first =
      Places::AccessorsRegistry::SetAccessor(W("k"), std::make_unique<TestAccessor>("two"));
  ASSERT_NE(first, nullptr);
  EXPECT_NE(Places::AccessorsRegistry::SetAccessor(W("k"), nullptr), nullptr);
  EXPECT_EQ(Places::AccessorsRegistry::SetAccessor(W("k"), nullptr), nullptr);
}

TEST_F(PlaceFactoryTest, RegistrationRunsOnceAndARemovedAccessorStaysRemoved) {
  Places::PlaceFactory::OpenPlace(W("smb://h/s"), {});
  Register("smb", nullptr);
  std::unique_ptr<Places::Place> place = Places::PlaceFactory::OpenPlace(W("smb://h/s"), {});
  EXPECT_EQ(g_enablerRuns, 1);
  EXPECT_EQ(Opened(place).tag, "avfs");
  EXPECT_EQ(Calls()["smb"], 1);
}

TEST_F(PlaceFactoryTest, AThrowingRegistrationLeavesTheGuardUnset) {
  g_enablerFailures = 1;
  EXPECT_EQ(CodeOf([] { Places::PlaceFactory::OpenPlace(W("smb://h/s"), {}); }), File::kOutOfMemory);
  std::unique_ptr<Places::Place> place = Places::PlaceFactory::OpenPlace(W("smb://h/s"), {});
  EXPECT_EQ(Opened(place).tag, "smb");
  Places::PlaceFactory::OpenPlace(W("smb://h/s"), {});
  EXPECT_EQ(g_enablerRuns, 2);
}

TEST_F(PlaceFactoryTest, ConcurrentFirstCallersWaitForOneRegistration) {
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&opened] {
      if (Places::PlaceFactory::OpenPlace(W("nfs://h/e"), {})) ++opened;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(opened.load(), 8);
  EXPECT_EQ(g_enablerRuns, 1);
  EXPECT_EQ(Calls()["nfs"], 8);
}

TEST_F(PlaceFactoryTest, OpenPlaceImplNeitherRegistersNorRewrites) {
  // Nothing registered yet: the registry is empty.
  EXPECT_EQ(CodeOf([] { Places::PlaceFactory::OpenPlaceImpl(Common::Uri(W("smb://h/s")), {}); }),
            Places::kUnknownSchemeCode);
  EXPECT_EQ(g_enablerRuns, 0);
}

TEST(PlacesErrors, ACancellationAnywhereBecomesAccessDenied) {
  Common::Error chain(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  // The cancellation three causes below the head.
  Common::Error first(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  Common::Error second(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY);
  second.AddSuberror(Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED));
  first.AddSuberror(second);
  chain.AddSuberror(first);
  const Common::Uri uri(W("smb://h/share/dir"));
  Testing::RecordingTraceSink trace;
  try {
    Places::ThrowCannotOpenPlace(COMMON_LOCATION, chain, uri);
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Places::kCannotOpenPlaceCode);
    EXPECT_EQ(error.GetText(), WString(TEXT_ERROR_CANNOT_OPEN_PLACE));
    EXPECT_EQ(N(error.GetWString("path")), "smb://h/share/dir");
    EXPECT_STREQ(error.GetFieldList(), "path,$module");
    const Common::Error reason = error.GetSuberror();
    EXPECT_EQ(reason.GetCode(), File::kAccessDenied);
    const Common::Error wrapped = reason.GetSuberror();
    EXPECT_EQ(wrapped.GetCode(), File::kReadError);
    EXPECT_EQ(wrapped.GetSuberror().GetCode(), File::kWriteError);
    EXPECT_EQ(wrapped.GetSuberror().GetSuberror().GetCode(), File::kNotReady);
    EXPECT_EQ(wrapped.GetSuberror().GetSuberror().GetSuberror().GetCode(), File::kCanceled);
  }
  EXPECT_EQ(DebugErrors(trace, Places::kCannotOpenPlaceCode), 1u);

  // Without a cancellation the chain is the reason itself; none at all is fine.
  try {
    Places::ThrowCannotOpenPlace(COMMON_LOCATION, Common::Error(COMMON_LOCATION, File::kNotFound), uri);
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kNotFound);
  }
  try {
    Places::ThrowCannotOpenPlace(COMMON_LOCATION, Common::Error(), uri);
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), Places::kCannotOpenPlaceCode);
    EXPECT_EQ(error.GetSuberror().GetCode(), 0u);
  }
}

TEST(PlacesErrors, PasswordsInPlaceUrisAreNeverShown) {
  const struct {
    const char* uri;
    const char* shown;
  } kUris[] = {
      {"smb://u:secret@h/s", "smb://u@h/s"},
      {"smb://u:secret:more@h/s", "smb://u@h/s"},
      {"smb://u@h/s", "smb://u@h/s"},
      {"smb://:secret@h/s", "smb://h/s"},
      {"nfs://h/export", "nfs://h/export"},
      {"velm:/network?smb://u:secret@h/s", nullptr},
      {"avfs:/smb?smb://dom;u:secret@h/s/d", nullptr},
  };
  for (const auto& row : kUris) {
    SCOPED_TRACE(row.uri);
    Testing::RecordingTraceSink trace;
    try {
      Places::ThrowCannotOpenPlace(COMMON_LOCATION, Common::Error(COMMON_LOCATION, File::kNotFound),
                                   Common::Uri(W(row.uri)));
    } catch (const Common::Error& error) {
      const std::string path = N(error.GetWString("path"));
      if (row.shown) {
        EXPECT_EQ(path, row.shown);
      }
      EXPECT_EQ(path.find("secret"), std::string::npos) << path;
      std::string whole = N(error.GetText());
      for (const auto& event : trace.Events()) {
        whole += event.text;
        for (const auto& field : event.fields) whole += field.text;
        if (event.error.GetData()) whole += N(event.error.GetWString("path"));
      }
      EXPECT_EQ(whole.find("secret"), std::string::npos) << whole;
    }
  }
}

}  // namespace
