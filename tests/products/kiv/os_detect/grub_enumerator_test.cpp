// The systems a GRUB menu names: each root= form against real volumes
// (mkfs.ext4 -U -L -d), the kernel commands, the fallback on every Linux
// root, the swap list, and the menus that give nothing. The loader is
// scripted; every GRUB 2 menu here passes grub-script-check.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "products/kiv/os_detect/grub_os.h"
#include "testing/scripted_grub_loader.h"
#include "testing/temp_dir.h"
#include "tests/products/kiv/os_detect/linux_fixtures.h"

namespace grub_enumerator_test {

using namespace LinuxTest;

constexpr const char* kRootA = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr const char* kRootB = "1a2b3c4d-0000-4000-8000-00000000000b";
constexpr const char* kGptRoot = "1a2b3c4d-0000-4000-8000-00000000000c";
constexpr const char* kGptPartition = "7d7d7d7d-5555-4666-8777-123456789abc";
constexpr unsigned long long kBoot = 2048, kA = 10240, kB = 18432, kSwap = 26624, kGpt = 2048;
constexpr unsigned long long kNone = ~0ull;

// `depth` menu entries, each inside the one before.
std::string Deep(int depth, const std::string& kernel) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "menuentry 'Level " + std::to_string(i) + "' {\n";
  text += "\t" + kernel + "\n";
  for (int i = 0; i < depth; ++i) text += "}\n";
  return text;
}

struct Case {
  const char* name;
  std::string config;  // the file's text
  bool grub2;          // checked by grub-script-check
  std::vector<unsigned long long> systems;  // begins; kGpt + 1 marks the second disk's root
};

class GrubEnumerator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "sgdisk", "mkfs.ext4", "mkswap", "grub-script-check"}), "");
    s_dir = new Testing::TempDir;
    const std::string disk = s_dir->Join("mbr.img");
    Tool("truncate -s 16M " + disk + " && printf '2048,8192,83\\n10240,8192,83\\n18432,8192,83\\n26624,4096,82\\n'"
         " | sfdisk -q " + disk);
    std::vector<std::pair<std::string, std::string>> configs;
    for (std::size_t i = 0; i < Cases().size(); ++i)
      configs.emplace_back("boot/grub/case" + std::to_string(i) + ".cfg", Cases()[i].config);
    MakeTree(s_dir->Join("boot"), false, configs);
    MakeExt4(s_dir->Join("boot.ext4"), 8192, "", "boot", s_dir->Join("boot"));
    MakeTree(s_dir->Join("a"), true, {});
    MakeExt4(s_dir->Join("a.ext4"), 8192, kRootA, "rootA", s_dir->Join("a"));
    MakeTree(s_dir->Join("b"), true, {});
    MakeExt4(s_dir->Join("b.ext4"), 8192, kRootB, "rootB", s_dir->Join("b"));
    Tool("truncate -s 2M " + s_dir->Join("swap") + " && mkswap -q " + s_dir->Join("swap") + " >/dev/null 2>&1");
    Place(s_dir->Join("boot.ext4"), disk, kBoot);
    Place(s_dir->Join("a.ext4"), disk, kA);
    Place(s_dir->Join("b.ext4"), disk, kB);
    Place(s_dir->Join("swap"), disk, kSwap);
    const std::string gpt = s_dir->Join("gpt.img");
    Tool("truncate -s 8M " + gpt + " && sgdisk -n1:2048:+4M -t1:8300 -u1:" + kGptPartition + " " + gpt +
         " >/dev/null 2>&1");
    MakeTree(s_dir->Join("c"), true, {});
    MakeExt4(s_dir->Join("c.ext4"), 8192, kGptRoot, "rootC", s_dir->Join("c"));
    Place(s_dir->Join("c.ext4"), gpt, kGpt);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  static const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = [] {
      const std::string a = kRootA, b = kRootB;
      std::vector<Case> c = {
          {"root=UUID=", Grub2Menu({"linux /vmlinuz root=UUID=" + a + " ro quiet"}), true, {kA}},
          {"/dev/disk/by-uuid/", Grub2Menu({"linux /vmlinuz ro root=/dev/disk/by-uuid/" + b}), true, {kB}},
          {"LABEL=", Grub2Menu({"linux /vmlinuz root=LABEL=rootB ro"}), true, {kB}},
          {"/dev/sdb1 (the second disk)", Grub2Menu({"linux /vmlinuz root=/dev/sdb1 ro"}), true, {kGpt + 1}},
          {"/dev/sda2", Grub2Menu({"linux /vmlinuz root=/dev/sda2 ro"}), true, {kA}},
          {"PARTUUID= of a GPT partition", Grub2Menu({"linux /vmlinuz root=PARTUUID=" + std::string(kGptPartition)}),
           true, {kGpt + 1}},
          {"PARTUUID= of an MBR partition", Grub2Menu({"linux /vmlinuz root=PARTUUID={sig}-03 ro"}), true, {kB}},
          {"linux16 and linuxefi", Grub2Menu({"linux16 /vmlinuz root=UUID=" + a, "linuxefi /vmlinuz root=UUID=" + b}),
           true, {kA, kB}},
          {"a normal and a recovery entry",
           Grub2Menu({"linux /vmlinuz root=UUID=" + a, "linux /vmlinuz root=UUID=" + a + " single"}),
           true, {kA, kA}},
          // The first matching prefix decides: "/dev/" never retries as UUID.
          {"unknown roots: every Linux root",
           Grub2Menu({"linux /vmlinuz root=UUID=0000", "linux /vmlinuz root=/dev/sdq9"}),
           true, {kA, kB, kGpt + 1}},
          {"no root= argument: every Linux root", Grub2Menu({"linux /vmlinuz ro quiet"}), true, {kA, kB, kGpt + 1}},
          {"GRUB legacy", "default 0\ntimeout 5\n\ntitle Debian\nroot (hd0,0)\nkernel /vmlinuz root=LABEL=rootA ro\n"
           "initrd /initrd.img\n", false, {kA}},
          // Valid for GRUB, but nested deeper than the parser reads.
          {"unparsable: 70 nested entries", Deep(70, "linux /vmlinuz root=UUID=" + a), true, {}},
      };
      return c;
    }();
    return cases;
  }

  Testing::BootModel Model() {
    Testing::BootModelComputer computer;
    computer.id = 1;
    computer.disks.push_back(DiskRow(s_dir->Join("mbr.img"), 10, 0));
    computer.disks.push_back(DiskRow(s_dir->Join("gpt.img"), 20, 1));
    return Testing::BootModel({computer});
  }

  // The begins of the records' system partitions (the second disk's root
  // as kGpt + 1), checking boot partition and swap list on the way.
  static std::vector<unsigned long long> Systems(kiv::os_iterator& it, const kiv::partition_info& boot) {
    std::vector<unsigned long long> out;
    for (; it.IsValid(); it.Next()) {
      const kiv::os_info* os = it.GetOs();
      EXPECT_EQ(os->GetType(), kiv_api::os_linux);
      EXPECT_TRUE(kiv::IsPartitionsEqu(os->GetBootPartition(), &boot));
      EXPECT_EQ(os->GetSystemRoot(), kiv::wstring());
      const auto swaps = os->GetLinuxSwapPartitions();
      EXPECT_EQ(swaps.size(), 1u);
      if (!swaps.empty()) {
        EXPECT_EQ(swaps.front()->GetBegin(), kSwap);
      }
      std::unique_ptr<kiv::disk_info> disk = os->GetSystemPartition()->GetOwner();
      out.push_back(os->GetSystemPartition()->GetBegin() + (disk->GetGuid() != kiv::GUID() ? 1 : 0));
    }
    return out;
  }

  static Testing::TempDir* s_dir;
};

Testing::TempDir* GrubEnumerator::s_dir = nullptr;

TEST_F(GrubEnumerator, RootFormsKernelCommandsAndFallbacks) {
  Testing::BootModel model = Model();
  // The MBR row's signature in place of {sig}: rewrite that case's file.
  char signature[16];
  std::snprintf(signature, sizeof signature, "%08x", model.State().Disk(0, 0).ntSerial);
  {
    for (std::size_t i = 0; i < Cases().size(); ++i) {
      const Case& c = Cases()[i];
      if (c.grub2) {
        std::string text = c.config;
        const auto at = text.find("{sig}");
        if (at != std::string::npos) text.replace(at, 5, signature);
        const std::string path = s_dir->Join("check" + std::to_string(i) + ".cfg");
        Spit(path, text);
        EXPECT_TRUE(ScriptCheck(path)) << c.name;
      }
    }
  }
  // The {sig} case is written into the volume with debugfs.
  const std::size_t sigCase = 6;
  Tool("debugfs -w -R 'rm boot/grub/case" + std::to_string(sigCase) + ".cfg' " + s_dir->Join("boot.ext4") +
       " >/dev/null 2>&1");
  Tool("cd " + s_dir->Path() + " && debugfs -w -R 'write check" + std::to_string(sigCase) + ".cfg boot/grub/case" +
       std::to_string(sigCase) + ".cfg' " + s_dir->Join("boot.ext4") + " >/dev/null 2>&1");
  Place(s_dir->Join("boot.ext4"), s_dir->Join("mbr.img"), kBoot);

  {
    std::unique_ptr<kiv::disk_info> disk = model.Disk(0, 0);
    std::unique_ptr<kiv::partition_info> boot = model.Partition(0, 0, 0);
    std::shared_ptr<kiv::PartitionSet> set = kiv::PartitionSet::Create();
    set->AddPartitions(*model.Computer(0)->GetIterator());
    for (std::size_t i = 0; i < Cases().size(); ++i) {
      const Case& c = Cases()[i];
      SCOPED_TRACE(c.name);
      auto loader = std::make_shared<Testing::ScriptedGrubLoader>(disk.get(), boot.get(),
                                                                  "boot/grub/case" + std::to_string(i) + ".cfg");
      std::unique_ptr<kiv::os_iterator> it = kiv::GrubOsEnumerator::Create(loader, set)->GetOSes();
      EXPECT_EQ(Systems(*it, *boot), c.systems);
    }
    // Loaders that give nothing: not activated, no boot partition, a
    // configuration that is not there.
    auto idle = std::make_shared<Testing::ScriptedGrubLoader>(disk.get(), boot.get(), "boot/grub/case0.cfg", false);
    EXPECT_FALSE(kiv::GrubOsEnumerator::Create(idle, set)->GetOSes()->IsValid());
    EXPECT_EQ(idle->PathQuestions(), 0);
    auto homeless = std::make_shared<Testing::ScriptedGrubLoader>(disk.get(), nullptr, "boot/grub/case0.cfg");
    EXPECT_FALSE(kiv::GrubOsEnumerator::Create(homeless, set)->GetOSes()->IsValid());
    auto missing = std::make_shared<Testing::ScriptedGrubLoader>(disk.get(), boot.get(), "boot/grub/none.cfg");
    EXPECT_FALSE(kiv::GrubOsEnumerator::Create(missing, set)->GetOSes()->IsValid());
    EXPECT_EQ(missing->PathQuestions(), 1);
  }
  EXPECT_EQ(model.State().mounts, model.State().dismounts);
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
