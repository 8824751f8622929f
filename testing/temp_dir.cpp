#include "testing/temp_dir.h"

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace Testing {

namespace {

// Folders still standing when the program ends: fixtures made once per
// program are often never destroyed, and with one process per test they
// would pile up in /tmp run after run. Never destroyed itself, so folders
// of static fixtures can leave it during exit.
struct Leftovers {
  std::mutex mutex;
  std::set<std::string> paths;
  pid_t owner = getpid();
};

Leftovers& TheLeftovers() {
  static Leftovers* leftovers = new Leftovers;
  return *leftovers;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  return 0;
}

// At exit, without following links or entering another file system: a
// mount left inside a folder keeps its contents (and the folder stays).
void RemoveLeftovers() {
  Leftovers& leftovers = TheLeftovers();
  // A forked child leaves its parent's folders alone.
  if (getpid() != leftovers.owner) return;
  std::lock_guard<std::mutex> lock(leftovers.mutex);
  for (const std::string& path : leftovers.paths)
    nftw(path.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  leftovers.paths.clear();
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrom-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
  static const bool registered = std::atexit(&RemoveLeftovers) == 0;
  (void)registered;
  Leftovers& leftovers = TheLeftovers();
  std::lock_guard<std::mutex> lock(leftovers.mutex);
  leftovers.paths.insert(m_path);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
  Leftovers& leftovers = TheLeftovers();
  std::lock_guard<std::mutex> lock(leftovers.mutex);
  leftovers.paths.erase(m_path);
}

std::string TempDir::Join(const std::string& name) const { return m_path + "/" + name; }

int RunShell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string Capture(const std::string& command, int* status) {
  std::string out;
  if (status) *status = -1;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (status) *status = rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc);
  return out;
}

std::vector<unsigned char> ReadFile(const std::string& path, std::size_t offset, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> ReadWholeFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, std::size_t offset, const std::vector<unsigned char>& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool HaveProgram(const std::string& program) {
  return RunShell("command -v '" + program + "' >/dev/null 2>&1") == 0;
}

std::string PackageOf(const std::string& program) {
  static const std::map<std::string, std::string> kPackages = {
      {"sfdisk", "fdisk"}, {"fdisk", "fdisk"}, {"sgdisk", "gdisk"},
      {"partx", "util-linux"}, {"wipefs", "util-linux"}, {"lslocks", "util-linux"},
      {"losetup", "util-linux"}, {"parted", "parted"}, {"jq", "jq"},
      {"openssl", "openssl"}, {"python3", "python3"}, {"xmllint", "libxml2-utils"},
      {"xmlstarlet", "xmlstarlet"},
      {"mkfs.fat", "dosfstools"}, {"fsck.fat", "dosfstools"}, {"fatlabel", "dosfstools"},
      {"mcopy", "mtools"}, {"minfo", "mtools"}, {"mdir", "mtools"}, {"mlabel", "mtools"},
      {"mkfs.ext4", "e2fsprogs"}, {"mke2fs", "e2fsprogs"}, {"e2fsck", "e2fsprogs"},
      {"debugfs", "e2fsprogs"}, {"filefrag", "e2fsprogs"}, {"dumpe2fs", "e2fsprogs"},
      {"mkntfs", "ntfs-3g"}, {"ntfsfix", "ntfs-3g"}, {"ntfsresize", "ntfs-3g"},
      {"ntfscp", "ntfs-3g"}, {"ntfsinfo", "ntfs-3g"}, {"ntfsls", "ntfs-3g"},
      {"setfattr", "attr"}, {"ntfscat", "ntfs-3g"},
      {"fls", "sleuthkit"}, {"blkls", "sleuthkit"}, {"icat", "sleuthkit"}, {"istat", "sleuthkit"},
      {"hivexsh", "libhivex-bin"}, {"hivexml", "libhivex-bin"},
      {"md5sum", "coreutils"}, {"sha512sum", "coreutils"}, {"base64", "coreutils"},
      {"truncate", "coreutils"}, {"dd", "coreutils"}, {"cmp", "diffutils"},
      {"qemu-system-x86_64", "qemu-system-x86"}, {"qemu-img", "qemu-utils"}, {"nasm", "nasm"},
      {"jfs_fsck", "jfsutils"}, {"mkfs.jfs", "jfsutils"}, {"jfs_logdump", "jfsutils"},
      {"mkreiserfs", "reiserfsprogs"}, {"reiserfsck", "reiserfsprogs"},
      {"mkfs.xfs", "xfsprogs"}, {"xfs_repair", "xfsprogs"}, {"mkfs.reiser4", "reiser4progs"},
      {"zip", "zip"}, {"unzip", "unzip"}, {"xxd", "xxd"},
      {"ifind", "sleuthkit"}, {"mshowfat", "mtools"},
      {"x86_64-w64-mingw32-gcc", "gcc-mingw-w64-x86-64"}, {"i686-w64-mingw32-gcc", "gcc-mingw-w64-i686"},
      {"x86_64-w64-mingw32-windres", "binutils-mingw-w64-x86-64"},
      {"i686-w64-mingw32-windres", "binutils-mingw-w64-i686"},
      {"x86_64-w64-mingw32-objdump", "binutils-mingw-w64-x86-64"},
      {"grub-script-check", "grub-common"}, {"grub-menulst2cfg", "grub-common"},
      {"efibootmgr", "efibootmgr"}, {"efibootdump", "efibootmgr"}, {"dmidecode", "dmidecode"},
      {"findmnt", "util-linux"}, {"file", "file"},
      {"mkfs.vfat", "dosfstools"}, {"mattrib", "mtools"}, {"mmd", "mtools"}, {"mkfifo", "coreutils"}, {"find", "findutils"},
      {"hdparm", "hdparm"}, {"blockdev", "util-linux"},
      {"blkid", "util-linux"}, {"mkswap", "util-linux"}, {"e2label", "e2fsprogs"},
      {"grub-mkimage", "grub-common"}, {"grub-mkstandalone", "grub-common"},
      {"smbd", "samba"}, {"nmbd", "samba"}, {"smbpasswd", "samba"},
      {"smbclient", "smbclient"}, {"nmblookup", "samba-common-bin"}, {"ip", "iproute2"},
      {"rpcbind", "rpcbind"}, {"ganesha.nfsd", "nfs-ganesha"}, {"rpcinfo", "rpcbind"},
      {"showmount", "nfs-common"}, {"nfs-ls", "libnfs-utils"}, {"nfs-cp", "libnfs-utils"},
      {"nfs-cat", "libnfs-utils"}, {"nft", "nftables"},
  };
  const auto found = kPackages.find(program);
  return found == kPackages.end() ? program : found->second;
}

std::string MissingPrograms(std::initializer_list<const char*> programs) {
  for (const char* program : programs)
    if (!HaveProgram(program))
      return std::string(program) + " is missing: scripts/install-deps lacks the Debian package " + PackageOf(program);
  return {};
}

std::string NtfsAccountingFault(const std::string& image) {
  int status = -1;
  const std::string out = Capture("ntfsresize --info --force --no-progress-bar '" + image + "' 2>&1", &status);
  return status == 0 ? std::string() : "ntfsresize --info --force exit " + std::to_string(status) + ":\n" + out;
}

}  // namespace Testing
