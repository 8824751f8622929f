#include "processor/converter.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/utf16_form.h"
#include "common/utf8_form.h"

namespace Processor {

bool Converter::SetUnassignedBehaviour(cnv_error_behaviour) { return false; }

namespace converter_cpp { namespace {

// ICU takes int32_t lengths: longer inputs are refused rather than cut.
bool FitsInt32(unsigned long value) { return value <= static_cast<unsigned long>(INT32_MAX); }

unsigned long StringLength(const String& text) { return static_cast<unsigned long>(text.length()); }

} }  // namespace converter_cpp

// --- ConverterFast -------------------------------------------------------------

unsigned long ConverterFast::GetBufferLength(const unsigned short*, unsigned long count) const {
  return count;
}

unsigned long ConverterFast::GetBufferLength(const String& text) const { return converter_cpp::StringLength(text); }

unsigned long ConverterFast::Convert(unsigned short* target, unsigned long capacity, const char* source,
                                     unsigned long length) {
  if (target == nullptr || source == nullptr) return 0;
  const unsigned long n = capacity < length ? capacity : length;
  for (unsigned long i = 0; i < n; ++i) target[i] = static_cast<unsigned char>(source[i]);
  return n;
}

unsigned long ConverterFast::Convert(String& target, const char* source, unsigned long length) {
  if (source == nullptr) return 0;
  for (unsigned long i = 0; i < length; ++i) target.append(static_cast<UChar>(static_cast<unsigned char>(source[i])));
  return length;
}

unsigned long ConverterFast::Convert(char* target, unsigned long capacity, const unsigned short* source,
                                     unsigned long count) {
  if (target == nullptr || source == nullptr) return 0;
  const unsigned long n = capacity < count ? capacity : count;
  for (unsigned long i = 0; i < n; ++i) target[i] = static_cast<char>(source[i] & 0xFF);
  return n;
}

unsigned long ConverterFast::Convert(char* target, unsigned long capacity, const String& source) {
  return Convert(target, capacity, source.GetUnits(), converter_cpp::StringLength(source));
}

// --- ConverterUTF8 -------------------------------------------------------------

namespace converter_cpp { namespace {

// Following bytes per lead byte; 0 for a byte that begins no sequence.
constexpr std::array<std::uint8_t, 256> MakeTrailCounts() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned int b = 0xC0; b <= 0xDF; ++b) table[b] = 1;
  for (unsigned int b = 0xE0; b <= 0xEF; ++b) table[b] = 2;
  for (unsigned int b = 0xF0; b <= 0xF4; ++b) table[b] = 3;
  return table;
}
constexpr std::array<std::uint8_t, 256> kTrailCounts = MakeTrailCounts();

// Decodes the sequence at `in[0]`, of which `left` bytes remain. Writes one
// or two units into `units` and answers how many; `used` gets the bytes
// taken.
unsigned int DecodeUtf8(const unsigned char* in, unsigned long left, std::uint16_t units[2],
                        unsigned long& used) {
  const unsigned char lead = in[0];
  const unsigned int trail = kTrailCounts[lead];
  // A byte that begins nothing, or a sequence the source cuts off: the byte
  // stands for itself, and so will the bytes after it.
  if (trail == 0 || trail >= left) {
    units[0] = lead;
    used = 1;
    return 1;
  }
  static constexpr std::uint8_t kLeadMask[] = {0, 0x1F, 0x0F, 0x07};
  std::uint32_t value = lead & kLeadMask[trail];
  for (unsigned int i = 1; i <= trail; ++i) value = (value << 6) | (in[i] & 0x3Fu);
  if (value > 0x10FFFF) {
    // No UTF-16 form exists: keep the lead byte and go on byte by byte.
    units[0] = lead;
    used = 1;
    return 1;
  }
  used = trail + 1;
  return Common::EncodeUtf16(value, units);
}

} }  // namespace converter_cpp

unsigned long ConverterUTF8::GetBufferLength(const unsigned short*, unsigned long count) const {
  return 4 * count;
}

unsigned long ConverterUTF8::GetBufferLength(const String& text) const { return 4 * converter_cpp::StringLength(text); }

unsigned long ConverterUTF8::Convert(unsigned short* target, unsigned long capacity, const char* source,
                                     unsigned long length) {
  if (target == nullptr || source == nullptr) return 0;
  const auto* in = reinterpret_cast<const unsigned char*>(source);
  unsigned long read = 0;
  unsigned long written = 0;
  while (read < length && written < capacity) {
    std::uint16_t units[2];
    unsigned long used = 0;
    const unsigned int n = converter_cpp::DecodeUtf8(in + read, length - read, units, used);
    if (n > capacity - written) break;  // a pair with room for one unit
    for (unsigned int i = 0; i < n; ++i) target[written++] = units[i];
    read += used;
  }
  return written;
}

unsigned long ConverterUTF8::Convert(String& target, const char* source, unsigned long length) {
  unsigned long appended = 0;
  if (source != nullptr) {
    const auto* in = reinterpret_cast<const unsigned char*>(source);
    unsigned long read = 0;
    while (read < length) {
      std::uint16_t units[2];
      unsigned long used = 0;
      const unsigned int n = converter_cpp::DecodeUtf8(in + read, length - read, units, used);
      for (unsigned int i = 0; i < n; ++i) target.append(static_cast<UChar>(units[i]));
      appended += n;
      read += used;
    }
  }
  return appended;
}

unsigned long ConverterUTF8::Convert(char* target, unsigned long capacity, const unsigned short* source,
                                     unsigned long count) {
  if (target == nullptr || source == nullptr) return 0;
  unsigned long written = 0;
  for (unsigned long i = 0; i < count; ++i) {
    const unsigned int u = source[i];
    unsigned char bytes[4];
    unsigned int n;
    unsigned int take = 1;
    if (Common::IsHighSurrogate(u) && i + 1 < count && Common::IsLowSurrogate(source[i + 1])) {
      n = Common::EncodeUtf8(Common::SurrogatePairPoint(u, source[i + 1]), bytes);
      take = 2;
    } else {
      n = Common::EncodeUtf8(u, bytes);  // a lone surrogate keeps its three-byte form
    }
    // The whole form or nothing: the caller's buffer ends where it says.
    if (n > capacity - written) break;
    std::memcpy(target + written, bytes, n);
    written += n;
    i += take - 1;
  }
  return written;
}

unsigned long ConverterUTF8::Convert(char* target, unsigned long capacity, const String& source) {
  return Convert(target, capacity, source.GetUnits(), converter_cpp::StringLength(source));
}

// --- ConverterICU --------------------------------------------------------------

namespace converter_cpp { namespace {

// ICU's table for code page 437 is IBM's: it rotates the controls 0x1A,
// 0x1C and 0x7F and reads 0xE6 as the Greek mu. Disks written by DOS and
// Windows (and every other converter) read 0xE6 as the micro sign and the
// controls as themselves; the converter follows them.
constexpr const char* kIbm437Table = "ibm-437_P100-1995";

unsigned short Cp437FromIcu(unsigned short unit) {
  switch (unit) {
    case 0x1C: return 0x1A;
    case 0x7F: return 0x1C;
    case 0x1A: return 0x7F;
    case 0x03BC: return 0x00B5;
    default: return unit;
  }
}

unsigned short Cp437ToIcu(unsigned short unit) {
  switch (unit) {
    case 0x1A: return 0x1C;
    case 0x1C: return 0x7F;
    case 0x7F: return 0x1A;
    case 0x00B5: return 0x03BC;
    default: return unit;
  }
}

bool NeedsCp437Fixups(UConverter* converter) {
  if (converter == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  const char* name = ucnv_getName(converter, &status);
  return U_SUCCESS(status) && name != nullptr && std::strcmp(name, kIbm437Table) == 0;
}

} }  // namespace converter_cpp

ConverterICU::ConverterICU(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name, &status);
  if (U_SUCCESS(status)) {
    m_converter.reset(converter);
  } else if (converter != nullptr) {
    ucnv_close(converter);
  }
  m_cp437 = converter_cpp::NeedsCp437Fixups(m_converter.get());
}

ConverterICU::ConverterICU(Common::ConverterPtr converter) noexcept
    : m_converter(std::move(converter)), m_cp437(converter_cpp::NeedsCp437Fixups(m_converter.get())) {}

unsigned long ConverterICU::GetBufferLength(const unsigned short*, unsigned long count) const {
  if (!m_converter) return 0;
  return count * static_cast<unsigned long>(ucnv_getMaxCharSize(m_converter.get()));
}

unsigned long ConverterICU::GetBufferLength(const String& text) const {
  return GetBufferLength(text.GetUnits(), converter_cpp::StringLength(text));
}

unsigned long ConverterICU::Convert(unsigned short* target, unsigned long capacity, const char* source,
                                    unsigned long length) {
  if (!m_converter || target == nullptr || source == nullptr) return 0;
  if (!converter_cpp::FitsInt32(capacity)) capacity = INT32_MAX;
  if (!converter_cpp::FitsInt32(length)) return 0;
  ucnv_resetToUnicode(m_converter.get());
  UErrorCode status = U_ZERO_ERROR;
  UChar* out = reinterpret_cast<UChar*>(target);
  UChar* const begin = out;
  const char* in = source;
  ucnv_toUnicode(m_converter.get(), &out, begin + capacity, &in, source + length, nullptr, true, &status);
  if (U_FAILURE(status)) {
    ucnv_resetToUnicode(m_converter.get());
    return 0;
  }
  if (m_cp437) {
    for (UChar* u = begin; u != out; ++u) *u = converter_cpp::Cp437FromIcu(*u);
  }
  return static_cast<unsigned long>(out - begin);
}

unsigned long ConverterICU::Convert(String& target, const char* source, unsigned long length) {
  if (source == nullptr || !converter_cpp::FitsInt32(length)) {
    target.remove();
    return 0;
  }
  UErrorCode status = U_ZERO_ERROR;
  if (m_converter) ucnv_resetToUnicode(m_converter.get());
  String converted(icu::UnicodeString(source, static_cast<int32_t>(length), m_converter.get(), status));
  if (U_FAILURE(status)) converted.remove();
  if (m_cp437) {
    for (int32_t i = 0; i < converted.length(); ++i) converted.setCharAt(i, converter_cpp::Cp437FromIcu(converted.charAt(i)));
  }
  target = std::move(converted);
  return converter_cpp::StringLength(target);
}

unsigned long ConverterICU::Convert(char* target, unsigned long capacity, const unsigned short* source,
                                    unsigned long count) {
  if (!m_converter || target == nullptr || source == nullptr) return 0;
  if (!converter_cpp::FitsInt32(capacity)) capacity = INT32_MAX;
  if (!converter_cpp::FitsInt32(count)) return 0;
  ucnv_resetFromUnicode(m_converter.get());
  UErrorCode status = U_ZERO_ERROR;
  char* out = target;
  std::vector<UChar> mapped;
  const UChar* in = reinterpret_cast<const UChar*>(source);
  if (m_cp437) {
    mapped.assign(in, in + count);
    for (UChar& u : mapped) u = converter_cpp::Cp437ToIcu(u);
    in = mapped.data();
  }
  const UChar* const end = in + count;
  ucnv_fromUnicode(m_converter.get(), &out, target + capacity, &in, end, nullptr, true, &status);
  if (U_FAILURE(status)) {
    ucnv_resetFromUnicode(m_converter.get());
    return 0;
  }
  return static_cast<unsigned long>(out - target);
}

unsigned long ConverterICU::Convert(char* target, unsigned long capacity, const String& source) {
  if (!converter_cpp::FitsInt32(capacity)) capacity = INT32_MAX;
  if (target == nullptr) capacity = 0;
  UErrorCode status = U_ZERO_ERROR;
  if (m_converter) ucnv_resetFromUnicode(m_converter.get());
  String mapped;
  const String* text = &source;
  if (m_cp437) {
    mapped = source;
    for (int32_t i = 0; i < mapped.length(); ++i) mapped.setCharAt(i, converter_cpp::Cp437ToIcu(mapped.charAt(i)));
    text = &mapped;
  }
  const int32_t needed = text->extract(target, static_cast<int32_t>(capacity), m_converter.get(), status);
  if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) return 0;
  return needed < 0 ? 0 : static_cast<unsigned long>(needed);
}

bool ConverterICU::SetUnassignedBehaviour(cnv_error_behaviour behaviour) {
  if (!m_converter) return false;
  UConverterFromUCallback callback;
  switch (behaviour) {
    case cnv_substitute: callback = UCNV_FROM_U_CALLBACK_SUBSTITUTE; break;
    case cnv_skip: callback = UCNV_FROM_U_CALLBACK_SKIP; break;
    case cnv_stop: callback = UCNV_FROM_U_CALLBACK_STOP; break;
    default: return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(m_converter.get(), callback, nullptr, nullptr, nullptr, &status);
  return U_SUCCESS(status);
}

// --- the encoded form's values -------------------------------------------------

namespace converter_cpp { namespace {

constexpr char kDefaultAlphabet[] = "Q7mZ2xKc9LpRw4TfN0bYhV6sJ8gDq3MaEu5XzCk1tHrWnFjP-yGdUiSo_vBeAlIO";
static_assert(sizeof(kDefaultAlphabet) == 65, "the alphabet has 64 characters");

EncodedTextKey MakeDefaultKey() {
  EncodedTextKey key;
  std::memcpy(key.alphabet.data(), kDefaultAlphabet, 64);
  // A fixed xorshift sequence: the stored texts depend on every value, so
  // the generator and its seed never change.
  std::uint32_t state = 0x6B657374u;
  for (auto& value : key.stream) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    value = static_cast<std::uint16_t>(state >> 8);
  }
  return key;
}

bool ValidAlphabet(const std::array<char, 64>& alphabet) {
  bool seen[128] = {};
  for (char c : alphabet) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || seen[u]) return false;
    seen[u] = true;
  }
  return true;
}

std::mutex g_keyLock;
EncodedTextKey* g_key = nullptr;  // null: the built-in values

} }  // namespace converter_cpp

const EncodedTextKey& DefaultEncodedTextKey() {
  static const EncodedTextKey key = converter_cpp::MakeDefaultKey();
  return key;
}

bool SetEncodedTextKey(const EncodedTextKey& key) {
  if (!converter_cpp::ValidAlphabet(key.alphabet)) return false;
  auto copy = std::make_unique<EncodedTextKey>(key);
  std::lock_guard<std::mutex> lock(converter_cpp::g_keyLock);
  delete converter_cpp::g_key;
  converter_cpp::g_key = copy.release();
  return true;
}

EncodedTextKey GetEncodedTextKey() {
  std::lock_guard<std::mutex> lock(converter_cpp::g_keyLock);
  return converter_cpp::g_key ? *converter_cpp::g_key : DefaultEncodedTextKey();
}

// --- ConverterEncode -----------------------------------------------------------

ConverterEncode::ConverterEncode(Type type) : ConverterEncode(type, GetEncodedTextKey()) {}

ConverterEncode::ConverterEncode(Type type, const EncodedTextKey& key) : m_key(key), m_type(type) {
  for (unsigned int i = 0; i < 64; ++i) m_reverse[static_cast<unsigned char>(m_key.alphabet[i])] = static_cast<std::uint8_t>(i);
}

unsigned long ConverterEncode::GetBufferLength(const unsigned short*, unsigned long count) const {
  return 3 * count + 3;
}

unsigned long ConverterEncode::GetBufferLength(const String& text) const { return 3 * converter_cpp::StringLength(text) + 3; }

bool ConverterEncode::codeChar(char*& out, unsigned long& capacity, std::uint16_t unit,
                               unsigned int& position) const {
  if (capacity < 3) return false;
  const unsigned int v = unit ^ m_key.stream[position];
  out[0] = m_key.alphabet[(v >> 12) & 0x0F];
  out[1] = m_key.alphabet[(v >> 6) & 0x3F];
  out[2] = m_key.alphabet[v & 0x3F];
  out += 3;
  capacity -= 3;
  if (++position == EncodedTextKey::kKeyLength) position = 0;
  return true;
}

bool ConverterEncode::decodeChar(std::uint16_t* out, const char*& in, unsigned long& remaining,
                                 unsigned int& position) const {
  if (remaining < 3) return false;
  const unsigned int c0 = m_reverse[static_cast<unsigned char>(in[0])];
  const unsigned int c1 = m_reverse[static_cast<unsigned char>(in[1])];
  const unsigned int c2 = m_reverse[static_cast<unsigned char>(in[2])];
  *out = static_cast<std::uint16_t>(((c0 << 12) | (c1 << 6) | c2) ^ m_key.stream[position]);
  in += 3;
  remaining -= 3;
  if (++position == EncodedTextKey::kKeyLength) position = 0;
  return true;
}

bool ConverterEncode::checkEncoder(const char*& in, unsigned long& remaining) const {
  unsigned int position = 0;
  std::uint16_t unit = 0;
  return decodeChar(&unit, in, remaining, position) && unit == m_type;
}

unsigned long ConverterEncode::Convert(unsigned short* target, unsigned long capacity, const char* source,
                                       unsigned long length) {
  if (target == nullptr || source == nullptr) return 0;
  if (!checkEncoder(source, length)) return 0;
  unsigned int position = 1;
  unsigned long written = 0;
  while (written < capacity) {
    std::uint16_t unit = 0;
    if (!decodeChar(&unit, source, length, position)) break;
    target[written++] = unit;
  }
  return written;
}

unsigned long ConverterEncode::Convert(String& target, const char* source, unsigned long length) {
  if (source == nullptr) return 0;
  if (!checkEncoder(source, length)) return 0;
  unsigned int position = 1;
  unsigned long appended = 0;
  std::uint16_t unit = 0;
  while (decodeChar(&unit, source, length, position)) {
    target.append(static_cast<UChar>(unit));
    ++appended;
  }
  return appended;
}

unsigned long ConverterEncode::Convert(char* target, unsigned long capacity, const unsigned short* source,
                                       unsigned long count) {
  if (target == nullptr) return 0;
  char* out = target;
  unsigned int position = 0;
  if (!codeChar(out, capacity, m_type, position)) return 0;
  unsigned long encoded = 0;
  for (; source != nullptr && encoded < count; ++encoded) {
    if (!codeChar(out, capacity, source[encoded], position)) break;
  }
  return 3 * (encoded + 1);
}

unsigned long ConverterEncode::Convert(char* target, unsigned long capacity, const String& source) {
  return Convert(target, capacity, source.GetUnits(), converter_cpp::StringLength(source));
}

// --- factories -----------------------------------------------------------------

Converter* CreateConverter(cnv_type kind, bool) {
  switch (kind) {
    case cnv_default: return new ConverterICU(static_cast<const char*>(nullptr));
    case cnv_utf8: return new ConverterUTF8;
    case cnv_dos: return new ConverterStd(GetDefaultDosConverter());
    case cnv_linux: return new ConverterStd(GetDefaultLinuxConverter());
    case cnv_encoded: return new ConverterEncode(ConverterEncode::kStandard);
  }
  return nullptr;
}

Converter* CreateConverter(const char* codePage) { return new ConverterICU(codePage); }

Converter* CreateFastConverter() { return new ConverterFast; }

bool Encode(String& result, const String& text) {
  if (text.isEmpty()) return false;
  std::unique_ptr<Converter> converter(CreateConverter(cnv_encoded));
  if (!converter) return false;
  std::vector<char> buffer(converter->GetBufferLength(text));
  const unsigned long written = converter->Convert(buffer.data(), buffer.size(), text);
  const bool done = written != 0;
  if (done) {
    String encoded;
    for (unsigned long i = 0; i < written; ++i) encoded.append(static_cast<UChar>(static_cast<unsigned char>(buffer[i])));
    result = std::move(encoded);
  }
  // The buffer holds the text in a form anyone can reverse: leave nothing.
  std::memset(buffer.data(), 0, buffer.size());
  return done;
}

bool Decode(String& result, const String& encoded) {
  if (encoded.isEmpty()) return false;
  std::unique_ptr<Converter> converter(CreateConverter(cnv_encoded));
  if (!converter) return false;
  const unsigned long length = converter_cpp::StringLength(encoded);
  std::vector<char> buffer(length);
  const unsigned short* units = encoded.GetUnits();
  // Invariant characters only: anything else becomes 0, which no alphabet
  // holds.
  for (unsigned long i = 0; i < length; ++i) buffer[i] = units[i] < 0x80 ? static_cast<char>(units[i]) : 0;
  const unsigned long decoded = converter->Convert(result, buffer.data(), length);
  return decoded != 0;
}

}  // namespace Processor
