#pragma once

// The road of the directory snapshot tests: a disk image of the local
// machine double with one ext4 partition made by mkfs.ext4 -d, loop-mounted
// in a private mount namespace as the live folder (as root, in a child
// process), the disk-administration model double that maps the folders
// below that mount to the partition, and a snapshot maker that freezes the
// live file system while it copies the partition. Also the selection,
// archive and restore helpers the tests share.

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "da_api/da_property.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "fdisk/ver2c/snapshot_ext2.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/dir_snapshot.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/diskadm/engine.h"
#include "processor/file/file_holder.h"
#include "processor/file/file_selection.h"
#include "processor/stl_iterator.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/classic_local_computer.h"
#include "testing/fdisk_disks.h"
#include "testing/recording_snapshot_volume.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace SnapshotRoadFixture {

using Processor::AutoRef;
using Processor::String;
using Testing::Quote;
using BackupTestSelection::LazyFile;
using BackupTestSelection::ListSelection;
using BackupTestSelection::PathItem;
using BackupTestSelection::RegisterLocalProviders;
using BackupTestSelection::WorkDir;

inline Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }
inline String S(const std::string& text) { return String::FromUtf8(text); }
inline std::string Narrow(const unsigned short* text) {
  return text != nullptr ? String(text).ToUtf8() : std::string();
}

// A snapshot over an image file that it owns; it says it can collect the
// ext2 bitmap, and records what it was handed for that.
class ImageSnapshot : public Testing::RecordingSnapshotVolume {
 public:
  struct Collected {
    unsigned int calls = 0;
    Fdisk::SnapshotVolume::Ext2Parameters params;
    std::vector<Fdisk::SnapshotVolume::Ext2Parameters::Group> groups;
    bool bitmapZeroed = false;
  };

  ImageSnapshot(Record& record, Collected& collected, std::unique_ptr<Testing::FileDisk> disk)
      : RecordingSnapshotVolume(record, 0, disk.get()), m_collected(collected), m_disk(std::move(disk)) {
    AcceptAllControls();
  }
  bool CollectExt2BitmapSupported() const override { return true; }
  Common::Error CollectExt2Bitmap(const Ext2Parameters& params) override {
    ++m_collected.calls;
    m_collected.params = params;
    m_collected.groups.assign(params.groups, params.groups + params.groupCount);
    const std::size_t bytes = static_cast<std::size_t>((params.blockCount - 1) / 8 / 4 * 4 + 4);
    m_collected.bitmapZeroed = true;
    for (std::size_t i = 0; i < bytes; ++i)
      if (params.bitmap[i] != 0) m_collected.bitmapZeroed = false;
    // Every block in use: a plain answer the mount can read through.
    std::memset(params.bitmap, 0xFF, bytes);
    return Common::Error();
  }

 private:
  Collected& m_collected;
  std::unique_ptr<Testing::FileDisk> m_disk;
};

// The two partitions of the disk: 32 MiB from sector 2048 and 8 MiB
// right after it.
constexpr unsigned long long kPartitionStart = 2048;
constexpr unsigned long long kSecondStart = 67584;

// The disk-administration model as the snapshots ask it: a folder below
// a live mount lies on that mount's partition, and the partition's mount
// path is that mount. Everything else goes to the model.
struct ModelDouble {
  struct Mount {
    std::string path;  // with the separator at its end
    Common::WString wide;
    unsigned int partitionId = 0;
  };
  std::vector<Mount> mounts;
  const Mount* selected = nullptr;
  unsigned int findDirCalls = 0;
};
inline ModelDouble& Model() {
  static ModelDouble model;
  return model;
}

inline unsigned long long DoubleGet(da_property property) {
  if (property == prop_id && Model().selected != nullptr) return Model().selected->partitionId;
  if (property == prop_path && Model().selected != nullptr)
    return reinterpret_cast<unsigned long long>(Model().selected->wide.c_str());
  return DaProcessor::DefaultEngine().getProperty(property);
}

inline unsigned long long DoubleSet(da_property property, unsigned long long value) {
  if (property == prop_find_dir) {
    ++Model().findDirCalls;
    Model().selected = nullptr;
    auto* object = reinterpret_cast<file_object*>(value);
    auto* dir = dynamic_cast<i_dir*>(object);
    const std::string path = dir != nullptr ? Narrow(dir->FullPath()) : std::string();
    for (const ModelDouble::Mount& mount : Model().mounts)
      if (path.rfind(mount.path, 0) == 0) Model().selected = &mount;
    return 0;
  }
  if (property == prop_pop) Model().selected = nullptr;
  return DaProcessor::DefaultEngine().setProperty(property, value);
}

// The first failed check of a child, told on stderr; its exit code.
class Checks {
 public:
  bool operator()(bool ok, const std::string& what) {
    if (!ok && m_first == 0) {
      m_first = m_count + 1;
      std::fprintf(stderr, "check %u failed: %s\n", m_first, what.c_str());
    }
    ++m_count;
    return ok;
  }
  int Result() const { return static_cast<int>(m_first); }

 private:
  unsigned int m_count = 0;
  unsigned int m_first = 0;
};

// The live volumes, made once per program: the disk with two ext4
// partitions, each holding a tree; every road works on its own copy.
inline const std::string& LiveDiskTemplate() {
  static WorkDir dir;
  static const std::string made = [] {
    const std::string script =
        "set -e; cd " + Quote(dir.Path()) +
        "; mkdir -p tree/data/skip tree/data/keep tree/other; printf one > tree/data/first; "
        "head -c 300000 /dev/urandom > tree/data/second; printf stays > tree/data/keep/k; printf x > "
        "tree/data/skip/s; printf o > tree/other/o; mkdir -p tree/sets/D/sub tree/sets/D/deeper/sub tree/sets/E;"
        "printf a > tree/sets/D/A.TXT; printf c > tree/sets/D/c.txt; printf n > tree/sets/D/note.md;"
        "printf b > tree/sets/D/sub/b.txt; printf z > tree/sets/D/sub/zed.md; printf d > tree/sets/D/deeper/sub/d.txt;"
        "printf e > tree/sets/E/e.txt; mkfs.ext4 -q -F -d tree part.img 32M; mkdir -p tree2/extra/sub;"
        "printf f > tree2/extra/file.md; printf s > tree2/extra/sub/s.txt; mkfs.ext4 -q -F -d tree2 part2.img 8M;"
        "truncate -s 42M disk.img;"
        "printf 'label: dos\\nstart=2048, size=65536, type=83\\nstart=67584, size=16384, type=83\\n' |"
        " sfdisk -q disk.img; dd if=part.img of=disk.img bs=1M seek=1 conv=notrunc status=none;"
        "dd if=part2.img of=disk.img bs=1M seek=33 conv=notrunc status=none; rm part.img part2.img";
    return Testing::RunShell(script) == 0 ? dir.Join("disk.img") : std::string();
  }();
  return made;
}

// One road, all in a child process: the disk copied, its partition
// loop-mounted at `mnt` in a private mount namespace, the local machine
// loaded with it, the model double installed, and the snapshot maker
// freezing the live file system while it copies the partition.
class Road {
 public:
  explicit Road(const std::string& root) : m_root(root) {}
  ~Road() {
    Testing::ClassicLocalPlatform::Get().snapshotMaker = nullptr;
    UnloadComputers(nullptr);
    SetLocalComputerMaker(nullptr);
    (void)DaProcessor::InstallEngine(nullptr);
    if (m_mounted) {
      (void)umount2(Mnt().c_str(), MNT_DETACH);
      (void)umount2(Mnt2().c_str(), MNT_DETACH);
    }
  }

  // 0 on success, else the step that failed.
  int Start(bool liveMount = true) {
    RegisterLocalProviders();
    EnableNONE();
    EnableEXT4FS();
    FileSystemProbes::SetProbe(FileSystemProbes::kExt, &MountExt2FileSystemImplementation);
    if (Testing::RunShell("set -e; cd " + Quote(m_root) + "; cp " + Quote(LiveDiskTemplate()) +
                          " disk.img; mkdir -p mnt mnt2") != 0)
      return 201;
    if (liveMount) {
      if (unshare(CLONE_NEWNS) != 0) return 202;
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 203;
      if (Testing::RunShell("mount -o loop,offset=1048576,sizelimit=33554432 " + Quote(Disk()) + " " +
                            Quote(Mnt())) != 0 ||
          Testing::RunShell("mount -o loop,offset=34603008,sizelimit=8388608 " + Quote(Disk()) + " " +
                            Quote(Mnt2())) != 0)
        return 204;
      m_mounted = true;
    }
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
    Testing::ClassicLocalPlatform::Get().images = {Disk()};
    Testing::ClassicLocalPlatform::Get().umounts = !liveMount;
    Testing::ClassicLocalPlatform::Get().snapshotMaker = [this](vol_handler* volume) -> Fdisk::SnapshotVolume* {
      ++makerCalls;
      if (refuse) return nullptr;
      const bool second =
          secondId != 0 && volume == Testing::ClassicLocalComputer::VolumeOf(GetOrigHolderById(secondId));
      const std::string copy = m_root + "/snap" + std::to_string(makerCalls) + ".img";
      const std::string live = second ? Mnt2() : Mnt();
      const std::string freeze = m_mounted ? "fsfreeze -f " + Quote(live) + " && " : std::string();
      const std::string thaw = m_mounted ? "; fsfreeze -u " + Quote(live) : std::string();
      const std::string range = second ? " bs=1M skip=33 count=8" : " bs=1M skip=1 count=32";
      if (Testing::RunShell(freeze + "dd if=" + Quote(Disk()) + " of=" + Quote(copy) + range + " status=none" +
                            thaw) != 0)
        return nullptr;
      if (patchSnapshotMagic &&
          Testing::RunShell("printf '\\000\\000' | dd of=" + Quote(copy) + " bs=1 seek=1080 conv=notrunc status=none") !=
              0)
        return nullptr;
      records.emplace_back();
      collected.emplace_back();
      return new ImageSnapshot(records.back(), collected.back(), Testing::FileDisk::Open(copy));
    };
    SetLocalComputerMaker(&Testing::ClassicLocalComputer::Make);
    if (LoadLocalComputer(0) == nullptr) return 205;
    for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr))
      if (h->IsPartition()) {
        if (h->GetStart() == kPartitionStart) partitionId = h->GetId();
        if (h->GetStart() == kSecondStart) secondId = h->GetId();
      }
    Testing::ClassicLocalVolume* volume = Testing::ClassicLocalComputer::VolumeOf(GetOrigHolderById(partitionId));
    Testing::ClassicLocalVolume* volume2 = Testing::ClassicLocalComputer::VolumeOf(GetOrigHolderById(secondId));
    if (partitionId == 0 || secondId == 0 || volume == nullptr || volume2 == nullptr) return 206;
    if (liveMount) {
      volume->SetPath(Mnt());
      volume2->SetPath(Mnt2());
    }
    Model() = ModelDouble();
    Model().mounts.push_back({Mnt() + "/", W(Mnt() + "/"), partitionId});
    Model().mounts.push_back({Mnt2() + "/", W(Mnt2() + "/"), secondId});
    DaProcessor::Engine engine{};
    engine.getProperty = &DoubleGet;
    engine.setProperty = &DoubleSet;
    (void)DaProcessor::InstallEngine(&engine);
    return 0;
  }

  std::string Disk() const { return m_root + "/disk.img"; }
  std::string Mnt() const { return m_root + "/mnt"; }
  std::string Mnt2() const { return m_root + "/mnt2"; }
  std::string Live(const std::string& name) const { return Mnt() + "/" + name; }
  std::string Live2(const std::string& name) const { return Mnt2() + "/" + name; }
  unsigned int Destroyed() const {
    unsigned int n = 0;
    for (const auto& r : records) n += r.destroyed;
    return n;
  }

  unsigned int partitionId = 0;
  unsigned int secondId = 0;
  unsigned int makerCalls = 0;
  bool refuse = false;
  bool patchSnapshotMagic = false;
  std::deque<Testing::RecordingSnapshotVolume::Record> records;
  std::deque<ImageSnapshot::Collected> collected;

 private:
  std::string m_root;
  bool m_mounted = false;
};

// Where the restore put the folder that holds `marker`: "" when nowhere.
inline std::string FolderOf(const std::string& into, const std::string& marker) {
  std::string found = Testing::Capture("find " + Quote(into) + " -name " + Quote(marker) + " | head -1");
  if (!found.empty() && found.back() == '\n') found.pop_back();
  const std::size_t slash = found.rfind('/');
  return slash == std::string::npos ? std::string() : found.substr(0, slash);
}

inline Common::Error RestoreInto(const std::string& archive, const std::string& into) {
  if (Testing::RunShell("mkdir -p " + Quote(into)) != 0) return Common::Error(COMMON_LOCATION, File::kCreateError);
  const std::size_t slash = archive.rfind('/');
  posix_dir dir(archive.substr(0, slash));
  std::unique_ptr<ri_file> file(dir.OpenI(W(archive.substr(slash + 1)).c_str(), false));
  std::unique_ptr<DaProcessor::FileBackupReader> reader;
  const Common::Error opened = DaProcessor::FileBackupReader::Create(file, reader);
  if (opened.Failed()) return opened;
  posix_dir destination(into);
  return reader->Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline unsigned int Warnings(const Testing::RecordingTraceSink& trace, const std::string& start) {
  unsigned int n = 0;
  for (const Testing::RecordedEvent& e : trace.Events(Common::kEventWarning, DaProcessor::kDirSnapshotMessageModule))
    if (e.text.rfind(start, 0) == 0) ++n;
  return n;
}


}  // namespace SnapshotRoadFixture
