#include "backup/cdrecord/programs.h"

#include <mutex>

#include "backup/cdrecord/cdrecord.h"
#include "common/text.h"
#include "common/text_table.h"

namespace backupmedia {

namespace programs_cpp { namespace {

std::mutex g_lock;
RecordingPrograms g_programs;

constexpr const char* kDvdOptions = "-use-the-force-luke=4gms,appendable,noread,notray,spare,tty";

} }  // namespace programs_cpp

RecordingPrograms GetRecordingPrograms() {
  std::lock_guard<std::mutex> hold(programs_cpp::g_lock);
  return programs_cpp::g_programs;
}

void SetRecordingPrograms(const RecordingPrograms& programs) {
  std::lock_guard<std::mutex> hold(programs_cpp::g_lock);
  programs_cpp::g_programs = programs;
}

std::string CDRecord::GrowisofsName() {
  const RecordingPrograms programs = GetRecordingPrograms();
  if (!programs.growisofs.empty()) return programs.growisofs;
  std::string path;
  Common::ConvertToUtf8(path, TEXT_BACKUP_CDRECORD_LINUX_GROWISOFS_PATH, Common::kToTerminator);
  return path;
}

namespace commands {

namespace programs_cpp { namespace {
std::vector<std::string> Cdrecord(const std::string& dev, const char* what) {
  return {GetRecordingPrograms().cdrecord, dev, what};
}
} }  // namespace programs_cpp

std::vector<std::string> RecorderReport(const std::string& dev) { return programs_cpp::Cdrecord(dev, "-prcap"); }
std::vector<std::string> Blank(const std::string& dev) { return programs_cpp::Cdrecord(dev, "blank=fast"); }
std::vector<std::string> MultisessionInfo(const std::string& dev) { return programs_cpp::Cdrecord(dev, "-msinfo"); }
std::vector<std::string> Eject(const std::string& dev) { return programs_cpp::Cdrecord(dev, "-eject"); }
std::vector<std::string> DiscCapacity(const std::string& dev) { return programs_cpp::Cdrecord(dev, "-atip"); }
std::vector<std::string> TableOfContents(const std::string& dev) { return programs_cpp::Cdrecord(dev, "-toc"); }

std::vector<std::string> WriteCDSession(const std::string& dev) {
  return {GetRecordingPrograms().cdrecord, dev, "driveropts=burnfree", "-v", "-tao", "-multi", "-data", "-"};
}

std::vector<std::string> ReadSectors(const std::string& dev, std::uint32_t first, std::uint32_t end) {
  return {GetRecordingPrograms().readcd, dev, "-s", "sectors=" + std::to_string(first) + "-" + std::to_string(end),
          "f=-"};
}

std::vector<std::string> DVDInformation(const std::string& dvd, bool fromStart) {
  return {CDRecord::GrowisofsName(), ::backupmedia::programs_cpp::kDvdOptions, "-dry-run", fromStart ? "-Z" : "-M", dvd};
}

std::vector<std::string> WriteDVDSession(const std::string& dvd, std::optional<std::uint32_t> trackSize,
                                         std::uint32_t seek, bool emulated) {
  std::string options = ::backupmedia::programs_cpp::kDvdOptions;
  if (trackSize) options += ",tracksize=" + std::to_string(*trackSize);
  if (seek != 0 && emulated) options += ",seek=" + std::to_string(seek);
  if (seek == 0 || emulated) return {CDRecord::GrowisofsName(), options, "-Z", dvd};
  return {CDRecord::GrowisofsName(), options, "-C", "16," + std::to_string(seek), "-M", dvd};
}

}  // namespace commands

}  // namespace backupmedia
