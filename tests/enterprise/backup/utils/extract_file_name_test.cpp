// The split of archive URIs into a location and a file name, as a table
// over the kinds of place, with the names that would leave their folder.

#include "enterprise/backup/utils/extract_file_name.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace extract_file_name_test {

using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

struct Case {
  const char* uri;
  bool found;
  const char* location;  // expected location output
  const char* name;      // expected name output
};

TEST(ExtractFileName, SplitsEachKindOfPlaceWhereItsArchiveNameSits) {
  const Case cases[] = {
      {"bsp://host/store#arch", true, "bsp://host/store", "arch"},
      {"bsp://host/store", false, "bsp://host/store", ""},
      {"velm:/tape#7F", true, "velm:/tape", "7F"},
      {"velm:/nook#FAAA.KAF", true, "velm:/nook", "FAAA.KAF"},
      // Only the exact words split at the fragment.
      {"velm:/TAPE/x#y", true, "velm:/TAPE/", "x#y"},
      {"avfs:/local?/backups/weekly/arch.kaf", true, "avfs:/local?/backups/weekly/", "arch.kaf"},
      {"avfs:/local?/backups/100%25 %41.kaf", true, "avfs:/local?/backups/", "100% A.kaf"},
      {"avfs:/local?smb://host/share/%2541.kaf", true, "avfs:/local?smb://host/share/", "A.kaf"},
      {"avfs:/local?C:\\b\\arch.kaf", true, "avfs:/local?C:\\b\\", "arch.kaf"},
      {"smb://host/share/weekly/arch.kaf", true, "smb://host/share/weekly/", "arch.kaf"},
      {"smb://host/share/%41.kaf", true, "smb://host/share/", "A.kaf"},
      {"file:///srv/a\\b\\arch.kaf", true, "file:///srv/a\\b\\", "arch.kaf"},
      {"nfs://host/export/dir/", false, "nfs://host/export/dir/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    WString location;
    WString name;
    EXPECT_EQ(Backup::Utils::ExtractFileName(location, name, Common::Uri(W(c.uri))), c.found);
    EXPECT_EQ(N(location), c.location);
    EXPECT_EQ(N(name), c.name);
  }
}

TEST(ExtractFileName, APathInTheQueryIsNotDecodedAgain) {
  // The query holds the path as the file system names it.
  Common::Uri uri(W("avfs:/local"));
  uri.SetQuery(W("/backups/100%zz %41.kaf"));
  WString location;
  WString name;
  EXPECT_TRUE(Backup::Utils::ExtractFileName(location, name, uri));
  EXPECT_EQ(N(name), "100%zz %41.kaf");
  EXPECT_EQ(Common::Uri(location).Query(), W("/backups/"));
}

TEST(ExtractFileName, AnEmptyPathLeavesTheOutputsAlone) {
  for (const char* uri : {"bsp://host#arch", "smb://host?x=1"}) {
    SCOPED_TRACE(uri);
    WString location = W("before");
    WString name = W("kept");
    EXPECT_FALSE(Backup::Utils::ExtractFileName(location, name, Common::Uri(W(uri))));
    EXPECT_EQ(N(location), "before");
    EXPECT_EQ(N(name), "kept");
  }
}

TEST(ExtractFileName, ANameThatWouldLeaveItsFolderIsNoName) {
  for (const char* uri : {"smb://host/share/a%2Fb.kaf", "smb://host/share/a%5Cb.kaf", "smb://host/share/a%00.kaf",
                          "smb://host/share/..", "smb://host/share/%2E%2E", "smb://host/share/.",
                          "avfs:/local?/srv/..", "avfs:/local?smb://h/s/%252e%252e", "bsp://host/store#..",
                          "velm:/nook#a/b.kaf", "velm:/tape#.."}) {
    SCOPED_TRACE(uri);
    WString location;
    WString name;
    EXPECT_FALSE(Backup::Utils::ExtractFileName(location, name, Common::Uri(W(uri))));
    EXPECT_EQ(N(name), "");
  }
}

}  // namespace extract_file_name_test
