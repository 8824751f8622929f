// The local computer opened through the exported interface over a machine
// of the test's own: a whole-disk loop device with an MBR and its partitions,
// and a second disk of 4096-byte sectors; checked against blockdev and
// sfdisk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "da_api/da_interface.h"
#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "fdisk/plain_disk.h"
#include "fdisk/vol_handler.h"
#include "file/unix/device_maps.h"
#include "linex/computer/disk_u.h"
#include "linex/computer/linux_computer.h"
#include "linex/computer/vi_map.h"
#include "linex/dsk_supp/bios_data.h"
#include "linex/dsk_supp/device_maps.h"
#include "tests/linex/dsk_supp/fixture_machine.h"

namespace local_machine_test {

using DskSuppTest::FixtureMachine;
using DskSuppTest::Trim;

// Detaches the loop device of its own sector size, also when an assertion
// ends the test early.
struct LoopGuard {
  std::string node;
  ~LoopGuard() {
    if (node.empty()) return;
    struct stat st;
    if (stat(node.c_str(), &st) == 0) dsk_supp::EraseUnixVolIDResources(::major(st.st_rdev), ::minor(st.st_rdev));
    Testing::RunShell("losetup -d " + node);
  }
};

// Closes the interface's local computer and the maps, also on an early end.
struct InterfaceGuard {
  bool started = false;
  ~InterfaceGuard() {
    if (started) DaCleanup();
    SetLocalComputerMaker(nullptr);
    UnixDevices::InstallDeviceMaps(nullptr);
    dsk_supp::ResetDeviceMapsForTesting();
  }
};

// How many of the process's descriptors are open on one of `devices`.
unsigned int OpenOn(const std::set<dev_t>& devices) {
  unsigned int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return 0;
  while (const dirent* entry = readdir(fds)) {
    struct stat st;
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (entry->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && devices.count(st.st_rdev))
      ++count;
  }
  closedir(fds);
  return count;
}

TEST(LocalMachine, OpenedThroughTheInterfaceItListsTheDisksWithTheirSizesPartitionsAndVolumes) {
  const std::string missing = Testing::MissingPrograms({"losetup", "sfdisk", "blockdev"});
  ASSERT_TRUE(missing.empty()) << missing;
  dsk_supp::ResetBiosDataForTesting();
  VIMap<disk_u*>::GetMap().Clear();
  FixtureMachine machine;
  auto& sdz = machine.AddDisk("sdz", 64, "label: dos\nstart=2048, size=49152, type=83\nstart=53248, type=c\n");
  ASSERT_EQ(sdz.partitions.size(), 2u);
  // The 4096-byte disk: a loop device of its own sector size.
  const std::string bigImage = machine.dir.Join("big.img");
  Testing::RunShell("truncate -s 32M " + Testing::Quote(bigImage));
  LoopGuard big{Trim(Testing::Capture("losetup -f --show --sector-size 4096 " + Testing::Quote(bigImage)))};
  const std::string& bigNode = big.node;
  ASSERT_FALSE(bigNode.empty());
  struct stat st;
  ASSERT_EQ(stat(bigNode.c_str(), &st), 0);
  machine.Publish();
  mknod(machine.Dev("sdy").c_str(), S_IFBLK | 0660, st.st_rdev);
  {
    std::ofstream out(machine.root + "/proc/partitions", std::ios::app);
    out << "   " << ::major(st.st_rdev) << "  " << ::minor(st.st_rdev) << "  32768 sdy\n";
  }
  Testing::RunShell("mkdir -p " + Testing::Quote(machine.root + "/etc/Kestrom") + " && : > " +
                    Testing::Quote(machine.root + "/etc/Kestrom/device.map"));
  machine.Use();

  InterfaceGuard session;
  SetLocalComputerMaker(&LinuxComputerMaker);
  DaStartup(0x1210);
  session.started = true;
  DaSetProperty(prop_open_local, 0);
  da_computer* computer = GetLocalComputer();
  ASSERT_NE(computer, nullptr);
  EXPECT_NE(DaGetProperty(prop_computer), 0u);
  EXPECT_EQ(computer->GetOsKind(), 3u);
  EXPECT_EQ(computer->GetPlatformState(), 4u);

  const unsigned long long sdzSectors = sdz.loop->Sectors();
  const unsigned long long bigBytes =
      std::strtoull(Testing::Capture("blockdev --getsize64 " + bigNode).c_str(), nullptr, 10);
  bool sawSdz = false, sawBig = false;
  for (stddisk* disk = computer->GetDisks().GetFirst(); disk; disk = disk->GetNext()) {
    // The engine's own pseudo-disk of volumes stands beside the machine's.
    if (disk->IsEasyVol()) continue;
    auto* local = dynamic_cast<disk_u*>(disk);
    ASSERT_NE(local, nullptr);
    const unsigned long long bytes = (disk->GetMaxAbsSector() + 1) * disk->GetSectorSize();
    if (disk->GetSectorSize() == 4096) {
      sawBig = true;
      EXPECT_EQ(bytes, bigBytes);
      continue;
    }
    sawSdz = true;
    EXPECT_EQ(disk->GetSectorSize(), 512u);
    EXPECT_EQ(disk->GetMaxAbsSector() + 1, sdzSectors);
    // Each partition of the table, read by the start itself, where sfdisk
    // puts it, carrying the volume of the partition's device.
    unsigned int parts = 0;
    EXPECT_EQ(disk->GetPSType(0), 2u);
    for (holder* h = GetNextHolder(nullptr, computer); h; h = GetNextHolder(h, computer)) {
      if (h->GetDisk() != disk) continue;
      if (!h->IsPartition()) continue;
      ASSERT_LT(parts, sdz.partitions.size());
      const auto& part = sdz.partitions[parts];
      EXPECT_EQ(h->GetStart(), part.start);
      EXPECT_EQ(h->GetSize(), part.sectors);
      vol_handler* volume = h->GetVolHandler();
      EXPECT_NE(volume, nullptr) << part.name;
      UnixVolID device;
      if (volume && dsk_supp::VolIDbyIndex(volume->GetIndex(), dsk_supp::kVolumeMap, device)) {
        EXPECT_EQ(device.major, part.loop->major) << part.name;
        EXPECT_EQ(device.minor, part.loop->minor) << part.name;
      } else {
        ADD_FAILURE() << part.name << " has no volume of the map";
      }
      ++parts;
    }
    EXPECT_EQ(parts, 2u);
  }
  EXPECT_TRUE(sawSdz);
  EXPECT_TRUE(sawBig);

  // The Unix tree names the same disks through the maps.
  const auto table = UnixDevices::InstalledDeviceMaps();
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->Initialised());
  EXPECT_EQ(table->GetDisks().size(), 2u);

  // The same through the properties a host reads.
  EXPECT_EQ(DaGetProperty(prop_computer_os), 3u);
  std::multiset<std::pair<unsigned long long, unsigned long long>> listed;  // bytes, sector size
  DaSetProperty(prop_cur_disk, 0);
  for (DaSetProperty(prop_disk_next, 0); DaGetProperty(prop_cur_disk) != 0; DaSetProperty(prop_disk_next, 0)) {
    if (DaGetProperty(prop_easy_vol_disk)) continue;
    const unsigned long long sectorSize = DaGetProperty(prop_sector_size);
    listed.insert({(DaGetProperty(prop_disk_size1) + 1) * sectorSize, sectorSize});
  }
  const std::multiset<std::pair<unsigned long long, unsigned long long>> expected{{sdzSectors * 512, 512},
                                                                                   {bigBytes, 4096}};
  EXPECT_EQ(listed, expected);

  // The releases close every descriptor the disks and volumes hold; the
  // next read opens the device again and reads the same bytes.
  std::set<dev_t> devices{st.st_rdev, makedev(sdz.loop->major, sdz.loop->minor)};
  for (const auto& part : sdz.partitions) devices.insert(makedev(part.loop->major, part.loop->minor));
  stddisk* first = nullptr;
  for (stddisk* disk = computer->GetDisks().GetFirst(); disk && !first; disk = disk->GetNext())
    if (!disk->IsEasyVol() && disk->GetSectorSize() == 512) first = disk;
  ASSERT_NE(first, nullptr);
  std::string before(512, '\0'), after(512, '\x55');
  ASSERT_FALSE(first->OpInt(Fdisk::DiskOpRead, 0, before.data(), 1).Failed());
  for (holder* h = GetNextHolder(nullptr, computer); h; h = GetNextHolder(h, computer))
    if (h->GetDisk() == first && h->IsPartition() && h->GetVolHandler()) {
      char sector[512];
      EXPECT_FALSE(h->GetVolHandler()->OpInt(Fdisk::DiskOpRead, 0, sector, 1).Failed());
    }
  EXPECT_GT(OpenOn(devices), 0u);
  auto* local = dynamic_cast<local_computer*>(computer);
  ASSERT_NE(local, nullptr);
  local->ReleaseResources();
  EXPECT_EQ(OpenOn(devices), 0u);
  ASSERT_FALSE(first->OpInt(Fdisk::DiskOpRead, 0, after.data(), 1).Failed());
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.substr(510), std::string("\x55\xaa"));
}

}  // namespace local_machine_test
