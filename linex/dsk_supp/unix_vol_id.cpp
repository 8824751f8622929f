#include "linex/dsk_supp/unix_vol_id.h"

#include "common/endian.h"
#include "linex/dsk_supp/device_names.h"
#include "linex/dsk_supp/device_requests.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/dsk_supp/vol_id_resources.h"
#include "linex/system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/hdreg.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace unix_vol_id_cpp { namespace {

using UnixVolIDFile = std::unique_ptr<FILE, int (*)(FILE*)>;

UnixVolIDFile OpenForReading(const std::string& path) {
  return UnixVolIDFile(std::fopen(path.c_str(), "re"), &std::fclose);
}

bool IsIdeMajorOfIdentity(unsigned int major) {
  return major == 3 || major == 22 || major == 33 || major == 34 || major == 56 || major == 57 ||
         (major >= 88 && major <= 91);
}

bool IsScsiDiskMajorOfIdentity(unsigned int major) {
  return major == 8 || (major >= 65 && major <= 71) || (major >= 128 && major <= 135);
}

unsigned int IdentifyWord(const unsigned char* block, unsigned int word) {
  return Common::LoadLE16(block + 2 * word);
}

// Bits 15..14 = 01 mark a word whose contents are valid.
bool IdentifyWordValid(unsigned int value) { return (value & 0xC000) == 0x4000; }

} }  // namespace unix_vol_id_cpp

UnixVolID::UnixVolID() { ResetContents(); }

UnixVolID::UnixVolID(unsigned int majorNumber, unsigned int minorNumber) {
  ResetContents();
  major = majorNumber;
  minor = minorNumber;
}

UnixVolID::UnixVolID(const UnixVolID& other) { Copy(other); }

UnixVolID& UnixVolID::operator=(const UnixVolID& other) {
  if (this != &other) Copy(other);
  return *this;
}

void UnixVolID::ResetContents() {
  major = minor = 0;
  start = size = 0;
  lun = bus = host = target = 0;
  iface = 0;
  flags = kRemovableCandidate;
  flags2 = 0;
  bios_drive = disk_signature = 0;
  sector_size = kUnknownSectorSize;
  phys_sector_size = 0;
  align_offset = 0;
  soft_kind = 0;
  dmraid_clean = false;
  bios_settled = sector0_adler = 0;
  media_level = 0;
  media_type = 1;
  geo_sectors = 255;
  geo_max_head = 255;
  geo_cylinders = ~0ull;
  write_run = false;
  rw_routine = LinuxEx::GetKernelVer() ? RWRoutine::Direct : RWRoutine::Common;
}

bool UnixVolID::Copy(const UnixVolID& other) {
  ResetContents();
  hname = other.hname;
  fs_type = other.fs_type;
  dev_path = other.dev_path;
  aux_name = other.aux_name;
  model = other.model;
  fs_dev_path = other.fs_dev_path;
  major = other.major;
  minor = other.minor;
  start = other.start;
  size = other.size;
  lun = other.lun;
  bus = other.bus;
  host = other.host;
  target = other.target;
  iface = other.iface;
  flags = other.flags;
  flags2 = other.flags2;
  bios_drive = other.bios_drive;
  disk_signature = other.disk_signature;
  sector_size = other.sector_size;
  phys_sector_size = other.phys_sector_size;
  align_offset = other.align_offset;
  soft_kind = other.soft_kind;
  dmraid_clean = other.dmraid_clean;
  bios_settled = other.bios_settled;
  sector0_adler = other.sector0_adler;
  media_level = other.media_level;
  media_type = other.media_type;
  geo_sectors = other.geo_sectors;
  geo_max_head = other.geo_max_head;
  geo_cylinders = other.geo_cylinders;
  write_run = other.write_run;
  rw_routine = other.rw_routine;
  return true;
}

Fdisk::Locus UnixVolID::GetMaxLocus() const {
  Fdisk::Locus locus;
  locus.sector = geo_sectors;
  locus.head = geo_max_head;
  locus.cylinder = geo_cylinders;
  return locus;
}

void UnixVolID::SetMaxLocus(const Fdisk::Locus& locus) {
  geo_sectors = locus.sector;
  geo_max_head = locus.head;
  geo_cylinders = locus.cylinder;
}

// --- detection ------------------------------------------------------------

bool UnixVolID::detect_parameters() {
  DetectIface();
  DetectModel();
  DetectGeometry();
  DetectSecurity();
  return true;
}

bool UnixVolID::DetectIface() {
  if (iface != 0) return true;
  if (unix_vol_id_cpp::IsIdeMajorOfIdentity(major)) {
    if (dsk_supp::IsDevFSPresents()) {
      dsk_supp::HBTI_generic(dev_path.c_str(), host, bus, target, lun);
    } else {
      const char* dir = dsk_supp::GetDevDirName();
      const std::size_t n = std::strlen(dir);
      const std::string name = dev_path.compare(0, n, dir) == 0 ? dev_path.substr(n) : dev_path;
      dsk_supp::HBTI_ide_nodevfs(name.c_str(), host, bus, target);
    }
    iface = 3;
    std::string media;
    if (!dsk_supp::get_ide_media(bus, static_cast<char>('a' + dsk_supp::get_ide_no(major, minor)), media))
      return false;
    if (media != "disk\n" && media == "cdrom\n") flags |= kCdrom | kRemovable;
    return true;
  }
  if (major == 9) return true;
  if (major == 11 || unix_vol_id_cpp::IsScsiDiskMajorOfIdentity(major)) {
    iface = 1;
    dsk_supp::HBTI_scsi(dev_path.c_str(), host, bus, target, lun);
    // Set before the resources are built, so that identify takes the SCSI way.
    dsk_supp::UnixVolIDResources* resources = GetResources();
    const LinuxEx::scsi_request* inquiry = resources->GetInquiry();
    const auto* identity = resources->GetIdentity();
    if (inquiry && std::memcmp(inquiry->Vendor(), "ATA     ", 8) == 0 && identity &&
        unix_vol_id_cpp::IdentifyWord(identity->data(), 80) != 0xFFFF) {
      const unsigned int w80 = unix_vol_id_cpp::IdentifyWord(identity->data(), 80);
      int highest = 0;
      for (int bit = 14; bit >= 1; --bit) {
        if (w80 & (1u << bit)) {
          highest = bit;
          break;
        }
      }
      iface = (highest > 4 && unix_vol_id_cpp::IdentifyWord(identity->data(), 93) == 0) ? 11 : 3;
    }
    if (dsk_supp::is_scsi_cdrom(host, bus, target, lun)) flags |= kCdrom | kRemovable;
    return true;
  }
  if ((major >= 72 && major <= 79) || (major >= 104 && major <= 111)) {
    dsk_supp::HBTI_compaq(dev_path.c_str(), host, bus, target, lun);
    iface = 8;
    return true;
  }
  if ((major >= 48 && major <= 55) || major == 114 || dsk_supp::is_MDP(major)) {
    dsk_supp::HBTI_generic(dev_path.c_str(), host, bus, target, lun);
    iface = 8;
    return true;
  }
  return false;
}

bool UnixVolID::DetectModel() {
  if (iface == 4) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/scsi/sbp2_0/%u", host);
    if (unix_vol_id_cpp::UnixVolIDFile file = unix_vol_id_cpp::OpenForReading(dsk_supp::SystemPath(path))) {
      char wanted[64];
      std::snprintf(wanted, sizeof(wanted), "  [Channel: %02u, Id: %02u, Lun: %02u] ", bus, target, lun);
      char line[256];
      bool found = false;
      while (std::fgets(line, sizeof(line), file.get())) {
        if (std::strncmp(line, wanted, std::strlen(wanted)) == 0) {
          found = true;
          break;
        }
      }
      char vendorLine[256], modelLine[256];
      if (found && std::fgets(vendorLine, sizeof(vendorLine), file.get()) &&
          std::strncmp(vendorLine, "Vendor: ", 8) == 0 &&
          std::fgets(modelLine, sizeof(modelLine), file.get()) &&
          std::strncmp(modelLine, "Model: ", 7) == 0) {
        std::string text(vendorLine + 8, strnlen(vendorLine + 8, 8));
        text += ' ';
        std::string rest(modelLine + 7);
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
        text += rest;
        model = dsk_supp::FixModel(text.data(), text.size());
        return true;
      }
    }
  } else if (dsk_supp::is_MDP(major)) {
    int fd = open(dev_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[65] = {};
      if (dsk_supp::GetDeviceRequests().Ioctl(fd, dsk_supp::kMdGetVersionText, buffer) == 0)
        model = dsk_supp::FixModel(buffer, strnlen(buffer, 64));
      close(fd);
    }
  }
  if (!model.empty()) return true;
  dsk_supp::UnixVolIDResources* resources = GetResources();
  if (const auto* identity = resources->GetIdentity()) {
    char text[41] = {};
    std::memcpy(text, identity->data() + 54, 40);
    model = dsk_supp::FixModel(text, strnlen(text, 40));
    if (!model.empty()) return true;
  }
  if (const LinuxEx::scsi_request* inquiry = resources->GetInquiry()) {
    char text[25];
    std::memcpy(text, inquiry->Vendor(), 8);
    text[8] = ' ';
    std::memcpy(text + 9, inquiry->Product(), 16);
    model = dsk_supp::FixModel(text, sizeof(text));
  }
  return !model.empty();
}

void UnixVolID::DetectSectorSize() {
  unsigned int logical = 512, physical = 512, alignment = 0;
  unsigned int kernel = 0, kernelPhysical = 0;
  dsk_supp::UnixVolIDResources* resources = GetResources();
  if (auto device = resources->GetRealDevice()) {
    int value = 0;
    if (device->IOCtl(dsk_supp::kBlkSszGet, &value) == 0 && value > 0) kernel = static_cast<unsigned int>(value);
    unsigned int pb = 0;
    if (device->IOCtl(dsk_supp::kBlkPbszGet, &pb) == 0) kernelPhysical = pb;
    device.reset();

    const auto* identity = resources->GetIdentity();
    if (dsk_supp::Is_AF_Family_Model(model) || dsk_supp::Is_Hitachi_4K_Model(model) ||
        dsk_supp::Is_Seagate_4K_Model(model)) {
      logical = 512;
      physical = 4096;
      alignment = 0;
    } else if (identity) {
      const unsigned char* id = identity->data();
      const unsigned int w106 = unix_vol_id_cpp::IdentifyWord(id, 106);
      const bool solidState = unix_vol_id_cpp::IdentifyWord(id, 217) == 1;
      if (unix_vol_id_cpp::IdentifyWordValid(w106)) {
        unsigned int shift = 0;
        alignment = 0;
        if (w106 & 0x2000) {
          shift = w106 & 0x0F;
          const unsigned int w209 = unix_vol_id_cpp::IdentifyWord(id, 209);
          if (unix_vol_id_cpp::IdentifyWordValid(w209)) alignment = w209 & 0x3FFF;
        }
        logical = 512;
        if (w106 & 0x1000) {
          const unsigned long long words =
              unix_vol_id_cpp::IdentifyWord(id, 117) | (static_cast<unsigned long long>(unix_vol_id_cpp::IdentifyWord(id, 118)) << 16);
          // A length the drive cannot mean (0, or beyond what a sector size
          // can be) keeps 512.
          if (words >= 256 && words <= (1u << 20)) logical = static_cast<unsigned int>(2 * words);
        }
        physical = shift < 16 ? logical << shift : logical;
        if (physical <= 512 && solidState) physical = 4096;
      } else {
        logical = 512;
        alignment = 0;
        physical = solidState ? 4096 : logical;
      }
    } else if (iface == 1 || iface == 7) {
      LinuxEx::ReadCapacity16Response answer{};
      if (dsk_supp::GetDeviceRequests().ReadCapacity16(dev_path.c_str(), answer)) {
        logical = Common::LoadBE32(answer.data + 8);
        const unsigned int e = answer.data[13] & 0x0F;
        const unsigned int t = (answer.data[14] & 0x3F) * 256u + answer.data[15];
        if (logical == 0) logical = 512;
        physical = logical << e;
        if (physical == 0) physical = logical;
        alignment = t != 0 && t < (1u << e) ? (1u << e) - t : 0;
      } else if (kernelPhysical != 0) {
        physical = kernelPhysical;
      }
    } else if (kernelPhysical != 0) {
      // No drive answers for loop, nvme or virtio devices: the kernel knows.
      physical = kernelPhysical;
    }
  }
  sector_size = kernel != 0 ? kernel : logical;
  phys_sector_size = std::max(physical, sector_size);
  align_offset = alignment;
}

void UnixVolID::DetectGeometry() {
  DetectSectorSize();
  dsk_supp::UnixVolIDResources* resources = GetResources();
  {
    auto device = resources->GetDevice();
    if (!device) return;
    hd_geometry geometry{};
    if (device->IOCtl(dsk_supp::kHdioGetGeo, &geometry) == 0 && geometry.sectors != 0) {
      geo_sectors = geometry.sectors;
      geo_max_head = static_cast<unsigned char>(geometry.heads - 1);
      geo_cylinders = (start + size) / (geo_max_head + 1u) / geo_sectors;
    } else {
      geo_sectors = 63;
      geo_max_head = 254;
      geo_cylinders = (start + size) / 16065;
    }
  }
  if (auto device = resources->GetRealDevice()) {
    unsigned long long bytes = 0;
    unsigned long units = 0;
    if (device->IOCtl(dsk_supp::kBlkGetSize64, &bytes) == 0) {
      size = bytes / sector_size;
    } else if (device->IOCtl(dsk_supp::kBlkGetSize, &units) == 0) {
      size = static_cast<unsigned long long>(units) * 512 / sector_size;
    }
  }
  if (GetIsCdrom()) media_type = 3;
  if (GetIsFloppy()) media_type = 4;
  media_level = dsk_supp::is_disk(major, dev_path) ? 0 : 1;
}

void UnixVolID::DetectSecurity() {
  flags2 &= static_cast<unsigned char>(~(kAtaSecurity | kTrustedComputing));
  const auto* identity = GetResources()->GetIdentity();
  if (!identity) return;
  const unsigned int w128 = unix_vol_id_cpp::IdentifyWord(identity->data(), 128);
  const unsigned int w48 = unix_vol_id_cpp::IdentifyWord(identity->data(), 48);
  if ((w128 & 0x03) == 0x03) {
    flags2 |= kAtaSecurity;
  } else if (unix_vol_id_cpp::IdentifyWordValid(w48) && (w48 & 1)) {
    flags2 |= kTrustedComputing;
  }
}

int UnixVolID::GetMountPoint(std::string& path) const {
  std::ifstream table(dsk_supp::SystemPath("/proc/mounts"));
  if (!table) return -1;
  // Whole lines, however long: a mount point may be as long as a path, and
  // the options of an overlay run to kilobytes; a piece of a line read as a
  // line of its own would name what is no mount point.
  for (std::string line; std::getline(table, line);) {
    // Local sources only: a network share ("//server/share") names no
    // device of this machine.
    if (line.empty() || line[0] != '/' || (line.size() > 1 && line[1] == '/')) continue;
    const std::size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(' ', first + 1);
    // The table writes a blank, tab, newline or backslash of a path as
    // "\ooo".
    const std::string point = LinuxEx::UnescapeMountField(
        line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    struct stat st;
    if (point.empty() || stat(point.c_str(), &st) != 0) continue;
    // Whole numbers: nvme (259), device-mapper and loop minors above 255
    // do not fit the old 8-bit halves.
    if (::major(st.st_dev) == major && ::minor(st.st_dev) == minor) {
      path = point;
      break;
    }
  }
  return 0;
}

unsigned long long UnixVolID::get_write_counter() const {
  // The snapshot module counts writes itself; without its control device
  // the kernel's statistics answer.
  std::string source = dsk_supp::SystemPath("/proc/diskstats");
  if (access(source.c_str(), R_OK) != 0) source = dsk_supp::SystemPath("/proc/partitions");
  unix_vol_id_cpp::UnixVolIDFile file = unix_vol_id_cpp::OpenForReading(source);
  if (!file) return ~0ull;
  char line[512];
  while (std::fgets(line, sizeof(line), file.get())) {
    int ma = 0, mi = 0;
    if (std::sscanf(line, "%4d %4d", &ma, &mi) != 2 || ma == 0) continue;
    if (static_cast<unsigned int>(ma) != major || static_cast<unsigned int>(mi) != minor) continue;
    const char* p = line;
    while (*p == ' ' || (*p >= '0' && *p <= '9')) ++p;
    while (*p && *p != ' ' && *p != '\n') ++p;  // the name
    // Reads, merged reads, sectors read and time reading come first; the
    // fifth number counts the writes completed.
    for (int field = 0; field < 4; ++field) {
      while (*p == ' ') ++p;
      while (*p && *p != ' ' && *p != '\n') ++p;
    }
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return ~0ull;
    return std::strtoull(p, nullptr, 0);
  }
  return ~0ull;
}

bool UnixVolID::GetIsDevicePresent() const {
  if (!unix_vol_id_cpp::IsScsiDiskMajorOfIdentity(major)) return true;
  LinuxEx::scsi_request record{};
  if (!dsk_supp::GetDeviceRequests().Inquiry(dev_path.c_str(), record)) return true;
  return LinuxEx::IsPresentByInquiry(record.Answer());
}

// --- parsers and model tests ---------------------------------------------

namespace dsk_supp {

void HBTI_ide_nodevfs(const char* name, unsigned int& host, unsigned int& bus, unsigned int& target) {
  if (!name || std::strlen(name) < 3) return;
  const int i = name[2] - 'a';
  if (i < 0) return;
  host = static_cast<unsigned int>(i / 4);
  bus = static_cast<unsigned int>((i / 2) % 2);
  target = static_cast<unsigned int>(i % 2);
}

bool HBTI_scsi(const char* path, unsigned int& host, unsigned int& bus, unsigned int& target,
               unsigned int& lun) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned int words[4] = {};
  const bool done = GetDeviceRequests().Ioctl(fd, kScsiGetIdLun, words) == 0;
  close(fd);
  if (!done) return false;
  const unsigned int w = words[0];
  host = (w >> 24) & 0xFF;
  bus = (w >> 16) & 0xFF;
  lun = (w >> 8) & 0xFF;
  target = w & 0xFF;
  return true;
}

void HBTI_generic(const char* path, unsigned int& host, unsigned int& bus, unsigned int& target,
                  unsigned int& lun) {
  host = bus = target = lun = 0;
  int n[4] = {};
  const int found = std::sscanf(path, "%*[a-zA-Z /]%i%*[a-zA-Z /]%i%*[a-zA-Z /]%i%*[a-zA-Z /]%i",
                                &n[0], &n[1], &n[2], &n[3]);
  auto u = [](int v) { return static_cast<unsigned int>(v); };
  switch (found) {
    case 1: target = u(n[0]); break;
    case 2: target = u(n[0]); lun = u(n[1]); break;
    case 3: bus = u(n[0]); target = u(n[1]); lun = u(n[2]); break;
    case 4: host = u(n[0]); bus = u(n[1]); target = u(n[2]); lun = u(n[3]); break;
    default: break;
  }
}

void HBTI_compaq(const char* path, unsigned int& host, unsigned int& bus, unsigned int& target,
                 unsigned int& lun) {
  unsigned int h = 0, b = 0, t = 0, l = 0;
  HBTI_generic(path, h, b, t, l);
  host = b;
  bus = t;
  target = l;
  lun = 0;
}

unsigned int get_ide_no(unsigned int major, unsigned int minor) {
  unsigned int base = 0;
  switch (major) {
    case 3: base = 0; break;
    case 22: base = 2; break;
    case 33: base = 4; break;
    case 34: base = 6; break;
    case 56: base = 8; break;
    case 57: base = 10; break;
    case 88: base = 12; break;
    case 89: base = 14; break;
    case 90: base = 16; break;
    case 91: base = 18; break;
    default: break;
  }
  return minor / 64 + base;
}

bool get_ide_media(unsigned int n, char letter, std::string& media) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/ide/ide%u/hd%c/media", n, letter);
  unix_vol_id_cpp::UnixVolIDFile file = unix_vol_id_cpp::OpenForReading(SystemPath(path));
  if (!file) return false;
  char text[128] = {};
  const std::size_t got = std::fread(text, 1, 127, file.get());
  media.assign(text, got);
  return true;
}

bool is_scsi_cdrom(unsigned int h, unsigned int c, unsigned int i, unsigned int l) {
  char path[96];
  std::snprintf(path, sizeof(path), "/sys/bus/scsi/devices/%u:%u:%u:%u/type", h, c, i, l);
  unix_vol_id_cpp::UnixVolIDFile file = unix_vol_id_cpp::OpenForReading(SystemPath(path));
  if (!file) return false;
  int type = 0;
  return std::fscanf(file.get(), "%i\n", &type) == 1 && type == 5;
}

std::string FixModel(const char* text, std::size_t length) {
  std::string out;
  bool pending = false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < '!') {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += static_cast<char>(c);
  }
  return out;
}

bool Is_Seagate_4K_Model(const std::string& model) {
  static const char* const kModels[] = {
      "ST2000DL001-9VT156", "ST2000DL003-9VT166", "ST1500DL001-9VT15L", "ST1500DL003-9VT16L",
      "ST1000DL002-9TT153", "ST2000DL001 9VT156", "ST2000DL003 9VT166", "ST1500DL001 9VT15L",
      "ST1500DL003 9VT16L", "ST1000DL002 9TT153"};
  return std::any_of(std::begin(kModels), std::end(kModels),
                     [&](const char* m) { return model == m; });
}

bool Is_Hitachi_4K_Model(const std::string& model) {
  if (model.size() < 20) return false;
  if (model.compare(0, 9, "Hitachi H") != 0 && model.compare(0, 9, "HITACHI H") != 0) return false;
  return model[19] == 'E';
}

bool Is_AF_Family_Model(const std::string& model) {
  // Advanced Format families of the maker whose drives report 512-byte
  // physical sectors: the four letters before the model's dash.
  static const char* const kFamilies[] = {"EARS", "EARX", "AARS", "AZRX", "EZRX", "EFRX",
                                          "EFRZ", "PURX", "PURZ", "BPVT", "BPVX", "JPVT",
                                          "JPVX", "LPVX", "SPZX", "EZAZ", "EZEX"};
  static_assert(std::size(kFamilies) == 17);
  const std::size_t prefix = model.find("WD");
  if (prefix == std::string::npos) return false;
  const std::size_t dash = model.find('-', prefix);
  if (dash == std::string::npos || dash < prefix + 2 + 4) return false;
  const std::string code = model.substr(dash - 4, 4);
  return std::any_of(std::begin(kFamilies), std::end(kFamilies),
                     [&](const char* f) { return code == f; });
}

}  // namespace dsk_supp
