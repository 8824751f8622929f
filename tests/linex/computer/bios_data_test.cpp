// BIOS numbers, geometry, EDD and the block at 0x700 of a machine of the
// test's own (loop devices under a system root), checked against sfdisk,
// Python's zlib and struct, and a recording grub-mkdevicemap.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fdisk/computer.h"
#include "linex/computer/disk_u.h"
#include "linex/computer/linux_computer.h"
#include "linex/computer/vi_map.h"
#include "linex/dsk_supp/bios_data.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/process.h"
#include "tests/linex/dsk_supp/fixture_machine.h"

namespace bios_data_test {

using DskSuppTest::FixtureMachine;
using DskSuppTest::IndexOf;
using DskSuppTest::Trim;

void Write(const std::string& path, const std::string& text) {
  Testing::RunShell("mkdir -p " + Testing::Quote(path.substr(0, path.rfind('/'))));
  std::ofstream(path, std::ios::trunc) << text;
}

std::string Python(const std::string& program) {
  return Trim(Testing::Capture("python3 -c " + Testing::Quote(program)));
}

// sdz (64 MiB, two partitions, a known label-id) and sdza (16 MiB).
class Bios : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = Testing::MissingPrograms({"losetup", "sfdisk", "blockdev", "python3"});
    ASSERT_TRUE(missing.empty()) << missing;
    dsk_supp::ResetBiosDataForTesting();
    VIMap<disk_u*>::GetMap().Clear();
    machine.AddDisk("sdz", 64, "label: dos\nlabel-id: 0x4b1d5eed\nstart=2048, size=49152, type=83\nstart=53248, type=c\n");
    machine.AddDisk("sdza", 16, "label: dos\nstart=2048, type=83\n");
    machine.Publish();
    machine.Use();
    // A generator that records its arguments and writes its map where told.
    bin = machine.dir.Join("bin");
    Write(bin + "/grub-mkdevicemap",
          "#!/bin/sh\necho \"$@\" >> " + Testing::Quote(machine.dir.Join("grub.log")) +
              "\nwhile [ $# -gt 0 ]; do [ \"$1\" = --device-map ] && printf '(hd0)\\t%s\\n' " +
              Testing::Quote(machine.dir.Join("by-id/sdza")) + " > \"$2\"; shift; done\n");
    Testing::RunShell("chmod +x " + Testing::Quote(bin + "/grub-mkdevicemap"));
    savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_supp::ResetBiosDataForTesting();
    VIMap<disk_u*>::GetMap().Clear();
  }

  void Start() {
    dsk_supp::ecodes code{};
    ASSERT_TRUE(dsk_supp::InitInternals(code));
  }

  UnixVolID& Disk(dsk_supp::UnixVolIDMap& map, const std::string& name) { return map[IndexOf(map, name)]; }

  FixtureMachine machine;
  std::string bin;
  std::string savedPath;
};

TEST_F(Bios, TheNumbersComeFromTheOwnMapElseFromGrubAndLilo) {
  // The maps name the nodes by links without blanks, as /dev/disk/by-id does
  // (the machine's root has a blank in its name).
  const std::string links = machine.dir.Join("by-id");
  Testing::RunShell("mkdir -p " + links + " && ln -s " + Testing::Quote(machine.Dev("sdz")) + " " + links +
                    "/sdz && ln -s " + Testing::Quote(machine.Dev("sdza")) + " " + links + "/sdza");
  const std::string sdzLink = links + "/sdz", sdzaLink = links + "/sdza";
  Write(machine.root + "/etc/Kestrom/device.map", "129 " + sdzaLink + "\n");
  Write(machine.root + "/boot/grub/device.map", "(hd3) " + sdzaLink + "\n");
  Start();
  dsk_supp::UnixVolIDMap map = dsk_supp::getDisks();
  EXPECT_EQ(Disk(map, "sdza").bios_drive, 0x81u);
  EXPECT_EQ(Disk(map, "sdz").bios_drive, 0u);

  // Without the own map: GRUB's, then LILO's "disk=" and "bios=" lines.
  Testing::RunShell("rm " + Testing::Quote(machine.root + "/etc/Kestrom/device.map"));
  Write(machine.root + "/boot/grub/device.map", "(fd0) /dev/fd0\n(hd1) " + sdzLink + "\n");
  Write(machine.root + "/etc/lilo.conf", "boot=/dev/sda\ndisk=" + sdzaLink + "\n    bios=0x80\ndisk=" + sdzLink + "\nimage=/vmlinuz\n");
  for (auto& [key, v] : map) v.bios_drive = 0;
  dsk_supp::AssignBiosNumbers(map);
  EXPECT_EQ(Disk(map, "sdz").bios_drive, 0x81u);
  EXPECT_EQ(Disk(map, "sdza").bios_drive, 0x80u);
  EXPECT_FALSE(access(machine.dir.Join("grub.log").c_str(), F_OK) == 0);

  // One fixed disk alone is the BIOS's first.
  Testing::RunShell("rm " + Testing::Quote(machine.root + "/etc/lilo.conf") + " " +
                    Testing::Quote(machine.root + "/boot/grub/device.map"));
  dsk_supp::UnixVolIDMap one;
  one[1] = Disk(map, "sdz");
  one[1].bios_drive = 0;
  // The generator answers for sdza only, which this map does not hold.
  dsk_supp::AssignBiosNumbers(one);
  EXPECT_EQ(one[1].bios_drive, 0x80u);

  // No GRUB file: the generator runs only for a boot repair of this
  // machine, with a private map, which is read and removed; the machine's
  // /boot is never its target.
  for (auto& [key, v] : map) v.bios_drive = 0;
  dsk_supp::AssignBiosNumbers(map);
  EXPECT_EQ(Disk(map, "sdza").bios_drive, 0u);
  EXPECT_NE(access(machine.dir.Join("grub.log").c_str(), F_OK), 0);
  dsk_supp::AllowBootPrograms(true);
  dsk_supp::AssignBiosNumbers(map);
  dsk_supp::AllowBootPrograms(false);
  EXPECT_EQ(Disk(map, "sdza").bios_drive, 0x80u);
  const std::string log = Testing::Capture("cat " + Testing::Quote(machine.dir.Join("grub.log")));
  ASSERT_EQ(log.compare(0, 13, "--device-map "), 0) << log;
  const std::string file = Trim(log.substr(13, log.find('\n') - 13));
  EXPECT_EQ(file.find("/boot/"), std::string::npos);
  EXPECT_NE(access(file.c_str(), F_OK), 0) << file;
}

TEST_F(Bios, TheGeometryComesFromThePartitionTableAndEdd) {
  // An EDD entry for the label-id sfdisk reports.
  const std::string dump = Testing::Capture("sfdisk -d " + Testing::Quote(machine.disks[0]->image));
  const std::size_t at = dump.find("label-id: ");
  ASSERT_NE(at, std::string::npos);
  const std::string labelId = Trim(dump.substr(at + 10, dump.find('\n', at) - at - 10));
  const std::string edd = machine.root + "/sys/firmware/edd/int13_dev80/";
  Write(edd + "mbr_signature", labelId + "\n");
  Write(edd + "default_cylinders", "1024\n");
  Write(edd + "default_heads", "240\n");
  Write(edd + "default_sectors_per_track", "63\n");
  Write(machine.root + "/etc/Kestrom/device.map", "");
  Start();
  dsk_supp::UnixVolIDMap map = dsk_supp::getDisks();
  const UnixVolID& sdz = Disk(map, "sdz");
  EXPECT_EQ(sdz.disk_signature, std::strtoul(labelId.c_str(), nullptr, 16));
  EXPECT_EQ(sdz.bios_drive, 0x80u);
  EXPECT_EQ(sdz.geo_sectors, 63u);
  EXPECT_EQ(sdz.geo_max_head, 239u);
  EXPECT_EQ(sdz.geo_cylinders, 1023u);
  // Sector 0's checksum as zlib computes it.
  EXPECT_EQ(std::to_string(sdz.sector0_adler),
            Python("import zlib; print(zlib.adler32(open('" + machine.disks[0]->image + "','rb').read(512)))"));
  // sdza has no signature in EDD: the geometry of its table (sfdisk's
  // 255 heads, 63 sectors).
  const UnixVolID& sdza = Disk(map, "sdza");
  EXPECT_EQ(sdza.geo_sectors, 63u);
  EXPECT_EQ(sdza.geo_max_head, 254u);
  EXPECT_EQ(sdza.geo_cylinders, sdza.size / 255 / 63);
  EXPECT_EQ(sdza.bios_drive, 0u);
}

// Partition entries made with Python's struct.
TEST(Geometry, CraftedEntriesGiveNoGeometryInsteadOfDividingByZero) {
  Testing::TempDir dir;
  struct Case {
    const char* what;
    const char* entries;  // Python tuples: (h1, s1, c1, h2, s2, c2, lba, count)
    bool found;
    unsigned int heads, sectors;
  };
  const Case cases[] = {
      {"255/63 addresses", "[(1, 1, 0, 254, 63, 1023, 63, 16065 * 1024 - 63)]", true, 255, 63},
      {"entries that disagree", "[(1, 1, 0, 254, 63, 1023, 63, 16065 * 1024 - 63), (0, 1, 10, 15, 32, 20, 5000, 9000)]",
       false, 0, 0},
      {"heads of 0", "[(1, 1, 0, 2, 1, 1, 63, 64)]", false, 0, 0},
      {"sectors of 0", "[(1, 1, 0, 3, 0, 5, 63, 1000)]", false, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Join("mbr");
    ASSERT_EQ(Testing::RunShell(
                  "python3 -c " +
                  Testing::Quote(
                      "import struct\nb = bytearray(512)\nfor i, (h1, s1, c1, h2, s2, c2, a, l) in enumerate(" +
                      std::string(c.entries) +
                      "):\n  b[446 + 16 * i: 462 + 16 * i] = struct.pack('<BBBBBBBBII', 0, h1, s1 | ((c1 >> 2) & 0xC0), "
                      "c1 & 0xFF, 0x83, h2, s2 | ((c2 >> 2) & 0xC0), c2 & 0xFF, a, l)\nb[510:512] = b'\\x55\\xaa'\n"
                      "open('" +
                      path + "', 'wb').write(b)\n")),
              0);
    const std::vector<unsigned char> sector = Testing::ReadFile(path, 0, 512);
    unsigned int heads = 0, sectors = 0;
    EXPECT_EQ(dsk_supp::BiosDiskInfo::GeometryFromTable(sector.data(), heads, sectors), c.found) << c.what;
    EXPECT_EQ(heads, c.heads) << c.what;
    EXPECT_EQ(sectors, c.sectors) << c.what;
  }
}

// The block at 0x700 of "dev/mem": records with a total sector count each
// and the checksum Python's zlib gives.
TEST_F(Bios, TheBlockAtLowMemoryGivesTheNearestRecordAndItsNumber) {
  const unsigned long long sectors = machine.disks[0]->loop->Sectors();
  const std::string adler =
      Python("import zlib; print('%08x' % zlib.adler32(open('" + machine.disks[0]->image + "','rb').read(512)))");
  auto makeMem = [&](bool wrongChecksum) {
    Testing::RunShell(
        "python3 -c " +
        Testing::Quote("import struct, zlib\nrecs = b''\nfor total in (" + std::to_string(sectors + 5000) + ", " +
                       std::to_string(sectors) +
                       "):\n  r = bytearray(53)\n  r[0] = 0x04\n  r[1] = 15\n  r[2] = 63 | 0xC0\n  r[3] = 0xFF\n"
                       "  struct.pack_into('<Q', r, 23, total)\n  struct.pack_into('<H', r, 31, 512)\n  recs += r\n"
                       "block = bytearray(b'BIOS' + bytes([2]) + b'\\0\\0\\0\\0' + recs)\n"
                       "struct.pack_into('<I', block, 5, zlib.adler32(bytes(block)) + " +
                       (wrongChecksum ? "1" : "0") + ")\nopen('" + machine.root +
                       "/dev/mem', 'wb').write(bytes(0x700) + block)\n"));
  };
  makeMem(false);
  Write(machine.root + "/proc/cmdline", "ro quiet=1 mbrcrcs=" + adler + "," + adler + " root=/dev/sda1\n");
  Write(machine.root + "/etc/Kestrom/device.map", "");
  Start();
  std::unique_ptr<local_computer> computer(LocalComputerCreate<LiveLinuxComputer>());
  ASSERT_FALSE(computer->RefreshStartupFlags(0).Failed());
  ASSERT_EQ(dsk_supp::BiosRecordCount(), 2u);
  EXPECT_EQ(dsk_supp::BiosMbrChecksum(1), std::strtoul(adler.c_str(), nullptr, 16));

  stddisk* disk = nullptr;
  ASSERT_FALSE(computer->SbOpenDisk(IndexOf(dsk_supp::getDisks(), "sdz"), disk).Failed());
  // The second record's count equals the disk's size: 0x81, with its
  // geometry (16 heads, 63 sectors).
  EXPECT_TRUE(disk->HasBiosNumber());
  EXPECT_EQ(disk->GetBiosNumber(), 0x81u);
  EXPECT_EQ(disk->GetMaxLocus().sector, 63u);
  EXPECT_EQ(disk->GetMaxLocus().head, 15u);
  EXPECT_TRUE(dsk_supp::IsBiosRecordUsed(1));
  delete disk;
  EXPECT_FALSE(dsk_supp::IsBiosRecordUsed(1));

  // A disk of 4096-byte sectors never takes a record, whatever its checksum.
  // Its node begins with the first disk's sector, so even its own checksum
  // would match; a missing node would be waited for at every read.
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(sectors * 4096) + " " +
                              Testing::Quote(machine.Dev("big")) + " && dd if=" +
                              Testing::Quote(machine.disks[0]->image) + " of=" + Testing::Quote(machine.Dev("big")) +
                              " bs=512 count=1 conv=notrunc status=none"),
            0);
  UnixVolID big(7, 200);
  big.dev_path = machine.Dev("big");
  big.size = sectors;
  big.sector_size = 4096;
  big.sector0_adler = std::strtoul(adler.c_str(), nullptr, 16);
  unsigned int index = 0;
  dsk_supp::AddToMap(big, dsk_supp::kDiskMap, index);
  stddisk* bigDisk = nullptr;
  ASSERT_FALSE(computer->SbOpenDisk(index, bigDisk).Failed());
  EXPECT_EQ(bigDisk->GetSectorSize(), 4096u);
  EXPECT_FALSE(bigDisk->HasBiosNumber());
  EXPECT_FALSE(dsk_supp::IsBiosRecordUsed(0));
  EXPECT_FALSE(dsk_supp::IsBiosRecordUsed(1));
  delete bigDisk;

  // A block whose checksum does not hold is dropped.
  dsk_supp::ResetBiosDataForTesting();
  makeMem(true);
  dsk_supp::LoadBiosData();
  EXPECT_EQ(dsk_supp::BiosRecordCount(), 0u);
}

// The whole-disk loop device scans no partitions and refuses BLKRRPART: the
// change is on the disk, the computer asks for a restart.
TEST_F(Bios, AReReadTheKernelRefusesReportsSuccessAndAsksForARestart) {
  Start();
  std::unique_ptr<local_computer> computer(LocalComputerCreate<LiveLinuxComputer>());
  ASSERT_FALSE(computer->RefreshStartupFlags(0).Failed());
  SetLocalComputer(computer.get());
  stddisk* disk = nullptr;
  ASSERT_FALSE(computer->SbOpenDisk(IndexOf(dsk_supp::getDisks(), "sdz"), disk).Failed());
  EXPECT_FALSE(computer->GetNeedRebootObligatoryAfter());
  const Common::Error error = disk->OpInt(static_cast<Fdisk::DiskOp>(6), 0, nullptr, 0);
  EXPECT_FALSE(error.Failed()) << error.GetCode();
  EXPECT_TRUE(computer->GetNeedRebootObligatoryAfter());
  // Without a computer the failure itself comes back.
  SetLocalComputer(nullptr);
  EXPECT_EQ(disk->OpInt(static_cast<Fdisk::DiskOp>(6), 0, nullptr, 0).GetCode(), 0x590009u);
  delete disk;
}


// On the machine itself (system root "/"), in a private mount namespace
// whose /sys/firmware is an empty tmpfs: without an EDD tree the module is
// loaded by the modprobe first on PATH (a recording one that makes the
// tree, as the kernel would), the disk's entry is read, and the module this
// process loaded is removed again. Nothing of it reaches the machine.
TEST(EddModule, IsLoadedForTheReadAndRemovedAfterIt) {
  Testing::TempDir dir;
  const std::string log = dir.Join("modprobe.log");
  const std::string tool = dir.Join("bin/modprobe");
  const std::string edd = "/sys/firmware/edd/int13_dev81";
  Write(tool, "#!/bin/sh\necho \"$@\" >> " + Testing::Quote(log) +
                  "\nif [ \"$1\" = edd ]; then mkdir -p " + edd + " && echo 0x4b1d5eed > " + edd +
                  "/mbr_signature && echo 1024 > " + edd + "/default_cylinders && echo 16 > " + edd +
                  "/default_heads && echo 63 > " + edd + "/default_sectors_per_track; fi\n"
                  "if [ \"$1\" = -r ]; then rm -rf /sys/firmware/edd; fi\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(10);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
    if (mount("tmpfs", "/sys/firmware", "tmpfs", 0, "size=1m") != 0) _exit(12);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir.Join("bin") + ":" + path).c_str(), 1);
    // An earlier test of this program may have looked the tool up.
    LinuxEx::ResetFindUtilForTesting();
    dsk_supp::SetSystemRoot("/");
    dsk_supp::ResetBiosDataForTesting();
    dsk_supp::EddWrapper::Invalidate();
    UnixVolID v;
    v.disk_signature = 0x4b1d5eed;
    // Only a boot repair of this machine loads the module.
    if (dsk_supp::EddWrapper::UpdateDiskInfo(v) || access(log.c_str(), F_OK) == 0) _exit(19);
    dsk_supp::EddWrapper::Invalidate();
    dsk_supp::AllowBootPrograms(true);
    if (!dsk_supp::EddWrapper::UpdateDiskInfo(v)) _exit(20);
    if (v.bios_drive != 0x81) _exit(21);
    if (v.geo_sectors != 63 || v.geo_max_head != 15 || v.geo_cylinders != 1023) _exit(22);
    struct stat st;
    if (stat("/sys/firmware/edd", &st) == 0) _exit(23);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(log);
  const std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(calls, "edd\n-r edd\n");
  // The machine's own firmware folder never saw the tree.
  struct stat st;
  EXPECT_NE(stat("/sys/firmware/edd/int13_dev81", &st), 0);
}

}  // namespace bios_data_test
