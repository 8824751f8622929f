#include "backup/cdrecord/cdr_writer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>

#include "backup/cdrecord/cdrecord_list.h"
#include "backup/cdrecord/programs.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/unix/mountable.h"
#include "file/unix/unix_tree.h"

namespace backupmedia {

namespace cdr_writer_cpp { namespace {

constexpr std::uint32_t kLeadOutCap = 358400;
constexpr std::uint32_t kLeadOutGap = 152;
constexpr std::uint32_t kDefaultCapacity = 332848;
constexpr std::uint32_t kNoLeadOut = 0xFFFF0000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits at `at`, saturating at 2^32 − 1; false without any.
bool Number(const std::string& text, std::size_t& at, std::uint32_t& value) {
  const std::size_t start = at;
  std::uint64_t n = 0;
  while (at < text.size() && IsDigit(text[at])) {
    n = std::min<std::uint64_t>(n * 10 + static_cast<unsigned>(text[at] - '0'), 0xFFFFFFFFull);
    ++at;
  }
  value = static_cast<std::uint32_t>(n);
  return at > start;
}

bool Spaces(const std::string& text, std::size_t& at, bool atLeastOne) {
  const std::size_t start = at;
  while (at < text.size() && text[at] == ' ') ++at;
  return !atLeastOne || at > start;
}

std::vector<std::string> Lines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The verdict of one position of a capacity report line, if a rule
// matches there.
bool DiscSizeAt(const std::string& line, std::size_t at, std::uint32_t& verdict) {
  auto starts = [&](const char* text) { return line.compare(at, std::strlen(text), text) == 0; };
  if (starts("No disk / Wrong disk!")) {
    verdict = kNoDisc;
    return true;
  }
  if (starts("mmc_mdvd") || starts("use dvd+rw-mediainfo")) {
    verdict = kDiscIsDvd;
    return true;
  }
  static const std::string leadIn = "ATIP start of lead in:";
  if (starts(leadIn.c_str())) {
    std::size_t p = at + leadIn.size();
    if (Spaces(line, p, true) && line.compare(p, 6, "-150 (") == 0) {
      verdict = kDiscIsDvd;
      return true;
    }
  }
  if (starts("Found ")) {
    const std::size_t dvd = line.find("DVD", at + 6);
    if (dvd != std::string::npos && line.find(" media", dvd + 3) != std::string::npos) {
      verdict = kDiscIsDvd;
      return true;
    }
  }
  static const std::string leadOut = "ATIP start of lead out:";
  if (starts(leadOut.c_str())) {
    std::size_t p = at + leadOut.size();
    std::uint32_t ignored = 0;
    if (Spaces(line, p, true) && Number(line, p, ignored) && line.compare(p, 2, " (") == 0) {
      // The number after the line's first ":".
      std::size_t q = line.find(':') + 1;
      Spaces(line, q, false);
      std::uint32_t n = 0;
      Number(line, q, n);
      verdict = n < kLeadOutGap + 1 ? kNoDisc : std::min(n, kLeadOutCap) - kLeadOutGap;
      return true;
    }
  }
  return false;
}

} }  // namespace cdr_writer_cpp

namespace reports {

std::uint32_t DiscSize(const std::string& report) {
  for (const std::string& line : cdr_writer_cpp::Lines(report)) {
    for (std::size_t at = 0; at < line.size(); ++at) {
      std::uint32_t verdict = 0;
      if (cdr_writer_cpp::DiscSizeAt(line, at, verdict)) return verdict;
    }
  }
  return cdr_writer_cpp::kDefaultCapacity;
}

void TrackInfo(const std::string& report, std::uint32_t& lastTrackStart, std::uint32_t& leadOut) {
  lastTrackStart = leadOut = 0;
  for (const std::string& line : cdr_writer_cpp::Lines(report)) {
    static const std::string lout = "track:lout lba:";
    if (line.compare(0, lout.size(), lout) == 0) {
      std::size_t p = lout.size();
      std::uint32_t n = 0;
      if (cdr_writer_cpp::Spaces(line, p, true) && cdr_writer_cpp::Number(line, p, n) && p < line.size() && line[p] == ' ')
        leadOut = n == 0 ? cdr_writer_cpp::kNoLeadOut : n;
      continue;
    }
    if (line.compare(0, 6, "track:") != 0) continue;
    std::size_t p = 6;
    std::uint32_t track = 0, start = 0;
    cdr_writer_cpp::Spaces(line, p, false);
    if (!cdr_writer_cpp::Number(line, p, track) || line.compare(p, 5, " lba:") != 0) continue;
    p += 5;
    if (cdr_writer_cpp::Spaces(line, p, true) && cdr_writer_cpp::Number(line, p, start) && p < line.size() && line[p] == ' ') lastTrackStart = start;
  }
}

bool MultisessionLine(const std::string& line, std::uint32_t& previousStart, std::uint32_t& nextStart) {
  std::size_t p = 0;
  std::uint32_t a = 0, b = 0;
  if (!cdr_writer_cpp::Number(line, p, a) || p >= line.size() || line[p] != ',') return false;
  ++p;
  if (!cdr_writer_cpp::Number(line, p, b) || p != line.size()) return false;
  previousStart = a;
  nextStart = b;
  return true;
}

void DVDInformationLine(const std::string& line, std::uint32_t& previousStart, std::uint32_t& lastAddress,
                        std::uint32_t& nextStart, std::uint32_t& capacity, std::uint32_t& mode) {
  if (line == "Emulating multiple sessions on pseudo overwrite media") {
    mode = kEmulatedPseudoOverwrite;
    return;
  }
  if (line == "Emulating multiple sessions on rewritable media") {
    mode = kEmulatedRewritable;
    return;
  }
  struct Field {
    const char* label;
    std::uint32_t* value;
  };
  const Field fields[] = {{"Last recorded address: ", &lastAddress},
                          {"Next session start: ", &nextStart},
                          {"Previous session start: ", &previousStart},
                          {"Total disc capacity: ", &capacity}};
  for (const Field& field : fields) {
    const std::size_t n = std::strlen(field.label);
    if (line.compare(0, n, field.label) != 0) continue;
    // The number runs from after the line's first ": " to its end.
    std::size_t p = line.find(": ") + 2;
    std::uint32_t value = 0;
    if (!cdr_writer_cpp::Number(line, p, value) || p != line.size()) return;
    *field.value = field.value == &capacity ? value - value / 1000 : value;
    return;
  }
}

}  // namespace reports

namespace cdr_writer_cpp { namespace {
std::atomic<RecorderDirectoryOpener> g_opener{nullptr};
} }  // namespace cdr_writer_cpp

void SetRecorderDirectoryOpenerForTesting(RecorderDirectoryOpener opener) { cdr_writer_cpp::g_opener.store(opener); }

rio_dir* OpenRecorderDirectory(const unsigned short* name) {
  if (name == nullptr || name[0] == 0) return nullptr;
  if (RecorderDirectoryOpener opener = cdr_writer_cpp::g_opener.load()) return opener(name);
  rio_dir* tree = GUIFiles();
  return tree ? tree->OpenDir(name) : nullptr;
}

CDRWriter::CDRWriter(const RecorderInfo& recorder) : m_recorder(recorder) {
  m_directory.reset(OpenRecorderDirectory(m_recorder.name));
}

CDRWriter::~CDRWriter() { m_directory.reset(); }

std::string CDRWriter::Device() const {
  return std::string(m_recorder.device, strnlen(m_recorder.device, sizeof m_recorder.device));
}

bool CDRWriter::Lock() {
  if (!m_directory) return true;
  ioctl_argument dismount{kIoctlMountDismount};
  m_directory->IOCTL(dismount);
  return !m_directory->GetError().Failed();
}

bool CDRWriter::DoOpen() {
  if (!Lock()) return false;
  return CDRecord::DoOpen();
}

bool CDRWriter::BlankDisc() {
  bool ok = false;
  return Execute(commands::Blank(Device()), ok) && ok;
}

void CDRWriter::GetMultisessionInfo(std::uint32_t& previousStart, std::uint32_t& nextStart) {
  previousStart = nextStart = 0;
  bool ok = false;
  if (!Execute(commands::MultisessionInfo(Device()), ok)) return;
  while (NextLine()) {
    if (reports::MultisessionLine(TakeLine(), previousStart, nextStart)) return;
  }
}

bool CDRWriter::Eject() {
  if (!Lock()) return false;
  bool ok = false;
  return Execute(commands::Eject(Device()), ok);
}

std::uint32_t CDRWriter::GetDiscSize() {
  bool ok = false;
  if (!Execute(commands::DiscCapacity(Device()), ok)) return kNoDisc;
  return reports::DiscSize(Transcript().substr(m_cursor));
}

void CDRWriter::GetTrackInfo(std::uint32_t& lastTrackStart, std::uint32_t& leadOut) {
  lastTrackStart = leadOut = 0;
  bool ok = false;
  if (!Execute(commands::TableOfContents(Device()), ok)) return;
  reports::TrackInfo(Transcript().substr(m_cursor), lastTrackStart, leadOut);
}

bool CDRWriter::GetDvdDevice(std::string& text) {
  const std::string device = Device();
  text = GetCDRealDev(device.size() > 5 ? device.substr(5) : std::string()) + "=-";
  return true;
}

bool CDRWriter::GetDVDInformation(std::uint32_t& previousStart, std::uint32_t& lastAddress, std::uint32_t& nextStart,
                                  std::uint32_t& capacity, std::uint32_t& mode, bool format) {
  std::string target;
  GetDvdDevice(target);
  bool ok = false;
  if (!Execute(commands::DVDInformation(target, format), ok) || !ok) return false;
  previousStart = lastAddress = nextStart = capacity = mode = 0;
  while (NextLine()) reports::DVDInformationLine(TakeLine(), previousStart, lastAddress, nextStart, capacity, mode);
  return true;
}

bool CDRWriter::OpenForWriting(std::uint32_t) { return Open(commands::WriteCDSession(Device())); }

bool CDRWriter::OpenDVDForWriting(std::uint32_t seek, std::optional<std::uint32_t> trackSize, bool emulated) {
  std::string target;
  GetDvdDevice(target);
  return Open(commands::WriteDVDSession(target, trackSize, seek, emulated));
}

bool CDRWriter::ReadSectors(std::uint32_t first, std::uint32_t count, std::string& out, bool& started) {
  bool ok = false;
  const std::size_t echo = Transcript().size();
  started = Execute(commands::ReadSectors(Device(), first, first + count), ok, kQuiet);
  bool whole = false;
  if (started) {
    const std::size_t from = m_cursor;
    whole = ok && Transcript().size() - from == std::size_t{count} * kSectorSize;
    if (whole) out = Transcript().substr(from);
  }
  // Sector data never stays in the transcript; the echo line does.
  const std::size_t line = Transcript().find('\n', echo);
  EraseFrom(line == std::string::npos ? Transcript().size() : line + 1);
  return whole;
}

void CDRWriter::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (IsErrorPending()) return;
  if (m_position % kSectorSize != 0)
    return SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
  if (size == 0) return;
  // The covering sectors are read and exactly the bytes asked for given:
  // a short count means the disc's end, never a short request.
  const std::uint64_t first64 = m_position / kSectorSize;
  const std::uint64_t count64 = (std::uint64_t{size} + kSectorSize - 1) / kSectorSize;
  if (first64 + count64 > 0xFFFFFFFFull)
    return SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  const std::uint32_t first = static_cast<std::uint32_t>(first64);
  std::uint32_t count = static_cast<std::uint32_t>(count64);
  std::string bytes;
  bool started = false;
  bool read = ReadSectors(first, count, bytes, started);
  if (started && !read) {
    // Past the recorded end the reader fails: read up to the end instead.
    std::uint32_t lastTrack = 0, leadOut = 0;
    GetTrackInfo(lastTrack, leadOut);
    if (leadOut != 0 && leadOut != cdr_writer_cpp::kNoLeadOut && first + count > leadOut) {
      if (first >= leadOut) {
        WriteLog();
        return;
      }
      count = leadOut - first;
      read = ReadSectors(first, count, bytes, started);
    }
  }
  if (!read) {
    SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  } else {
    done = static_cast<unsigned long>(std::min<std::uint64_t>(size, bytes.size()));
    std::memcpy(buffer, bytes.data(), done);
    m_position += done;
  }
  WriteLog();
}

}  // namespace backupmedia
