// Scheme words and URI tests: exact, case-sensitive comparisons, the "velm"
// kinds of protected-partition and tape places, and the FTP test over
// directories that answer the login-information request or do not.

#include "enterprise/backup/places2/schemes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/text.h"
#include "places_test_place.h"
#include "tests/enterprise/file_manager/vfs/fake_dir.h"

namespace schemes_test {

using Common::WString;
using VfsTest::W;

TEST(PlaceSchemes, LiteralsAreTheSchemeWords) {
  const struct {
    WString (*function)();
    const char* word;
  } kLiterals[] = {
      {Places::GetBspLiteral, "bsp"},        {Places::GetVelmLiteral, "velm"},
      {Places::GetNookLiteral, "nook"},      {Places::GetTapeLiteral, "tape"},
      {Places::GetNetworkLiteral, "network"}, {Places::GetFolderLiteral, "folder"},
      {Places::GetCdLiteral, "cd"},          {Places::GetNdasLiteral, "ndas"},
      {Places::GetNfsLiteral, "nfs"},        {Places::GetFileLiteral, "file"},
      {Places::GetSftpLiteral, "sftp"},      {Places::GetActiveFtpLiteral, "aftp"},
      {Places::GetFtpLiteral, "ftp"},        {Places::GetOemLiteral, "vendornook"},
      {Places::GetMountLiteral, "mount"},
  };
  for (const auto& row : kLiterals) EXPECT_EQ(row.function(), W(row.word)) << row.word;
}

TEST(PlaceSchemes, OnlyTheTenPlaceSchemesAreSupportedExactly) {
  const struct {
    const char* scheme;
    bool supported;
  } kSchemes[] = {
      {"velm", true},  {"ftp", true},   {"aftp", true},     {"sftp", true},  {"file", true},
      {"smb", true},   {"nfs", true},   {"ndas", true},     {"bsp", true},   {"avfs", true},
      {"FTP", false},  {"Smb", false},  {"nook", false},    {"tape", false}, {"network", false},
      {"folder", false}, {"cd", false}, {"vendornook", false}, {"mount", false}, {"", false},
      {"ftps", false}, {"fil", false},  {"smb ", false},
  };
  for (const auto& row : kSchemes) EXPECT_EQ(Places::IsSupportedScheme(W(row.scheme)), row.supported) << row.scheme;
}

TEST(PlaceSchemes, BackupServerPlacesNeedNoCheck) {
  PlacesTest::TestPlace place(Common::Uri(W("bsp://server/vault")), "bsp");
  EXPECT_NO_THROW(Places::CheckForBspPlaceAvailability(place));
}

TEST(PlaceSchemes, NookAndTapeAreVelmKindsAndOnlineIsNever) {
  const struct {
    const char* text;
    bool nook;
    bool tape;
  } kUris[] = {
      {"velm:/nook", true, false},
      {"velm://host/nook?anything", true, false},
      {"velm:/nook/", false, false},
      {"velm:/Nook", false, false},
      {"nook:/nook", false, false},
      {"nook://x/y", false, false},
      {"velm:/tape", false, true},
      {"velm:/tape?/dev/st0", false, true},
      {"tape:/tape", false, false},
      {"VELM:/tape", false, false},
      {"/nook", false, false},
      {"", false, false},
  };
  for (const auto& row : kUris) {
    EXPECT_EQ(Places::IsNookStorageUri(W(row.text)), row.nook) << row.text;
    EXPECT_EQ(Places::IsTapeStorageUri(W(row.text)), row.tape) << row.text;
    EXPECT_FALSE(Places::IsOnlineAccountUri(W(row.text)));
    EXPECT_FALSE(Places::IsOnlineSubaccountUri(W(row.text)));
  }
  // A text that is no URI: the parser's error comes through.
  EXPECT_THROW(Places::IsNookStorageUri(W("velm:/nook?%zz")), Common::Error);
}

// A network directory that answers "LGNI" with a protocol name in a buffer
// of its own, as the share layer does.
class LoginDir : public VfsTest::FakeDir {
 public:
  explicit LoginDir(const char* protocol)
      : FakeDir(std::make_shared<VfsTest::FakeTrace>(), "/share/"), m_protocol(protocol) {}
  void IOCTL(ioctl_argument& request) override {
    if (request.code != Places::kIoctlGetLoginInfo) return FakeDir::IOCTL(request);
    auto& login = static_cast<Places::get_login_info_ioctl&>(request);
    ++requests;
    if (!m_protocol) return;
    const std::size_t length = std::strlen(m_protocol) + 1;
    login.buffer = new char[length + 16];
    std::memcpy(login.buffer, m_protocol, length);
    login.protocol = login.buffer;
  }
  int requests = 0;

 private:
  const char* m_protocol;
};

TEST(PlaceSchemes, IsFtpAsksTheLoginInformation) {
  const struct {
    const char* protocol;
    bool ftp;
  } kAnswers[] = {
      {"ftp", true}, {"sftp", true}, {"file", false}, {"FTP", false}, {"ftps", false}, {"", false}, {nullptr, false},
  };
  for (const auto& row : kAnswers) {
    LoginDir dir(row.protocol);
    EXPECT_EQ(Places::IsFtp(dir), row.ftp) << (row.protocol ? row.protocol : "(none)");
    EXPECT_EQ(dir.requests, 1);
    EXPECT_FALSE(dir.IsErrorPending());
  }
}

TEST(PlaceSchemes, IsFtpLeavesAnObjectThatCannotAnswerWithoutError) {
  VfsTest::FakeDir dir(std::make_shared<VfsTest::FakeTrace>(), "/local/");
  EXPECT_FALSE(Places::IsFtp(dir));
  EXPECT_FALSE(dir.IsErrorPending());
  // A plain file object answers with the interface's default refusal.
  VfsTest::FakeFile file;
  EXPECT_FALSE(Places::IsFtp(file));
  EXPECT_FALSE(file.IsErrorPending());
}

}  // namespace
