// Native mounts on loop devices, as root in a private mount namespace: an
// ext4 volume mounted read-only through the seam and browsed,
// shared and released; writes when asked for; absolute names kept inside;
// the mount program's branch for a swap area; the block-device disk and
// the refusals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/text.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "file/unix/mountable.h"
#include "file/unix/unix_native_mnt/native_mount.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/simple/simple_processors.h"
#include "resizer/xfs/xfs_processor.h"
#include "testing/child_process.h"
#include "testing/private_mounts.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace native_mount_test {

using Testing::Quote;
using UnixNativeMountDetail::BlkdevMountable;
using UnixNativeMountDetail::DiskFromUnixBlkdev;

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::set<std::string> Names(i_dir& dir) {
  std::set<std::string> names;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) {
    const std::string name = Common::WStringToUtf8(Common::WString(it->FileName()));
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}

std::string ReadFile(ri_file& file) {
  std::string out(4096, '\0');
  unsigned long done = 0;
  file.Read(out.data(), static_cast<unsigned long>(out.size()), done);
  out.resize(done);
  return out;
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

std::string FsType(rio_dir& dir) {
  ioctl_fs_type_name request{};
  request.code = kIoctlMountFsType;
  dir.IOCTL(request);
  return Common::WStringToUtf8(Common::WString(request.name));
}

class NativeMount : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    EnableNONE();
    EnableEXT2FS();
    EnableEXT3FS();
    EnableEXT4FS();
    EnableXFS();
    EnableLINUXSWAP();
  }
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mkswap", "losetup", "findmnt", "debugfs",
                                        "e2fsck", "e2label", "blockdev"}),
              "");
  }
  void TearDown() override {
    for (const std::string& device : m_devices) Testing::RunShell("losetup -d " + Quote(device));
  }
  std::string Attach(const std::string& image, const std::string& options = "") {
    const std::string device = Trim(Testing::Capture("losetup -f --show " + options + " " + Quote(image)));
    if (!device.empty()) m_devices.push_back(device);
    return device;
  }
  // An ext4 volume labelled "vol" whose /etc/hostname holds a marker.
  std::string Ext4() {
    const std::string tree = m_dir.Join("tree");
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(tree + "/etc") + " " + Quote(tree + "/data/deep") +
                                " && echo marker-native > " + Quote(tree + "/etc/hostname") + " && echo notes > " +
                                Quote(tree + "/notes") + " && mkfs.ext4 -q -F -d " + Quote(tree) +
                                " -L vol " + Quote(m_dir.Join("ext4.img")) + " 8M"),
              0);
    return Attach(m_dir.Join("ext4.img"));
  }
  Testing::TempDir m_dir;
  std::vector<std::string> m_devices;
};

TEST_F(NativeMount, AnExt4VolumeIsMountedReadOnlySharedAndReleased) {
  const std::string device = Ext4();
  ASSERT_FALSE(device.empty());
  const std::string before = Testing::Capture("md5sum < " + Quote(m_dir.Join("ext4.img")));
  EXPECT_TRUE(Testing::InPrivateMounts([&] {
    std::unique_ptr<rio_dir> root(UnixNativeMount::Mount(device));
    ASSERT_TRUE(root);
    const std::string top = Common::WStringToUtf8(Common::WString(root->FullPath()));
    EXPECT_TRUE(UnixNativeMount::IsTemporaryMountPoint(W(top).c_str())) << top;
    EXPECT_EQ(Names(*root), (std::set<std::string>{"data", "etc", "lost+found", "notes"}));
    unsigned short label[32];
    root->GetVolumeLabel(label, 32);
    EXPECT_EQ(Common::WStringToUtf8(Common::WString(label)), Trim(Testing::Capture("e2label " + Quote(device))));
    root->GetVolumeLabel(label, 1);
    EXPECT_EQ(label[0], 0);
    EXPECT_EQ(FsType(*root), "EXT4FS");
    std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
    ASSERT_TRUE(self);
    EXPECT_EQ(static_cast<int>(self->FileType()), 131);
    self->Next();
    EXPECT_EQ(self->GetError().GetCode(), File::kEof);
    const std::string mounts = Testing::Capture("findmnt -n -o TARGET,OPTIONS -S " + Quote(device));
    EXPECT_NE(mounts.find("/tmp/.temp_mount_"), std::string::npos) << mounts;
    EXPECT_NE(mounts.find("ro,"), std::string::npos) << mounts;

    // Absolute names are the volume's, never the host's.
    std::unique_ptr<ri_file> hostname(root->OpenI(W("/etc/hostname").c_str(), true));
    ASSERT_TRUE(hostname);
    EXPECT_EQ(ReadFile(*hostname), "marker-native\n");
    std::unique_ptr<rio_dir> etc(root->OpenDir(W("/etc").c_str()));
    EXPECT_EQ(Names(*etc), std::set<std::string>{"hostname"});
    std::unique_ptr<rio_dir> up(root->OpenDir(W("..").c_str()));
    EXPECT_EQ(Common::WString(up->FullPath()), Common::WString(root->FullPath()));
    const std::string base = top.substr(top.rfind('/', top.size() - 2) + 1, top.size() - top.rfind('/', top.size() - 2) - 2);
    std::unique_ptr<rio_dir> sibling(root->OpenDir(W("../" + base + "x/etc").c_str()));
    EXPECT_EQ(Common::WString(sibling->FullPath()), Common::WString(root->FullPath()));
    EXPECT_EQ(root->OpenSpecialDir(static_cast<file_type>(149)), nullptr);
    EXPECT_EQ(root->GetError().GetCode(), File::kUnsupported);

    // A second mount of the path shares the first.
    std::unique_ptr<rio_dir> again(UnixNativeMount::Mount(device));
    ASSERT_TRUE(again);
    EXPECT_EQ(Common::WString(again->FullPath()), Common::WString(root->FullPath()));
    EXPECT_EQ(UnixNativeMountDetail::RegisteredMounts(), 1u);
    // A mount asked to write is another mount.
    root.reset();
    again.reset();
    etc.reset();
    up.reset();
    sibling.reset();
    EXPECT_FALSE(Testing::Capture("findmnt -n -S " + Quote(device)).empty());  // the file still holds it
    hostname.reset();
    EXPECT_TRUE(Testing::Capture("findmnt -n -S " + Quote(device)).empty());
    EXPECT_NE(Testing::RunShell("test -d " + Quote(top)), 0);
    EXPECT_EQ(UnixNativeMountDetail::RegisteredMounts(), 0u);
  }));
  EXPECT_EQ(Testing::Capture("md5sum < " + Quote(m_dir.Join("ext4.img"))), before);
}

TEST_F(NativeMount, WritesWhenAskedReachTheVolume) {
  const std::string device = Ext4();
  ASSERT_FALSE(device.empty());
  EXPECT_TRUE(Testing::InPrivateMounts([&] {
    std::unique_ptr<rio_dir> root(UnixNativeMount::Mount(device, true));
    ASSERT_TRUE(root);
    std::unique_ptr<rio_file> created(root->Create(W("/new").c_str(), false, nullptr));
    ASSERT_TRUE(created) << std::hex << root->PeekError().GetCode();
    unsigned long done = 0;
    created->Write("written\n", 8, done);
    created.reset();
    root->CreateDir(W("/made").c_str(), nullptr);
    root->Rename(W("/notes").c_str(), W("/renamed").c_str());
    root->Remove(W("data/deep").c_str());
    root->ClearError();
    std::unique_ptr<rio_dir> data(root->OpenDir(W("data").c_str()));
    data->RemoveDir(W("deep").c_str());
    EXPECT_FALSE(data->IsErrorPending());
    data.reset();
    EXPECT_NE(Testing::Capture("findmnt -n -o OPTIONS -S " + Quote(device)).find("rw,"), std::string::npos);
  }));
  EXPECT_EQ(Testing::Capture("debugfs -R 'cat /new' " + Quote(device) + " 2>/dev/null"), "written\n");
  const std::string listing = Testing::Capture("debugfs -R 'ls -p /' " + Quote(device) + " 2>/dev/null");
  EXPECT_NE(listing.find("/made/"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/renamed/"), std::string::npos) << listing;
  EXPECT_EQ(Testing::Capture("debugfs -R 'ls -p /data' " + Quote(device) + " 2>/dev/null").find("deep"),
            std::string::npos);
  EXPECT_EQ(Testing::RunShell("e2fsck -fn " + Quote(device) + " >/dev/null 2>&1"), 0);
}

// What the kernel mounts is mounted, whatever the imaging core knows of its
// features: a default ext4, an ext4 with a feature the imaging processor
// does not take (inline_data) and a version-5 XFS; the files read back equal.
TEST_F(NativeMount, TheKernelDecidesWhatMounts) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.xfs", "xfs_io"}), "");
  struct Volume {
    const char* name;
    const char* make;
  };
  const Volume volumes[] = {{"ext4", "mkfs.ext4 -q -F -L dflt IMG 16M"},
                            {"inline", "mkfs.ext4 -q -F -O inline_data -L inl IMG 16M"},
                            {"xfs", "truncate -s 320M IMG && mkfs.xfs -q -f -L xfs5 IMG"}};
  for (const Volume& v : volumes) {
    SCOPED_TRACE(v.name);
    const std::string image = m_dir.Join(std::string(v.name) + ".img");
    std::string make = v.make;
    for (std::size_t at = make.find("IMG"); at != std::string::npos; at = make.find("IMG"))
      make.replace(at, 3, Quote(image));
    ASSERT_EQ(Testing::RunShell(make + " >/dev/null 2>&1"), 0) << make;
    const std::string device = Attach(image);
    ASSERT_FALSE(device.empty());
    // Written through the kernel, so that each holds what its own driver
    // wrote; in a mount namespace of its own, so that the umount ends it.
    const std::string staging = m_dir.Join("staging");
    ASSERT_EQ(Testing::RunShell("unshare -m --propagation private sh -ec " +
                                Quote("mkdir -p " + staging + "; mount " + device + " " + staging + "; mkdir " + staging +
                                      "/etc; echo marker-" + v.name + " > " + staging + "/etc/hostname; umount " +
                                      staging)),
              0);
    EXPECT_TRUE(Testing::InPrivateMounts([&] {
      std::unique_ptr<rio_dir> root(UnixNativeMount::Mount(device));
      ASSERT_TRUE(root);
      std::unique_ptr<ri_file> file(root->OpenI(W("/etc/hostname").c_str(), true));
      ASSERT_TRUE(file);
      EXPECT_EQ(ReadFile(*file), std::string("marker-") + v.name + "\n");
    }));
  }
}

TEST_F(NativeMount, ASwapAreaGoesThroughTheMountProgram) {
  ASSERT_EQ(Testing::RunShell("truncate -s 4M " + Quote(m_dir.Join("swap.img")) + " && chmod 600 " +
                              Quote(m_dir.Join("swap.img")) + " && mkswap " + Quote(m_dir.Join("swap.img")) +
                              " >/dev/null 2>&1"),
            0);
  const std::string swap = Attach(m_dir.Join("swap.img"));
  ASSERT_FALSE(swap.empty());
  const std::string log = m_dir.Join("programs.log"), script = m_dir.Join("record");
  ASSERT_EQ(Testing::RunShell("printf '#!/bin/sh\\nfor a in \"$0\" \"$@\"; do printf \"[%%s]\" \"$a\"; done >> " + log +
                              "\\necho >> " + log + "\\n' > " + Quote(script) + " && chmod +x " + Quote(script)),
            0);
  EXPECT_TRUE(Testing::InPrivateMounts([&] {
    // A swap area has no kernel name: the mount program, each path one
    // argument.
    ASSERT_EQ(Testing::RunShell("mount --bind " + Quote(script) + " /bin/umount && mount --bind " + Quote(script) +
                                " /bin/mount"),
              0);
    std::unique_ptr<rio_dir> swapRoot(UnixNativeMount::Mount(swap));
    ASSERT_TRUE(swapRoot);
    const std::string top = Common::WStringToUtf8(Common::WString(swapRoot->FullPath()));
    swapRoot.reset();
    const std::string recorded = Testing::Capture("cat " + Quote(log));
    const std::string point = top.substr(0, top.size() - 1);
    EXPECT_NE(recorded.find("[/bin/mount][-o][ro,noatime,nodiratime,noexec,nodev][" + swap + "][" + point + "]"),
              std::string::npos)
        << recorded;
    EXPECT_NE(recorded.find("[/bin/umount][" + point + "]"), std::string::npos) << recorded;
  }));
}

TEST_F(NativeMount, TheBlockDeviceDiskAndTheRefusals) {
  ASSERT_EQ(Testing::RunShell("truncate -s 2M " + Quote(m_dir.Join("d.img")) + " && : > " + Quote(m_dir.Join("empty"))),
            0);
  for (const char* sectorSize : {"512", "4096"}) {
    SCOPED_TRACE(sectorSize);
    const std::string device = Attach(m_dir.Join("d.img"), std::string("--sector-size ") + sectorSize);
    ASSERT_FALSE(device.empty());
    DiskFromUnixBlkdev disk(device, true);
    const unsigned ss = static_cast<unsigned>(std::stoul(Testing::Capture("blockdev --getss " + Quote(device))));
    const unsigned long long units = std::stoull(Testing::Capture("blockdev --getsz " + Quote(device)));
    EXPECT_EQ(disk.GetSectorSize(), ss);
    EXPECT_EQ(disk.GetMaxAbsSector(), units * 512 / ss - 1);
    std::string sector(ss, 'w');
    EXPECT_EQ(disk.IoOp(Fdisk::DiskOpWrite, 0, sector.data(), 1).GetCode(), File::kReadOnly);
    EXPECT_EQ(disk.IoOp(static_cast<Fdisk::DiskOp>(4), 0, nullptr, 0).GetCode(), File::kReadOnly);
    EXPECT_EQ(disk.IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1).GetCode(), 0u);
    EXPECT_EQ(sector, std::string(ss, '\0'));
    EXPECT_EQ(disk.IoOp(Fdisk::DiskOpRead, disk.GetMaxAbsSector() + 1, sector.data(), 1).GetCode(), File::kReadError);
  }
  EXPECT_EQ(Testing::Capture("md5sum < " + Quote(m_dir.Join("d.img"))),
            Testing::Capture("head -c 2M /dev/zero | md5sum"));
  const int descriptors = OpenDescriptors();
  for (const std::string& path : {m_dir.Join("d.img"), Attach(m_dir.Join("empty"))}) {
    SCOPED_TRACE(path);
    try {
      DiskFromUnixBlkdev disk(path, true);
      ADD_FAILURE() << "opened";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), File::kOpenError);
    }
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);

  // The engine's own block devices are never mounted by path.
  EXPECT_EQ(UnixNativeMount::Mount("/dev/imgbd0"), nullptr);
  EXPECT_EQ(UnixNativeMountDetail::RegisteredMounts(), 0u);
  auto code = [](const std::function<void()>& step) {
    try {
      step();
    } catch (const Common::Error& error) {
      return error.GetCode();
    }
    return 0u;
  };
  BlkdevMountable named("/dev/null");
  EXPECT_EQ(code([&] { named.SetDevice("/dev/zero"); }), File::kInvalidUsage);
  BlkdevMountable unnamed;
  EXPECT_EQ(code([&] { unnamed.DetectParams(); }), File::kInvalidUsage);
  EXPECT_EQ(code([&] { unnamed.UnMount(); }), File::kUmountError);
  struct Case {
    const char* path;
    bool temporary;
  };
  for (const Case& c : {Case{"/tmp/.temp_mount_abc123", true}, Case{"/tmp/.temp_mount_", true},
                        Case{"/tmp/.temp_mount", false}, Case{"/tmp/mnt_abc123", false}, Case{"", false}}) {
    EXPECT_EQ(UnixNativeMount::IsTemporaryMountPoint(W(c.path).c_str()), c.temporary) << c.path;
  }
  // Mount on a mounted device: busy.
  const std::string device = Ext4();
  EXPECT_TRUE(Testing::InPrivateMounts([&] {
    BlkdevMountable mountable(device);
    const std::string point = m_dir.Join("point");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(point)), 0);
    EXPECT_EQ(code([&] { mountable.Mount(point); }), 0u);
    EXPECT_EQ(code([&] { mountable.Mount(point); }), File::kDeviceBusy);
    EXPECT_EQ(code([&] { mountable.UnMount(); }), 0u);
    EXPECT_EQ(code([&] { mountable.UnMount(); }), File::kUmountError);
  }));
}

}  // namespace native_mount_test
