// The medium under a location, over places whose root directory answers a
// chosen drive type, places without a root, and the schemes of the FTP
// kinds.

#include "enterprise/backup/impl/location_traits.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "enterprise/backup/impl/location_impl.h"
#include "file/unix/posix_dir.h"
#include "testing/temp_dir.h"

namespace location_traits_test {

using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }

class TypedDir : public posix_dir {
 public:
  TypedDir(const std::string& path, unsigned int type) : posix_dir(path), m_type(type) {}
  file_type DriveType() override { return static_cast<file_type>(m_type); }

 private:
  unsigned int m_type;
};

class TypedPlace : public Places::Place {
 public:
  // `type` 0: the place has no root directory.
  TypedPlace(const std::string& uri, std::string path, unsigned int type)
      : Place(Common::Uri(W(uri))), m_path(std::move(path)), m_type(type) {}
  std::unique_ptr<ri_file> OpenForRead(const WString&) override { return nullptr; }
  std::unique_ptr<o_file> OpenForWrite(const WString&) override { return nullptr; }
  std::unique_ptr<rio_file> OpenForReadWrite(const WString&) override { return nullptr; }
  std::unique_ptr<i_dir> AsDir() override {
    ++opened;
    if (!m_type) return nullptr;
    return std::make_unique<TypedDir>(m_path, m_type);
  }
  int opened = 0;

 private:
  std::string m_path;
  unsigned int m_type;
};

std::unique_ptr<Backup::LocationTraits> TraitsOf(const std::string& uri, const std::string& path, unsigned int type) {
  Processor::AutoRef<Backup::Impl::FolderLocation> location(
      new Backup::Impl::FolderLocation(std::make_shared<TypedPlace>(uri, path, type)));
  return Backup::CreateLocationTraits(Processor::SafeRef<Backup::Location>(location.get()));
}

TEST(LocationTraits, DriveTypesOfTheRootDecideTheMedium) {
  Testing::TempDir tmp;
  struct Row {
    unsigned int type;  // 0: no root directory
    bool cdRecorder, removable, network;
  };
  const Row rows[] = {
      {129, false, true, false}, {132, false, false, true}, {134, true, true, false},
      {135, false, true, false}, {137, false, false, false}, {0, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    std::unique_ptr<Backup::LocationTraits> traits = TraitsOf("file://" + tmp.Path(), tmp.Path(), row.type);
    EXPECT_EQ(traits->IsCDRecorder(), row.cdRecorder);
    EXPECT_EQ(traits->IsRemovableDevice(), row.removable);
    EXPECT_EQ(traits->IsNetworkDevice(), row.network);
    EXPECT_FALSE(traits->IsTape());
    EXPECT_FALSE(traits->IsNook());
    EXPECT_FALSE(traits->IsFtpDevice());
  }
}

TEST(LocationTraits, FtpSchemesAndTheProtectedPartitionByExactWords) {
  Testing::TempDir tmp;
  const std::pair<const char*, bool> ftp[] = {
      {"ftp://h/d", true}, {"sftp://h/d", true}, {"aftp://h/d", true}, {"FTP://h/d", false}, {"smb://h/d", false}};
  for (const auto& [uri, isFtp] : ftp) EXPECT_EQ(TraitsOf(uri, tmp.Path(), 137)->IsFtpDevice(), isFtp) << uri;
  EXPECT_TRUE(TraitsOf("velm:/nook", tmp.Path(), 137)->IsNook());
  EXPECT_FALSE(TraitsOf("velm:/Nook", tmp.Path(), 137)->IsNook());
  EXPECT_FALSE(TraitsOf("nook:/x", tmp.Path(), 137)->IsNook());
  EXPECT_TRUE(Backup::IsNook(W("velm:/nook")));
  EXPECT_FALSE(Backup::IsNook(W("")));
}

}  // namespace location_traits_test
