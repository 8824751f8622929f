#include "linex/dsk_supp/software_devices.h"

#include "common/env.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/partition_list.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/process.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace LinuxSoftwareDevices {

using VolumeList = std::vector<std::pair<dev_t, DevMapperVolumeInfo>>;

struct State {
  Caches caches;
  bool dmsetupLooked = false;
  std::string dmsetup;
  bool drbdadmLooked = false;
  std::string drbdadm;
  // A pass begun on demand leaves the tools' steps for the first question
  // about a device they could name; until then a device no tool can name
  // is answered from what the pass already has.
  std::atomic<bool> toolsPending{false};
  std::mutex toolsLock;
  // Some installed tool can name any device (dmraid, powermt, drbdadm with
  // DRBD devices listed): no device is out of the tools' reach.
  bool toolsNameAny = false;
  bool mapperDirFound = false;
  std::map<dev_t, bool> beyondTools;  // verdicts of the pending pass
};

static State& S() {
  static State state;
  return state;
}

static void RunToolSteps();
static void RunPendingToolSteps();

const Caches& GetCaches() {
  RunPendingToolSteps();
  return S().caches;
}

const Caches& GetCachesAsTheyStand() { return S().caches; }

void ResetForTests() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.toolsLock);
  s.caches = Caches();
  s.dmsetupLooked = false;
  s.dmsetup.clear();
  s.drbdadmLooked = false;
  s.drbdadm.clear();
  s.toolsPending.store(false);
  s.toolsNameAny = false;
  s.mapperDirFound = false;
  s.beyondTools.clear();
}

static const std::string& DmsetupPath() {
  State& s = S();
  if (!s.dmsetupLooked) {
    s.dmsetup = LinuxEx::FindUtil("dmsetup");
    s.dmsetupLooked = true;
  }
  return s.dmsetup;
}

static const std::string& DrbdadmPath() {
  State& s = S();
  if (!s.drbdadmLooked) {
    s.drbdadm = LinuxEx::FindUtil("drbdadm");
    s.drbdadmLooked = true;
  }
  return s.drbdadm;
}

static bool StatNode(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

static bool BlockDevice(const std::string& path, dev_t& device) {
  struct stat st;
  if (!StatNode(path, st) || !S_ISBLK(st.st_mode)) return false;
  device = st.st_rdev;
  return true;
}

static bool AnyNode(const std::string& path, dev_t& device) {
  struct stat st;
  if (!StatNode(path, st)) return false;
  device = st.st_rdev;
  return true;
}

// A child's output stream, closed (and the child waited for) at scope end.
class Output {
 public:
  explicit Output(const std::vector<std::string>& args) : m_file(LinuxEx::POpen(args)) {}
  ~Output() { Close(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  FILE* get() const { return m_file; }
  explicit operator bool() const { return m_file != nullptr; }
  void Close() {
    if (m_file) LinuxEx::PClose(m_file);
    m_file = nullptr;
  }

 private:
  FILE* m_file;
};

static void DropRestOfLine(FILE* f) {
  char rest[1025];
  while (std::fgets(rest, sizeof(rest), f)) {
    if (std::strchr(rest, '\n')) return;
  }
}

static dev_t DeviceOf(const UnixVolID& vol) { return makedev(vol.major, vol.minor); }

void CacheProcDevices() {
  Caches& c = S().caches;
  c.procDevices.clear();
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(dsk_supp::SystemPath("/proc/devices").c_str(), "re"),
                                          &std::fclose);
  if (!f) return;
  char line[1024];
  bool found = false;
  while (std::fgets(line, sizeof(line), f.get())) {
    if (std::strstr(line, "Block devices:")) {
      found = true;
      break;
    }
  }
  if (!found) return;
  unsigned int major = 0;
  char name[1024];
  while (std::fscanf(f.get(), "%u %1023s\n", &major, name) == 2) c.procDevices[name] = major;
}

// The host library names the list through its own environment, which the
// process environment does not show (it never calls setenv).
bool IsVirtualProcPartitionsMode() { return Common::IsEnvVariableSet("KESTROM_PROC_PARTITIONS_LOCATION"); }

void CacheProcPartitions() {
  Caches& c = S().caches;
  c.procPartitions.clear();
  // No list to open is a machine with no partitions known: the cache stays
  // empty and names are asked of the list itself.
  (void)dsk_supp::ForEachPartitionListDevice(dsk_supp::PartitionListPath(), [&c](const dsk_supp::PartitionListEntry& d) {
    c.procPartitions[d.name] = makedev(d.major, d.minor);
    return true;
  });
}

static std::string ProcDevNameFromFile(unsigned int major, unsigned int minor) {
  std::string name;
  // No list to open names no device.
  (void)dsk_supp::ForEachPartitionListDevice(dsk_supp::PartitionListPath(), [&](const dsk_supp::PartitionListEntry& d) {
    if (d.major != major || d.minor != minor) return true;
    name = d.name;
    return false;
  });
  return name;
}

std::string ProcDevName(unsigned int major, unsigned int minor) {
  const Caches& c = S().caches;
  // Before the first pass the list itself answers.
  if (c.procPartitions.empty()) return ProcDevNameFromFile(major, minor);
  const dev_t device = makedev(major, minor);
  for (const auto& [name, number] : c.procPartitions) {
    if (number == device) return name;
  }
  return {};
}

dev_t CacheDevName(const UnixVolID& vol) {
  const dev_t device = DeviceOf(vol);
  S().caches.procPartitions[vol.dev_path] = device;
  return device;
}

static void ReadLeg(FILE* f, dev_t device, unsigned long long length, Caches& c, unsigned int legs) {
  for (unsigned int i = 0; i < legs; ++i) {
    unsigned int ma = 0, mi = 0;
    unsigned long long offset = 0;
    if (std::fscanf(f, "%u:%u %llu", &ma, &mi, &offset) != 3) return;
    c.devMapperTargets.emplace(device, DevMapperDeviceInfo{offset, length, makedev(ma, mi)});
  }
}

static bool DmDeviceNumber(const std::string& tool, const std::string& name, dev_t& device) {
  if (name.find('/') == std::string::npos && AnyNode(dsk_supp::SystemPath("/dev/mapper/") + name, device))
    return true;
  Output out({tool, "info", "-C", "--nohead", "-omajor,minor", name});
  if (!out) return false;
  unsigned int ma = 0, mi = 0;
  if (std::fscanf(out.get(), "%u:%u\n", &ma, &mi) != 2) return false;
  device = makedev(ma, mi);
  return true;
}

// The nodes of /dev/mapper, and no table yet.
static bool CacheDevMapperNodes() {
  Caches& c = S().caches;
  c.devMapperNodes.clear();
  c.devMapperNames.clear();
  c.devMapperTargets.clear();
  c.snapshotOrigins.clear();
  c.snapshotAuxDevices.clear();
  c.cryptVolumes.clear();
  c.mpathDisks.clear();

  const std::string dir = dsk_supp::SystemPath("/dev/mapper");
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (const dirent* e = readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == ".." || entry == "control") continue;
    const std::string path = dir + "/" + entry;
    dev_t device = 0;
    if (BlockDevice(path, device)) c.devMapperNodes[device] = path;
  }
  closedir(d);
  return true;
}

static void CacheDevMapperTable() {
  Caches& c = S().caches;
  const std::string& tool = DmsetupPath();
  if (tool.empty()) return;
  Output out({tool, "table", "--noheadings"});
  if (!out) return;
  FILE* f = out.get();
  for (;;) {
    char name[1024];
    char type[1024];
    unsigned long long start = 0, length = 0;
    const int got = std::fscanf(f, "%1023[^:]:  %llu %llu %1023s", name, &start, &length, type);
    if (got == EOF) break;
    if (got == 4) {
      dev_t device = 0;
      if (DmDeviceNumber(tool, name, device)) {
        c.devMapperNames[device] = name;
        const std::string kind = type;
        if (kind == "linear") {
          ReadLeg(f, device, length, c, 1);
        } else if (kind == "snapshot-origin") {
          unsigned int ma = 0, mi = 0;
          if (std::fscanf(f, "%u:%u", &ma, &mi) == 2) c.snapshotOrigins[device] = makedev(ma, mi);
        } else if (kind == "snapshot") {
          unsigned int ma = 0, mi = 0, cma = 0, cmi = 0;
          if (std::fscanf(f, "%u:%u %u:%u", &ma, &mi, &cma, &cmi) == 4) {
            c.snapshotOrigins[device] = makedev(ma, mi);
            c.snapshotAuxDevices.insert(makedev(ma, mi));
            c.snapshotAuxDevices.insert(makedev(cma, cmi));
          }
        } else if (kind == "crypt") {
          char cipher[1024];
          char key[1024];
          unsigned long long iv = 0, offset = 0;
          unsigned int ma = 0, mi = 0;
          const int n = std::fscanf(f, "%1023s %1023s %llu %u:%u %llu", cipher, key, &iv, &ma, &mi, &offset);
          explicit_bzero(key, sizeof(key));
          explicit_bzero(cipher, sizeof(cipher));
          if (n == 6) {
            c.cryptVolumes.insert(device);
            c.devMapperTargets.emplace(device, DevMapperDeviceInfo{offset, length, makedev(ma, mi)});
          }
        } else if (kind == "multipath") {
          c.mpathDisks[device] = name;
        } else if (kind == "mirror") {
          char word[1024];
          unsigned int args = 0, legs = 0;
          bool ok = std::fscanf(f, "%1023s", word) == 1 &&
                    (std::strcmp(word, "core") == 0 || std::strcmp(word, "disk") == 0) &&
                    std::fscanf(f, "%u", &args) == 1;
          for (unsigned int i = 0; ok && i < args; ++i) ok = std::fscanf(f, "%1023s", word) == 1;
          if (ok && std::fscanf(f, "%u", &legs) == 1) ReadLeg(f, device, length, c, legs);
        } else if (kind == "striped") {
          unsigned int stripes = 0, chunk = 0;
          if (std::fscanf(f, "%u", &stripes) == 1 && std::fscanf(f, "%u", &chunk) == 1)
            ReadLeg(f, device, length, c, stripes);
        }
      }
    }
    // A cut-off word leaves the rest of its line; the line ends here.
    const int next = std::fgetc(f);
    if (next == EOF) break;
    if (next != '\n') DropRestOfLine(f);
  }
}

void CacheDeviceMapper() {
  if (CacheDevMapperNodes()) CacheDevMapperTable();
}

static void RecordEVMSDirectory(const std::string& dir, Caches& c) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    dev_t device = 0;
    if (BlockDevice(path, device)) c.evmsVolumes[device] = path;
  }
  closedir(d);
}

void CacheEVMSStructure() {
  Caches& c = S().caches;
  c.evmsVolumes.clear();
  const std::string base = dsk_supp::SystemPath("/dev/evms");
  RecordEVMSDirectory(base, c);
  RecordEVMSDirectory(base + "/cciss", c);
  const std::string lvm2 = base + "/lvm2";
  DIR* d = opendir(lvm2.c_str());
  if (!d) return;
  std::vector<std::string> groups;
  while (const dirent* e = readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st;
    if (StatNode(lvm2 + "/" + entry, st) && S_ISDIR(st.st_mode)) groups.push_back(lvm2 + "/" + entry);
  }
  closedir(d);
  for (const std::string& g : groups) RecordEVMSDirectory(g, c);
}

// The DRBD major, and no members yet; false without DRBD.
static bool CacheDRBDMajor() {
  Caches& c = S().caches;
  c.drbdMembers.clear();
  const auto it = c.procDevices.find("drbd");
  if (it == c.procDevices.end()) return false;
  c.drbdMajor = it->second;
  return true;
}

// Whether drbdadm runs for some device of the partition list.
static bool DRBDMembersAsked() {
  const Caches& c = S().caches;
  if (c.drbdMajor == 0 || c.procDevices.count("drbd") == 0 || DrbdadmPath().empty()) return false;
  for (const auto& [name, device] : c.procPartitions) {
    if (::major(device) == c.drbdMajor) return true;
  }
  return false;
}

static void CacheDRBDMembers() {
  Caches& c = S().caches;
  c.drbdMembers.clear();
  if (c.procDevices.count("drbd") == 0) return;
  const std::string& tool = DrbdadmPath();
  if (tool.empty()) return;
  for (const auto& [name, device] : c.procPartitions) {
    if (::major(device) != c.drbdMajor) continue;
    Output out({tool, "sh-udev", "minor-" + std::to_string(::minor(device))});
    if (!out) continue;
    char key[64];
    char value[4091];
    while (std::fscanf(out.get(), "%63[^=]=%4090s\n", key, value) == 2) {
      if (strcasecmp(key, "disk") != 0) continue;
      dev_t member = 0;
      if (AnyNode(dsk_supp::SystemPath("/dev/") + value, member)) c.drbdMembers.insert(member);
      break;
    }
  }
}

void CacheDRBDStructure() {
  if (CacheDRBDMajor()) CacheDRBDMembers();
}

void CacheLVMStructure() {
  Caches& c = S().caches;
  c.lvmVolumes.clear();
  c.volGroupMembers.clear();
  const std::string tool = LinuxEx::FindUtil("lvm");
  if (tool.empty()) return;
  {
    Output out({tool, "lvs", "--noheadings", "-o", "lv_kernel_major,lv_kernel_minor"});
    if (out) {
      unsigned int ma = 0, mi = 0;
      while (std::fscanf(out.get(), "%u %u\n", &ma, &mi) == 2) c.lvmVolumes.insert(makedev(ma, mi));
    }
  }
  Output out({tool, "vgs", "--noheadings", "-o", "pv_name"});
  if (!out) {
    c.lvmVolumes.clear();
    return;
  }
  char word[1024];
  while (std::fscanf(out.get(), "%1023s\n", word) == 1) {
    dev_t device = 0;
    if (AnyNode(word, device)) c.volGroupMembers[device] = word;
  }
}

static unsigned int LevelValue(const std::string& word) {
  static const char* const kLevels[] = {"linear", "raid0", "raid1", "raid4", "raid5", "raid6", "raid10"};
  for (unsigned int i = 0; i < sizeof(kLevels) / sizeof(kLevels[0]); ++i) {
    if (word == kLevels[i]) return i + 2;
  }
  return 1;
}

static void ParseMdstatLine(const char* line, Caches& c) {
  if (std::strncmp(line, "md", 2) != 0) return;
  const bool partitionable = std::strncmp(line, "md_d", 4) == 0;
  const char* p = line;
  const std::size_t nameLength = std::strcspn(p, " \t\r\n:");
  const std::string name(p, nameLength);
  p += nameLength;
  const std::string path = dsk_supp::SystemPath("/dev/") + name;
  dev_t array = 0;
  if (!AnyNode(path, array)) return;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != ':') return;
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  if (std::strncmp(p, "active", 6) != 0) return;
  p += 6;
  while (*p == ' ' || *p == '\t') ++p;
  const std::size_t levelLength = std::strcspn(p, " \t\r\n");
  if (p[levelLength] == '\0' || p[levelLength] == '\r' || p[levelLength] == '\n') return;
  const std::string level(p, levelLength);
  p += levelLength;
  // A state remark in parentheses stands where the level word would; the
  // real level word follows it and is no member.
  bool members = false;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    const std::size_t wordLength = std::strcspn(p, " \t\r\n");
    if (wordLength == 0) return;
    const std::string word(p, wordLength);
    p += wordLength;
    const std::size_t bracket = word.find('[');
    if (bracket == std::string::npos) {
      if (members || level.empty() || level[0] != '(') return;
      continue;
    }
    members = true;
    if (!std::isspace(static_cast<unsigned char>(*p))) return;
    std::string member = std::string(dsk_supp::GetDevDirName()) + word.substr(0, bracket);
    dev_t node = 0;
    if (AnyNode(member, node)) {
      const auto mapper = c.devMapperNodes.find(node);
      if (mapper != c.devMapperNodes.end()) member = mapper->second;
    }
    if (partitionable) {
      c.mdpMembers.emplace(array, member);
      c.mdpPaths[array] = path;
    } else {
      c.mdMembers.emplace(array, member);
      c.mdPaths[array] = path;
    }
    c.mdLevels[array] = LevelValue(level);
    c.mdLevelNames[array] = level;
  }
}

void CacheMDStructure() {
  Caches& c = S().caches;
  c.mdMembers.clear();
  c.mdpMembers.clear();
  c.mdPaths.clear();
  c.mdpPaths.clear();
  c.mdLevels.clear();
  c.mdLevelNames.clear();
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(dsk_supp::SystemPath("/proc/mdstat").c_str(), "re"),
                                          &std::fclose);
  if (!f) return;
  char line[1024];
  while (std::fgets(line, sizeof(line), f.get())) {
    const bool whole = std::strchr(line, '\n') != nullptr;
    ParseMdstatLine(line, c);
    // An over-long line is one line: its tail is no array.
    if (!whole) DropRestOfLine(f.get());
  }
}

static bool VolumesOfDevMapperDisk(dev_t device, VolumeList& out) {
  const std::string tool = LinuxEx::FindUtil("dmsetup");
  if (tool.empty()) return false;
  const std::string major = std::to_string(::major(device));
  const std::string minor = std::to_string(::minor(device));
  Output users({tool, "info", "--noheadings", "-o", "devnos_using_dev", "--columns", "-j", major, "-m", minor});
  if (!users) return false;
  char line[1024];
  if (!std::fgets(line, sizeof(line), users.get())) return true;
  const char* p = line;
  const Caches& c = S().caches;
  for (;;) {
    unsigned int ma = 0, mi = 0;
    int used = 0;
    if (std::sscanf(p, "%u:%u%n", &ma, &mi, &used) != 2) break;
    p += used;
    const dev_t entry = makedev(ma, mi);
    if (!c.lvmVolumes.count(entry)) {
      Output table({tool, "table", "-j", std::to_string(ma), "-m", std::to_string(mi)});
      if (table) {
        unsigned long long start = 0, length = 0, offset = 0;
        char target[1024];
        unsigned int uma = 0, umi = 0;
        if (std::fscanf(table.get(), "%llu %llu %1023s %u:%u %llu\n", &start, &length, target, &uma, &umi,
                        &offset) == 6)
          out.emplace_back(entry, DevMapperVolumeInfo{length, offset});
      }
    }
    if (*p != ',') break;
    ++p;
  }
  return true;
}

bool EnumVolumesOfDevMapperDisk(dev_t device, VolumeList& out) {
  RunPendingToolSteps();
  return VolumesOfDevMapperDisk(device, out);
}

bool EnumVolumesOfDevMapperDisk(const std::string& path, VolumeList& out) {
  dev_t device = 0;
  if (!AnyNode(path, device)) return false;
  return EnumVolumesOfDevMapperDisk(device, out);
}

void CacheDMStructure() {
  Caches& c = S().caches;
  c.dmraidDisks.clear();
  c.dmraidVolumes.clear();
  c.dmraidAuxDevices.clear();
  c.badDMRaidMetainfo.clear();
  const std::string tool = LinuxEx::FindUtil("dmraid");
  if (tool.empty()) return;
  const std::string mapperDir = std::string(dsk_supp::GetDevDirName()) + "mapper/";
  auto first = std::make_unique<Output>(std::vector<std::string>{tool, "-sa", "-s", "-csu,f,t,r"});
  if (!*first) return;
  {
    FILE* f = first->get();
    unsigned int count = 0;
    char a[1024], b[1024], set[1024];
    while (std::fscanf(f, "%u,%1023[^,],%1023[^,],%1023[^\n]\n", &count, a, b, set) == 4) {
      dev_t setDevice = 0;
      bool haveSet = false;
      if (std::strchr(set, '/') == nullptr && AnyNode(mapperDir + set, setDevice)) {
        haveSet = true;
        c.dmraidDisks[setDevice] = std::string(a) + b;
        VolumeList volumes;
        VolumesOfDevMapperDisk(setDevice, volumes);
        for (const auto& [v, info] : volumes) c.dmraidVolumes[v] = info;
      }
      for (unsigned int i = 0; i < count; ++i) {
        unsigned int subCount = 0;
        if (std::fscanf(f, "%u,%1023[^,],%1023[^,],%1023[^\n]\n", &subCount, a, b, set) != 4 || subCount != 0)
          break;
        dev_t sub = 0;
        if (std::strchr(set, '/') != nullptr || !AnyNode(mapperDir + set, sub)) continue;
        c.dmraidAuxDevices.insert(sub);
        VolumeList volumes;
        VolumesOfDevMapperDisk(sub, volumes);
        for (const auto& [v, info] : volumes) {
          if (!(haveSet && v == setDevice)) c.dmraidAuxDevices.insert(v);
        }
      }
    }
  }
  auto second = std::make_unique<Output>(std::vector<std::string>{tool, "-r", "-cde,r"});
  first.reset();
  if (!*second) return;
  {
    char member[1024], set[1024];
    while (std::fscanf(second->get(), "%1023[^,],%1023s\n", member, set) == 2) {
      LinuxEx::Process probe;
      probe.SetArgs({tool, "-s", set});
      dev_t device = 0;
      if (probe.Create() == 0 && AnyNode(member, device)) c.dmraidAuxDevices.insert(device);
    }
  }
  Output third({tool, "-u", "print"});
  second.reset();
  if (!third) return;
  char path[1024], format[1024];
  while (std::fscanf(third.get(), ": P : %1023s : %1023s : Bad :\n", path, format) == 2) {
    dev_t device = 0;
    if (AnyNode(path, device)) c.badDMRaidMetainfo.insert(device);
  }
}

void CacheMPathStructure() {
  Caches& c = S().caches;
  c.mpathVolumes.clear();
  for (const auto& [disk, name] : c.mpathDisks) {
    VolumeList volumes;
    VolumesOfDevMapperDisk(disk, volumes);
    for (const auto& [v, info] : volumes) c.mpathVolumes[v] = info;
  }
}

void CacheEMCPowerStructure() {
  Caches& c = S().caches;
  c.emcPowerMembers.clear();
  const std::string tool = LinuxEx::FindUtil("powermt");
  if (tool.empty()) return;
  Output out({tool, "display", "dev=all"});
  if (!out) return;
  char line[1024];
  while (std::fgets(line, sizeof(line), out.get())) {
    const bool whole = std::strchr(line, '\n') != nullptr;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      unsigned int n = 0;
      char a[1024], b[1024];
      if (std::sscanf(p, "%u %1023s %1023s", &n, a, b) == 3) {
        dev_t device = 0;
        if (AnyNode(std::string(dsk_supp::GetDevDirName()) + b, device)) c.emcPowerMembers.insert(device);
      }
    }
    if (!whole) DropRestOfLine(out.get());
  }
}

void DetectSoftwareDevices() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.toolsLock);
  CacheProcDevices();
  CacheProcPartitions();
  CacheDeviceMapper();
  CacheEVMSStructure();
  CacheDRBDStructure();
  CacheLVMStructure();
  CacheMDStructure();
  CacheDMStructure();
  CacheMPathStructure();
  CacheEMCPowerStructure();
  s.toolsPending.store(false, std::memory_order_release);
  s.beyondTools.clear();
}

// The steps that run the volume tools, in the full pass's order; under
// toolsLock. /dev/mapper missing leaves the table out, as in the full pass.
static void RunToolSteps() {
  if (S().mapperDirFound) CacheDevMapperTable();
  CacheDRBDMembers();
  CacheLVMStructure();
  CacheDMStructure();
  CacheMPathStructure();
  CacheEMCPowerStructure();
  S().toolsPending.store(false, std::memory_order_release);
  S().beyondTools.clear();
}

static void RunPendingToolSteps() {
  State& s = S();
  if (!s.toolsPending.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(s.toolsLock);
  if (s.toolsPending.load(std::memory_order_relaxed)) RunToolSteps();
}

void DetectSoftwareDevicesOnDemand() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.toolsLock);
  CacheProcDevices();
  CacheProcPartitions();
  s.mapperDirFound = CacheDevMapperNodes();
  CacheEVMSStructure();
  CacheDRBDMajor();
  Caches& c = s.caches;
  c.lvmVolumes.clear();
  c.volGroupMembers.clear();
  c.dmraidDisks.clear();
  c.dmraidVolumes.clear();
  c.dmraidAuxDevices.clear();
  c.badDMRaidMetainfo.clear();
  c.mpathVolumes.clear();
  c.emcPowerMembers.clear();
  CacheMDStructure();
  s.toolsNameAny = !LinuxEx::FindUtil("dmraid").empty() || !LinuxEx::FindUtil("powermt").empty() || DRBDMembersAsked();
  s.beyondTools.clear();
  s.toolsPending.store(true, std::memory_order_release);
}

// Whether no tool's answer can name the device: not a device-mapper device,
// held by nothing (a device-mapper table over a device, an LVM snapshot's
// origin or store, shows as its holder), and no LVM label in its first
// four sectors, where LVM looks for one (a volume group's inactive member
// is held by nothing). A device that cannot be looked at might be named.
static bool BeyondTools(const UnixVolID& vol) {
  const Caches& c = S().caches;
  const auto dm = c.procDevices.find("device-mapper");
  if (dm != c.procDevices.end() && dm->second == vol.major) return false;
  const std::string holders =
      dsk_supp::SystemPath("/sys/dev/block/" + std::to_string(vol.major) + ":" + std::to_string(vol.minor) + "/holders");
  DIR* d = opendir(holders.c_str());
  if (!d) return false;
  bool held = false;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      held = true;
      break;
    }
  }
  closedir(d);
  if (held || vol.dev_path.empty()) return false;
  const int fd = ::open(vol.dev_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  constexpr std::size_t kSector = 512, kLabelSectors = 4;
  char head[kSector * kLabelSectors];
  ssize_t got = -1;
  if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == DeviceOf(vol)) got = ::pread(fd, head, sizeof(head), 0);
  ::close(fd);
  if (got < 0) return false;
  for (std::size_t at = 0; at + 8 <= static_cast<std::size_t>(got); at += kSector) {
    if (std::memcmp(head + at, "LABELONE", 8) == 0) return false;
  }
  return true;
}

// True when the tools' caches answer for the device; false when the tools
// are pending and cannot name it, so that every cache of theirs would
// answer "no" for it.
static bool ToolsAnswerFor(const UnixVolID& vol) {
  State& s = S();
  if (!s.toolsPending.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(s.toolsLock);
  if (!s.toolsPending.load(std::memory_order_relaxed)) return true;
  if (!s.toolsNameAny) {
    const dev_t device = DeviceOf(vol);
    auto it = s.beyondTools.find(device);
    if (it == s.beyondTools.end()) it = s.beyondTools.emplace(device, BeyondTools(vol)).first;
    if (it->second) return false;
  }
  RunToolSteps();
  return true;
}

bool DevMapperMayName(dev_t device) {
  State& s = S();
  if (s.toolsPending.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(s.toolsLock);
    if (s.toolsPending.load(std::memory_order_relaxed)) {
      const auto dm = s.caches.procDevices.find("device-mapper");
      if (dm == s.caches.procDevices.end() || dm->second != ::major(device)) return false;
      RunToolSteps();
    }
  }
  return true;
}

static bool UsedByDevMapper(dev_t device) {
  for (const auto& [d, info] : S().caches.devMapperTargets) {
    if (info.device == device) return true;
  }
  return false;
}

bool IsUsedByDevMapper(dev_t device) {
  RunPendingToolSteps();
  return UsedByDevMapper(device);
}

bool HasBadDMRaidMetainfo(const UnixVolID& vol) {
  return ToolsAnswerFor(vol) && S().caches.badDMRaidMetainfo.count(DeviceOf(vol)) != 0;
}

// Each run erases one format; a device that keeps reporting new ones is
// given up after this many runs.
constexpr int kMaxEraseRuns = 8;

static bool DoEraseBadDMRaidMetainfo(const UnixVolID& vol) {
  const std::string tool = LinuxEx::FindUtil("dmraid");
  if (tool.empty() || vol.dev_path.empty()) return false;
  std::string remembered;
  for (int run = 0; run < kMaxEraseRuns; ++run) {
    Output out({tool, "-u", "erase", vol.dev_path});
    if (!out) return false;
    char path[1024], format[1024];
    bool reported = false;
    while (std::fscanf(out.get(), ": E : %1023s : %1023s : Success :\n", path, format) == 2) {
      if (vol.dev_path == path) {
        reported = true;
        break;
      }
    }
    out.Close();
    if (!reported) return true;
    if (remembered == format) return false;
    remembered = format;
  }
  return false;
}

bool EraseBadDMRaidMetainfo(const UnixVolID& vol) {
  if (!HasBadDMRaidMetainfo(vol)) return false;
  if (!DoEraseBadDMRaidMetainfo(vol)) return false;
  S().caches.badDMRaidMetainfo.erase(DeviceOf(vol));
  return true;
}

template <class C>
static bool Has(const C& cache, const UnixVolID& vol) {
  return cache.find(DeviceOf(vol)) != cache.end();
}

bool IsMPathVolume(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.mpathVolumes, vol); }
bool IsDMRaidVolume(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.dmraidVolumes, vol); }
bool IsEVMSVolume(const UnixVolID& vol) { return Has(S().caches.evmsVolumes, vol); }
bool IsMDPDisk(const UnixVolID& vol) { return Has(S().caches.mdpMembers, vol); }
bool IsMDVolume(const UnixVolID& vol) { return Has(S().caches.mdMembers, vol); }
bool IsPartOfVolGroup(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.volGroupMembers, vol); }
bool IsMPathDisk(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.mpathDisks, vol); }
bool IsDMRaidDisk(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.dmraidDisks, vol); }
bool IsCryptVolume(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.cryptVolumes, vol); }
bool IsPartOfDRBD(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.drbdMembers, vol); }
bool IsLVMAuxDevice(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.snapshotAuxDevices, vol); }
bool IsDMRaidAuxDevice(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.dmraidAuxDevices, vol); }
bool IsPartOfEMCPowerMultipath(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.emcPowerMembers, vol); }
bool IsLVMVolume(const UnixVolID& vol) { return ToolsAnswerFor(vol) && Has(S().caches.lvmVolumes, vol); }

bool IsDRBDVolume(const UnixVolID& vol) { return S().caches.drbdMajor != 0 && vol.major == S().caches.drbdMajor; }
bool IsDevMapperVolume(const UnixVolID& vol) { return IsMPathVolume(vol) || IsDMRaidVolume(vol); }
bool IsAuxDevice(const UnixVolID& vol) { return IsDMRaidAuxDevice(vol) || IsLVMAuxDevice(vol); }

bool IsPartOfRaid(const UnixVolID& vol) {
  if (IsPartOfVolGroup(vol) || IsPartOfEMCPowerMultipath(vol) || IsPartOfDRBD(vol)) return true;
  return ToolsAnswerFor(vol) && UsedByDevMapper(DeviceOf(vol)) && !IsDMRaidDisk(vol) && !IsMPathDisk(vol);
}

bool IsMDPVolume(const UnixVolID& vol) {
  if (vol.major != dsk_supp::GetMDPMajor()) return false;
  const std::string prefix = std::string(dsk_supp::GetDevDirName()) + "md_d";
  if (vol.dev_path.compare(0, prefix.size(), prefix) != 0) return false;
  for (const auto& [array, path] : S().caches.mdpPaths) {
    if (vol.dev_path.size() > path.size() && vol.dev_path.compare(0, path.size(), path) == 0) return true;
  }
  return false;
}

static bool VolumeParams(const std::map<dev_t, DevMapperVolumeInfo>& cache, UnixVolID& vol) {
  const auto it = cache.find(DeviceOf(vol));
  if (it == cache.end()) return false;
  vol.start = it->second.start;
  vol.size = it->second.size;
  return true;
}

bool DetectMPathVolumeParams(UnixVolID& vol) { return ToolsAnswerFor(vol) && VolumeParams(S().caches.mpathVolumes, vol); }
bool DetectDMRaidVolumeParams(UnixVolID& vol) {
  return ToolsAnswerFor(vol) && VolumeParams(S().caches.dmraidVolumes, vol);
}

bool DetectDevMapperVolumeParams(UnixVolID& vol) {
  if (IsMPathVolume(vol)) return DetectMPathVolumeParams(vol);
  if (IsDMRaidVolume(vol)) return DetectDMRaidVolumeParams(vol);
  return false;
}

void DetectMDRaidParams(UnixVolID& vol) {
  const auto& levels = S().caches.mdLevels;
  const auto it = levels.find(DeviceOf(vol));
  vol.soft_kind = it == levels.end() ? 1 : it->second;
}

void DetectDMRaidParams(UnixVolID& vol) {
  if (!IsDMRaidDisk(vol)) return;
  vol.iface = 8;
  const auto& disks = S().caches.dmraidDisks;
  const auto it = disks.find(DeviceOf(vol));
  if (it != disks.end()) vol.model = it->second;
}

void SetEVMSName(UnixVolID& vol) {
  RunPendingToolSteps();
  const Caches& c = S().caches;
  const auto it = c.evmsVolumes.find(DeviceOf(vol));
  if (it == c.evmsVolumes.end()) return;
  vol.dev_path = it->second;
  const std::string lvm2 = dsk_supp::SystemPath("/dev/evms/lvm2");
  if (vol.dev_path.compare(0, lvm2.size(), lvm2) == 0) {
    const auto name = c.devMapperNames.find(DeviceOf(vol));
    vol.hname = name == c.devMapperNames.end() ? std::string() : name->second;
  } else {
    const std::string dev = dsk_supp::SystemPath("/dev/");
    vol.hname = vol.dev_path.size() > dev.size() ? vol.dev_path.substr(dev.size()) : vol.dev_path;
  }
}

}  // namespace LinuxSoftwareDevices

namespace dsk_supp {

bool CleanBadDMRaidMetainfo(UnixVolID& vol) {
  const bool erased = LinuxSoftwareDevices::EraseBadDMRaidMetainfo(vol);
  vol.dmraid_clean = false;
  LockMaps();
  for (auto [index, disk] : getDisks()) {
    if (disk.major != vol.major || disk.minor != vol.minor || !disk.dmraid_clean) continue;
    disk.dmraid_clean = false;
    UpdateMapItem(disk, kDiskMap, index);
  }
  UnlockMaps();
  return erased;
}

void FullUnlockForWrites(UnixVolID&) {}

bool LvmAndMdPresent() {
  LockMaps();
  struct Unlock {
    ~Unlock() { UnlockMaps(); }
  } unlock;
  for (const auto& [index, vol] : getVolumes()) {
    if (LinuxSoftwareDevices::IsMDPDisk(vol) || LinuxSoftwareDevices::IsMDPVolume(vol) ||
        LinuxSoftwareDevices::IsMDVolume(vol) || LinuxSoftwareDevices::IsLVMVolume(vol))
      return true;
  }
  return false;
}

}  // namespace dsk_supp
