// The "raidconfig" description over loop disks of the test's own machine:
// an MBR disk with an extended chain of two EBRs (sfdisk) holding a volume
// group's physical volume and an md member, a GPT disk (sfdisk) holding the
// other member; canned lvm output (the recording stand-in) and a
// /proc/mdstat fixture. The document is checked with xmllint, and every
// stored sector against dd of the image, decoded by Python's base64.

#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/raid_config.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "common/crc32.h"
#include "common/endian.h"
#include "tests/linex/dsk_supp/fixture_machine.h"
#include "tests/linex/dsk_supp/tool_standins.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace raid_config_test {

namespace SD = LinuxSoftwareDevices;
using DskSuppTest::FixtureMachine;
using Tag = xml_parser::tag;

xml_parser::string16 W(const std::string& s) { return xml_parser::string16(s.begin(), s.end()); }

// Compares every "data" element of the document with dd of its image.
constexpr const char* kCheckData = R"PY(
import base64, subprocess, sys, xml.etree.ElementTree as ET
doc = ET.parse(sys.argv[1]).getroot()
images = dict(a.split('=', 1) for a in sys.argv[2:])
checked = 0
for disk in doc.iter('disk'):
    image = images[disk.get('name')]
    bs = int(disk.get('sectorsize'))
    for data in disk.iter('data'):
        sector, count = int(data.get('sector')), int(data.get('size'))
        stored = base64.b64decode(''.join((data.text or '').split()))
        read = subprocess.run(['dd', 'if=' + image, 'bs=%d' % bs, 'skip=%d' % sector, 'count=%d' % count,
                               'status=none'], capture_output=True, check=True).stdout
        if stored != read:
            print('differs: %s sector %d count %d' % (disk.get('name'), sector, count))
            sys.exit(1)
        checked += 1
print(checked)
)PY";

class RaidConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Testing::MissingPrograms({"losetup", "sfdisk", "sgdisk", "blockdev", "xmllint", "python3", "base64", "dd"})
                    .empty());
    DskSuppTest::ResetTools();
    SD::ResetForTests();
    // sdz: a primary, an extended partition with two logical ones (two
    // EBRs); sdy: GPT with one partition, by sgdisk.
    mbr = &machine.AddDisk("sdz", 40,
                           "label: dos\nlabel-id: 0x0badcafe\nstart=2048, size=20480, type=8e\n"
                           "start=22528, size=40960, type=5\nstart=24576, size=8192, type=fd\n"
                           "start=34816, size=8192, type=83\n");
    gpt = &machine.AddDiskMadeBy("sdy", 16, [](const std::string& image) {
      Testing::RunShell("sgdisk -n 1:2048:+10M " + Testing::Quote(image) + " >/dev/null");
    });
    ASSERT_EQ(mbr->partitions.size(), 4u);
    ASSERT_EQ(gpt->partitions.size(), 1u);
    machine.Publish();
    machine.Use();
    dsk_supp::ecodes code{};
    ASSERT_TRUE(dsk_supp::InitInternals(code));
    // The array node and its status line: members as the kernel lists them.
    Testing::RunShell("mknod " + Testing::Quote(machine.Dev("md0")) + " b 9 0");
    DskSuppTest::Write(machine.root + "/proc/mdstat",
                       "Personalities : [raid1]\nmd0 : active raid1 sdz3[1] sdy1[0]\n      8192 blocks\n");
    SD::DetectSoftwareDevices();
  }
  void TearDown() override {
    dsk_supp::ResetDeviceMapsForTesting();
    SD::ResetForTests();
  }
  // "lvm pvs" and "lvs" replies, and the metadata the backup writes.
  void Lvm(const std::string& pvs, const std::string& lvs, const std::string& metadata) {
    DskSuppTest::Reply("lvm_pvs_-o_name,uuid,vg_name_--nohead", pvs);
    DskSuppTest::Reply("lvm_lvs_-o_name,vg_name,lv_kernel_major,lv_kernel_minor,attr_--separator___--noheadings",
                       lvs);
    if (!metadata.empty()) DskSuppTest::Reply("vgcfg", metadata);
  }
  std::string Write(const Tag& root) {
    xml_parser doc;
    doc.setRoot(new Tag(root));
    std::string text;
    EXPECT_TRUE(doc.write(text, xml_parser::kIndent));
    const std::string path = machine.dir.Join("raidconfig.xml");
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }

  FixtureMachine machine{"root"};
  DskSuppTest::FixtureDisk* mbr = nullptr;
  DskSuppTest::FixtureDisk* gpt = nullptr;
};

TEST_F(RaidConfig, GroupsArraysAndTheirDisksPartitionStructures) {
  const std::string metadata = "vg0 {\n\tid = \"abc\"\n\tseqno = 1\n}\n";
  Lvm(machine.Dev("sdz1") + " pv-uuid-0 vg0\n" + machine.Dev("sdy") + " lonely\n",
      "  lv0 vg0 253 0 -wi-a-----\n  lv1 vg0 -1 -1 -wi-------\n", metadata);
  std::unique_ptr<Tag> root = dsk_supp::GetRAIDConfig();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getName(), "raidconfig");
  EXPECT_EQ(root->getCString("version", ""), "1.0");

  // The root's children in the walk's order: the group (its disk is named
  // while its physical volume is described), the array's second disk, the
  // array after its members.
  std::vector<std::string> order;
  for (std::size_t i = 0; i < root->getChildCount(); ++i)
    order.push_back(root->getChild(i)->getName() + ":" + root->getChild(i)->getCString("name", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"vg:vg0", "disk:$disk(0)", "disk:$disk(1)", "md:" + machine.Dev("md0")}));

  const Tag* vg = root->findTag("vg", "name", W("vg0"));
  ASSERT_NE(vg, nullptr);
  const Tag* pv = vg->findTag("pv");
  ASSERT_NE(pv, nullptr);
  EXPECT_EQ(pv->getCString("uuid", ""), "pv-uuid-0");
  EXPECT_EQ(pv->getCString("device", ""), "$disk(0)1");
  EXPECT_EQ(pv->getCString("ref_device", ""), "disk");
  EXPECT_EQ(pv->getCString("ref_name", ""), "$disk(0)");
  ASSERT_NE(vg->findTag("vgcfgbackup"), nullptr);
  std::vector<std::string> lvs;
  for (std::size_t i = 0; i < vg->getChildCount(); ++i)
    if (vg->getChild(i)->getName() == "lv")
      lvs.push_back(vg->getChild(i)->getCString("name", "") + "=" + vg->getChild(i)->getCString("active", ""));
  EXPECT_EQ(lvs, (std::vector<std::string>{"lv0=1", "lv1=0"}));
  // The backup ran for the group alone, its name one argument.
  EXPECT_NE(DskSuppTest::ToolLog().find("lvm [vgcfgbackup] [vg0] [-f] [/tmp/vgcfg"), std::string::npos)
      << DskSuppTest::ToolLog();

  // The MBR disk: sector 0 and the two EBRs; the GPT disk: 0, 1, 2 and the
  // backup area after the last usable sector.
  auto sectors = [](const Tag* disk) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < disk->getChildCount(); ++i)
      out.push_back(disk->getChild(i)->getCString("sector", "") + "+" + disk->getChild(i)->getCString("size", ""));
    return out;
  };
  const Tag* d0 = root->findTag("disk", "name", W("$disk(0)"));
  const Tag* d1 = root->findTag("disk", "name", W("$disk(1)"));
  ASSERT_NE(d0, nullptr);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d0->getCString("device", ""), machine.Dev("sdz"));
  EXPECT_EQ(d0->getULongLong("size", 0), mbr->loop->Sectors());
  EXPECT_EQ(d0->getUInt("sectorsize", 0), 512u);
  EXPECT_EQ(sectors(d0), (std::vector<std::string>{"0+1", "22528+1", "32768+1"}));
  const unsigned long long last = gpt->loop->Sectors() - 34;  // sfdisk's last usable sector
  EXPECT_EQ(sectors(d1), (std::vector<std::string>{"0+1", "1+1", "2+32", std::to_string(last + 1) + "+33"}));

  const Tag* md = root->findTag("md", "name", W(machine.Dev("md0")));
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->getCString("level", ""), "raid1");
  ASSERT_EQ(md->getChildCount(), 2u);
  EXPECT_EQ(md->getChild(0)->getCString("device", ""), "$disk(0)3");
  EXPECT_EQ(md->getChild(0)->getCString("ref_name", ""), "$disk(0)");
  EXPECT_EQ(md->getChild(1)->getCString("device", ""), "$disk(1)1");
  EXPECT_EQ(md->getChild(1)->getCString("ref_device", ""), "disk");
  EXPECT_EQ(md->getChild(1)->getCString("ref_name", ""), "$disk(1)");

  // The serialised form, its sectors and the metadata copy.
  const std::string xml = Write(*root);
  EXPECT_EQ(Testing::RunShell("xmllint --noout " + Testing::Quote(xml)), 0);
  const std::string script = machine.dir.Join("check.py");
  std::ofstream(script, std::ios::trunc) << kCheckData;
  const std::string checked = Testing::Capture("python3 " + Testing::Quote(script) + " " + Testing::Quote(xml) +
                                               " " + Testing::Quote("$disk(0)=" + mbr->image) + " " +
                                               Testing::Quote("$disk(1)=" + gpt->image));
  EXPECT_EQ(DskSuppTest::Trim(checked), "7");
  const std::string file = machine.dir.Join("metadata");
  std::ofstream(file, std::ios::trunc) << metadata;
  xml_parser::string16 text = vg->findTag("vgcfgbackup")->getText();
  std::string stored(text.begin(), text.end());
  stored.erase(std::remove_if(stored.begin(), stored.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               stored.end());
  EXPECT_EQ(stored, DskSuppTest::Trim(Testing::Capture("base64 -w0 " + Testing::Quote(file))));
}

TEST_F(RaidConfig, NothingToDescribeGivesNone) {
  Testing::RunShell("rm -f " + Testing::Quote(machine.root + "/proc/mdstat"));
  SD::DetectSoftwareDevices();
  Lvm(machine.Dev("sdz1") + " pv-uuid-0\n", "", "");
  EXPECT_EQ(dsk_supp::GetRAIDConfig(), nullptr);
}

TEST_F(RaidConfig, AChainPointingBackAndAHostileGroupNameStoreNothingUnsafe) {
  // The second EBR's link points back at the first one.
  const unsigned long long ebr2 = 32768;
  unsigned char link[8];
  Common::StoreLE32(link, 0);  // relative to the extended partition: the first EBR
  Common::StoreLE32(link + 4, 100);
  {
    std::fstream image(mbr->image, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char type = 0x05;
    image.seekp(static_cast<std::streamoff>(ebr2 * 512 + 446 + 16 + 4));
    image.write(reinterpret_cast<const char*>(&type), 1);
    image.seekp(static_cast<std::streamoff>(ebr2 * 512 + 446 + 16 + 8));
    image.write(reinterpret_cast<const char*>(link), 8);
  }
  Testing::RunShell("sync");
  Testing::RunShell("blockdev --flushbufs " + mbr->loop->node);
  // A group name as a tool could print it: a quote and a command.
  const std::string group = "vg'0$(touch${IFS}X)";
  Lvm(machine.Dev("sdz1") + " pv-uuid-0 " + group + "\n", "  lv0 " + group + " 253 0 -wi-a-----\n", "meta\n");
  std::unique_ptr<Tag> root = dsk_supp::GetRAIDConfig();
  ASSERT_NE(root, nullptr);
  const Tag* vg = root->findTag("vg", "name", W(group));
  ASSERT_NE(vg, nullptr);
  EXPECT_NE(DskSuppTest::ToolLog().find("lvm [vgcfgbackup] [" + group + "] [-f]"), std::string::npos)
      << DskSuppTest::ToolLog();
  // The MBR disk's structure is refused: no element that uses it refers to
  // it; the GPT disk's member does.
  const Tag* md = root->findTag("md");
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(vg->findTag("pv")->findAttribute("ref_device"), nullptr);
  EXPECT_EQ(md->getChild(0)->getCString("device", ""), "$disk(0)3");
  EXPECT_EQ(md->getChild(0)->findAttribute("ref_device"), nullptr);
  EXPECT_NE(md->getChild(1)->findAttribute("ref_device"), nullptr);
  // Nothing ran through a shell.
  for (const std::string& dir : {machine.dir.Path(), DskSuppTest::ToolDir(), std::string(".")})
    EXPECT_NE(access((dir + "/X").c_str(), F_OK), 0) << dir;
}

// An MBR whose extended partition holds a chain of `records` EBRs, each
// linking the next two sectors on, written over the image.
constexpr const char* kChain = R"PY(
import struct, sys
image, records = sys.argv[1], int(sys.argv[2])
def entry(kind, first, count):
    return struct.pack('<B3sB3sII', 0, b'\0\0\0', kind, b'\0\0\0', first, count)
def sector(entries):
    body = b''.join(entries).ljust(64, b'\0')
    return bytes(446) + body + b'\x55\xaa'
with open(image, 'r+b') as f:
    f.write(sector([entry(0x05, 2048, 4096)]))
    for i in range(records):
        links = [entry(0x83, 1, 1)]
        if i + 1 < records:
            links.append(entry(0x05, 2 * (i + 1), 2))
        f.seek((2048 + 2 * i) * 512)
        f.write(sector(links))
)PY";

TEST_F(RaidConfig, AnExtendedChainIsFollowedForAtMost128Records) {
  Lvm("", "", "");
  const std::string script = machine.dir.Join("chain.py");
  std::ofstream(script, std::ios::trunc) << kChain;
  const dsk_supp::UnixVolIDMap disks = dsk_supp::getDisks();
  const unsigned int index = DskSuppTest::IndexOf(disks, "sdz");
  ASSERT_NE(index, 0u);
  for (const auto& [records, accepted] : {std::pair<int, bool>{128, true}, {129, false}}) {
    ASSERT_EQ(Testing::RunShell("python3 " + Testing::Quote(script) + " " + Testing::Quote(mbr->image) + " " +
                                std::to_string(records)),
              0);
    Testing::RunShell("blockdev --flushbufs " + mbr->loop->node);
    dsk_supp::RAIDConfigXML config;
    UnixVolID disk = disks.at(index);
    Tag element("disk");
    element.setUInt("sectorsize", 512);
    EXPECT_EQ(config.SaveMBRStruct(element, disk, 0, 0), accepted) << records;
    EXPECT_LE(element.getChildCount(), 129u) << records;
    if (accepted) {
      EXPECT_EQ(element.getChildCount(), 129u);
    }
  }
}

// A GPT header of a 1 MiB disk with the given fields, CRC made right
// unless asked otherwise.
std::vector<unsigned char> Header(unsigned long long first, unsigned long long last, unsigned long long alternate,
                                  unsigned int entries = 128, bool goodCrc = true) {
  std::vector<unsigned char> h(512, 0);
  std::memcpy(h.data(), "EFI PART", 8);
  Common::StoreLE32(h.data() + 8, 0x10000);
  Common::StoreLE32(h.data() + 12, 92);
  Common::StoreLE64(h.data() + 24, 1);
  Common::StoreLE64(h.data() + 32, alternate);
  Common::StoreLE64(h.data() + 40, first);
  Common::StoreLE64(h.data() + 48, last);
  Common::StoreLE64(h.data() + 72, 2);
  Common::StoreLE32(h.data() + 80, entries);
  Common::StoreLE32(h.data() + 84, 128);
  Common::StoreLE32(h.data() + 16, Common::Crc32(h.data(), 92) + (goodCrc ? 0 : 1));
  return h;
}

TEST(GptHeader, HostileHeadersAreRefusedAndTheAreasCappedByTheEntryArray) {
  const unsigned long long size = 2048;
  struct Case {
    const char* what;
    std::vector<unsigned char> header;
    bool accepted;
    unsigned long long primary, backupStart, backupCount;
  };
  const Case cases[] = {
      {"sfdisk's own", Header(34, size - 34, size - 1), true, 32, size - 33, 33},
      {"first usable 1", Header(1, size - 34, size - 1), false, 0, 0, 0},
      {"alternate 2^40", Header(34, size - 34, 1ull << 40), false, 0, 0, 0},
      {"alternate before last usable", Header(34, size - 34, size - 40), false, 0, 0, 0},
      {"bad CRC", Header(34, size - 34, size - 1, 128, false), false, 0, 0, 0},
      {"an entry array of gigabytes", Header(34, size - 34, size - 1, 0x4000000), false, 0, 0, 0},
      // A header that claims more than its array: only the array is read.
      {"gaps around the array", Header(1000, 1500, size - 1), true, 32, size - 33, 33},
  };
  for (const Case& c : cases) {
    dsk_supp::GptAreas areas;
    EXPECT_EQ(dsk_supp::CheckGptHeader(c.header.data(), 512, size, areas), c.accepted) << c.what;
    if (!c.accepted) continue;
    EXPECT_EQ(areas.primaryCount, c.primary) << c.what;
    EXPECT_EQ(areas.backupStart, c.backupStart) << c.what;
    EXPECT_EQ(areas.backupCount, c.backupCount) << c.what;
  }
}

TEST_F(RaidConfig, ADiskOfEightKiBSectorsIsRefusedBeforeAnyRead) {
  Lvm("", "", "");
  dsk_supp::RAIDConfigXML config;
  ASSERT_TRUE(config.Initialised());
  // Any node: nothing may be opened or read.
  UnixVolID disk(1, 3);
  disk.dev_path = "/dev/null";
  disk.size = 1000;
  disk.SetSectorSize(8192);
  Tag element("disk");
  element.setUInt("sectorsize", 8192);
  EXPECT_FALSE(config.SaveMBRStruct(element, disk, 0, 0));
  EXPECT_FALSE(config.SaveGPTStruct(element, disk));
  EXPECT_EQ(element.getChildCount(), 0u);
}


// The same hostile headers written onto the GPT loop disk itself: the
// description stores no structure of it.
TEST_F(RaidConfig, AHostileGptHeaderOnTheDiskStoresNoStructure) {
  Lvm("", "", "");
  dsk_supp::RAIDConfigXML config;
  ASSERT_TRUE(config.Initialised());
  const unsigned long long size = gpt->loop->Sectors();
  UnixVolID disk(gpt->loop->major, gpt->loop->minor);
  disk.dev_path = gpt->loop->node;
  disk.size = size;
  disk.SetSectorSize(512);
  const std::string header = machine.dir.Join("header.bin");
  const auto put = [&](const std::vector<unsigned char>& h) {
    Testing::RunShell("truncate -s 0 " + Testing::Quote(header));
    Testing::WriteFile(header, 0, h);
    return Testing::RunShell("dd if=" + Testing::Quote(header) + " of=" + gpt->loop->node +
                             " bs=512 seek=1 count=1 oflag=direct conv=notrunc status=none");
  };
  {
    Tag element("disk");
    ASSERT_EQ(put(Header(34, size - 34, size - 1)), 0);
    EXPECT_TRUE(config.SaveGPTStruct(element, disk));
    EXPECT_GT(element.getChildCount(), 0u);
  }
  const struct {
    const char* what;
    std::vector<unsigned char> header;
  } cases[] = {{"first usable 1", Header(1, size - 34, size - 1)},
               {"alternate 2^40", Header(34, size - 34, 1ull << 40)},
               {"bad CRC", Header(34, size - 34, size - 1, 128, false)},
               {"an entry array of gigabytes", Header(34, size - 34, size - 1, 0x4000000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(put(c.header), 0);
    Tag element("disk");
    EXPECT_FALSE(config.SaveGPTStruct(element, disk));
    EXPECT_EQ(element.getChildCount(), 0u);
  }
  disk.ReleaseResources();
}

}  // namespace raid_config_test
