// Volume names against the volume writer: the names the generator gives
// for an archive's volumes are the files the writer made.

#include "enterprise/backup/utils/volume_name_generator.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace volume_name_generator_test {

using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

class VolumeNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"ls"}), "");
    m_dir = std::make_unique<posix_dir>(m_tmp.Path());
  }

  // Writes `bytes` bytes as the split archive `name`, volumes of `split`.
  void WriteArchive(const std::string& name, std::size_t bytes, long long split) {
    MultiFileArchiveParameters parameters;
    parameters.splitSize = split;
    std::unique_ptr<o_file> out(
        CreateMultiFileArchive(m_dir.get(), W(name).c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_NE(out, nullptr);
    std::vector<unsigned char> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(i * 7);
    unsigned long done = 0;
    out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }

  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    std::istringstream in(Testing::Capture("ls " + Testing::Quote(m_tmp.Path())));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }

  Testing::TempDir m_tmp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(VolumeNames, AnArchiveWhoseNameEndsInADigitKeepsItInEveryVolumeName) {
  WriteArchive("vm1.kaf", 700000, 300000);
  const std::vector<std::string> listed = Listing();
  ASSERT_EQ(listed.size(), 3u);
  // Volume k of vm1.kaf is vm1k.kaf; vm2.kaf would be another archive's.
  for (const std::string& volume : listed) {
    SCOPED_TRACE(volume);
    Backup::Utils::VolumeNameGenerator names(*m_dir, W(volume));
    EXPECT_EQ(N(names.GetName(0)), "vm1.kaf");
    std::vector<std::string> named;
    for (unsigned int k = 1; k <= 3; ++k) named.push_back(N(names.GetName(k)));
    EXPECT_EQ(named, listed);
  }
}

TEST_F(VolumeNames, ALaterVolumeFindsItsBaseNameByTheNumberInItsHeader) {
  WriteArchive("arch.kaf", 700000, 300000);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"arch1.kaf", "arch2.kaf", "arch3.kaf"}));
  for (const char* volume : {"arch1.kaf", "arch3.kaf"}) {
    SCOPED_TRACE(volume);
    Backup::Utils::VolumeNameGenerator names(*m_dir, W(volume));
    EXPECT_EQ(N(names.GetName(0)), "arch.kaf");
    EXPECT_EQ(N(names.GetName(1)), "arch1.kaf");
    EXPECT_EQ(N(names.GetName(2)), "arch2.kaf");
  }
}

TEST_F(VolumeNames, AOneVolumeArchiveAndAFileWithoutAHeaderAreTheirOwnBaseNames) {
  WriteArchive("12.kaf", 1000, 300000);
  ASSERT_EQ(Testing::RunShell("echo notes > " + Testing::Quote(m_tmp.Join("notes3.kaf"))), 0);
  for (const char* name : {"12.kaf", "notes3.kaf", "missing7.kaf"}) {
    SCOPED_TRACE(name);
    Backup::Utils::VolumeNameGenerator names(*m_dir, W(name));
    EXPECT_EQ(N(names.GetName(0)), name);
  }
}

TEST(VolumeNameGenerator, OnlyTheGivenVolumeNumberIsStripped) {
  struct Case {
    const char* name;
    unsigned int number;
    const char* base;
    const char* second;
  };
  const Case cases[] = {
      {"arch3.kaf", 3, "arch.kaf", "arch2.kaf"},
      {"arch13.kaf", 3, "arch1.kaf", "arch12.kaf"},
      {"arch13.kaf", 13, "arch.kaf", "arch2.kaf"},
      {"arch.kaf", 0, "arch.kaf", "arch2.kaf"},
      {"vm1.kaf", 1, "vm1.kaf", "vm12.kaf"},
      {"arch7.kaf", 3, "arch7.kaf", "arch72.kaf"},
      {"noext", 0, "noext", "noext2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.number));
    Backup::Utils::VolumeNameGenerator names(W(c.name), c.number);
    EXPECT_EQ(N(names.GetName(0)), c.base);
    EXPECT_EQ(N(names.GetName(2)), c.second);
  }
  Backup::Utils::VolumeNameGenerator plain(W("vm1.kaf"));
  EXPECT_EQ(N(plain.GetName(0)), "vm1.kaf");
}

}  // namespace volume_name_generator_test
