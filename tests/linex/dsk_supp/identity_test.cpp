#include "common/endian.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/device_requests.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "tests/linex/dsk_supp/identify_blocks.h"
#include "tests/linex/dsk_supp/loop_devices.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <scsi/sg.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>

namespace identity_test {

using DskSuppTest::Bytes;
using DskSuppTest::CannedRequests;
using DskSuppTest::LoopDevice;
using DskSuppTest::IdentifyWords;
using DskSuppTest::AtaDisk;
using DskSuppTest::Route;
using DskSuppTest::Serve;

// What hdparm makes of an identify block.
struct HdparmView {
  std::string model;
  unsigned int logical = 0;
  unsigned int physical = 0;
  unsigned int offset = 0;
  bool solidState = false;
};

unsigned int NumberAfter(const std::string& text, const std::string& label) {
  std::size_t at = text.find(label);
  return at == std::string::npos ? 0 : static_cast<unsigned int>(std::stoul(text.substr(at + label.size())));
}

HdparmView AskHdparm(const IdentifyWords& id, Testing::TempDir& dir) {
  const std::string file = dir.Join("identify.hex");
  const std::string hex = id.Hex();
  Testing::RunShell("truncate -s 0 " + Testing::Quote(file));
  Testing::WriteFile(file, 0, Bytes(hex.begin(), hex.end()));
  const std::string out = Testing::Capture("hdparm --Istdin < " + Testing::Quote(file));
  HdparmView view;
  std::size_t at = out.find("Model Number:");
  if (at != std::string::npos) {
    std::size_t end = out.find('\n', at);
    view.model = out.substr(at + 13, end - at - 13);
    view.model.erase(0, view.model.find_first_not_of(" \t"));
    view.model.erase(view.model.find_last_not_of(" \t") + 1);
  }
  if (out.find("Logical/Physical Sector size:") != std::string::npos) {
    view.logical = view.physical = NumberAfter(out, "Logical/Physical Sector size:");
  } else {
    view.logical = NumberAfter(out, "Logical  Sector size:");
    view.physical = NumberAfter(out, "Physical Sector size:");
  }
  view.offset = NumberAfter(out, "Logical Sector-0 offset:");
  view.solidState = out.find("Solid State Device") != std::string::npos;
  return view;
}

// A detected identity of the loop device that reaches it by `route`: a
// plain loop for the kernel's copy, an ATA disk for the drive command, a
// SCSI disk (major 8) for the pass-through.
UnixVolID DetectThrough(const LoopDevice& loop, Route route, unsigned int fakeMinor) {
  UnixVolID v(loop.major, loop.minor);
  if (route == Route::DriveCommand) {
    v.minor = fakeMinor;
    v.iface = 3;
  } else if (route == Route::PassThrough) {
    v.major = 8;
    v.minor = fakeMinor;
  }
  v.dev_path = loop.node;
  dsk_supp::EraseUnixVolIDResources(v.major, v.minor);
  v.detect_parameters();
  dsk_supp::EraseUnixVolIDResources(v.major, v.minor);
  return v;
}

class Identify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loop = new LoopDevice(1 << 20, 512); }
  static void TearDownTestSuite() {
    delete loop;
    loop = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(loop->Failure(), "");
    ASSERT_EQ(Testing::MissingPrograms({"hdparm"}), "");
  }
  static LoopDevice* loop;
};
LoopDevice* Identify::loop = nullptr;

TEST_F(Identify, SectorSizesAndModelAgreeWithHdparm) {
  struct Case {
    const char* name;
    std::string model;
    unsigned int w106, w209, w217;
    unsigned int physical;  // what the identity must report
    bool asHdparm;          // and whether hdparm says the same
  } cases[] = {
      // 8 logical sectors a physical one, logical sector 0 one sector in.
      {"word 106 with 4096-byte physical sectors", "TEST DISK 4K", 0x6003, 0x4001, 0, 4096, true},
      {"plain 512-byte disk", "TEST DISK 512", 0x4000, 0, 0, 512, true},
      // A non-rotating medium is read in 4096-byte units even when the
      // drive does not say.
      {"word 106 invalid, solid state", "TEST SSD", 0x0000, 0, 1, 4096, false},
      // These drives report 512-byte physical sectors and have 4096.
      {"listed Seagate", "ST2000DL003-9VT166", 0x4000, 0, 0, 4096, false},
      {"Hitachi, 20 characters", "Hitachi HDS723020BLE", 0x4000, 0, 0, 4096, false},
      {"Hitachi, 19 characters", "Hitachi HDS723020BL", 0x4000, 0, 0, 512, true},
  };
  unsigned int minor = 200;
  for (const Case& c : cases) {
    IdentifyWords id = AtaDisk(c.model);
    id.w[106] = c.w106;
    id.w[209] = c.w209;
    id.w[217] = c.w217;
    const HdparmView hdparm = AskHdparm(id, loop->Dir());
    ASSERT_EQ(hdparm.model, c.model) << c.name;
    for (Route route : {Route::Kernel, Route::DriveCommand, Route::PassThrough}) {
      SCOPED_TRACE(std::string(c.name) + ", route " + std::to_string(static_cast<int>(route)));
      CannedRequests requests;
      Serve(requests, id, route);
      UnixVolID v = DetectThrough(*loop, route, minor++);
      EXPECT_EQ(v.model, hdparm.model);
      EXPECT_EQ(v.sector_size, hdparm.logical);
      EXPECT_EQ(v.phys_sector_size, c.physical);
      EXPECT_EQ(v.phys_sector_size == hdparm.physical, c.asHdparm);
      EXPECT_EQ(v.align_offset * v.sector_size, hdparm.offset);
      if (c.w217 == 1) {
        EXPECT_TRUE(hdparm.solidState);
      }
    }
  }
}

TEST_F(Identify, TheInterfaceOfAnAtaDiskBehindScsiFollowsWords80And93) {
  struct Case {
    unsigned int w80, w93;
    bool ataVendor;
    unsigned int iface;
  } cases[] = {
      {0x01F0, 0x0000, true, 11},   // ATA-8, no cable report: Serial ATA
      {0x01F0, 0x4B01, true, 3},    // a parallel cable was detected
      {0x001E, 0x0000, true, 3},    // ATA-4 at most
      {0x0000, 0x0000, true, 3},    // no version bit at all
      {0xFFFF, 0x0000, true, 1},    // word 80 not reported
      {0x01F0, 0x0000, false, 1},   // a real SCSI disk
  };
  unsigned int minor = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w80) + "/" + std::to_string(c.w93));
    IdentifyWords id = AtaDisk("SOME DISK");
    id.w[80] = c.w80;
    id.w[93] = c.w93;
    CannedRequests requests;
    Serve(requests, id, Route::PassThrough);
    if (!c.ataVendor) std::memcpy(requests.inquiry->Answer() + 8, "SEAGATE ", 8);
    UnixVolID v = DetectThrough(*loop, Route::PassThrough, minor++);
    EXPECT_EQ(v.iface, c.iface);
    EXPECT_EQ(v.host, 2u);
    EXPECT_EQ(v.bus, 0u);
    EXPECT_EQ(v.target, 3u);
    EXPECT_EQ(v.lun, 1u);
  }
}

TEST_F(Identify, SecurityFlagsComeFromWords128And48) {
  struct Case {
    unsigned int w128, w48;
    unsigned char flags2;
  } cases[] = {
      {0x0003, 0x0000, UnixVolID::kAtaSecurity},
      {0x0001, 0x4001, UnixVolID::kTrustedComputing},
      {0x0003, 0x4001, UnixVolID::kAtaSecurity},
      {0x0000, 0x0001, 0},  // word 48 not marked valid
      {0x0000, 0x4000, 0},
  };
  unsigned int minor = 150;
  for (const Case& c : cases) {
    IdentifyWords id = AtaDisk("SOME DISK");
    id.w[128] = c.w128;
    id.w[48] = c.w48;
    CannedRequests requests;
    Serve(requests, id, Route::DriveCommand);
    UnixVolID v = DetectThrough(*loop, Route::DriveCommand, minor++);
    EXPECT_EQ(v.flags2 & (UnixVolID::kAtaSecurity | UnixVolID::kTrustedComputing), c.flags2)
        << c.w128 << " " << c.w48;
  }
}

TEST_F(Identify, AnAtapiBlockStopsTheOtherRoutes) {
  IdentifyWords id = AtaDisk("CD DRIVE");
  id.w[0] = 0x8580;
  CannedRequests requests;
  Serve(requests, id, Route::Kernel);
  UnixVolID v(loop->major, 250);
  v.dev_path = loop->node;
  v.iface = 3;
  dsk_supp::UnixVolIDResources* r = v.GetResources();
  ASSERT_NE(r->GetIdentity(), nullptr);
  for (unsigned long request : requests.seen) EXPECT_NE(request, dsk_supp::kHdioDriveCmd);
  dsk_supp::EraseUnixVolIDResources(v.major, v.minor);
}

TEST_F(Identify, GeometryFromTheKernelAndTheModelOfAPartitionableMd) {
  CannedRequests requests;
  requests.handlers[dsk_supp::kHdioGetGeo] = [](void* arg) {
    auto* g = static_cast<unsigned char*>(arg);
    g[0] = 16;  // heads
    g[1] = 32;  // sectors per track
    return 0;
  };
  UnixVolID v(loop->major, loop->minor);
  v.dev_path = loop->node;
  v.size = 2048;
  v.detect_parameters();
  EXPECT_EQ(v.geo_sectors, 32);
  EXPECT_EQ(v.geo_max_head, 15);
  EXPECT_EQ(v.geo_cylinders, 2048u / 16 / 32);
  EXPECT_EQ(v.size, (1u << 20) / 512);
  dsk_supp::EraseUnixVolIDResources(v.major, v.minor);

  // A partitionable md (major 254 here) names its level as its model.
  Testing::TempDir root;
  const std::string devices = "Character devices:\n  1 mem\n\nBlock devices:\n  9 md\n254 mdp\n";
  Testing::RunShell("mkdir -p " + root.Join("proc") + " && truncate -s 0 " + root.Join("proc/devices"));
  Testing::WriteFile(root.Join("proc/devices"), 0, Bytes(devices.begin(), devices.end()));
  dsk_supp::SetSystemRoot(root.Path());
  dsk_supp::ResetDeviceNamesForTesting();
  requests.handlers[dsk_supp::kMdGetVersionText] = [](void* arg) {
    std::memcpy(arg, " md \t raid1  ", 14);
    return 0;
  };
  UnixVolID md(254, 0);
  md.dev_path = loop->node;
  EXPECT_TRUE(md.DetectIface());
  EXPECT_EQ(md.iface, 8u);
  EXPECT_TRUE(md.DetectModel());
  EXPECT_EQ(md.model, "md raid1");
  dsk_supp::EraseUnixVolIDResources(md.major, md.minor);
  dsk_supp::SetSystemRoot("/");
  dsk_supp::ResetDeviceNamesForTesting();
}

// --- text fields and model lists ------------------------------------------

TEST(IdentifyText, FixStringSwapsAndSqueezes) {
  // "  AB  C  " in the drive's byte order, then a NUL.
  const char raw[10] = {' ', ' ', 'B', 'A', ' ', ' ', ' ', 'C', ' ', ' '};
  struct Case {
    Bytes in;
    std::string out;
  } cases[] = {
      {Bytes(raw, raw + 10), "AB C"},
      {Bytes(8, ' '), ""},
      {Bytes{'B', 'A', 'D', 'C', 0, 0, 'F', 'E'}, "ABCD"},  // nothing after the first NUL
  };
  for (const Case& c : cases) {
    Bytes b = c.in;
    dsk_supp::FixString(b.data(), b.size());
    Bytes expected(c.out.begin(), c.out.end());
    expected.resize(b.size(), 0);
    EXPECT_EQ(b, expected) << c.out;
  }
}

TEST(IdentifyText, FixModelAndTheFourKilobyteLists) {
  const char messy[] = "\0 WDC\tWD20EARS-00MVWB0\n\0\0";
  EXPECT_EQ(dsk_supp::FixModel(messy, sizeof(messy) - 1), "WDC WD20EARS-00MVWB0");
  EXPECT_EQ(dsk_supp::FixModel("   ", 3), "");

  struct Case {
    const char* model;
    bool seagate, hitachi, family;
  } cases[] = {
      {"ST2000DL003-9VT166", true, false, false},
      {"ST2000DL003 9VT166", true, false, false},
      {"ST2000DL003_9VT166", false, false, false},
      {"ST2000DL003-9VT166 ", false, false, false},
      {"Hitachi HDS723020BLE640", false, true, false},
      {"HITACHI HDS723020BLE", false, true, false},
      {"Hitachi HDS723020BL", false, false, false},  // 19 characters
      {"Hitachi HDS723020BLA642", false, false, false},
      {"WDC WD20EARS-00MVWB0", false, false, true},
      {"WDC WD20EADS-00R6B0", false, false, false},
      {"WD-WD20EARS", false, false, false},  // the dash too close to the prefix
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dsk_supp::Is_Seagate_4K_Model(c.model), c.seagate) << c.model;
    EXPECT_EQ(dsk_supp::Is_Hitachi_4K_Model(c.model), c.hitachi) << c.model;
    EXPECT_EQ(dsk_supp::Is_AF_Family_Model(c.model), c.family) << c.model;
  }
}

// --- the identity as a value ------------------------------------------------

TEST(Identity, CopiesKeepEverythingAndTheRoutineChosen) {
  UnixVolID v(8, 17);
  v.dev_path = "/dev/sdb1";
  v.hname = "sdb1";
  v.model = "DISK";
  v.start = 2048;
  v.size = 4096;
  v.flags = 0x28;
  v.flags2 = 0x84;
  v.iface = 11;
  v.sector_size = 4096;
  v.dmraid_clean = true;
  v.SetRWRoutine(UnixVolID::RWRoutine::PageAligned);
  UnixVolID copy = v;
  EXPECT_EQ(copy.dev_path, "/dev/sdb1");
  EXPECT_EQ(copy.GetMajor(), 8u);
  EXPECT_EQ(copy.GetMinor(), 17u);
  EXPECT_EQ(copy.start, 2048u);
  EXPECT_EQ(copy.flags, 0x28);
  EXPECT_EQ(copy.flags2, 0x84);
  EXPECT_TRUE(copy.dmraid_clean);
  EXPECT_EQ(copy.GetRWRoutine(), UnixVolID::RWRoutine::PageAligned);
  EXPECT_EQ(copy.GetMaxAbsSector(), 4095u);
  EXPECT_TRUE(copy.GetRemovable());
  EXPECT_EQ(copy.GetInterfaceType(), 11u);
  copy.iface = 13;
  EXPECT_EQ(copy.GetInterfaceType(), 0u);

  // A reset keeps the strings.
  copy.ResetContents();
  EXPECT_EQ(copy.dev_path, "/dev/sdb1");
  EXPECT_EQ(copy.flags, UnixVolID::kRemovableCandidate);
  EXPECT_EQ(copy.sector_size, UnixVolID::kUnknownSectorSize);
  EXPECT_EQ(copy.GetRWRoutine(), UnixVolID::RWRoutine::Direct);

  UnixVolID a, b;
  a.dev_path = "/dev/sda";
  b.dev_path = "/dev/sda1";
  EXPECT_TRUE(UnixVolIDMap_less()(a, b));
  EXPECT_FALSE(UnixVolIDMap_less()(b, a));
  EXPECT_FALSE(UnixVolIDMap_less()(a, a));
}

TEST(Identity, WriteCounterFromTheKernelStatistics) {
  Testing::TempDir root;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + root.Join("proc")), 0);
  const std::string stats =
      "   7       0 loop0 120 0 960 4 0 0 0 0 0 12 4 0 0 0 0 0 0\n"
      "   8      16 sdb 8765 12 100234 3321 4242 77 90001 2100 0 5000 5421 0 0 0 0 0 0\n"
      " 259       1 nvme0n1p1 1 2 3 4 0x10 6 7 8 9 10 11\n";
  Testing::RunShell("truncate -s 0 " + root.Join("proc/diskstats"));
  Testing::WriteFile(root.Join("proc/diskstats"), 0, Bytes(stats.begin(), stats.end()));
  dsk_supp::SetSystemRoot(root.Path());
  EXPECT_EQ(UnixVolID(8, 16).get_write_counter(), 4242u);
  EXPECT_EQ(UnixVolID(7, 0).get_write_counter(), 0u);
  EXPECT_EQ(UnixVolID(259, 1).get_write_counter(), 16u);
  EXPECT_EQ(UnixVolID(8, 17).get_write_counter(), ~0ull);
  // Without statistics the older partition list answers, then nothing.
  Testing::RunShell("rm " + root.Join("proc/diskstats"));
  const std::string partitions = "major minor  #blocks  name\n\n   8    16  976762584 sdb 10 0 20 5 31 0\n";
  Testing::RunShell("truncate -s 0 " + root.Join("proc/partitions"));
  Testing::WriteFile(root.Join("proc/partitions"), 0, Bytes(partitions.begin(), partitions.end()));
  EXPECT_EQ(UnixVolID(8, 16).get_write_counter(), 31u);
  Testing::RunShell("rm " + root.Join("proc/partitions"));
  EXPECT_EQ(UnixVolID(8, 16).get_write_counter(), ~0ull);
  dsk_supp::SetSystemRoot("/");
}

TEST(Identity, PresenceOfScsiDisksFollowsTheirInquiry) {
  CannedRequests requests;
  UnixVolID sd(8, 0);
  sd.dev_path = "/dev/sda";
  EXPECT_TRUE(sd.GetIsDevicePresent());  // no answer: present
  LinuxEx::scsi_request record{};
  record.Answer()[0] = 0x20;  // qualifier 1: not connected
  record.Answer()[1] = 0x80;  // removable
  record.Answer()[3] = 0x02;
  requests.inquiry = record;
  EXPECT_FALSE(sd.GetIsDevicePresent());
  UnixVolID loop(7, 0);
  EXPECT_TRUE(loop.GetIsDevicePresent());
}

// --- mount points ---------------------------------------------------------

TEST(Identity, TheMountPointOfADeviceWithAMinorAbove255) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "findmnt"}), "");
  LoopDevice loop(8 << 20, 512, 300);
  ASSERT_EQ(loop.Failure(), "");
  ASSERT_EQ(loop.minor, 300u);
  ASSERT_EQ(Testing::RunShell("mkfs.ext4 -q -F " + loop.node + " > /dev/null"), 0);
  const std::string point = loop.Dir().Join("mnt");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Testing::Quote(point)), 0);

  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(loop.node.c_str(), point.c_str(), "ext4", 0, nullptr) != 0)
      _exit(2);
    std::string found;
    UnixVolID v(loop.major, loop.minor);
    const int result = v.GetMountPoint(found);
    std::string findmnt = Testing::Capture("findmnt -n -o TARGET " + loop.node);
    while (!findmnt.empty() && findmnt.back() == '\n') findmnt.pop_back();
    // The old 8-bit halves of the device number would have named loop44.
    std::string other = "none";
    UnixVolID(7, 44).GetMountPoint(other);
    umount(point.c_str());
    _exit(result == 0 && found == findmnt && !found.empty() && other == "none" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace identity_test
