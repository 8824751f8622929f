#pragma once

// The small value types of the HFS+ volume engine: areas of allocation
// blocks, sectors and bytes; catalog and attribute names held as on-disk
// records; HFS+ dates against the system's milliseconds since 1970.

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/error.h"
#include "common/fs_formats/hfsplus_format.h"
#include "file/file_error.h"
#include "resizer/hfsplus/area_limits.h"

namespace hfsplus {

using HostString = Common::WString;

// Damage names its object: File::ThrowCorrupted(location, kind, number, ...).
using File::ThrowCorrupted;
[[noreturn]] void ThrowUnsupported(unsigned long long location);

// An inclusive range [first, last], the imaging side's (area_limits.h).
// Block areas (32-bit) take (0, 0) as the empty area, since no fork starts
// at block 0. Sector and byte areas (64-bit) carry their empty state apart:
// sector 0 holds the volume header when sectors are 4 KiB, so [0, 0] is a
// real area there. The driver counts a block two areas end and begin on as
// shared by both (`IntersectionWith(other, AreaTouch::kShared)`), as a
// mounted volume's bitmap and forks do.
using BlockArea = resizer::hfsplus::AreaLimits<unsigned int>;
using SectorArea = resizer::hfsplus::AreaLimits<unsigned long long>;
using AreaTouch = resizer::hfsplus::AreaTouch;

// A block area and the offset a fork gives it: the imaging side's pair.
using AreaWithOffset = resizer::hfsplus::AreaWithOffset;

// A catalog or attribute name as its on-disk record: length and 255 units,
// big-endian. Names from disk are taken as stored; host names of catalog
// entries are decomposed as HFS+ stores them, so that a lookup or a new
// entry meets the units other systems wrote.
class HFSPlusString {
 public:
  // How ConvertFrom treats a host name: catalog names are decomposed,
  // attribute names kept as given (they are looked up as stored).
  enum class Form { kCatalogName, kAsGiven };

  HFSPlusString() = default;
  virtual ~HFSPlusString() = default;
  HFSPlusString(const HFSPlusString& other) = default;
  HFSPlusString& operator=(const HFSPlusString& other);
  // A name length above 255 (above 127 in an attribute key) is damage, 0x4000D.
  explicit HFSPlusString(const tHFSUniStr255& record);
  HFSPlusString& operator=(const tHFSUniStr255& record);
  explicit HFSPlusString(const tHFSPlusAttributeKey& key);
  HFSPlusString& operator=(const tHFSPlusAttributeKey& key);
  explicit HFSPlusString(const HostString& text, Form form = Form::kCatalogName);
  HFSPlusString& operator=(const HostString& text);

  void Clear();
  // Appends at `index`, which must be the current length; 0x4000E when it is
  // not, or when the result would pass 255 units (the name is then unchanged).
  void ConvertFrom(const HostString& text, unsigned short index, Form form = Form::kCatalogName);
  HFSPlusString& operator+=(const HostString& text);
  HFSPlusString& operator+=(const tHFSUniStr255& record);
  // The stored units in host order (the private data folder without its
  // four NUL units); an empty name leaves `out` untouched.
  void ConvertTo(HostString& out) const;
  // The same for a catalog entry's name as POSIX paths show it: the
  // volume's '/' (which Linux and xorriso store for a ':' of the name) is
  // ':'. ConvertFrom of a catalog name undoes it, so every listed name
  // finds its entry.
  void ConvertToPosixName(HostString& out) const;
  HostString ToHost() const;

  // The address of unit `index` as stored; 0x4000D past the length.
  be16* operator[](unsigned short index);
  const be16* operator[](unsigned short index) const;
  bool operator==(const HFSPlusString& other) const;
  bool operator!=(const HFSPlusString& other) const { return !(*this == other); }

  unsigned short Length() const { return m_name.length.Get(); }
  const tHFSUniStr255& Record() const { return m_name; }

  void PrivateDataDirName();
  void IndirectNodeFileName(unsigned int number);
  // Writes the decimal digits of `value` from unit `start` on; returns
  // their count. 0x4000D when a digit would pass unit 254.
  static unsigned int ConvertNumberToUnicodeString(unsigned int value, tHFSUniStr255& record, unsigned int start);

  static bool IsPrivateDataDirName(const tHFSUniStr255& record);
  static bool IsPrivateDataDirName(const HostString& text);
  static bool IsSystemJournalName(const HostString& text, unsigned int parentId);
  static bool IsHiddenSystemName(const HostString& text, unsigned int parentId);
  static bool IsNameReservedForSystem(const HostString& text);

  // The units HFS+ stores for a host name: canonical decomposition as of
  // Unicode 3.2, with U+2000-U+2FFF, U+F900-U+FAFF and U+2F800-U+2FAFF kept.
  static HostString Decompose(const HostString& text);
  // The units the older decomposition table gives a host name, as Linux
  // and xorriso store it: each character decomposed alone by the Unicode
  // 2.1 data (characters of later versions kept whole, the same ranges
  // kept), with the acute accent of a Greek letter as U+030D (the tonos of
  // that table) and ':' as '/'. False when it gives the same units as
  // Decompose does.
  static bool OlderDecomposition(const HostString& text, HostString& out);

 private:
  tHFSUniStr255 m_name{};
};

// An attribute name as the bytes of a POSIX extended attribute's name: the
// local names' UTF-8 scheme (file/file_name.h), so that an escaped byte
// stays that byte. Half a surrogate pair, which no UTF-8 name carries, is
// written as its own three bytes: two names that differ only there stay two
// names (the local scheme reads those bytes back as their escapes).
std::string AttributeNameBytes(const HostString& name);

// HFS+ dates are seconds since 1904-01-01; the system's are signed
// milliseconds since 1970-01-01 UTC. The bias is UTC minus local time.
class HFSPlusDates {
 public:
  static constexpr std::uint32_t kEpochDifference = kHfsEpochToUnixSeconds;

  static std::uint32_t ConvertToGMT(long long systemMs);
  static long long GMT(std::uint32_t date);
  static long long LocalTime(std::uint32_t date);
  static std::uint32_t ConvertToLocalTime(long long systemMs);
  static std::uint32_t CurrentGMT();
  static std::uint32_t CurrentLocalTime();
  // The same with a given bias, for the local forms.
  static long long LocalTime(std::uint32_t date, long long bias);
  static std::uint32_t ConvertToLocalTime(long long systemMs, long long bias);
};

}  // namespace hfsplus
