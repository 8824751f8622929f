// The disk filter's drive prefixes come from the disk-administration
// model: over a local computer of image disks (testing/classic_local_computer.h)
// every lettered partition's paths start with its letter and a colon.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/env.h"
#include "common/text.h"
#include "da_api/da_interface.h"
#include "fdisk/computer_list.h"
#include "processor/backup/file_filter.h"
#include "testing/classic_local_computer.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace disk_filter_model_test {

using Processor::String;

// A file the imaging processor describes on one partition.
class PartitionFile : public BackupFileInfo {
 public:
  PartitionFile(unsigned int partition, file_type kind, const char* path, const char* name)
      : m_partition(partition), m_kind(kind), m_path(String::FromUtf8(path)), m_name(String::FromUtf8(name)) {}
  void Next() override {}
  file_identifier* GetIdentifier() override { return nullptr; }
  const unsigned short* FileName() override { return m_name.GetTerminatedBuffer(); }
  long long Size() override { return 0; }
  file_type FileType() override { return m_kind; }
  unsigned int PartitionID() override { return m_partition; }
  const unsigned short* Path() override { return m_path.GetTerminatedBuffer(); }

 private:
  unsigned int m_partition;
  file_type m_kind;
  String m_path, m_name;
};

TEST(DiskFilterModel, LetteredPartitionsOfTheLocalComputerGivePrefixedPaths) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "truncate"}), "");
  Testing::TempDir dir;
  const std::string image = dir.Join("local.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M " + Testing::Quote(image) +
                              " && printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=6144, size=4096, "
                              "type=83\\n' | sfdisk -q " + Testing::Quote(image)),
            0);
  // The partition list is the library's setting for the whole process:
  // dropped again at the end, or later tests find no partitions.
  struct PartitionListOverride {
    ~PartitionListOverride() { Common::ClearEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str()); }
  } partitionList;
  ASSERT_TRUE(Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                                     Common::Utf8ToWString("/dev/null").c_str()));
  Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
  Testing::ClassicLocalPlatform::Get().images = {image};
  SetLocalComputerMaker(&Testing::ClassicLocalComputer::Make);
  DaStartup(0x1210);
  DaSetProperty(prop_open_local, 0);

  // The model's own answer: each local partition's id and letter.
  std::map<unsigned int, char> letters;
  DaSetProperty(prop_id, 0);
  DaSetProperty(prop_computer_local, 0);
  for (DaSetProperty(prop_next_full, 0); DaGetProperty(prop_holder) != 0; DaSetProperty(prop_next_full, 0)) {
    if (DaGetProperty(prop_is_partition) == 0) continue;
    const unsigned long long letter = DaGetProperty(prop_letter);
    if (letter != 0x7F && letter != 0) letters[static_cast<unsigned int>(DaGetProperty(prop_id))] = static_cast<char>(letter);
  }
  DaProcessor::DiskFileFilter filter;
  DaCleanup();
  SetLocalComputerMaker(nullptr);
  Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();

  ASSERT_FALSE(letters.empty()) << "the local partitions get letters";
  ASSERT_EQ(filter.DrivePrefixes().size(), letters.size());
  for (const auto& [id, letter] : letters) {
    SCOPED_TRACE(id);
    ASSERT_EQ(filter.DrivePrefixes().count(id), 1u);
    EXPECT_EQ(filter.DrivePrefixes().at(id).ToUtf8(), std::string(1, letter) + ":");
    PartitionFile folder(id, FILE_TYPE_DIRECTORY, "/data", "data");
    PartitionFile file(id, FILE_TYPE_REGULAR, "/data/f", "f");
    EXPECT_EQ(filter.PathOf(&folder).ToUtf8(), std::string(1, letter) + ":/data/");
    EXPECT_EQ(filter.PathOf(&file).ToUtf8(), std::string(1, letter) + ":/data/f");
  }
  // A partition the model does not know gets no prefix.
  PartitionFile stranger(0xFFFFFFF0u, FILE_TYPE_REGULAR, "/data/f", "f");
  EXPECT_EQ(filter.PathOf(&stranger).ToUtf8(), "/data/f");
}

}  // namespace disk_filter_model_test
