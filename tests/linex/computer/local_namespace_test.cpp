// The local computer started on the machine itself (system root "/") in a
// mount namespace of the test's own whose /dev and lock folder are tmpfs:
// a whole-disk loop device whose partitions the kernel scanned and a disk
// of 4096-byte sectors, their nodes made there under the names of SCSI
// disks (a loop device is no disk of the machine's), listed by a partition
// list of the test's own as the host's file road hands one over. Nothing of the
// start reaches the machine's /dev or /var/lock.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
#include "linex/dsk_supp/system_root.h"
#include "testing/private_mounts.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace local_namespace_test {

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

unsigned long long Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// A loop device over `image`, its node made in the private /dev. Another
// test may take the same free number first: a few tries.
struct NamespaceLoop {
  NamespaceLoop(const std::string& image, const std::string& options) {
    for (int attempt = 0; attempt < 5 && node.empty(); ++attempt) {
      const std::string free = Trim(Testing::Capture("losetup -f"));
      if (free.rfind("/dev/loop", 0) != 0) return;
      minor = static_cast<unsigned int>(std::stoul(free.substr(9)));
      (void)::mknod(free.c_str(), S_IFBLK | 0660, makedev(7, minor));
      if (Testing::RunShell("losetup " + options + " " + free + " " + Testing::Quote(image) + " 2>/dev/null") == 0)
        node = free;
    }
  }
  ~NamespaceLoop() {
    if (!node.empty()) Testing::RunShell("losetup -d " + node);
  }
  NamespaceLoop(const NamespaceLoop&) = delete;
  NamespaceLoop& operator=(const NamespaceLoop&) = delete;
  std::string Name() const { return node.substr(5); }  // the kernel's

  std::string node;
  unsigned int minor = 0;
};

struct Partition {
  std::string name;
  unsigned int major = 0, minor = 0;
  unsigned long long start = 0, sectors = 0;
};

// Closes the interface's local computer and the maps, also on an early end.
struct InterfaceGuard {
  bool started = false;
  ~InterfaceGuard() {
    if (started) DaCleanup();
    SetLocalComputerMaker(nullptr);
    UnixDevices::InstallDeviceMaps(nullptr);
    dsk_supp::ResetDeviceMapsForTesting();
    unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
  }
};

TEST(LocalNamespace, TheStartInAPrivateDevListsTheLoopDisksWithTheirSizesPartitionsAndVolumes) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "partx", "sfdisk", "blockdev", "truncate"}), "");
  ASSERT_EQ(geteuid(), 0u) << "loop devices and a mount namespace need root";
  Testing::TempDir dir;
  const std::string image = dir.Join("disk.img"), other = dir.Join("big.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 64M " + Testing::Quote(image) + " " + Testing::Quote(other) +
                              " && printf 'label: dos\\nstart=2048, size=49152, type=83\\nstart=53248, type=c\\n' |"
                              " sfdisk -q " + Testing::Quote(image) + " >/dev/null"),
            0);

  char lockDir[PATH_MAX];
  ASSERT_NE(realpath("/var/lock", lockDir), nullptr);
  // The child takes the private /dev, the loop devices' nodes and the
  // started interface with it: the tests after this one see none of them.
  const auto body = [&] {
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0);
    ASSERT_EQ(mount("tmpfs", lockDir, "tmpfs", 0, "mode=0755"), 0);
    ASSERT_EQ(mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)), 0);
    ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0);

    NamespaceLoop disk(image, "-P");
    ASSERT_FALSE(disk.node.empty());
    NamespaceLoop big(other, "--sector-size 4096");
    ASSERT_FALSE(big.node.empty());
    // The scan at attach may find the disk still held and add nothing.
    Testing::RunShell("partx -a " + disk.node + " 2>/dev/null");

    // The partitions where sfdisk puts them, with the numbers sysfs gives.
    std::vector<Partition> partitions;
    {
      std::istringstream dump(Testing::Capture("sfdisk -d " + Testing::Quote(image)));
      std::string line;
      while (std::getline(dump, line)) {
        const std::size_t start = line.find("start=");
        if (start == std::string::npos) continue;
        Partition part;
        part.name = "sdz" + std::to_string(partitions.size() + 1);
        part.start = Number(line.substr(start + 6));
        part.sectors = Number(line.substr(line.find("size=") + 5));
        const std::string kernelName = disk.Name() + "p" + std::to_string(partitions.size() + 1);
        std::ifstream dev("/sys/block/" + disk.Name() + "/" + kernelName + "/dev");
        char colon = 0;
        ASSERT_TRUE(dev >> part.major >> colon >> part.minor) << part.name;
        ASSERT_EQ(mknod(("/dev/" + part.name).c_str(), S_IFBLK | 0660, makedev(part.major, part.minor)), 0);
        partitions.push_back(part);
      }
    }
    ASSERT_EQ(partitions.size(), 2u);

    ASSERT_EQ(mknod("/dev/sdz", S_IFBLK | 0660, makedev(7, disk.minor)), 0);
    ASSERT_EQ(mknod("/dev/sdy", S_IFBLK | 0660, makedev(7, big.minor)), 0);
    const unsigned long long diskSectors = Number(Testing::Capture("blockdev --getsz " + disk.node));
    const unsigned long long bigSectors = Number(Testing::Capture("blockdev --getsz " + big.node));
    {
      std::ofstream list(dir.Join("partitions"));
      list << "major minor  #blocks  name\n\n"
           << "   7 " << disk.minor << " " << diskSectors / 2 << " sdz\n";
      for (const Partition& part : partitions)
        list << " " << part.major << " " << part.minor << " " << part.sectors / 2 << " " << part.name << "\n";
      list << "   7 " << big.minor << " " << bigSectors / 2 << " sdy\n";
    }
    setenv("KESTROM_PROC_PARTITIONS_LOCATION", dir.Join("partitions").c_str(), 1);
    dsk_supp::SetSystemRoot("/");
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_supp::ResetBiosDataForTesting();
    VIMap<disk_u*>::GetMap().Clear();

    InterfaceGuard session;
    SetLocalComputerMaker(&LinuxComputerMaker);
    DaStartup(0x1210);
    session.started = true;
    DaSetProperty(prop_open_local, 0);
    da_computer* computer = GetLocalComputer();
    ASSERT_NE(computer, nullptr);
    EXPECT_EQ(computer->GetOsKind(), 3u);
    EXPECT_EQ(DaGetProperty(prop_computer_os), 3u);

    bool sawDisk = false, sawBig = false;
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
      if (d->IsEasyVol()) continue;
      ASSERT_NE(dynamic_cast<disk_u*>(d), nullptr);
      if (d->GetSectorSize() == 4096) {
        sawBig = true;
        EXPECT_EQ((d->GetMaxAbsSector() + 1) * 8, bigSectors);
        continue;
      }
      sawDisk = true;
      EXPECT_EQ(d->GetSectorSize(), 512u);
      EXPECT_EQ(d->GetMaxAbsSector() + 1, diskSectors);
      EXPECT_EQ(d->GetPSType(0), 2u);
      // Each partition of the table, read by the start itself, carries the
      // volume of the kernel's partition device.
      std::size_t seen = 0;
      for (holder* h = GetNextHolder(nullptr, computer); h; h = GetNextHolder(h, computer)) {
        if (h->GetDisk() != d || !h->IsPartition()) continue;
        ASSERT_LT(seen, partitions.size());
        const Partition& part = partitions[seen++];
        EXPECT_EQ(h->GetStart(), part.start) << part.name;
        EXPECT_EQ(h->GetSize(), part.sectors) << part.name;
        vol_handler* volume = h->GetVolHandler();
        UnixVolID device;
        if (volume && dsk_supp::VolIDbyIndex(volume->GetIndex(), dsk_supp::kVolumeMap, device)) {
          EXPECT_EQ(device.major, part.major) << part.name;
          EXPECT_EQ(device.minor, part.minor) << part.name;
        } else {
          ADD_FAILURE() << part.name << " has no volume of the map";
        }
      }
      EXPECT_EQ(seen, partitions.size());
    }
    EXPECT_TRUE(sawDisk);
    EXPECT_TRUE(sawBig);

    // The same through the properties a host reads.
    std::multiset<std::pair<unsigned long long, unsigned long long>> listed;  // bytes, sector size
    DaSetProperty(prop_cur_disk, 0);
    for (DaSetProperty(prop_disk_next, 0); DaGetProperty(prop_cur_disk) != 0; DaSetProperty(prop_disk_next, 0)) {
      if (DaGetProperty(prop_easy_vol_disk)) continue;
      const unsigned long long sectorSize = DaGetProperty(prop_sector_size);
      listed.insert({(DaGetProperty(prop_disk_size1) + 1) * sectorSize, sectorSize});
    }
    const std::multiset<std::pair<unsigned long long, unsigned long long>> expected{{diskSectors * 512, 512},
                                                                                     {bigSectors * 512, 4096}};
    EXPECT_EQ(listed, expected);

    // Without the module the start makes no channel node: /dev is the host's.
    EXPECT_NE(access("/dev/snapctl", F_OK), 0);
  };
  EXPECT_TRUE(Testing::InPrivateMounts(body));
}

}  // namespace local_namespace_test
