// The host tool's file road on the machine itself, inside a mount namespace
// of the test's own whose /dev, /var/lock and /tmp are tmpfs: a tree on an
// ext4 partition of a loop disk, mounted there, backed up, changed and
// appended, each point restored elsewhere equal to a copy of its time; the
// partition list the tool hands the engine for a snapshot names that
// volume's device and its disk only, not the other disk attached beside it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace local_file_road_test {

using Device = std::pair<unsigned int, unsigned int>;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }
int Shell(const std::string& command) { return HostTest::Run("{ " + command + "; }"); }
std::string Sh(const std::string& command) { return HostTest::Capture("{ " + command + "; } 2>&1"); }

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int Tool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = HostTest::Capture("VNT_HOSTLOG_ECHO=1 KESTROM_NO_FILE_FLUSH=1 " + std::string(KESTROM_HOST_TOOL) + " " +
                                  arguments + " 2>&1",
                              &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// "M:m" as sysfs writes it.
bool ParseDevice(const std::string& text, Device& device) {
  unsigned int major = 0, minor = 0;
  char colon = 0;
  std::istringstream in(text);
  if (!(in >> major >> colon >> minor) || colon != ':') return false;
  device = {major, minor};
  return true;
}

// Back in the test program's own mount namespace at the end, so nothing
// made here outlives the test even when the program runs more tests.
class PrivateMounts {
 public:
  PrivateMounts() : m_own(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {}
  ~PrivateMounts() {
    if (m_own < 0) return;
    if (m_entered) (void)::setns(m_own, CLONE_NEWNS);
    ::close(m_own);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // The namespace, with tmpfs on /dev, the lock folder and /tmp, and the
  // character nodes the tools need.
  std::string Enter() {
    char lockDir[PATH_MAX];
    if (m_own < 0) return "no namespace handle";
    if (!::realpath("/var/lock", lockDir)) return "no /var/lock";
    // The device of the machine's own root keeps its node, as on any
    // machine: the backup tells a local file system by its source's node,
    // and the folders above the tree live on the root's.
    struct stat root {};
    if (::stat("/", &root) != 0) return "no root";
    const std::string rootLink = "/sys/dev/block/" + std::to_string(::major(root.st_dev)) + ":" +
                                 std::to_string(::minor(root.st_dev));
    char rootTarget[PATH_MAX] = {};
    const ssize_t length = ::readlink(rootLink.c_str(), rootTarget, sizeof rootTarget - 1);
    const std::string rootName = length > 0 ? std::string(rootTarget, static_cast<std::size_t>(length)) : "";
    // A checkout under /tmp (a fresh clone's, a runner's) stays in sight
    // below the new /tmp: the tool and its libraries live in its build
    // folder.
    const std::string tool = KESTROM_HOST_TOOL;
    const std::string kept = tool.rfind("/tmp/", 0) == 0 ? tool.substr(0, tool.find('/', 5)) : "";
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    m_entered = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mounts not made private";
    // Taken in the new namespace: a bind mount's source must be one of its
    // own mounts.
    const int keptHandle = kept.empty() ? -1 : ::open(kept.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!kept.empty() && keptHandle < 0) return "no handle of " + kept;
    struct Close {
      int fd;
      ~Close() {
        if (fd >= 0) ::close(fd);
      }
    } closeKept{keptHandle};
    for (const char* place : {"/dev", static_cast<const char*>(lockDir), "/tmp"})
      if (::mount("tmpfs", place, "tmpfs", 0, "mode=0755") != 0) return std::string("no tmpfs on ") + place;
    (void)::chmod("/tmp", 01777);
    if (keptHandle >= 0) {
      const std::string handle = "/proc/self/fd/" + std::to_string(keptHandle);
      if (::mkdir(kept.c_str(), 0755) != 0 || ::mount(handle.c_str(), kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return "the checkout " + kept + " not kept in sight";
    }
    const struct {
      const char* name;
      unsigned int major, minor;
    } nodes[] = {{"/dev/loop-control", 10, 237}, {"/dev/null", 1, 3}, {"/dev/zero", 1, 5},
                 {"/dev/random", 1, 8},         {"/dev/urandom", 1, 9}};
    for (const auto& node : nodes)
      if (::mknod(node.name, S_IFCHR | 0666, makedev(node.major, node.minor)) != 0)
        return std::string("no node ") + node.name;
    (void)::symlink("/proc/self/fd", "/dev/fd");
    if (!rootName.empty()) {
      const std::string node = "/dev/" + rootName.substr(rootName.rfind('/') + 1);
      if (::mknod(node.c_str(), S_IFBLK | 0600, root.st_dev) != 0) return "no node " + node;
    }
    return "";
  }

 private:
  int m_own;
  bool m_entered = false;
};

// A loop device over `image`, its node made in the private /dev; with
// `partitions` the kernel scans the table and each partition gets a node
// too. Another test may take the same free number first: a few tries.
class NamespaceLoop {
 public:
  NamespaceLoop(const std::string& image, const std::string& options) {
    for (int attempt = 0; attempt < 5 && node.empty(); ++attempt) {
      const std::string free = Trim(Sh("losetup -f"));
      if (free.rfind("/dev/loop", 0) != 0) return;
      const unsigned int minor = static_cast<unsigned int>(std::stoul(free.substr(9)));
      (void)::mknod(free.c_str(), S_IFBLK | 0660, makedev(7, minor));
      if (Shell("losetup " + options + " " + free + " " + Q(image) + " 2>/dev/null") == 0) {
        node = free;
        device = {7, minor};
      }
    }
  }
  ~NamespaceLoop() {
    if (!node.empty()) (void)Shell("losetup -d " + node);
  }
  NamespaceLoop(const NamespaceLoop&) = delete;
  NamespaceLoop& operator=(const NamespaceLoop&) = delete;

  // The node of partition `number`, made from what sysfs says of it. The
  // scan at attach may find the disk still held and add nothing: partx
  // adds what is missing.
  std::string Partition(int number, Device& partition) const {
    (void)Shell("partx -a " + node + " 2>/dev/null");
    const std::string name = node.substr(5) + "p" + std::to_string(number);
    std::ifstream in("/sys/block/" + node.substr(5) + "/" + name + "/dev");
    std::string text;
    if (!std::getline(in, text) || !ParseDevice(text, partition)) return "";
    const std::string path = "/dev/" + name;
    if (::mknod(path.c_str(), S_IFBLK | 0660, makedev(partition.first, partition.second)) != 0) return "";
    return path;
  }

  std::string node;
  Device device{0, 0};
};

// The partition lists written to /tmp while it runs: the tool writes its
// reduced list there and removes the name once the engine has opened its
// computer from it, within a fraction of a millisecond. A close event of
// fanotify carries a descriptor of the file that the kernel opens as the
// writer closes it, so the list is read whole however soon its name goes.
class ListWatch {
 public:
  ListWatch() : m_fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE)) {
    if (m_fd >= 0 && ::fanotify_mark(m_fd, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD, AT_FDCWD, "/tmp") == 0)
      m_thread = std::thread([this] { Run(); });
  }
  ~ListWatch() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
  }
  ListWatch(const ListWatch&) = delete;
  ListWatch& operator=(const ListWatch&) = delete;
  bool Watching() const { return m_thread.joinable(); }
  std::vector<std::string> Lists() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lists;
  }

 private:
  void Run() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      // The events of the last moments are read once more after the stop.
      const bool last = m_stop;
      pollfd wait{m_fd, POLLIN, 0};
      if (::poll(&wait, 1, 50) > 0) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        ssize_t left = n;
        for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer); left > 0 && FAN_EVENT_OK(event, left);
             event = FAN_EVENT_NEXT(event, left)) {
          if (event->fd < 0) continue;
          Read(event->fd);
          ::close(event->fd);
        }
        if (n > 0) continue;
      }
      if (last) return;
    }
  }
  void Read(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
      at += got;
    }
    if (text.rfind("major minor", 0) == 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lists.push_back(text);
    }
  }

  int m_fd;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<std::string> m_lists;
};

// The devices a partition list's lines name.
std::set<Device> DevicesOf(const std::string& list) {
  std::set<Device> devices;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned int major = 0, minor = 0;
    if (fields >> major >> minor) devices.insert({major, minor});
  }
  return devices;
}

// What a restore must keep of a tree, relative to it: kinds, sizes, modes,
// owners, link counts and times to the second, then every extended
// attribute as getfattr dumps it.
std::string Dump(const std::string& root) {
  return Sh("cd " + Q(root) + " && find . -mindepth 1 -printf '%y %m %U %G %n %T@ %P\\n' |"
            " sed -E 's/^(([^ ]+ ){5}[0-9]+)\\.[0-9]+ /\\1 /' | sort -k7 && getfattr -R -h -d -m - -e hex . 2>/dev/null");
}

void ExpectSameTree(const std::string& expected, const std::string& actual) {
  EXPECT_EQ(Sh("diff -r --no-dereference " + Q(expected) + " " + Q(actual)), "");
  EXPECT_EQ(Dump(expected), Dump(actual));
}

TEST(LocalFileRoad, ATreeOnAMountedLoopPartitionBacksUpAppendsAndRestoresThroughItsOwnDeviceOnly) {
  ASSERT_EQ(geteuid(), 0u) << "loop devices, mounts and a mount namespace need root";
  ASSERT_EQ(Sh("for t in losetup partx sfdisk mkfs.ext4 setfattr getfattr diff; do command -v $t >/dev/null || echo $t; done"),
            "");
  PrivateMounts mounts;
  ASSERT_EQ(mounts.Enter(), "");
  const std::string work = "/tmp/w";
  ASSERT_EQ(Shell("mkdir -p " + work + "/out"), 0);

  // The disk of the tree: an MBR with one Linux partition, scanned by the
  // kernel; beside it a disk of 4096-byte sectors the backup must not see.
  const std::string image = work + "/disk.img", other = work + "/other.img";
  ASSERT_EQ(Sh("truncate -s 96M " + image + " " + other + " && printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " +
               image),
            "");
  NamespaceLoop disk(image, "-P");
  ASSERT_FALSE(disk.node.empty());
  NamespaceLoop big(other, "--sector-size 4096");
  ASSERT_FALSE(big.node.empty());
  EXPECT_EQ(Trim(Sh("blockdev --getss " + big.node)), "4096");
  Device partition;
  const std::string partNode = disk.Partition(1, partition);
  ASSERT_FALSE(partNode.empty());

  const std::string mnt = work + "/mnt";
  struct Unmount {
    std::string path;
    ~Unmount() { (void)Shell("! mountpoint -q " + Q(path) + " || umount " + Q(path)); }
  } unmount{mnt};
  ASSERT_EQ(Sh("mkfs.ext4 -q -b 4096 " + partNode + " && mkdir -p " + mnt + " && mount " + partNode + " " + mnt), "");
  const std::string tree = mnt + "/T";
  ASSERT_EQ(Sh("mkdir -p " + tree + "/sub/deeper && cd " + tree + " && printf hello > a && head -c 300000 /dev/urandom > "
               "sub/b && : > sub/empty && printf deep > 'sub/deeper/naïve café' && ln a a-hard && ln -s sub/b to-b &&"
               " chmod 0640 a && chown 1234:5678 sub/b && setfattr -n user.one -v 0x01 a &&"
               " setfattr -n user.text -v 'plain words' sub && setfattr -n user.big -v 0x$(head -c 3000 /dev/urandom |"
               " od -An -v -tx1 | tr -d ' \\n') sub/b && touch -h -d '2021-06-15 10:20:30 UTC' to-b &&"
               " cp -a " + tree + " " + mnt + "/ref1"),
            "");

  const std::string archive = work + "/out/A.kst";
  std::string out;
  std::vector<std::string> lists;
  {
    ListWatch watch;
    ASSERT_TRUE(watch.Watching());
    ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
    ASSERT_EQ(Sh("cd " + tree + " && printf more >> a && rm sub/empty && setfattr -x user.one a &&"
                 " setfattr -n user.added -v new sub/b && mkdir added && printf n > added/new && cp -a " + tree + " " +
                 mnt + "/ref2"),
              "");
    ASSERT_EQ(Tool("file-backup --append " + Q(archive) + " " + Q(tree + "/"), &out), 0) << out;
    lists = watch.Lists();
  }
  // Backups that take no snapshot show the engine no disks at all.
  EXPECT_EQ(lists.size(), 0u);

  // One that asks for a snapshot hands the engine the list of the tree's
  // own volume and its disk, with their kernel numbers; the disk beside
  // them is left out. Whether the snapshot can then be made is the
  // machine's matter: the list is written before it is asked for.
  // The engine maps the tree to its partition through the machine's
  // device list, which other tests' loop devices change while they come
  // and go: a run that found no partition for the tree is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ListWatch watch;
    ASSERT_TRUE(watch.Watching());
    (void)Tool("file-backup --snapshot " + Q(work + "/out/S.kst") + " " + Q(tree + "/"), &out);
    lists = watch.Lists();
    if (!lists.empty() || out.find("Failed to determine corresponding partition") == std::string::npos) break;
  }
  ASSERT_EQ(lists.size(), 1u) << out;
  for (const std::string& list : lists) EXPECT_EQ(DevicesOf(list), (std::set<Device>{disk.device, partition})) << list;

  for (int point : {1, 2}) {
    SCOPED_TRACE(point);
    const std::string into = mnt + "/R" + std::to_string(point);
    ASSERT_EQ(Tool("file-restore --point " + std::to_string(point) + " " + Q(archive) + " " + Q(into), &out), 0) << out;
    ExpectSameTree(mnt + "/ref" + std::to_string(point), into);
  }
}

}  // namespace local_file_road_test
