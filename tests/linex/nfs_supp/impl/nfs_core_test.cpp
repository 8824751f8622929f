#include "linex/nfs_supp/impl/mount_xdr.h"
#include "linex/nfs_supp/impl/nfs_core.h"

#include "testing/data_dir.h"
#include "testing/isolated_network.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace nfs_core_test {

using namespace NfsDetails;

std::vector<char> Encode(ExportList list, bool* ok) {
  std::vector<char> buffer(1 << 20);
  XDR xdrs;
  xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  *ok = xdr_exports(&xdrs, &list);
  buffer.resize(xdr_getpos(&xdrs));
  xdr_destroy(&xdrs);
  return buffer;
}

bool Decode(std::vector<char> bytes, ExportList& out) {
  XDR xdrs;
  xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
  bool ok = xdr_exports(&xdrs, &out);
  xdr_destroy(&xdrs);
  return ok;
}

TEST(MountXdr, ExportListsKeepPathsInOrderAndDropGroups) {
  ExportList sent;
  sent.paths = {"/export/b", "/export/a", std::string(kMountPathLength, 'p')};
  sent.groups = {"everyone", std::string(kMountNameLength, 'g')};
  bool ok = false;
  std::vector<char> bytes = Encode(sent, &ok);
  ASSERT_TRUE(ok);
  ExportList got;
  ASSERT_TRUE(Decode(bytes, got));
  EXPECT_EQ(got.paths, sent.paths);
  EXPECT_TRUE(got.groups.empty());

  ExportList empty;
  bytes = Encode(empty, &ok);
  ASSERT_TRUE(ok);
  got.paths = {"stale"};
  ASSERT_TRUE(Decode(bytes, got));
  EXPECT_TRUE(got.paths.empty());
}

TEST(MountXdr, OverlongNamesAndCutRepliesAreRefused) {
  // A path of 1025 bytes and a group name of 256 bytes, written by hand.
  auto record = [](unsigned pathLength, unsigned groupLength) {
    std::vector<char> buffer(8192);
    XDR xdrs;
    xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    bool_t yes = TRUE, no = FALSE;
    std::string path(pathLength, 'p'), group(groupLength, 'g');
    char* p = path.data();
    char* g = group.data();
    xdr_bool(&xdrs, &yes);
    xdr_string(&xdrs, &p, 4096);
    xdr_bool(&xdrs, &yes);
    xdr_string(&xdrs, &g, 4096);
    xdr_bool(&xdrs, &no);
    xdr_bool(&xdrs, &no);
    buffer.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return buffer;
  };
  ExportList got;
  EXPECT_TRUE(Decode(record(kMountPathLength, kMountNameLength), got));
  EXPECT_FALSE(Decode(record(kMountPathLength + 1, 1), got));
  EXPECT_FALSE(Decode(record(1, kMountNameLength + 1), got));
  std::vector<char> cut = record(10, 10);
  cut.resize(cut.size() - 4);
  EXPECT_FALSE(Decode(cut, got));
}

TEST(ConvertErrorCode, MapsErrnoAndKeepsItAsCause) {
  const struct {
    int error;
    unsigned code;
  } cases[] = {{ENOENT, 0x40011}, {ENOMEM, 0x40006}, {EACCES, 0x40014}, {EBUSY, 0x4000B},
               {ENODEV, 0x4000B}, {ENOMEDIUM, 0x4000B}, {EEXIST, 0x40013}, {ENOSPC, 0x40004},
               {EROFS, 0x4000C}, {EIO, 0x40001}, {EPERM, 0x40001}};
  for (const auto& c : cases) {
    errno = c.error;
    Common::Error e = ConvertErrorCode(1, 0x40001);
    EXPECT_EQ(e.GetCode(), c.code) << c.error;
    EXPECT_EQ(e.GetSuberror().GetCode(), 0xFFF1u);
    EXPECT_EQ(e.GetSuberror().GetNumber("errno"), static_cast<unsigned long long>(c.error));
  }
}

TEST(EachHostResult, RepliesOfOneAddressMakeOneEntryAndNeverEndTheBroadcast) {
  // The reverse look-ups of the reply addresses must not leave the machine.
  EXPECT_TRUE(Testing::InIsolatedNetwork([] {
  NfsHostEnumData found;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "10.234.0.10", &from.sin_addr), 1);
  EXPECT_FALSE(EachHostResult(reinterpret_cast<char*>(&found), &from));
  found["10.234.0.10"] = "kept";
  EXPECT_FALSE(EachHostResult(reinterpret_cast<char*>(&found), &from));
  ASSERT_EQ(inet_pton(AF_INET, "10.234.0.9", &from.sin_addr), 1);
  EXPECT_FALSE(EachHostResult(reinterpret_cast<char*>(&found), &from));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found["10.234.0.10"], "kept");
  // Byte-wise order of the texts.
  EXPECT_EQ(found.begin()->first, "10.234.0.10");
  }));
}

TEST(EnumShares, HostNamesAreNotProbed) {
  std::list<std::string> shares{"stale"};
  const std::size_t before = ProbeFailureCount();
  EXPECT_FALSE(EnumShares("localhost", shares));
  EXPECT_FALSE(EnumShares("", shares));
  EXPECT_TRUE(shares.empty());
  EXPECT_EQ(ProbeFailureCount(), before);
}

// The fake mount programs with scripted statuses; no server is reached
// when every status fails.
class FakeMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTROM_NFS_FAKE_DIR", m_state.Path().c_str(), 1);
    const std::string fakes = Testing::SourcePath("testing/nfs-fake");
    SetMountPrograms(fakes + "/mount", fakes + "/umount");
    m_mountPoint = m_state.Join("mp");
    mkdir(m_mountPoint.c_str(), 0700);
    // A kernel with an NFS client, whatever this one has.
    std::ofstream(m_state.Join("filesystems")) << "nodev\tsysfs\nnodev\tnfs\n\text4\n";
    SetFilesystemsPath(m_state.Join("filesystems"));
  }
  void TearDown() override {
    SetUserSpaceClient("");
    SetFilesystemsPath("");
    SetMountPrograms("", "");
    unsetenv("KESTROM_NFS_FAKE_DIR");
  }
  void Script(const std::string& file, const std::string& lines) {
    std::ofstream(m_state.Join(file)) << lines;
  }
  // Each run's arguments.
  std::vector<std::vector<std::string>> Runs(const std::string& file) {
    std::ifstream in(m_state.Join(file));
    std::vector<std::vector<std::string>> runs(1);
    for (std::string line; std::getline(in, line);) {
      if (line == "--")
        runs.emplace_back();
      else
        runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
  }

  Testing::TempDir m_state;
  std::string m_mountPoint;
};

TEST_F(FakeMounts, EveryOptionStringIsTriedHardenedAndTheFailureIsFresh) {
  Script("mount.status", "32\n32\n32\n1\n");
  // Whatever errno held before must not become the failure's cause.
  errno = EACCES;
  Common::Error e = MountShare("127.0.0.2", "/export/with space", m_mountPoint);
  EXPECT_EQ(e.GetCode(), 0x40007u);
  EXPECT_FALSE(e.Contains(0xFFF1));
  EXPECT_FALSE(e.Contains(0x40014));
  EXPECT_EQ(e.GetSuberror().GetNumber("exitStatus"), 1u);

  const auto runs = Runs("mount.argv");
  ASSERT_EQ(runs.size(), 4u);
  const char* options[] = {"nolock,tcp,soft", "nolock,soft", "nolock,tcp,soft,vers=3", "nolock,soft,vers=3"};
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::vector<std::string> expected{"-t", "nfs", "127.0.0.2:/export/with space", m_mountPoint, "-o",
                                            std::string(options[i]) + ",nosuid,nodev,noexec"};
    EXPECT_EQ(runs[i], expected) << i;
  }
  EXPECT_TRUE(Runs("umount.argv").empty());
}

TEST_F(FakeMounts, AnUnreadableMountIsUndoneAndTheFailureSaysWhy) {
  Script("mount.status", "unreadable\n2\nunreadable\n3\n");
  Common::Error e = MountShare("127.0.0.2", "/export", m_mountPoint);
  EXPECT_EQ(e.GetCode(), 0x40007u);
  EXPECT_EQ(e.GetSuberror().GetNumber("exitStatus"), 3u);
  EXPECT_EQ(Runs("mount.argv").size(), 4u);
  // Each unreadable mount was unmounted before the next string.
  const auto umounts = Runs("umount.argv");
  ASSERT_EQ(umounts.size(), 2u);
  EXPECT_EQ(umounts[0], std::vector<std::string>{m_mountPoint});

  // The read failure hangs under the open failure when it was the last.
  Script("mount.status", "1\n1\n1\nunreadable\n");
  e = MountShare("127.0.0.2", "/export", m_mountPoint);
  EXPECT_EQ(e.GetCode(), 0x40007u);
  EXPECT_EQ(e.GetSuberror().GetCode(), 0x40011u);
  EXPECT_TRUE(e.Contains(0xFFF1));
  struct stat st;
  EXPECT_EQ(stat(m_mountPoint.c_str(), &st), 0);
}

std::string Narrow(const Common::Error& e) {
  const std::basic_string<unsigned short> text = e.GetText();
  return std::string(text.begin(), text.end());
}

// A kernel without an NFS client: the user-space client mounts instead.
// Without that program the failure names both, with each kernel attempt
// still under it.
TEST_F(FakeMounts, AKernelWithoutNfsHasTheUserSpaceClientMountOrTheFailureNamesWhatIsMissing) {
  std::ofstream(m_state.Join("filesystems"), std::ios::trunc) << "nodev\tsysfs\nnodev\tnfsd\n\text4\n";
  const std::string missing = m_state.Join("no/knfs");
  SetUserSpaceClient(missing);
  Script("mount.status", "32\n32\n32\n32\n");
  Common::Error e = MountShare("127.0.0.2", "/export", m_mountPoint);
  EXPECT_EQ(e.GetCode(), 0x40007u);
  EXPECT_NE(Narrow(e).find("This kernel has no NFS client"), std::string::npos) << Narrow(e);
  EXPECT_NE(Narrow(e).find(missing), std::string::npos) << Narrow(e);
  EXPECT_EQ(e.GetSuberror().GetSuberror().GetNumber("exitStatus"), 32u);
  EXPECT_EQ(Runs("mount.argv").size(), 4u);

  // A stand-in client: its arguments recorded, its status and first line
  // of stderr scripted; "ok" mounts a tmpfs as the real one mounts FUSE.
  const std::string client = m_state.Join("knfs");
  std::ofstream(client) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > " + m_state.Join("client.argv") + "\n"
                           "case $(cat " + m_state.Join("client.status") + ") in\n"
                           "ok) mount -t tmpfs knfs-standin \"$4\" && exit 0 ;;\n"
                           "*) printf 'knfs: 127.0.0.2:/export cannot be mounted: \\033refused\\nsecond line\\n' >&2; exit 32 ;;\n"
                           "esac\n";
  ASSERT_EQ(chmod(client.c_str(), 0700), 0);
  SetUserSpaceClient(client);
  std::ofstream(m_state.Join("client.status")) << "fail\n";
  Script("mount.status", "32\n32\n32\n32\n");
  e = MountShare("127.0.0.2", "/export", m_mountPoint);
  EXPECT_EQ(e.GetCode(), 0x40007u);
  EXPECT_EQ(Narrow(e),
            "The user-space NFS client (this kernel has none) cannot mount the export: 127.0.0.2:/export (knfs: "
            "127.0.0.2:/export cannot be mounted:  refused)");
  EXPECT_EQ(e.GetSuberror().GetNumber("exitStatus"), 32u);
  std::ifstream argv(m_state.Join("client.argv"));
  std::stringstream said;
  said << argv.rdbuf();
  EXPECT_EQ(said.str(), "mount\n127.0.0.2\n/export\n" + m_mountPoint + "\n");

  // A successful mount, in a mount namespace of a child's own.
  std::ofstream(m_state.Join("client.status"), std::ios::trunc) << "ok\n";
  Script("mount.status", "32\n32\n32\n32\n");
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    if (!MountShare("127.0.0.2", "/export", m_mountPoint).IsSuccess()) _exit(3);
    if (Testing::RunShell("mountpoint -q " + Testing::Quote(m_mountPoint)) != 0) _exit(4);
    _exit(umount(m_mountPoint.c_str()) == 0 ? 0 : 5);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(FakeMounts, AFailingUnmountIsNotReady) {
  Script("umount.status", "1\n");
  Common::Error e = UmountShare(m_mountPoint);
  EXPECT_EQ(e.GetCode(), 0x4000Bu);
  EXPECT_EQ(Runs("umount.argv"), std::vector<std::vector<std::string>>{{m_mountPoint}});
}

}  // namespace nfs_core_test
