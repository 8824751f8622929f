#include "products/kiv/os_enum/os_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/text.h"
#include "file/file.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"
#include "testing/recording_mount_point_reader.h"

namespace os_info_test {

using Testing::BootModel;
using Testing::BootModelComputer;

kiv::wstring W(const std::string& text) { return Common::Utf8ToWString(text); }
kiv_api::os_type T(unsigned int n) { return static_cast<kiv_api::os_type>(n); }

// One computer, one disk, three partitions with identifiers 101..103 at
// begins 2048, 4096, 6144.
BootModel Model() {
  BootModelComputer computer;
  computer.id = 1;
  Testing::BootModelDisk disk;
  disk.id = 10;
  for (unsigned int i = 0; i < 3; ++i) {
    Testing::BootModelPartition p;
    p.id = 101 + i;
    p.begin = 2048 * (i + 1);
    p.size = 2048;
    disk.partitions.push_back(p);
  }
  computer.disks.push_back(disk);
  return BootModel({computer});
}

TEST(OsRecords, ConstructionSettersCopiesAndEquality) {
  BootModel model = Model();
  {
    kiv::os_info_impl record(T(23));
    EXPECT_EQ(Common::WStringToUtf8(record.GetName()), "Windows 7 or later");
    EXPECT_EQ(record.GetBootPartition(), nullptr);
    EXPECT_EQ(record.GetSystemPartition(), nullptr);
    EXPECT_TRUE(record.GetSystemRoot().empty());
    EXPECT_TRUE(record.GetLinuxSwapPartitions().empty());

    record.SetOsType(T(22));
    EXPECT_EQ(Common::WStringToUtf8(record.GetName()), "Windows 7 or later");  // not recomputed
    record.SetName(W("Windows 10"));
    std::unique_ptr<kiv::partition_info> boot = model.Partition(0, 0, 0);
    record.SetBootPartition(*boot);
    EXPECT_NE(record.GetBootPartition(), boot.get());  // a clone
    std::unique_ptr<kiv::partition_info> system = model.Partition(0, 0, 1);
    kiv::partition_info* held = system.get();
    record.SetSystemPartition(system);
    EXPECT_EQ(system, nullptr);
    EXPECT_EQ(record.GetSystemPartition(), held);
    // Storing the object already held keeps it.
    std::unique_ptr<kiv::partition_info> same(held);
    record.SetSystemPartition(same);
    EXPECT_EQ(same, nullptr);
    ASSERT_EQ(record.GetSystemPartition(), held);
    EXPECT_EQ(record.GetSystemPartition()->GetBegin(), 4096u);
    record.SetSystemRoot(W("\\Windows"));
    record.SetLinuxSwapPartitions({std::shared_ptr<kiv::partition_info>(model.Partition(0, 0, 2))});

    kiv::os_info_impl copy(record);
    EXPECT_EQ(copy.GetName(), record.GetName());
    EXPECT_EQ(copy.GetType(), T(22));
    EXPECT_NE(copy.GetBootPartition(), record.GetBootPartition());
    EXPECT_NE(copy.GetSystemPartition(), record.GetSystemPartition());
    EXPECT_EQ(copy.GetSystemPartition()->GetBegin(), 4096u);
    EXPECT_EQ(copy.GetLinuxSwapPartitions().front(), record.GetLinuxSwapPartitions().front());  // shared
    EXPECT_TRUE(copy == record);

    std::unique_ptr<kiv::os_info> clone = record.Clone();
    kiv::os_info_impl viaInterface(*clone);
    EXPECT_TRUE(viaInterface == record);
    EXPECT_EQ(viaInterface.GetName(), record.GetName());

    // Equality: type, partitions, root without regard to case; not the name.
    kiv::os_info_impl other(record);
    other.SetName(W("another name"));
    other.SetSystemRoot(W("\\WINDOWS"));
    EXPECT_TRUE(other == record);
    other.SetOsType(T(23));
    EXPECT_FALSE(other == record);
    other.SetOsType(T(22));
    other.SetBootPartition(*model.Partition(0, 0, 2));
    EXPECT_FALSE(other == record);
  }
  EXPECT_EQ(model.Live(), 0);
}

TEST(OsRecords, MountedPartitionsComeFromTheInstalledReader) {
  BootModel model = Model();
  {
    // Without a reader installed: the default knows no mount points.
    kiv::os_info_impl plain(T(23));
    plain.SetSystemPartition(*model.Partition(0, 0, 0));
    EXPECT_TRUE(plain.GetMountedPartitions().empty());

    Testing::RecordingMountPointReaders readers;
    readers.script->mountPoints = {{2048, W("C:\\")}, {6144, W("D:\\")}};
    kiv::os_info_impl record(T(23));
    kiv::os_info_impl copiedBefore(record);
    record.SetSystemPartition(*model.Partition(0, 0, 0));
    record.SetSystemRoot(W("\\Windows"));
    kiv::mounted_partition_list list = record.GetMountedPartitions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front()->GetPartition()->GetBegin(), 2048u);
    EXPECT_EQ(Common::WStringToUtf8(list.front()->GetMountPoint()), "C:\\");
    EXPECT_EQ(Common::WStringToUtf8(list.back()->GetMountPoint()), "D:\\");
    EXPECT_EQ(list.front()->GetPartition(), list.front()->GetPartition());  // the object held
    (void)record.GetMountedPartitions();
    ASSERT_EQ(readers.script->inits.size(), 1u);  // once per record
    EXPECT_EQ(readers.script->inits[0].first, 2048u);
    EXPECT_EQ(Common::WStringToUtf8(readers.script->inits[0].second), "\\Windows");
    EXPECT_EQ(readers.script->retrievals, 2);

    // Copies made before and after the first call start with a fresh reader.
    kiv::os_info_impl copiedAfter(record);
    (void)copiedAfter.GetMountedPartitions();
    copiedBefore.SetSystemPartition(*model.Partition(0, 0, 1));
    (void)copiedBefore.GetMountedPartitions();
    EXPECT_EQ(readers.script->inits.size(), 3u);
  }
  EXPECT_EQ(model.Live(), 0);
}

TEST(OsRecords, NoSystemPartitionDiskOrComputerIs0x390020) {
  Testing::RecordingMountPointReaders readers;
  kiv::os_info_impl record(T(23));
  try {
    (void)record.GetMountedPartitions();
    FAIL() << "no error";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x390020u);
  }
  EXPECT_TRUE(readers.script->inits.empty());

}

TEST(OsRecords, SystemDirectoryOfARecord) {
  Testing::TempDir dir;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + dir.Join("WINDOWS/system32")), 0);
  Testing::MountStandin standin;
  standin.Add(7, Testing::MountStandinVolume::Kind::kOwnDriver, dir.Path());
  BootModel model = Model();
  model.Computers()[0].disks[0].partitions[0].mountId = 7;
  {
    kiv::os_info_impl record(T(20));
    std::unique_ptr<rio_dir> result;
    EXPECT_EQ(kiv::OpenSystemDirectory(record, result).GetCode(), 0x39000Eu);
    EXPECT_EQ(result, nullptr);
    record.SetSystemPartition(*model.Partition(0, 0, 0));
    record.SetSystemRoot(W("WINDOWS"));
    ASSERT_TRUE(kiv::OpenSystemDirectory(record, result).IsSuccess());
    ASSERT_TRUE(result);
    std::unique_ptr<i_dir::iterator> entry(result->GetIterator(W("system32").c_str()));
    EXPECT_TRUE(entry && !entry->IsErrorPending());
    entry.reset();
    result.reset();
    record.SetSystemRoot(W("WINNT"));
    EXPECT_EQ(kiv::OpenSystemDirectory(record, result).GetCode(), 0x39000Eu);
  }
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
