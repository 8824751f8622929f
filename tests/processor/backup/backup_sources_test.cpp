// The backup's sources over a disk model in memory installed as the
// engine: the selectors (duplicates, letters, string ids, a place), the
// rules resolved into disks and partitions (disk classes by interface,
// easy volumes, letters both sides upper-cased, system names, disk ids by
// number with the missing numbers warned once), the filtered-out items
// and a whole disk making its partitions redundant, and the disk ids'
// numbers.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "fdisk/plain_computer.h"
#include "file/unix/device_maps.h"
#include "linex/computer/linux_computer.h"
#include "linex/dsk_supp/device_maps.h"
#include "fdisk/vol_location.h"
#include "host/backup_common.h"
#include "processor/backup/backup.h"
#include "processor/backup/backup_sources.h"
#include "processor/diskadm/disk.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/partition.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "testing/host_driver.h"
#include "tests/linex/dsk_supp/fixture_machine.h"
#include "tests/processor/backup/windows_disk_fixture.h"

namespace backup_sources_test {

using DaProcessor::Backup;
using Processor::AutoRef;
using Processor::String;

constexpr da_property kFilteredOut = static_cast<da_property>(338);

struct ModelHolder {
  unsigned long long id = 0;
  unsigned long long letter = 0;
  std::string sysname;
  bool filtered = false;
  std::string strid;
  // Disks an easy volume lies on (by handle).
  std::vector<unsigned int> locations;
  std::string devname = {};
};

struct ModelDisk {
  unsigned long long handle = 0;
  unsigned long long number = 0;
  unsigned long long iface = 3;
  bool easy = false;
  bool unsupported = false;
  bool filtered = false;
  std::string sysname;
  std::string strid;
  std::vector<ModelHolder> holders;
  std::string devname = {};
};

// The engine as the selectors and the rules walk it: disks by cur_disk and
// disk_next, holders by holder and next_disk, a holder by id or string
// id, the properties the rules read, and push/pop of the selection.
class ModelEngine {
 public:
  explicit ModelEngine(std::vector<ModelDisk> disks) : m_disks(std::move(disks)) {
    Current() = this;
    DaProcessor::Engine table{};
    table.getProperty = &Get;
    table.setProperty = &Set;
    table.isStarted = [] { return true; };
    table.startupFlags = [] { return 0u; };
    m_previous = DaProcessor::InstallEngine(&table);
  }
  ~ModelEngine() {
    DaProcessor::InstallEngine(&m_previous);
    Current() = nullptr;
  }
  ModelEngine(const ModelEngine&) = delete;
  ModelEngine& operator=(const ModelEngine&) = delete;

  std::map<da_property, unsigned long long> marks;  // the last value of each backup_* write

 private:
  struct Cursor {
    int disk = -1;
    int holder = -1;
  };
  static ModelEngine*& Current() {
    static ModelEngine* current = nullptr;
    return current;
  }
  static unsigned long long Get(da_property p) { return Current()->Read(p); }
  static unsigned long long Set(da_property p, unsigned long long v) { return Current()->Write(p, v); }

  ModelDisk* Disk() { return m_at.disk >= 0 ? &m_disks[static_cast<std::size_t>(m_at.disk)] : nullptr; }
  ModelHolder* Holder() {
    ModelDisk* d = Disk();
    return d && m_at.holder >= 0 ? &d->holders[static_cast<std::size_t>(m_at.holder)] : nullptr;
  }
  unsigned long long Text(const std::string& text) {
    m_texts.push_back(Common::Utf8ToWString(text));
    return reinterpret_cast<unsigned long long>(m_texts.back().c_str());
  }

  unsigned long long Read(da_property p) {
    ModelDisk* d = Disk();
    ModelHolder* h = Holder();
    if (p == kFilteredOut) return h ? h->filtered : d ? d->filtered : 0;
    switch (p) {
      case prop_computer:
        return 1;
      case prop_computer_local:
        return 0;
      case prop_cur_disk:
        return d ? d->handle : 0;
      case prop_holder:
        return h ? h->id : 0;
      case prop_id:
        return h ? h->id : 0;
      case prop_is_partition:
        return h ? 1 : 0;
      case prop_disk:
        return d ? d->handle : 0;
      case prop_disk_num:
        return d ? d->number : 0;
      case prop_disk_iface_type:
        return d ? d->iface : 0;
      case prop_easy_vol_disk:
        return d && d->easy ? 1 : 0;
      case prop_disk_unsup:
        return d && d->unsupported ? 1 : 0;
      case prop_disk_sysname:
        return d && !d->sysname.empty() ? Text(d->sysname) : 0;
      case prop_vol_sysname:
        return h && !h->sysname.empty() ? Text(h->sysname) : 0;
      case prop_vol_devname:
        if (h && !h->devname.empty()) return Text(h->devname);
        return Text(h ? "vol-" + std::to_string(h->id) : d ? "disk-" + std::to_string(d->handle) : "");
      case prop_disk_devname:
        return d && !d->devname.empty() ? Text(d->devname) : 0;
      case prop_letter:
        return h ? h->letter : 0;
      case prop_vol_location_cnt:
        return h ? h->locations.size() : 0;
      case prop_vol_locations: {
        if (!h || h->locations.empty()) return 0;
        m_locations.assign(h->locations.size(), vol_location{});
        for (std::size_t i = 0; i < h->locations.size(); ++i) m_locations[i].diskId = h->locations[i];
        return reinterpret_cast<unsigned long long>(m_locations.data());
      }
      case prop_error:
        return m_error;
      default:
        return 0;
    }
  }

  unsigned long long Write(da_property p, unsigned long long v) {
    m_error = 0;
    switch (p) {
      case prop_push:
        if (v == prop_stack_mark) m_stack.push_back(m_at);
        return 0;
      case prop_pop:
        if (v == prop_stack_mark && !m_stack.empty()) {
          m_at = m_stack.back();
          m_stack.pop_back();
        }
        return 0;
      case prop_cur_disk:
        m_at = Cursor{};
        for (std::size_t i = 0; i < m_disks.size(); ++i)
          if (m_disks[i].handle == v) m_at.disk = static_cast<int>(i);
        return 0;
      case prop_disk_next:
        m_at.holder = -1;
        m_at.disk = m_at.disk + 1 < static_cast<int>(m_disks.size()) ? m_at.disk + 1 : -1;
        if (m_at.disk < 0) m_at.disk = -1;
        if (v == 0 && m_at.disk == -1) m_at.disk = -1;
        return 0;
      case prop_holder:
        m_at.holder = -1;
        return 0;
      // The sorted walk of the computer's partitions (the backup places'
      // browser): the model has no Safenook, so the walk finds nothing.
      case prop_current:
        m_at = Cursor{};
        return 0;
      case prop_next_disk: {
        ModelDisk* d = Disk();
        if (!d) return 0;
        m_at.holder = m_at.holder + 1 < static_cast<int>(d->holders.size()) ? m_at.holder + 1 : -2;
        if (m_at.holder == -2) m_at.holder = -1;
        return 0;
      }
      case prop_id:
        for (std::size_t i = 0; i < m_disks.size(); ++i)
          for (std::size_t j = 0; j < m_disks[i].holders.size(); ++j)
            if (m_disks[i].holders[j].id == v) {
              m_at = Cursor{static_cast<int>(i), static_cast<int>(j)};
              return 1;
            }
        return 0;
      case prop_strid: {
        const std::string wanted = String(reinterpret_cast<const unsigned short*>(v)).ToUtf8();
        for (std::size_t i = 0; i < m_disks.size(); ++i) {
          if (m_disks[i].strid == wanted) {
            m_at = Cursor{static_cast<int>(i), -1};
            return 0;
          }
          for (std::size_t j = 0; j < m_disks[i].holders.size(); ++j)
            if (m_disks[i].holders[j].strid == wanted) {
              m_at = Cursor{static_cast<int>(i), static_cast<int>(j)};
              return 0;
            }
        }
        m_error = 5;  // no such object
        m_at = Cursor{};
        return 0;
      }
      case prop_backup_disk:
      case prop_backup_part:
        marks[p] = v;
        return 0;
      default:
        return 0;
    }
  }

  std::vector<ModelDisk> m_disks;
  Cursor m_at;
  std::vector<Cursor> m_stack;
  std::vector<Common::WString> m_texts;
  std::vector<vol_location> m_locations;
  unsigned long long m_error = 0;
  DaProcessor::Engine m_previous{};
};

// Disks 1 (SATA, two partitions with C and D), 2 (USB, one partition),
// 3 (IEEE 1394), 4 (interface 13), 5 (easy volumes over disks 1 and 2, and
// one over disk 1 alone) and 6 (unsupported, SCSI).
std::vector<ModelDisk> Machine() {
  std::vector<ModelDisk> disks;
  ModelDisk sata{1, 0, 11, false, false, false, "SATA-DISK", "disk-1", {}};
  sata.holders = {{101, 'C', "SATA-P1", false, "part-101", {}}, {102, 'D', "SATA-P2", false, "part-102", {}}};
  ModelDisk usb{2, 1, 7, false, false, false, "USB-DISK", "disk-2", {}};
  usb.holders = {{201, 'B', "usb-p1", false, "part-201", {}}};
  ModelDisk firewire{3, 2, 4, false, false, false, "FW-DISK", "disk-3", {}};
  ModelDisk odd{4, 3, 13, false, false, false, "ODD-DISK", "disk-4", {}};
  ModelDisk easy{5, 4, 0, true, false, false, "", "disk-5", {}};
  easy.holders = {{501, 0, "SPANNED", false, "part-501", {1, 2}}, {502, 0, "SIMPLE", false, "part-502", {1}}};
  ModelDisk unsupported{6, 5, 1, false, true, false, "UNSUP", "disk-6", {}};
  disks = {sata, usb, firewire, odd, easy, unsupported};
  return disks;
}

// The selected holders as "d<id>" and "p<id>", in order.
std::string Selected(const Backup& backup) {
  std::string out;
  for (const AutoRef<DaProcessor::Holder>& holder : backup.GetSelectedHolders()) {
    if (!out.empty()) out += " ";
    if (const AutoRef<DaProcessor::Disk> disk = Processor::InterfaceCast<DaProcessor::Disk>(holder.get()))
      out.append("d").append(std::to_string(disk->GetId()));
    else if (const AutoRef<DaProcessor::Partition> part = Processor::InterfaceCast<DaProcessor::Partition>(holder.get()))
      out.append("p").append(std::to_string(part->GetId()));
    else
      out += "?";
  }
  return out;
}

std::list<String> Texts(std::initializer_list<const char*> texts) {
  std::list<String> out;
  for (const char* t : texts) out.push_back(String::FromUtf8(t));
  return out;
}

TEST(BackupSources, RulesResolveIntoDisksAndPartitions) {
  struct Case {
    const char* what;
    unsigned int diskTypes;
    std::list<String> letters;
    std::list<String> devices;
    const char* selected;
  };
  const Case cases[] = {
      // Internal: SATA and the unnamed interface 12 would count; interface
      // 13 never does, nor an unsupported disk; the easy volume over the
      // SATA disk alone is internal.
      {"internal disks", 1, {}, {}, "d1 p502"},
      // External: USB and IEEE 1394 only; the spanned volume mixes classes.
      {"external disks", 2, {}, {}, "d2 d3"},
      // The spanned volume lies on disks of both classes: of neither.
      {"both classes", 3, {}, {}, "d1 d2 d3 p502"},
      {"a lower-case letter", 0, Texts({"d"}), {}, "p102"},
      {"letter B never matches", 0, Texts({"B", "b"}), {}, ""},
      {"system names, either case", 0, {}, Texts({"sata-disk", "SPANNED", "USB-P1"}), "d1 p201 p501"},
      {"a whole disk and one of its partitions", 0, Texts({"C"}), Texts({"SATA-DISK"}), "d1"},
      {"disk ids by number", 0, {}, Texts({"disk://x?number=3", "disk://y?number=1"}), "d2 d4"},
  };
  for (const Case& c : cases) {
    ModelEngine engine(Machine());
    AutoRef<Backup> backup(new Backup());
    Backup::SourceRules rules;
    rules.diskTypes = c.diskTypes;
    rules.letters = c.letters;
    rules.devices = c.devices;
    EXPECT_TRUE(backup->SetSourceRules(rules));
    EXPECT_EQ(backup->GetArchiveType(), DaProcessor::ImageArchive::kSectorImage) << c.what;
    Backup::SourceRules out;
    EXPECT_TRUE(backup->GetSourceRules(out)) << c.what;
    backup->ResolveRules();
    EXPECT_EQ(Selected(*backup), c.selected) << c.what;
    // The rules are used up.
    EXPECT_FALSE(backup->GetSourceRules(out)) << c.what;
    EXPECT_TRUE(out.letters.empty() && out.devices.empty() && out.diskTypes == 0) << c.what;
  }
}

TEST(BackupSources, MissingDiskNumbersAreWarnedOnceInAscendingOrder) {
  {
    ModelEngine engine(Machine());
    Testing::RecordingTraceSink trace;
    AutoRef<Backup> backup(new Backup());
    Backup::SourceRules rules;
    rules.devices = Texts({"disk://a?number=7", "disk://b?number=0", "disk://c?number=1x", "disk://d?number=12",
                           "disk://e?number=1"});
    backup->SetSourceRules(rules);
    backup->ResolveRules();
    // 0 is the SATA disk and 1 the USB disk (numbers are the engine's, not
    // the handles); "1x" is no number; 7 and 12 are not in the model.
    EXPECT_EQ(Selected(*backup), "d1 d2");
    const auto warnings = trace.Events(3);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].code, 1004u);
    EXPECT_EQ(warnings[0].text, "Can not find a disk by the number 7, 12.");
  }
  {
    std::vector<ModelDisk> disks = Machine();
    disks[1].number = 9;  // no disk answers 1
    ModelEngine engine(disks);
    Testing::RecordingTraceSink trace;
    AutoRef<Backup> backup(new Backup());
    Backup::SourceRules rules;
    rules.devices = Texts({"disk://x?number=7", "disk://y?number=1"});
    backup->SetSourceRules(rules);
    backup->ResolveRules();
    const auto warnings = trace.Events(3);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "Can not find a disk by the number 1, 7.");
    EXPECT_EQ(Selected(*backup), "");
  }
}

TEST(BackupSources, FilteredOutItemsAreDroppedWithAWarningEach) {
  std::vector<ModelDisk> disks = Machine();
  disks[0].filtered = true;           // the SATA disk
  disks[1].holders[0].filtered = true;  // the USB partition
  ModelEngine engine(disks);
  Testing::RecordingTraceSink trace;
  std::set<unsigned long long> chosen{1, 2};
  std::set<unsigned long long> volumes{101, 201, 501};
  DaProcessor::BackupRules::OptimizeSources(chosen, volumes);
  // The SATA disk goes, so its partition 101 stays; the USB disk stays
  // and takes its filtered partition out anyway.
  EXPECT_EQ(chosen, (std::set<unsigned long long>{2}));
  EXPECT_EQ(volumes, (std::set<unsigned long long>{101, 501}));
  const auto warnings = trace.Events(3);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].code, 1022u);
  EXPECT_EQ(warnings[0].text, "The item disk-1 is excluded from backups and is left out.");
  EXPECT_EQ(warnings[1].text, "The item vol-201 is excluded from backups and is left out.");
}

TEST(BackupSources, SelectorsKeepOrAppendAndFixTheRoad) {
  ModelEngine engine(Machine());
  AutoRef<Backup> backup(new Backup());
  AutoRef<DaProcessor::Holder> disk = DaProcessor::CreateDisk(1, 1);
  AutoRef<DaProcessor::Holder> same = DaProcessor::CreateDisk(1, 1);
  EXPECT_TRUE(backup->SelectSource(disk.get()));
  EXPECT_TRUE(backup->SelectSource(same.get()));
  EXPECT_EQ(Selected(*backup), "d1");
  EXPECT_TRUE(backup->IsSelected(same.get()));
  EXPECT_EQ(backup->GetArchiveType(), DaProcessor::ImageArchive::kSectorImage);

  // By string id there is no duplicate check.
  EXPECT_TRUE(backup->SelectSourceBySTRID(String(u"part-102")));
  EXPECT_TRUE(backup->SelectSourceBySTRID(String(u"part-102")));
  EXPECT_EQ(Selected(*backup), "d1 p102 p102");
  {
    Testing::RecordingTraceSink trace;
    EXPECT_FALSE(backup->SelectSourceBySTRID(String(u"no-such")));
    EXPECT_FALSE(backup->SelectSource(static_cast<unsigned short>('Q')));
    const auto errors = trace.Events(4);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].code, 1004u);
    EXPECT_EQ(errors[0].text, "Can not find a partition with the path no-such.");
    EXPECT_EQ(errors[1].code, 1003u);
    EXPECT_EQ(errors[1].text, "Can not find a partition with the letter Q.");
  }
  EXPECT_EQ(Selected(*backup), "d1 p102 p102");

  std::list<AutoRef<Processor::Interface>> sources;
  EXPECT_TRUE(backup->GetSource(sources));
  EXPECT_EQ(sources.size(), 3u);

  // Ids are listed exactly once, case counting, and resolved on prepare.
  EXPECT_TRUE(backup->AddSourceByStrid(String(u"part-101")));
  EXPECT_TRUE(backup->AddSourceByStrid(String(u"PART-101")));
  EXPECT_TRUE(backup->AddSourceByStrid(String(u"part-101")));
  std::list<String> ids;
  EXPECT_TRUE(backup->GetSource(ids));
  EXPECT_EQ(ids.size(), 2u);
  backup->PrepareSources();
  EXPECT_FALSE(backup->GetSource(ids));
  EXPECT_EQ(Selected(*backup), "d1 p102 p102 p101");

  EXPECT_FALSE(backup->SelectSource(static_cast<DaProcessor::BackupPlace*>(nullptr)));
  backup->SetSevicePartitionBackup(true);
  backup->ClearSource();
  EXPECT_FALSE(backup->IsHasServicePartitionBackup());
  EXPECT_EQ(Selected(*backup), "");
  sources.clear();
  EXPECT_FALSE(backup->GetSource(sources));
}

TEST(BackupSources, TheImageRoadMarksItsSourcesOrReportsThatThereAreNone) {
  {
    ModelEngine engine(Machine());
    Testing::RecordingTraceSink trace;
    AutoRef<Backup> backup(new Backup());
    backup->_SetBackupIsFileArchive(false);
    EXPECT_FALSE(backup->_PrepareNoBuilder(true));
    const auto errors = trace.Events(4);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 1005u);
    EXPECT_EQ(errors[0].text, "No source is selected for the operation. Terminated.");
  }
  {
    // Rules that resolve to nothing leave no holder: the same report.
    ModelEngine engine(Machine());
    Testing::RecordingTraceSink trace;
    AutoRef<Backup> backup(new Backup());
    Backup::SourceRules rules;
    rules.letters = Texts({"Y"});
    backup->SetSourceRules(rules);
    EXPECT_FALSE(backup->_PrepareNoBuilder(true));
    ASSERT_EQ(trace.Events(4).size(), 1u);
    EXPECT_EQ(trace.Events(4)[0].code, 1005u);
  }
  {
    // Selected sources are marked at their level; with no target the
    // preparation then stops at the target.
    ModelEngine engine(Machine());
    Testing::RecordingTraceSink trace;
    AutoRef<Backup> backup(new Backup());
    backup->SetBackupLevelRaw(true);
    backup->SelectSource(DaProcessor::CreateDisk(1, 2).get());
    backup->SelectSourceBySTRID(String(u"part-101"));
    EXPECT_FALSE(backup->_PrepareNoBuilder(true));
    EXPECT_EQ(engine.marks[prop_backup_disk], 2u);
    EXPECT_EQ(engine.marks[prop_backup_part], 2u);
    const auto errors = trace.Events(4);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 1012u);
  }
}

TEST(BackupSources, DiskIdsGiveTheirNumber) {
  const std::pair<const char*, int> cases[] = {
      {"disk://host/path?number=3", 3},
      {"disk://host?a=b&number=42&c=d", 42},
      {"disk://host?number=2147483647", 2147483647},
      {"disk://host?number=2147483648", -1},
      {"disk://host?number=99999999999", -1},
      {"disk://host?number=-1", -1},
      {"disk://host?number=", -1},
      {"disk://host?number=0x10", -1},
      {"disk://host", -1},
      {"/dev/sda", -1},
      {"no uri at all", -1},
      {"", -1},
      {"disk://host?number=%31%32", 12},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(DaProcessor::GetNumberByDiskID(String::FromUtf8(text)), number) << text;
}

// Child: `volume` mounted on `mountPoint` in a private namespace; the rules
// name the disk's device, the mount point, a folder below it, a path that
// does not exist and the volume's device. 0 when each resolved as it
// should; 77 when nothing can be mounted here.
int ResolveOverALoopMount(const std::string& disk, const std::string& volume, const std::string& mountPoint) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount(volume.c_str(), mountPoint.c_str(), "ext2", 0, nullptr) != 0) return 77;
  std::vector<ModelDisk> disks(1);
  disks[0].handle = 1;
  disks[0].sysname = "DISK-SYS";
  disks[0].devname = disk;
  disks[0].holders = {{11, 'E', "VOL-SYS", false, "part-11", {}, volume}};
  ModelEngine engine(disks);
  Backup::SourceRules rules;
  rules.devices = Texts({disk.c_str(), mountPoint.c_str(), (mountPoint + "/").c_str(), (mountPoint + "/sub").c_str(),
                         "/no/such/path", volume.c_str()});
  DaProcessor::BackupRules::ResolveLinuxRules(rules);
  std::string got;
  for (const String& entry : rules.devices) got += entry.ToUtf8() + "|";
  const std::string want = "DISK-SYS|VOL-SYS|VOL-SYS|" + mountPoint + "/sub|/no/such/path|VOL-SYS|";
  umount(mountPoint.c_str());
  if (got != want) {
    std::fprintf(stderr, "resolved: %s\nwanted:   %s\n", got.c_str(), want.c_str());
    return 1;
  }
  return 0;
}

TEST(BackupSources, LinuxPathsResolveToTheSystemNamesOfTheirDevices) {
  ASSERT_EQ(geteuid(), 0u) << "loop devices and a mount namespace need root";
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "mkfs.ext2", "truncate", "debugfs"}), "");
  const Testing::TempDir dir;
  const std::string diskImage = dir.Join("disk.img"), volumeImage = dir.Join("volume.img");
  const std::string mountPoint = dir.Join("mnt");
  ASSERT_EQ(Testing::RunShell("truncate -s 4M " + Testing::Quote(diskImage) + " && truncate -s 4M " +
                              Testing::Quote(volumeImage) + " && mkfs.ext2 -q -F " + Testing::Quote(volumeImage) +
                              " && debugfs -w -R 'mkdir sub' " + Testing::Quote(volumeImage) +
                              " >/dev/null 2>&1 && mkdir " + Testing::Quote(mountPoint)),
            0);
  auto attach = [](const std::string& image) {
    std::string node = Testing::Capture("losetup -f --show " + Testing::Quote(image) + " 2>/dev/null");
    while (!node.empty() && node.back() == '\n') node.pop_back();
    return node;
  };
  const std::string disk = attach(diskImage);
  const std::string volume = attach(volumeImage);
  ASSERT_FALSE(disk.empty());
  ASSERT_FALSE(volume.empty());
  const pid_t child = fork();
  if (child == 0) _exit(ResolveOverALoopMount(disk, volume, mountPoint));
  int status = 0;
  const bool waited = child > 0 && waitpid(child, &status, 0) == child;
  (void)Testing::RunShell("losetup -d " + disk + " " + volume);
  ASSERT_TRUE(waited);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Linking the Linux computer registers its maker for the whole program;
// the other tests of this program open emulated computers only, and a
// local computer loaded beside them would probe this machine's devices.
class NoLocalComputer : public ::testing::Environment {
 public:
  void SetUp() override { SetLocalComputerMaker(nullptr); }
};
const ::testing::Environment* const g_noLocalComputer = ::testing::AddGlobalTestEnvironment(new NoLocalComputer);

// Child: the local computer loaded from `machine`'s partition list, its
// partition's device mounted on `mountPoint` in a private namespace. The
// rules name the partition by its node, by the loop device behind it and
// by its mount point (with and without a trailing "/"), then a folder below
// the mount point and another folder, which stay. 0 when each resolved as
// it should.
int ResolveOnTheLocalComputer(DskSuppTest::FixtureMachine& machine, const std::string& mountPoint) {
  const DskSuppTest::FixturePartition& part = machine.disks[0]->partitions[0];
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount(part.loop->node.c_str(), mountPoint.c_str(), "ext2", 0, nullptr) != 0) return 78;
  machine.Use();
  SetLocalComputerMaker(&LinuxComputerMaker);
  DaStartup(0x1210);
  DaSetProperty(prop_open_local, 0);
  int answer = 0;
  if (DaGetProperty(prop_computer_local) == 0) {
    std::fprintf(stderr, "no local computer\n");
    answer = 2;
  }
  // The system name the engine gives the fixture's partition. Disks of the
  // local computer carry no device name, so only volumes are mapped.
  auto text = [](da_property property) {
    const auto* t = reinterpret_cast<const unsigned short*>(DaGetProperty(property));
    return t ? String(t).ToUtf8() : std::string();
  };
  std::string partName;
  DaSetProperty(prop_cur_disk, 0);
  for (DaSetProperty(prop_disk_next, 0); DaGetProperty(prop_cur_disk) != 0; DaSetProperty(prop_disk_next, 0)) {
    DaSetProperty(prop_holder, 0);
    for (DaSetProperty(prop_next_disk, 0); DaGetProperty(prop_holder) != 0; DaSetProperty(prop_next_disk, 0)) {
      if (text(prop_vol_devname) == machine.Dev(part.name)) partName = text(prop_vol_sysname);
    }
  }
  if (partName.empty()) {
    std::fprintf(stderr, "the fixture's partition has no system name\n");
    answer = 3;
  }
  Backup::SourceRules rules;
  const std::string other = machine.dir.Join("elsewhere");
  (void)Testing::RunShell("mkdir -p " + Testing::Quote(other));
  rules.devices = Texts({machine.Dev(part.name).c_str(), part.loop->node.c_str(), mountPoint.c_str(),
                         (mountPoint + "/").c_str(), (mountPoint + "/sub").c_str(), other.c_str()});
  DaProcessor::BackupRules::ResolveLinuxRules(rules);
  std::string got;
  for (const String& entry : rules.devices) got += entry.ToUtf8() + "|";
  const std::string want = partName + "|" + partName + "|" + partName + "|" + partName + "|" + mountPoint + "/sub|" +
                           other + "|";
  DaCleanup();
  SetLocalComputerMaker(nullptr);
  UnixDevices::InstallDeviceMaps(nullptr);
  dsk_supp::ResetDeviceMapsForTesting();
  umount(mountPoint.c_str());
  if (answer == 0 && got != want) {
    std::fprintf(stderr, "resolved: %s\nwanted:   %s\n", got.c_str(), want.c_str());
    answer = 1;
  }
  return answer;
}

TEST(BackupSources, OnTheLocalComputerDevicesAndMountPointsResolveToSystemNames) {
  ASSERT_EQ(geteuid(), 0u) << "loop devices and a mount namespace need root";
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "sfdisk", "mkfs.ext2", "truncate", "debugfs"}), "");
  DskSuppTest::FixtureMachine machine;
  DskSuppTest::FixtureDisk& disk = machine.AddDisk("sdz", 16, "label: dos\nstart=2048, type=83\n");
  ASSERT_EQ(disk.partitions.size(), 1u);
  const std::string node = disk.partitions[0].loop->node;
  ASSERT_FALSE(node.empty());
  ASSERT_EQ(Testing::RunShell("mkfs.ext2 -q -F " + Testing::Quote(node) + " && debugfs -w -R 'mkdir sub' " +
                              Testing::Quote(node) + " >/dev/null 2>&1"),
            0);
  machine.Publish();
  const std::string mountPoint = machine.dir.Join("mnt");
  ASSERT_EQ(Testing::RunShell("mkdir " + Testing::Quote(mountPoint)), 0);
  // Also once the host library has started and stopped in this process, as
  // a test of its road before this one does: what it set up for itself
  // must not stay for the local computer opened after it.
  for (const bool afterTheLibrary : {false, true}) {
    SCOPED_TRACE(afterTheLibrary ? "after the host library ran" : "first");
    if (afterTheLibrary) {
      Vantorell::Backup::Initer library;  // started, and stopped again here
    }
    const pid_t child = fork();
    if (child == 0) _exit(ResolveOnTheLocalComputer(machine, mountPoint));
    int status = 0;
    ASSERT_TRUE(child > 0 && waitpid(child, &status, 0) == child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The rules over an emulated computer holding the Windows disk of
// make-windows-disk.py (GPT: the EFI system partition, then Windows): the
// system partition of the volume rule (the one holding the system root)
// and its boot partition (the one the firmware starts from), and the mount
// points the installed Windows gives its partitions.
class WindowsRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BackupTestWindows::TheWindowsDisk().why, "");
    DaStartup(0x1310);
    DaEnableResizer();
    m_computer = m_host.OpenEmulatedByProperty({BackupTestWindows::TheWindowsDisk().image});
    ASSERT_NE(m_computer, 0u);
    DaSetProperty(prop_computer, m_computer);
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    m_disk = DaGetProperty(prop_cur_disk);
    DaSetProperty(prop_holder, 0);
    std::map<unsigned long long, unsigned long long> byBegin;
    for (DaSetProperty(prop_next_disk, 0); DaGetProperty(prop_holder) != 0; DaSetProperty(prop_next_disk, 0))
      if (DaGetProperty(prop_is_partition) != 0) byBegin[DaGetProperty(prop_begin)] = DaGetProperty(prop_id);
    // In the order of the disk: the ESP, then Windows.
    for (const auto& [begin, id] : byBegin) m_parts.push_back(id);
    ASSERT_EQ(m_parts.size(), 2u);
  }
  void TearDown() override { DaCleanup(); }

  // "p<id>" of the holders the rules select.
  std::string Resolved(const Backup::SourceRules& rules) {
    AutoRef<Backup> backup(new Backup());
    backup->SetComputer(m_computer);
    EXPECT_TRUE(backup->SetSourceRules(rules));
    backup->ResolveRules();
    return Selected(*backup);
  }
  std::string P(std::size_t i) const { return std::to_string(m_parts[i]).insert(0, 1, 'p'); }

  Testing::HostDriver m_host;
  unsigned long long m_computer = 0, m_disk = 0;
  std::vector<unsigned long long> m_parts;
};

TEST_F(WindowsRules, TheVolumeRuleFindsTheInstalledSystemsPartitions) {
  ASSERT_NE(DaGetProperty(prop_computer_emulated), 0u);
  const struct {
    unsigned int rule;
    std::vector<std::size_t> parts;
  } cases[] = {{0, {}}, {4, {}}, {1, {1}}, {2, {0}}, {3, {0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::set<unsigned long long> volumes;
    DaProcessor::BackupRules::ProcessVolumeRule(c.rule, volumes);
    std::set<unsigned long long> want;
    for (const std::size_t i : c.parts) want.insert(m_parts[i]);
    EXPECT_EQ(volumes, want);
    Backup::SourceRules rules;
    rules.volumeRule = c.rule;
    std::string selected;
    for (const std::size_t i : c.parts) selected.append(selected.empty() ? "" : " ").append(P(i));
    EXPECT_EQ(Resolved(rules), selected);
  }
}

TEST_F(WindowsRules, MountPointsAreTheNamesTheInstalledWindowsGivesItsPartitions) {
  DaProcessor::BackupRules::NameMap mountPoints, diskNames, volumeNames;
  DaProcessor::BackupRules::DetectOSMountPointsAndDeviceNames(m_computer, mountPoints, diskNames, volumeNames);
  // No Unix system: no Linux names.
  EXPECT_TRUE(diskNames.empty());
  EXPECT_TRUE(volumeNames.empty());
  std::string points;
  for (const auto& [id, name] : mountPoints) {
    if (!points.empty()) points += " ";
    points.append("p").append(std::to_string(id)).append("=").append(name.ToUtf8());
  }
  // The fixture's Windows assigns no drive letters: each partition is
  // named by the volume path of its GPT partition GUID.
  EXPECT_EQ(points, P(0) + "=\\\\?\\Volume{C3C4C5C6-1A1B-2C2D-3E3F-404142434445}\\ " + P(1) +
                        "=\\\\?\\Volume{D1D2D3D4-5A5B-4C4D-8E8F-909192939495}\\")
      << points;
  // So a letter selects nothing on this emulated computer: its letters are
  // only those its own system gives.
  Backup::SourceRules rules;
  rules.letters = Texts({"c"});
  EXPECT_EQ(Resolved(rules), "");
}

}  // namespace backup_sources_test
