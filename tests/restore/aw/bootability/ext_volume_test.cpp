// The fstab editor, the GRUB menu and the source view over a real ext4
// volume: mke2fs -d makes the image, the ext driver mounts it by sector
// range (its probe is installed at load), and debugfs and e2fsck -fn read
// back what the driver left after each write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/file_error.h"
#include "file/filesys/driver_posix.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"
#include "restore/aw/bootability/fstab_config.h"
#include "restore/aw/bootability/linux_boot.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace ext_volume_test {

using RestoreAnywhere::BootEntry;
using RestoreAnywhere::LinuxBoot;
using Testing::Quote;

constexpr unsigned int kBootloader = 0x1D0262;
constexpr unsigned int kSaving = 0x1D032A;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned int> Chain(const Common::Error& error) {
  std::vector<unsigned int> codes;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
  return codes;
}

std::vector<std::shared_ptr<BootEntry>> Entries(const LinuxBoot& boot) {
  std::vector<std::shared_ptr<BootEntry>> entries;
  for (auto it = boot.GetBootEntries(); it->IsValid(); it->Next()) entries.push_back(it->Current());
  return entries;
}

// An ext4 image of `tree` as mke2fs -d makes it. The driver mounts volumes
// with metadata checksums read-only, so the writing tests turn them off.
std::string MakeImage(const std::string& image, const std::string& tree, const std::string& size,
                      const std::string& options = "-O ^metadata_csum") {
  int status = 0;
  const std::string said = Testing::Capture("mkfs.ext4 -q -F " + options + " -d " + Quote(tree) + " " + Quote(image) +
                                                " " + size + " 2>&1",
                                            &status);
  return status == 0 ? std::string() : "mkfs.ext4: " + said;
}

std::string Debugfs(const std::string& image, const std::string& request, bool write = false) {
  return Testing::Capture("debugfs " + std::string(write ? "-w " : "") + "-R " + Quote(request) + " " + Quote(image) +
                          " 2>/dev/null");
}

// e2fsck -fn: empty when clean, else what it said.
std::string Fsck(const std::string& image) {
  int status = 0;
  const std::string said = Testing::Capture("e2fsck -fn " + Quote(image) + " 2>&1", &status);
  return status == 0 ? std::string() : said;
}

// Mode (permission bits), owner and group as debugfs "stat" gives them.
struct Owner {
  unsigned int mode = 0, uid = 0, gid = 0;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Owner& o) {
  return out << "mode 0" << std::oct << o.mode << std::dec << " uid " << o.uid << " gid " << o.gid;
}
Owner StatOf(const std::string& image, const std::string& path) {
  const std::string said = Debugfs(image, "stat " + path);
  Owner owner;
  std::smatch m;
  if (std::regex_search(said, m, std::regex("Mode: +0?([0-7]+)"))) owner.mode = std::stoul(m[1].str(), nullptr, 8);
  if (std::regex_search(said, m, std::regex("User: +([0-9]+) +Group: +([0-9]+)"))) {
    owner.uid = std::stoul(m[1].str());
    owner.gid = std::stoul(m[2].str());
  }
  return owner;
}

// The driver over the whole image, mounted by sector range as a partition
// of a disk is; closing it flushes everything to the image.
class ExtVolume {
 public:
  // `failRead`: a sector whose every read fails (0: none).
  explicit ExtVolume(const std::string& image, unsigned long long failRead = 0)
      : m_disk(Testing::FileDisk::Open(image)) {
    if (!m_disk) return;
    m_faulty = std::make_unique<Testing::FaultyDisk>(m_disk.get());
    if (failRead != 0) m_faulty->FailSector(failRead, Fdisk::DiskOpRead);
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) return;
    m_root.reset(MountAnyFileSystem.Mount(m_faulty.get(), 0, static_cast<unsigned long long>(st.st_size) / 512));
  }
  rio_dir* Root() const { return m_root.get(); }
  bool IsExt() const { return dynamic_cast<FileSystemDriverPosix::DirReference*>(m_root.get()) != nullptr; }
  std::unique_ptr<rio_dir> Open(const std::string& path) const {
    return std::unique_ptr<rio_dir>(m_root->OpenDir(W(path).c_str()));
  }
  void Close() { m_root.reset(); }

 private:
  std::unique_ptr<Testing::FileDisk> m_disk;
  std::unique_ptr<Testing::FaultyDisk> m_faulty;
  std::unique_ptr<rio_dir> m_root;
};

// The first sector of the first data block of `path`, as debugfs maps it.
unsigned long long FirstDataSector(const std::string& image, const std::string& path) {
  std::smatch m;
  const std::string stats = Debugfs(image, "stats");
  if (!std::regex_search(stats, m, std::regex("Block size: +([0-9]+)"))) return 0;
  const unsigned long long blockSize = std::stoull(m[1].str());
  const std::string bmap = Debugfs(image, "bmap " + path + " 0");
  if (!std::regex_search(bmap, m, std::regex("^([0-9]+)"))) return 0;
  return std::stoull(m[1].str()) * blockSize / 512;
}

// Writes new files under `directory` until the volume has no block left.
void FillVolume(rio_dir& directory) {
  const std::string chunk(1 << 16, 'z');
  for (int i = 0; i < 64; ++i) {
    std::unique_ptr<rio_file> file(directory.Create(W("filler" + std::to_string(i)).c_str(), false, nullptr));
    if (!file) return;
    for (;;) {
      unsigned long done = 0;
      file->Write(chunk.data(), static_cast<unsigned long>(chunk.size()), done);
      if (file->IsErrorPending() || done < chunk.size()) break;
    }
    (void)file->GetError();
  }
}

// A single byte more is refused with the disk-full code.
unsigned int OneMoreByte(rio_dir& directory) {
  std::unique_ptr<rio_file> file(directory.Create(W("probe").c_str(), false, nullptr));
  if (!file) return directory.GetError().GetCode();
  unsigned long done = 0;
  file->Write("x", 1, done);
  unsigned int code = file->IsErrorPending() ? file->GetError().GetCode() : (done == 1 ? 0u : File::kDiskFull);
  file->Flush();
  if (code == 0 && file->IsErrorPending()) code = file->GetError().GetCode();
  file.reset();
  directory.Remove(W("probe").c_str());
  (void)directory.GetError();
  return code;
}

const char kFstab[] =
    "# /etc/fstab: static file system information.\n"
    "UUID=0a1b2c3d-1111-2222-3333-444455556666 /               ext4    errors=remount-ro 0       1\n"
    "UUID=1234\t/boot\text3\tdefaults\t1\t2\t\n"
    "/dev/sdb1 /mnt/my\\040disk vfat rw,user\n"
    "/swapfile none swap sw 0 0\n";

class FstabOnExt4 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "debugfs", "e2fsck", "findmnt"}), "");
    ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kExt), &MountExt2FileSystemImplementation);
    ASSERT_EQ(::mkdir(m_tmp.Join("tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m_tmp.Join("tree/etc").c_str(), 0755), 0);
    Spit(m_tmp.Join("tree/etc/fstab"), kFstab);
    Spit(m_tmp.Join("tree/etc/hostname"), "ext4-host\n");
    m_image = m_tmp.Join("vol.img");
  }
  // The image, with etc/fstab given mode 0640 and owner 123:456.
  void MakeVolume(const std::string& size) {
    ASSERT_EQ(MakeImage(m_image, m_tmp.Join("tree"), size), "");
    for (const char* set : {"sif etc/fstab mode 0100640", "sif etc/fstab uid 123", "sif etc/fstab gid 456"})
      (void)Debugfs(m_image, set, true);
    ASSERT_EQ(StatOf(m_image, "etc/fstab"), (Owner{0640, 123, 456}));
    ASSERT_EQ(Fsck(m_image), "");
  }
  // What the same edit writes into a plain directory: the text the ext
  // volume must then hold.
  std::string Expected(const std::function<void(RestoreAnywhere::FstabConfig&)>& edit, const std::string& from) {
    const std::string dir = m_tmp.Join("plain" + std::to_string(++m_plain));
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    Spit(dir + "/fstab", from);
    posix_dir plain(dir);
    auto fstab = RestoreAnywhere::CreateFstabConfig(plain, W("fstab"));
    edit(*fstab);
    EXPECT_FALSE(fstab->Commit().Failed());
    EXPECT_EQ(ParseErrors(dir + "/fstab"), 0);
    return Slurp(dir + "/fstab");
  }
  static int ParseErrors(const std::string& path) {
    const std::string said = Testing::Capture("findmnt --verify --tab-file " + Quote(path) + " 2>&1");
    std::smatch m;
    return std::regex_search(said, m, std::regex("([0-9]+) parse error")) ? std::stoi(m[1].str()) : 0;
  }

  Testing::TempDir m_tmp;
  std::string m_image;
  int m_plain = 0;
};

TEST_F(FstabOnExt4, EachCommitReplacesTheFileAndLeavesACleanVolume) {
  MakeVolume("8M");
  using Edit = std::function<void(RestoreAnywhere::FstabConfig&)>;
  const std::vector<std::pair<std::string, Edit>> edits = {
      {"add a record", [](auto& f) { f.AddRecord({"/dev/sdc1", "/backup", "ext4", "defaults", 0, 2}); }},
      {"change the root's fs_spec", [](auto& f) {
         auto r = f.GetRecord(0);
         r.spec = "/dev/sda1";
         f.UpdateRecord(0, r);
       }},
      {"remark the swap", [](auto& f) { f.Remark(3); }},
  };
  std::string now = kFstab;
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    const std::string expected = Expected(edit, now);
    ASSERT_NE(expected, now);
    {
      ExtVolume volume(m_image);
      ASSERT_TRUE(volume.Root());
      ASSERT_TRUE(volume.IsExt());
      auto etc = volume.Open("etc");
      ASSERT_TRUE(etc);
      auto fstab = RestoreAnywhere::CreateFstabConfig(*etc, W("fstab"));
      edit(*fstab);
      ASSERT_EQ(fstab->Commit().GetCode(), 0u);
      fstab.reset();
      etc.reset();
      volume.Close();
    }
    EXPECT_EQ(Debugfs(m_image, "cat etc/fstab"), expected);
    EXPECT_EQ(Fsck(m_image), "");
    EXPECT_EQ(Debugfs(m_image, "ls etc").find("kestrom-new"), std::string::npos);
    EXPECT_EQ(StatOf(m_image, "etc/fstab"), (Owner{0640, 123, 456}));
    EXPECT_EQ(Debugfs(m_image, "cat etc/hostname"), "ext4-host\n");
    now = expected;
  }
}

TEST_F(FstabOnExt4, AFullVolumeFailsTheCommitAndKeepsTheOldFstab) {
  MakeVolume("2M");
  {
    ExtVolume volume(m_image);
    ASSERT_TRUE(volume.Root());
    ASSERT_TRUE(volume.IsExt());
    FillVolume(*volume.Root());
    auto etc = volume.Open("etc");
    ASSERT_TRUE(etc);
    ASSERT_EQ(OneMoreByte(*etc), File::kDiskFull);
    auto fstab = RestoreAnywhere::CreateFstabConfig(*etc, W("fstab"));
    fstab->AddRecord({"/dev/sdc1", "/backup", "ext4", "defaults", 0, 2});
    EXPECT_EQ(fstab->Commit().GetCode(), File::kDiskFull);
    fstab.reset();
    etc.reset();
    volume.Close();
  }
  EXPECT_EQ(Debugfs(m_image, "cat etc/fstab"), kFstab);
  EXPECT_EQ(Debugfs(m_image, "ls etc").find("kestrom-new"), std::string::npos);
  EXPECT_EQ(StatOf(m_image, "etc/fstab"), (Owner{0640, 123, 456}));
  EXPECT_EQ(Fsck(m_image), "");
}

// The volume cannot give the file's data: nothing is written, and the old
// fstab stays as it was.
TEST_F(FstabOnExt4, AReadErrorWritesNothing) {
  MakeVolume("8M");
  const unsigned long long sector = FirstDataSector(m_image, "etc/fstab");
  ASSERT_NE(sector, 0u);
  {
    ExtVolume volume(m_image, sector);
    ASSERT_TRUE(volume.Root());
    ASSERT_TRUE(volume.IsExt());
    auto etc = volume.Open("etc");
    ASSERT_TRUE(etc);
    auto fstab = RestoreAnywhere::CreateFstabConfig(*etc, W("fstab"));
    EXPECT_THROW((void)fstab->GetRecordsCount(), Common::Error);
    // The disk's error comes through as the read error the file kept.
    EXPECT_EQ(fstab->Commit().GetCode(), File::kReadError);
    fstab.reset();
    etc.reset();
    volume.Close();
  }
  EXPECT_EQ(Debugfs(m_image, "cat etc/fstab"), kFstab);
  EXPECT_EQ(Debugfs(m_image, "ls etc").find("kestrom-new"), std::string::npos);
  EXPECT_EQ(Fsck(m_image), "");
}

// ---------------------------------------------------------------------------
// The GRUB menu.

const char kGrubCfg[] =
    "set default=\"0\"\n"
    "set root='hd0,msdos1'\n"
    "menuentry 'Debian GNU/Linux' --class debian {\n"
    "\tset root='hd0,msdos1'\n"
    "\tlinux /boot/vmlinuz-6.1.0-18-amd64 root=UUID=0a1b2c3d-1111-2222-3333-444455556666 ro resume=UUID=5555 quiet\n"
    "\tinitrd /boot/initrd.img-6.1.0-18-amd64\n"
    "}\n"
    "menuentry 'Recovery' {\n"
    "\tset root='hd0,msdos1'\n"
    "\tlinux /boot/vmlinuz-6.1.0-18-amd64 root=/dev/sda1 ro single rd_NO_LVM rd_LVM_LV=vg0/root\n"
    "\tinitrd /boot/initrd.img-6.1.0-18-amd64\n"
    "}\n";

class GrubOnExt4 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "debugfs", "e2fsck", "grub-script-check"}), "");
    ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kExt), &MountExt2FileSystemImplementation);
    for (const char* dir : {"tree", "tree/boot", "tree/boot/grub", "plain", "plain/boot", "plain/boot/grub"})
      ASSERT_EQ(::mkdir(m_tmp.Join(dir).c_str(), 0755), 0) << dir;
    Spit(m_tmp.Join("tree/boot/grub/grub.cfg"), kGrubCfg);
    m_image = m_tmp.Join("vol.img");
  }
  void MakeVolume(const std::string& size) {
    ASSERT_EQ(MakeImage(m_image, m_tmp.Join("tree"), size), "");
    for (const char* set :
         {"sif boot/grub/grub.cfg mode 0100400", "sif boot/grub/grub.cfg uid 123", "sif boot/grub/grub.cfg gid 456"})
      (void)Debugfs(m_image, set, true);
    ASSERT_EQ(StatOf(m_image, "boot/grub/grub.cfg"), (Owner{0400, 123, 456}));
  }
  static void Edit(const LinuxBoot& boot) {
    auto entries = Entries(boot);
    ASSERT_EQ(entries.size(), 2u);
    entries[0]->SetRoot("/dev/sdc1");
    entries[0]->SetResumePath("/dev/sdc2");
    entries[1]->SetLocation({1, 3, false});
    entries[1]->DeleteKernelOption("rd_NO_LVM");
    entries[1]->DeleteKernelOption("rd_LVM_LV");
  }
  // The rendering of the same edits, saved into a plain directory.
  std::string Rendering() {
    const std::string path = m_tmp.Join("plain/boot/grub/grub.cfg");
    Spit(path, kGrubCfg);
    posix_dir plain(m_tmp.Join("plain"));
    auto boot = LinuxBoot::Create(plain, W("boot/grub/grub.cfg"));
    Edit(*boot);
    EXPECT_FALSE(boot->Save().Failed());
    return Slurp(path);
  }

  Testing::TempDir m_tmp;
  std::string m_image;
};

TEST_F(GrubOnExt4, SavedMenuReadsBackAsTheRendering) {
  MakeVolume("8M");
  const std::string rendering = Rendering();
  ASSERT_NE(rendering, kGrubCfg);
  ASSERT_NE(rendering.find("root=/dev/sdc1"), std::string::npos);
  {
    ExtVolume volume(m_image);
    ASSERT_TRUE(volume.Root());
    ASSERT_TRUE(volume.IsExt());
    auto boot = LinuxBoot::Create(*volume.Root(), W("boot/grub/grub.cfg"));
    Edit(*boot);
    ASSERT_EQ(boot->Save().GetCode(), 0u);
    // Nothing changed since: the second Save writes nothing.
    ASSERT_EQ(boot->Save().GetCode(), 0u);
    boot.reset();
    volume.Close();
  }
  const std::string back = Debugfs(m_image, "cat boot/grub/grub.cfg");
  EXPECT_EQ(back, rendering);
  Spit(m_tmp.Join("back.cfg"), back);
  int status = 0;
  EXPECT_EQ(Testing::Capture("grub-script-check " + Quote(m_tmp.Join("back.cfg")) + " 2>&1", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Fsck(m_image), "");
  EXPECT_EQ(Debugfs(m_image, "ls boot/grub").find("kestrom-new"), std::string::npos);
  EXPECT_EQ(StatOf(m_image, "boot/grub/grub.cfg"), (Owner{0400, 123, 456}));
}

TEST_F(GrubOnExt4, AFullVolumeAnswersTheSavingErrorAndKeepsTheOldFile) {
  MakeVolume("2M");
  {
    ExtVolume volume(m_image);
    ASSERT_TRUE(volume.Root());
    ASSERT_TRUE(volume.IsExt());
    auto boot = LinuxBoot::Create(*volume.Root(), W("boot/grub/grub.cfg"));
    FillVolume(*volume.Root());
    auto grub = volume.Open("boot/grub");
    ASSERT_TRUE(grub);
    ASSERT_EQ(OneMoreByte(*grub), File::kDiskFull);
    Edit(*boot);
    EXPECT_EQ(Chain(boot->Save()), (std::vector<unsigned int>{kSaving, File::kDiskFull}));
    boot.reset();
    grub.reset();
    volume.Close();
  }
  EXPECT_EQ(Debugfs(m_image, "cat boot/grub/grub.cfg"), kGrubCfg);
  EXPECT_EQ(Debugfs(m_image, "ls boot/grub").find("kestrom-new"), std::string::npos);
  EXPECT_EQ(StatOf(m_image, "boot/grub/grub.cfg"), (Owner{0400, 123, 456}));
  EXPECT_EQ(Fsck(m_image), "");
}

TEST_F(GrubOnExt4, AReadErrorAtCreateThrowsAndWritesNothing) {
  MakeVolume("8M");
  const unsigned long long sector = FirstDataSector(m_image, "boot/grub/grub.cfg");
  ASSERT_NE(sector, 0u);
  {
    ExtVolume volume(m_image, sector);
    ASSERT_TRUE(volume.Root());
    ASSERT_TRUE(volume.IsExt());
    try {
      (void)LinuxBoot::Create(*volume.Root(), W("boot/grub/grub.cfg"));
      ADD_FAILURE() << "a failed read was taken for the file";
    } catch (const Common::Error& e) {
      const auto chain = Chain(e);
      ASSERT_GE(chain.size(), 2u);
      EXPECT_EQ(chain[0], kBootloader);
      EXPECT_EQ(chain[1], File::kReadError);
    }
    volume.Close();
  }
  EXPECT_EQ(Debugfs(m_image, "cat boot/grub/grub.cfg"), kGrubCfg);
  EXPECT_EQ(Debugfs(m_image, "ls boot/grub").find("kestrom-new"), std::string::npos);
  EXPECT_EQ(Fsck(m_image), "");
}

// ---------------------------------------------------------------------------
// The view of one source system, over its root on an ext4 image.

class ExtSources final : public RestoreAnywhere::LinuxSources {
 public:
  ExtSources(rio_dir& root, rio_dir& boot) : m_root(root), m_boot(boot) {}
  ri_dir& GetRootDirectory() const override { return m_root; }
  rio_dir& GetBootDirectory() const override { return m_boot; }
  std::string GetLabel() const override { return "L"; }
  std::string GetDevice() const override { return "sda1"; }
  std::string GetUuid() const override { return "U"; }

 private:
  rio_dir& m_root;
  rio_dir& m_boot;
};

TEST(SourceViewOnExt4, EntriesOfTheSourceSystemOnly) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "e2fsck", "grub-script-check"}), "");
  ASSERT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kExt), &MountExt2FileSystemImplementation);
  Testing::TempDir tmp;
  const std::string tree = tmp.Join("tree");
  for (const char* dir : {"", "/boot", "/boot/grub", "/dev", "/dev/disk", "/dev/disk/by-uuid", "/dev/mapper"})
    ASSERT_EQ(::mkdir((tree + dir).c_str(), 0755), 0) << dir;
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (tree + "/" + name).c_str()), 0) << name;
  };
  link("/dev/sda1", "dev/root");
  link("../../sda1", "dev/disk/by-uuid/V");
  link("../../../../../../../dev/sda1", "dev/mapper/up");
  link("loopB", "dev/loopA");
  link("loopA", "dev/loopB");
  for (int i = 0; i < 50; ++i) link("chain" + std::to_string(i + 1), "dev/chain" + std::to_string(i));
  link("/dev/sda1", "dev/chain50");
  // A target too long for the inode itself: a link stored in a block.
  std::string slow = "/dev/";
  for (int i = 0; i < 35; ++i) slow += "./";
  link(slow + "sda1", "dev/slow");

  const struct {
    const char* root;
    bool kept;
  } roots[] = {
      {"LABEL=L", true},
      {"UUID=U", true},
      {"/dev/disk/by-uuid/U", true},
      {"/dev/sda1", true},
      {"/dev/root", true},            // absolute link
      {"/dev/disk/by-uuid/V", true},  // relative link ../../sda1
      {"/dev/mapper/up", true},       // above the root: stays inside it
      {"/dev/slow", true},
      {"/dev/loopA", false},          // cycle
      {"/dev/chain0", false},         // 51 links
      {"/dev/sdb1", false},
      {"LABEL=M", false},
      {"UUID=W", false},
  };
  std::string cfg;
  for (const auto& r : roots)
    cfg += std::string("menuentry '") + r.root + "' {\n\tset root='hd0,msdos1'\n\tlinux /vmlinuz root=" + r.root +
           " ro\n\tinitrd /initrd.img\n}\n";
  Spit(tree + "/boot/grub/grub.cfg", cfg);
  const std::string image = tmp.Join("vol.img");
  // A volume as Debian makes it, checksums and all: the view only reads.
  ASSERT_EQ(MakeImage(image, tree, "8M", ""), "");

  ExtVolume volume(image);
  ASSERT_TRUE(volume.Root());
  ASSERT_TRUE(volume.IsExt());
  auto boot = volume.Open("boot");
  ASSERT_TRUE(boot);
  ExtSources sources(*volume.Root(), *boot);
  auto view = LinuxBoot::Create(sources);
  std::vector<std::string> kept;
  for (const auto& e : Entries(*view)) kept.push_back(Common::WStringToUtf8(e->GetTitle()));
  std::vector<std::string> want;
  for (const auto& r : roots)
    if (r.kept) want.push_back(r.root);
  EXPECT_EQ(kept, want);

  const struct {
    const char* path;
    const char* resolved;
  } picks[] = {
      {"/dev/root", "/dev/sda1"},     {"/dev/disk/by-uuid/V", "/dev/sda1"}, {"/dev/mapper/up", "/dev/sda1"},
      {"/../../etc/passwd", "/etc/passwd"}, {"/dev/chain0", ""},            {"/dev/loopA", ""},
      {"/dev/slow", "/dev/sda1"},
  };
  for (const auto& p : picks) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(RestoreAnywhere::PickForSymlink(*volume.Root(), p.path), p.resolved);
  }
  boot.reset();
  volume.Close();
  EXPECT_EQ(Fsck(image), "");
}

}  // namespace
