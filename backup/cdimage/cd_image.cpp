#include "backup/cdimage/cd_image.h"

#include <ctime>
#include <iterator>

#include "common/time.h"

namespace cd_image_cpp { namespace {

constexpr unsigned short kSlash = u'/';
constexpr unsigned short kBackslash = u'\\';

bool IsSeparator(unsigned short unit) { return unit == kSlash || unit == kBackslash; }

// The blank pattern that starts each sector of a wiped disc.
constexpr unsigned char kWipedSectorPattern[55] = {
    0x00, 0x20, 0x62, 0x20, 0x01, 0x20, 0x6C, 0x20, 0x02, 0x20, 0x61, 0x20, 0x03, 0x20,
    0x6E, 0x20, 0x04, 0x20, 0x6B, 0x20, 0x05, 0x20, 0x20, 0x06, 0x20, 0x73, 0x20, 0x07,
    0x20, 0x65, 0x20, 0x08, 0x20, 0x63, 0x20, 0x09, 0x20, 0x74, 0x20, 0x0A, 0x20, 0x6F,
    0x20, 0x0B, 0x20, 0x72, 0x20, 0x0C, 0x20, 0x0D, 0x20, 0x0E, 0x20, 0x0F, 0x00};

constexpr std::size_t kSector = 2048;

// The local offset from UTC in minutes, rounded toward zero.
int LocalOffsetMinutes() { return static_cast<int>(-TimeZoneBias() / 60000); }

} }  // namespace cd_image_cpp

// ---------------------------------------------------------------------------
// Names, paths and times

std::string GetAsciiName(const Common::WString& name) {
  if (name.empty() || name.size() > kCDImageMaxIsoNameUnits) return std::string();
  std::string out;
  out.reserve(name.size());
  bool dot = false;
  for (unsigned short unit : name) {
    if ((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'Z') || unit == u'_') {
      out.push_back(static_cast<char>(unit));
    } else if (unit >= u'a' && unit <= u'z') {
      out.push_back(static_cast<char>(unit - u'a' + u'A'));
    } else if (unit == u'.' && !dot) {
      dot = true;
      out.push_back('.');
    } else {
      return std::string();
    }
  }
  return out;
}

bool GoodJolietChar(unsigned short unit) {
  if (unit < 0x20) return false;
  switch (unit) {
    case 0x22: case 0x2A: case 0x2F: case 0x3A: case 0x3B:
    case 0x3C: case 0x3E: case 0x3F: case 0x5C: case 0x7C:
      return false;
    default:
      return true;
  }
}

void ToUpper(Common::WString& text) {
  for (unsigned short& unit : text) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<unsigned short>(unit - u'a' + u'A');
  }
}

CDImageDir* FindDir(CDImageDir* root, const unsigned short* path, bool create, Common::WString& name) {
  if (path == nullptr || root == nullptr) return nullptr;
  CDImageDir* current = root;
  const unsigned short* p = path;
  for (;;) {
    while (cd_image_cpp::IsSeparator(*p)) ++p;
    if (*p == 0) return nullptr;
    const unsigned short* start = p;
    while (*p != 0 && !cd_image_cpp::IsSeparator(*p)) ++p;
    const unsigned short* end = p;
    while (end != start && (end[-1] == u' ' || end[-1] == u'.')) --end;
    if (end == start) return nullptr;
    if (static_cast<std::size_t>(end - start) > kCDImageMaxNameUnits) return nullptr;
    for (const unsigned short* c = start; c != end; ++c) {
      if (!GoodJolietChar(*c)) return nullptr;
    }
    Common::WString component(start, end);
    if (*p == 0) {
      name = std::move(component);
      return current;
    }
    if (CDImageFile* found = current->Find(component)) {
      if (!found->IsDir()) return nullptr;
      current = static_cast<CDImageDir*>(found);
    } else {
      if (!create) return nullptr;
      auto* made = new CDImageDir(component, current);
      made->time = root->time;
      current->Append(made);
      current = made;
    }
    ++p;
  }
}

Udf::TimeStamp CurrentUdfTime() {
  Udf::TimeStamp time{};
  const std::time_t seconds = static_cast<std::time_t>(CurrentTime() / 1000);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return time;
  time.type_and_zone = static_cast<std::uint16_t>(Udf::kLocalTimeType | (cd_image_cpp::LocalOffsetMinutes() & 0xFFF));
  time.year = static_cast<std::int16_t>(local.tm_year + 1900);
  time.month = static_cast<std::uint8_t>(local.tm_mon + 1);
  time.day = static_cast<std::uint8_t>(local.tm_mday);
  time.hour = static_cast<std::uint8_t>(local.tm_hour);
  time.minute = static_cast<std::uint8_t>(local.tm_min);
  time.second = static_cast<std::uint8_t>(local.tm_sec);
  return time;
}

void ConvertTime(Udf::TimeStamp& out, const IsoTime& in) {
  out = Udf::TimeStamp{};
  out.type_and_zone = static_cast<std::uint16_t>(Udf::kLocalTimeType | ((in.offset * 15) & 0xFFF));
  out.year = static_cast<std::int16_t>(in.years_since_1900 + 1900);
  out.month = in.month;
  out.day = in.day;
  out.hour = in.hour;
  out.minute = in.minute;
  out.second = in.second;
}

void ConvertTime(IsoTime& out, const Udf::TimeStamp& in) {
  int minutes = Udf::ZoneOffsetMinutes(in);
  if (minutes == Udf::kNoZoneOffset) minutes = cd_image_cpp::LocalOffsetMinutes();
  out.offset = static_cast<std::int8_t>(minutes / 15);
  out.years_since_1900 = static_cast<std::uint8_t>(static_cast<unsigned>(in.year - 1900) & 0xFF);
  out.month = in.month;
  out.day = in.day;
  out.hour = in.hour;
  out.minute = in.minute;
  out.second = in.second;
}

bool AllZero(const unsigned char* begin, const unsigned char* end) {
  for (const unsigned char* p = begin; p != end; ++p) {
    if (*p != 0) return false;
  }
  return true;
}

bool AreWipedSectors(const unsigned char* data, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* sector = data + i * cd_image_cpp::kSector;
    if (AllZero(sector, sector + cd_image_cpp::kSector)) continue;
    bool pattern = true;
    for (std::size_t b = 0; b < sizeof cd_image_cpp::kWipedSectorPattern; ++b) pattern = pattern && sector[b] == cd_image_cpp::kWipedSectorPattern[b];
    if (!pattern || !AllZero(sector + sizeof cd_image_cpp::kWipedSectorPattern, sector + cd_image_cpp::kSector)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Entries

CDImageFile::CDImageFile(const Common::WString& entryName) : name(entryName), iso_name(GetAsciiName(entryName)) {}

CDImageFile::~CDImageFile() = default;

void CDImageFile::SetSize(long long newSize) {
  size = newSize;
  if (size > kCDImageMaxIsoFileSize) iso_name.clear();
}

CDImageOldFile::~CDImageOldFile() = default;

CDImageNormalFile::CDImageNormalFile(const Common::WString& entryName, si_file* data)
    : CDImageFile(entryName), source(data) {}

CDImageNormalFile::~CDImageNormalFile() = default;

CDImageBoot::CDImageBoot(si_file* image, si_file* loaderFile, std::uint32_t loaderBytes)
    : CDImageNormalFile(Common::WString(), image), loader_size(loaderBytes), loader(loaderFile) {}

CDImageBoot::~CDImageBoot() = default;

CDImageSpecialFile::CDImageSpecialFile(const Common::WString& entryName, CDImageDir* owner, bool withUdf)
    : CDImageFile(entryName), parent(owner), with_udf(withUdf) {}

CDImageSpecialFile::~CDImageSpecialFile() = default;

CDImageDir::CDImageDir() : CDImageFile(Common::WString()), joliet_number(1), iso_number(1), parent(this) {
  iso_name.assign(1, '\0');
  time = CurrentUdfTime();
}

CDImageDir::CDImageDir(const Common::WString& entryName, CDImageDir* owner) : CDImageFile(entryName), parent(owner) {
  if (parent->iso_name.empty() || iso_name.find('.') != std::string::npos || Depth() > kCDImageMaxIsoDepth)
    iso_name.clear();
}

CDImageDir::~CDImageDir() = default;

int CDImageDir::Depth() const {
  int depth = 0;
  for (const CDImageDir* dir = this; dir->parent != dir; dir = dir->parent) ++depth;
  return depth;
}

std::uint32_t CDImageDir::FileCount() const {
  std::uint32_t files = 0;
  for (const auto& child : children) files += child->IsDir() ? 0 : 1;
  return files;
}

CDImageFile* CDImageDir::Find(const Common::WString& entryName) const {
  Common::WString wanted = entryName;
  ToUpper(wanted);
  for (const auto& child : children) {
    Common::WString candidate = child->name;
    ToUpper(candidate);
    if (candidate == wanted) return child.get();
  }
  return nullptr;
}

void CDImageDir::Remove(CDImageFile* entry) {
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (it->get() == entry) {
      children.erase(it);
      return;
    }
  }
}

void CDImageDir::Append(CDImageFile* entry) { children.emplace_back(entry); }

CDImageBuilder::~CDImageBuilder() = default;

CDImageBuilderISO::CDImageBuilderISO(bool withUdf)
    : with_udf(withUdf), root(new CDImageDir()), volume_label(Common::ToWString(u"Kestrom Media")) {}

CDImageBuilderISO::~CDImageBuilderISO() {
  // The tree first, then the boot images, as they were made.
  root.reset();
  boot_image.reset();
  efi_boot_image.reset();
}
