#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "tests/linex/dsk_supp/loop_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace removable_drives_test {

using DskSuppTest::LoopDevice;

// Drive answers by device: which loop minors are CD writers, readers or no
// drive at all, and the floppy types.
class DriveRequests : public DskSuppTest::CannedRequests {
 public:
  int Ioctl(int fd, unsigned long request, unsigned long number) override {
    const unsigned int minor = MinorOf(fd);
    if (request == dsk_supp::kCdromDriveStatus) return notDrives.count(minor) ? Fail() : 4;
    if (request == dsk_supp::kCdromGetCapability) return writers.count(minor) ? 0x4000 | 0x1 : 0x1;
    return DskSuppTest::CannedRequests::Ioctl(fd, request, number);
  }
  int Ioctl(int fd, unsigned long request, void* argument) override {
    if (request == dsk_supp::kFdGetDrvTyp) {
      auto it = floppies.find(MinorOf(fd));
      if (it == floppies.end()) return Fail();
      std::strncpy(static_cast<char*>(argument), it->second.c_str(), 16);
      return 0;
    }
    return DskSuppTest::CannedRequests::Ioctl(fd, request, argument);
  }

  std::set<unsigned int> writers, notDrives;
  std::map<unsigned int, std::string> floppies;

 private:
  static unsigned int MinorOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? ::minor(st.st_rdev) : ~0u;
  }
  static int Fail() {
    errno = ENXIO;
    return -1;
  }
};

class Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* loop : {&a, &b, &c}) ASSERT_EQ(loop->Failure(), "");
    Testing::RunShell("mkdir -p " + Testing::Quote(root.Join("dev")) + " " + Testing::Quote(root.Join("proc/scsi")));
    dsk_supp::ResetDeviceNamesForTesting();
    dsk_supp::SetSystemRoot(root.Path());
  }
  void TearDown() override {
    dsk_supp::SetSystemRoot("/");
    dsk_supp::ResetDeviceNamesForTesting();
  }
  void Node(const std::string& name, const LoopDevice& loop) {
    ASSERT_EQ(mknod(root.Join("dev/" + name).c_str(), S_IFBLK | 0660, makedev(loop.major, loop.minor)), 0);
  }

  LoopDevice a{1 << 20, 512}, b{1 << 20, 512}, c{1 << 20, 512};
  Testing::TempDir root;
  DriveRequests requests;
};

TEST_F(Drives, CdDrivesOncePerNumberNamedByWhatTheyWrite) {
  Node("scd0", a);
  Node("sr0", a);   // the same drive again
  Node("sr1", b);   // answers no drive status: not a drive
  Node("sr2", c);
  requests.writers = {a.minor};
  requests.notDrives = {b.minor};
  dsk_supp::UnixVolIDMap map;
  map.emplace(3, UnixVolID(8, 0));
  dsk_supp::AppendCDs(map);
  ASSERT_EQ(map.size(), 3u);
  const UnixVolID& writer = map.at(4);
  EXPECT_EQ(writer.dev_path, root.Join("dev/scd0"));
  EXPECT_EQ(writer.hname, "CDRW1");
  EXPECT_EQ(writer.flags & 0xE0, UnixVolID::kCdrom | UnixVolID::kRemovable | UnixVolID::kWritableDrive);
  const UnixVolID& reader = map.at(5);
  EXPECT_EQ(reader.dev_path, root.Join("dev/sr2"));
  EXPECT_EQ(reader.hname, "CD2");
  EXPECT_EQ(reader.flags & UnixVolID::kWritableDrive, 0);

  // A reader alone is CD1.
  dsk_supp::UnixVolIDMap alone;
  requests.writers.clear();
  Testing::RunShell("rm " + Testing::Quote(root.Join("dev/scd0")) + " " + Testing::Quote(root.Join("dev/sr0")) + " " +
                    Testing::Quote(root.Join("dev/sr2")));
  Node("sr3", c);
  dsk_supp::AppendCDs(alone);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone.at(1).hname, "CD1");
}

TEST_F(Drives, FloppiesSkipAMissingDrive) {
  Node("fd0", a);
  Node("fd1", b);
  Node("fd2", c);
  requests.floppies = {{a.minor, "(null)"}, {b.minor, "1.44M"}};
  dsk_supp::UnixVolIDMap map;
  dsk_supp::AppendFloppy(map);
  ASSERT_EQ(map.size(), 1u);
  const UnixVolID& floppy = map.at(1);
  EXPECT_EQ(floppy.hname, "Floppy1");
  EXPECT_EQ(floppy.dev_path, root.Join("dev/fd1"));
  EXPECT_TRUE(floppy.GetIsFloppy());
  EXPECT_EQ(floppy.major, b.major);
  EXPECT_EQ(floppy.minor, b.minor);
  EXPECT_EQ(floppy.flags & 0xE0, UnixVolID::kRemovable | UnixVolID::kWritableDrive);
}

TEST_F(Drives, TheScsiListRefinesInterfacesAndFlags) {
  Testing::RunShell("mkdir -p " + Testing::Quote(root.Join("proc/scsi/usb-storage")) + " " +
                    Testing::Quote(root.Join("proc/scsi/aacraid")));
  std::ofstream(root.Join("proc/scsi/usb-storage/2")) << "usb\n";
  std::ofstream(root.Join("proc/scsi/aacraid/4")) << "raid\n";
  std::ofstream(root.Join("proc/scsi/scsi"))
      << "Attached devices:\n"
      << "Host: scsi3 Channel: 00 Id: 01 Lun: 00\n  Vendor: ATA      Model: DISK  Rev: 1\n"
      << "  Type:   Direct-Access                    ANSI  SCSI revision: 05\n"
      << "Host: scsi5 Channel: 00 Id: 00 Lun: 00\n  Vendor: HL-DT-ST Model: DVD  Rev: 1\n"
      << "  Type:   CD-ROM                           ANSI  SCSI revision: 05\n";
  auto scsi = [](unsigned int host, unsigned int target) {
    UnixVolID v(8, host * 16);
    v.iface = 1;
    v.host = host;
    v.target = target;
    return v;
  };
  std::vector<UnixVolID> list{scsi(2, 0), scsi(3, 1), scsi(4, 0), scsi(5, 0), scsi(3, 2)};
  list.back().iface = 3;  // not SCSI: untouched
  dsk_supp::parse_proc_scsi(list);
  EXPECT_EQ(list[0].iface, 7u);
  EXPECT_EQ(list[1].iface, 1u);
  EXPECT_EQ(list[1].flags & UnixVolID::kRemovableCandidate, 0);
  EXPECT_EQ(list[2].flags & UnixVolID::kRemovableCandidate, 0);
  EXPECT_EQ(list[3].flags & (UnixVolID::kCdrom | UnixVolID::kRemovable), UnixVolID::kCdrom | UnixVolID::kRemovable);
  EXPECT_EQ(list[4].flags, UnixVolID::kRemovableCandidate);
}

TEST_F(Drives, LunzPseudoDisksLeaveTheMapAndRemovableMediaAreMarked) {
  LinuxEx::scsi_request record{};
  std::memcpy(record.Answer() + 8, "DGC     LUNZ            ", 24);
  requests.inquiry = record;
  dsk_supp::UnixVolIDMap map;
  UnixVolID lunz(a.major, a.minor);
  lunz.dev_path = a.node;
  map.emplace(1, lunz);
  UnixVolID other(b.major, b.minor);
  other.dev_path = b.node;
  map.emplace(2, other);
  dsk_supp::CreateUnixVolIDResources(map.at(1), -1);
  requests.inquiry->Answer()[1] = 0x80;  // removable medium
  std::memcpy(requests.inquiry->Answer() + 8, "KESTROM DISK            ", 24);
  dsk_supp::CreateUnixVolIDResources(map.at(2), -1);
  dsk_supp::PostProcessDisks(map);
  EXPECT_EQ(map.count(1), 0u);
  ASSERT_EQ(map.count(2), 1u);
  EXPECT_TRUE(map.at(2).GetRemovable());
}

}  // namespace removable_drives_test
