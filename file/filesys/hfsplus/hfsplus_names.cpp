// Names, dates and areas of the HFS+ volume engine.

#include "file/filesys/hfsplus/hfsplus_names.h"

#include <unicode/normalizer2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/text_table.h"
#include "common/time.h"
#include "common/utf16_form.h"
#include "common/utf8_form.h"
#include "file/file_error.h"
#include "file/file_name.h"

namespace hfsplus {

void ThrowUnsupported(unsigned long long location) {
  throw Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

namespace hfsplus_names_cpp { namespace {

constexpr unsigned int kPrivateNulUnits = 4;
const HostString kPrivateDataHostName = {'H', 'F', 'S', '+', ' ', 'P', 'r', 'i', 'v',
                                         'a', 't', 'e', ' ', 'D', 'a', 't', 'a'};
const HostString kJournalName = {'.', 'j', 'o', 'u', 'r', 'n', 'a', 'l'};
const HostString kJournalInfoName = {'.', 'j', 'o', 'u', 'r', 'n', 'a', 'l', '_', 'i',
                                     'n', 'f', 'o', '_', 'b', 'l', 'o', 'c', 'k'};

unsigned short NamesUnit(const tHFSUniStr255& record, unsigned int i) { return record.unicode[i].Get(); }

// The decomposition HFS+ names carry (TN1150): NFD over the characters
// Unicode 3.2 assigned, with the CJK compatibility ideographs and the
// punctuation, symbol and radical blocks left as they are.
class NamesDecomposer {
 public:
  explicit NamesDecomposer(
      const char16_t* pattern = u"[[:age=3.2:]-[\\u2000-\\u2FFF]-[\\uF900-\\uFAFF]-[\\U0002F800-\\U0002FAFF]]") {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    m_set = std::make_unique<icu::UnicodeSet>(icu::UnicodeString(pattern), status);
    if (U_FAILURE(status)) return;
    m_set->freeze();
    m_filtered = std::make_unique<icu::FilteredNormalizer2>(*nfd, *m_set);
  }
  bool Ready() const { return m_filtered != nullptr; }
  HostString Apply(const HostString& text) const {
    const icu::UnicodeString source(false, reinterpret_cast<const char16_t*>(text.data()),
                                    static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out;
    m_filtered->normalize(source, out, status);
    if (U_FAILURE(status)) ThrowUnsupported(COMMON_LOCATION);
    const char16_t* units = out.getBuffer();
    return HostString(reinterpret_cast<const unsigned short*>(units),
                      reinterpret_cast<const unsigned short*>(units) + out.length());
  }

 private:
  std::unique_ptr<icu::UnicodeSet> m_set;
  std::unique_ptr<icu::FilteredNormalizer2> m_filtered;
};

const NamesDecomposer& Decomposer() {
  static const NamesDecomposer decomposer;
  return decomposer;
}

// The older table: Unicode 2.1's decompositions, the same ranges kept.
const NamesDecomposer& OlderDecomposer() {
  static const NamesDecomposer decomposer(u"[[:age=2.1:]-[\\u2000-\\u2FFF]-[\\uF900-\\uFAFF]]");
  return decomposer;
}

constexpr unsigned short kCombiningAcute = 0x0301;
constexpr unsigned short kOlderTonos = 0x030D;

bool IsGreekAndCoptic(unsigned int c) { return c >= 0x0370 && c <= 0x03FF; }

// The one conversion between a POSIX name and the units HFS+ stores: a
// path cannot hold '/', the volume keeps ':' as its separator's stand-in.
constexpr unsigned short kPosixColon = u':';
constexpr unsigned short kVolumeSlash = u'/';

HostString ColonsAsSlashes(const HostString& text) {
  HostString out = text;
  std::replace(out.begin(), out.end(), kPosixColon, kVolumeSlash);
  return out;
}

bool HasNonAscii(const HostString& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned short u) { return u >= 0x80; });
}

} }  // namespace hfsplus_names_cpp

HostString HFSPlusString::Decompose(const HostString& text) {
  // ASCII has no decomposition: most names skip ICU.
  if (!hfsplus_names_cpp::HasNonAscii(text)) return text;
  const hfsplus_names_cpp::NamesDecomposer& d = hfsplus_names_cpp::Decomposer();
  if (!d.Ready()) ThrowUnsupported(COMMON_LOCATION);
  return d.Apply(text);
}

bool HFSPlusString::OlderDecomposition(const HostString& text, HostString& out) {
  if (!hfsplus_names_cpp::HasNonAscii(text)) return false;
  const hfsplus_names_cpp::NamesDecomposer& d = hfsplus_names_cpp::OlderDecomposer();
  if (!d.Ready()) ThrowUnsupported(COMMON_LOCATION);
  const HostString source = hfsplus_names_cpp::ColonsAsSlashes(text);
  out.clear();
  for (std::size_t i = 0; i < source.size();) {
    // One character at a time (a surrogate pair is one), as that table is
    // applied; no reordering across characters.
    const bool pair = i + 1 < source.size() && (source[i] & 0xFC00) == 0xD800 && (source[i + 1] & 0xFC00) == 0xDC00;
    const std::size_t length = pair ? 2 : 1;
    const HostString one(source, i, length);
    HostString units = d.Apply(one);
    if (!pair && hfsplus_names_cpp::IsGreekAndCoptic(source[i]))
      std::replace(units.begin(), units.end(), hfsplus_names_cpp::kCombiningAcute, hfsplus_names_cpp::kOlderTonos);
    out += units;
    i += length;
  }
  return out != Decompose(source);
}

HFSPlusString& HFSPlusString::operator=(const HFSPlusString& other) {
  if (this != &other) m_name = other.m_name;
  return *this;
}

HFSPlusString::HFSPlusString(const tHFSUniStr255& record) { *this = record; }

HFSPlusString& HFSPlusString::operator=(const tHFSUniStr255& record) {
  if (record.length.Get() > kMaxNameUnits) ThrowCorrupted(COMMON_LOCATION, "name", File::kSingle, "%u units", static_cast<unsigned int>(record.length.Get()));
  m_name = record;
  return *this;
}

HFSPlusString::HFSPlusString(const tHFSPlusAttributeKey& key) { *this = key; }

HFSPlusString& HFSPlusString::operator=(const tHFSPlusAttributeKey& key) {
  const unsigned int length = key.attrNameLen.Get();
  // The key holds 127 units; a longer stated name runs past it.
  if (length > kMaxAttributeNameUnits) ThrowCorrupted(COMMON_LOCATION, "attribute name", File::kSingle, "%u units", length);
  Clear();
  std::memcpy(m_name.unicode, key.attrName, 2 * length);
  m_name.length.Set(static_cast<std::uint16_t>(length));
  return *this;
}

HFSPlusString::HFSPlusString(const HostString& text, Form form) { ConvertFrom(text, 0, form); }

HFSPlusString& HFSPlusString::operator=(const HostString& text) {
  HFSPlusString name(text);
  m_name = name.m_name;
  return *this;
}

void HFSPlusString::Clear() { m_name = {}; }

void HFSPlusString::ConvertFrom(const HostString& text, unsigned short index, Form form) {
  if (index > kMaxNameUnits - 1 || index != Length()) ThrowUnsupported(COMMON_LOCATION);
  const bool privateName = IsPrivateDataDirName(text);
  const unsigned int extra = privateName ? hfsplus_names_cpp::kPrivateNulUnits : 0;
  const HostString units = form == Form::kCatalogName && !privateName ? Decompose(hfsplus_names_cpp::ColonsAsSlashes(text)) : text;
  if (index + extra + units.size() > kMaxNameUnits) ThrowUnsupported(COMMON_LOCATION);
  for (unsigned int i = 0; i < extra; ++i) m_name.unicode[index + i].Set(0);
  for (std::size_t i = 0; i < units.size(); ++i) m_name.unicode[index + extra + i].Set(units[i]);
  m_name.length.Set(static_cast<std::uint16_t>(index + extra + units.size()));
}

HFSPlusString& HFSPlusString::operator+=(const HostString& text) {
  ConvertFrom(text, Length());
  return *this;
}

HFSPlusString& HFSPlusString::operator+=(const tHFSUniStr255& record) {
  const unsigned int length = Length();
  const unsigned int more = record.length.Get();
  if (length >= kMaxNameUnits || length + more > kMaxNameUnits) ThrowUnsupported(COMMON_LOCATION);
  std::memcpy(m_name.unicode + length, record.unicode, 2 * more);
  m_name.length.Set(static_cast<std::uint16_t>(length + more));
  return *this;
}

void HFSPlusString::ConvertTo(HostString& out) const {
  const unsigned int length = std::min<unsigned int>(Length(), kMaxNameUnits);
  if (length == 0) return;
  const unsigned int from = IsPrivateDataDirName(m_name) ? hfsplus_names_cpp::kPrivateNulUnits : 0;
  out.clear();
  for (unsigned int i = from; i < length; ++i) out.push_back(hfsplus_names_cpp::NamesUnit(m_name, i));
}

void HFSPlusString::ConvertToPosixName(HostString& out) const {
  ConvertTo(out);
  if (Length() != 0) std::replace(out.begin(), out.end(), hfsplus_names_cpp::kVolumeSlash, hfsplus_names_cpp::kPosixColon);
}

HostString HFSPlusString::ToHost() const {
  HostString out;
  ConvertTo(out);
  return out;
}

be16* HFSPlusString::operator[](unsigned short index) {
  if (index >= Length()) ThrowCorrupted(COMMON_LOCATION, "name", File::kSingle, "unit %u of %u", static_cast<unsigned int>(index), static_cast<unsigned int>(Length()));
  return &m_name.unicode[index];
}

const be16* HFSPlusString::operator[](unsigned short index) const {
  if (index >= Length()) ThrowCorrupted(COMMON_LOCATION, "name", File::kSingle, "unit %u of %u", static_cast<unsigned int>(index), static_cast<unsigned int>(Length()));
  return &m_name.unicode[index];
}

bool HFSPlusString::operator==(const HFSPlusString& other) const {
  if (Length() != other.Length()) return false;
  const unsigned int length = std::min<unsigned int>(Length(), kMaxNameUnits);
  return std::memcmp(m_name.unicode, other.m_name.unicode, 2 * length) == 0;
}

void HFSPlusString::PrivateDataDirName() {
  Clear();
  for (unsigned int i = 0; i < hfsplus_names_cpp::kPrivateNulUnits; ++i) m_name.unicode[i].Set(0);
  for (std::size_t i = 0; i < hfsplus_names_cpp::kPrivateDataHostName.size(); ++i)
    m_name.unicode[hfsplus_names_cpp::kPrivateNulUnits + i].Set(hfsplus_names_cpp::kPrivateDataHostName[i]);
  m_name.length.Set(static_cast<std::uint16_t>(hfsplus_names_cpp::kPrivateNulUnits + hfsplus_names_cpp::kPrivateDataHostName.size()));
}

void HFSPlusString::IndirectNodeFileName(unsigned int number) {
  static constexpr char kPrefix[] = "iNode";
  Clear();
  for (unsigned int i = 0; i < 5; ++i) m_name.unicode[i].Set(static_cast<unsigned char>(kPrefix[i]));
  const unsigned int digits = ConvertNumberToUnicodeString(number, m_name, 5);
  m_name.length.Set(static_cast<std::uint16_t>(5 + digits));
}

unsigned int HFSPlusString::ConvertNumberToUnicodeString(unsigned int value, tHFSUniStr255& record,
                                                         unsigned int start) {
  if (start > kMaxNameUnits - 1) ThrowCorrupted(COMMON_LOCATION, "name", File::kSingle, "a number at unit %u", start);
  unsigned int power = 1;
  while (value / power >= 10) power *= 10;
  unsigned int index = start;
  for (; power != 0; power /= 10) {
    if (index > kMaxNameUnits - 1) ThrowCorrupted(COMMON_LOCATION, "name", File::kSingle, "a number past unit %u", index);
    record.unicode[index++].Set(static_cast<std::uint16_t>('0' + value / power % 10));
  }
  return index - start;
}

bool HFSPlusString::IsPrivateDataDirName(const tHFSUniStr255& record) {
  if (record.length.Get() != hfsplus_names_cpp::kPrivateNulUnits + hfsplus_names_cpp::kPrivateDataHostName.size()) return false;
  for (unsigned int i = 0; i < hfsplus_names_cpp::kPrivateNulUnits; ++i)
    if (hfsplus_names_cpp::NamesUnit(record, i) != 0) return false;
  for (std::size_t i = 0; i < hfsplus_names_cpp::kPrivateDataHostName.size(); ++i)
    if (hfsplus_names_cpp::NamesUnit(record, hfsplus_names_cpp::kPrivateNulUnits + static_cast<unsigned int>(i)) != hfsplus_names_cpp::kPrivateDataHostName[i]) return false;
  return true;
}

bool HFSPlusString::IsPrivateDataDirName(const HostString& text) { return text == hfsplus_names_cpp::kPrivateDataHostName; }

bool HFSPlusString::IsSystemJournalName(const HostString& text, unsigned int parentId) {
  return parentId == kRootFolderId && (text == hfsplus_names_cpp::kJournalName || text == hfsplus_names_cpp::kJournalInfoName);
}

bool HFSPlusString::IsHiddenSystemName(const HostString& text, unsigned int parentId) {
  return IsPrivateDataDirName(text) || IsSystemJournalName(text, parentId);
}

bool HFSPlusString::IsNameReservedForSystem(const HostString& text) {
  return text == HostString{'.'} || text == HostString{'.', '.'};
}

std::uint32_t HFSPlusDates::ConvertToGMT(long long systemMs) {
  return static_cast<std::uint32_t>(static_cast<unsigned long long>(systemMs / 1000) + kEpochDifference);
}

long long HFSPlusDates::GMT(std::uint32_t date) {
  return (static_cast<long long>(date) - static_cast<long long>(kEpochDifference)) * 1000;
}

long long HFSPlusDates::LocalTime(std::uint32_t date, long long bias) { return GMT(date) + bias; }

std::uint32_t HFSPlusDates::ConvertToLocalTime(long long systemMs, long long bias) {
  return ConvertToGMT(systemMs - bias);
}

long long HFSPlusDates::LocalTime(std::uint32_t date) { return LocalTime(date, TimeZoneBias()); }

std::uint32_t HFSPlusDates::ConvertToLocalTime(long long systemMs) {
  return ConvertToLocalTime(systemMs, TimeZoneBias());
}

std::uint32_t HFSPlusDates::CurrentGMT() { return ConvertToGMT(CurrentTime()); }

std::uint32_t HFSPlusDates::CurrentLocalTime() { return ConvertToLocalTime(CurrentTime()); }

std::string AttributeNameBytes(const HostString& name) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool end = i == name.size() || name[i] == 0;
    bool half = false;
    if (!end && Common::IsSurrogate(name[i])) {
      const bool paired = Common::IsHighSurrogate(name[i]) ? i + 1 < name.size() && Common::IsLowSurrogate(name[i + 1])
                                                           : i > from && Common::IsHighSurrogate(name[i - 1]);
      half = !paired;
    }
    if (!end && !half) continue;
    std::string run;
    // A run without half a pair always encodes.
    (void)FileNameToUtf8(name.data() + from, i - from, run);
    out += run;
    if (end) break;
    // Half a pair keeps its own three-byte form.
    Common::AppendUtf8(out, name[i]);
    from = i + 1;
  }
  return out;
}

}  // namespace hfsplus
