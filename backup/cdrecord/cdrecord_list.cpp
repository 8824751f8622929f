#include "backup/cdrecord/cdrecord_list.h"

#include <cstring>
#include <map>
#include <mutex>

#include "backup/cdrecord/programs.h"
#include "linex/cdrom.h"

namespace backupmedia {

namespace cdrecord_list_cpp { namespace {

std::mutex g_realLock;
std::map<std::string, std::string> g_realNodes;

void SetName(RecorderInfo& info, const char* prefix, unsigned int number) {
  const std::string name = prefix + std::to_string(number) + ":/";
  for (std::size_t i = 0; i < name.size() && i + 1 < sizeof info.name / sizeof info.name[0]; ++i)
    info.name[i] = static_cast<unsigned char>(name[i]);
}

// "<label>", any spaces, ": '", exactly `size` characters, "'" at the end.
bool FieldLine(const std::string& line, const char* label, std::size_t size) {
  const std::size_t n = std::strlen(label);
  if (line.compare(0, n, label) != 0) return false;
  std::size_t at = n;
  while (at < line.size() && line[at] == ' ') ++at;
  if (line.compare(at, 3, ": '") != 0) return false;
  at += 3;
  return line.size() == at + size + 1 && line[at + size] == '\'';
}

} }  // namespace cdrecord_list_cpp

void GetCDROMList(RecorderList& list) {
  list.clear();
  const std::vector<LinuxEx::CdromDrive> drives = LinuxEx::EnumerateCdromDrives();
  std::lock_guard<std::mutex> hold(cdrecord_list_cpp::g_realLock);
  cdrecord_list_cpp::g_realNodes.clear();
  unsigned int writers = 0, readers = 0;
  for (const LinuxEx::CdromDrive& drive : drives) {
    const std::string device = "-dev=" + drive.path;
    if (device.size() >= sizeof(RecorderInfo{}.device)) continue;  // would name another node when cut
    RecorderInfo info{};
    const bool writes = (drive.capabilities & LinuxEx::kCdromWriteCapabilities) != 0;
    info.kind = writes ? kRecorderOptical : kRecorderOpticalReader;
    std::memcpy(info.device, device.data(), device.size());
    cdrecord_list_cpp::SetName(info, writes ? "CDRW" : "CD", writes ? writers++ : readers++);
    info.name_not_in_id = 1;
    if (drive.inquired) {
      InquiryFieldText(info.vendor, drive.inquiry + 8, 8);
      InquiryFieldText(info.product, drive.inquiry + 16, 16);
      InquiryFieldText(info.revision, drive.inquiry + 32, 4);
    }
    list.push_back(info);
    cdrecord_list_cpp::g_realNodes[drive.path] = drive.realNode.empty() ? drive.path : drive.realNode;
  }
}

std::string GetCDRealDev(const std::string& path) {
  std::lock_guard<std::mutex> hold(cdrecord_list_cpp::g_realLock);
  const auto found = cdrecord_list_cpp::g_realNodes.find(path);
  return found == cdrecord_list_cpp::g_realNodes.end() ? path : found->second;
}

void CDRecordDeviceList::CopyField(char* destination, const std::string& line, std::size_t size) {
  const std::size_t quote = line.find('\'');
  std::size_t n = 0;
  if (quote != std::string::npos) n = std::min(size, line.size() - quote - 1);
  const char* source = line.data() + (quote == std::string::npos ? 0 : quote + 1);
  InquiryFieldText(destination, reinterpret_cast<const unsigned char*>(source), n);
}

bool CDRecordDeviceList::ScanReportLine(const std::string& line, RecorderInfo& info, bool& writes) {
  if (cdrecord_list_cpp::FieldLine(line, "Vendor_info", 8)) {
    CopyField(info.vendor, line, 8);
    return true;
  }
  if (cdrecord_list_cpp::FieldLine(line, "Identification", 16)) {
    CopyField(info.product, line, 16);
    return true;
  }
  if (cdrecord_list_cpp::FieldLine(line, "Revision", 4)) {
    CopyField(info.revision, line, 4);
    return true;
  }
  static const std::string seems = "Device seems to be: ";
  if (line.compare(0, seems.size(), seems) == 0) {
    const std::string rest = line.substr(seems.size());
    if (!rest.empty() && rest.compare(0, 8, "Generic ") != 0) writes = true;
    return true;
  }
  std::size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  const std::string rest = line.substr(at);
  const std::string media = " media";
  if ((rest.compare(0, 13, "Does write CD") == 0 || rest.compare(0, 14, "Does write DVD") == 0) &&
      rest.size() >= 13 + media.size() && rest.compare(rest.size() - media.size(), media.size(), media) == 0) {
    writes = true;
    return true;
  }
  return false;
}

void CDRecordDeviceList::GetDeviceList(RecorderList& list) {
  GetCDROMList(list);
  RecorderList kept;
  for (RecorderInfo info : list) {
    if (info.kind == kRecorderOptical) {
      kept.push_back(info);
      continue;
    }
    bool ok = false;
    const std::string device(info.device, strnlen(info.device, sizeof info.device));
    if (!Execute(commands::RecorderReport(device), ok)) continue;
    bool writes = false;
    while (NextLine()) ScanReportLine(TakeLine(), info, writes);
    if (!writes) continue;
    info.kind = kRecorderOptical;
    kept.push_back(info);
  }
  list.swap(kept);
}

void GetCDRecordersList(RecorderList& list) {
  if (!list.empty()) return;
  CDRecordDeviceList probe;
  probe.GetDeviceList(list);
}

}  // namespace backupmedia
