#include "processor/number_format_icu.h"

#include <unicode/decimfmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/parsepos.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "processor/format_buffer.h"
#include "processor/locale.h"
#include "processor/string.h"
#include "processor/variant.h"

namespace Processor {

namespace number_format_cpp { namespace {

constexpr char16_t kDigits[] = u"0123456789ABCDEF";

// ICU's decimal formats do not survive an allocation that fails while one
// is made: a copy reads the formatter it could not build and the process
// dies of a bad pointer (a file backup under an address-space limit, its
// out-of-memory error being put into words). Where the address space has
// not this much room left, no ICU format is made; its numbers stay
// unformatted (an empty text) in what is then a message about memory.
constexpr std::size_t kIcuRoom = 4u << 20;

bool RoomForIcu() {
  void* room = ::mmap(nullptr, kIcuRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  ::munmap(room, kIcuRoom);
  return true;
}
// 64 binary digits at most; the string form keeps the historical 33 units.
constexpr unsigned long kStringDigits = 33;

// The unsigned number a fixed-radix writer shows for the value; false for
// types it does not write.
bool RadixValue(const Variant& value, std::uint64_t& number) {
  switch (value.GetType()) {
    case Variant::TLong:
    case Variant::TULong:
      number = static_cast<std::uint32_t>(value.GetWordPayload());
      return true;
    case Variant::TLong64:
    case Variant::TULong64:
      number = value.GetWordPayload();
      return true;
    default:
      return false;
  }
}

int WriteDigits(unsigned short* buffer, unsigned long capacity, std::uint64_t number,
                unsigned int radix, int minDigits) {
  if (!buffer || capacity == 0) return 0;
  // Backwards from the end of the buffer, least significant digit first.
  unsigned long pos = capacity;
  do {
    buffer[--pos] = kDigits[number % radix];
    number /= radix;
  } while (number != 0 && pos > 0);
  while (static_cast<long>(capacity - pos) < minDigits && pos > 0) buffer[--pos] = u'0';
  const unsigned long count = capacity - pos;
  for (unsigned long i = 0; i < count; ++i) buffer[i] = buffer[pos + i];
  return static_cast<int>(count);
}

// A letter or decimal digit as a digit value; -1 for anything else.
int CharToVal(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return -1;
}

} }  // namespace number_format_cpp

// ------------------------------------------------------ NumberFormatHEX

int NumberFormatHEX::Format(unsigned short* buffer, unsigned long capacity, const Variant& value,
                            int minDigits) {
  std::uint64_t number = 0;
  if (!number_format_cpp::RadixValue(value, number)) return 0;
  return number_format_cpp::WriteDigits(buffer, capacity, number, m_radix, minDigits);
}

int NumberFormatHEX::Format(String& out, const Variant& value, int minDigits) {
  unsigned short digits[number_format_cpp::kStringDigits];
  const int n = Format(digits, number_format_cpp::kStringDigits, value, minDigits);
  out.setTo(reinterpret_cast<const char16_t*>(digits), n);
  return n;
}

double NumberFormatHEX::UnFormat(const String& text, int* consumed) {
  unsigned int radix = m_radix;
  bool negative = false;
  bool sign = false;
  bool leadingZero = false;
  bool prefix = false;
  bool digits = false;
  std::uint64_t number = 0;
  const int32_t length = text.isBogus() ? 0 : text.length();
  int32_t i = 0;
  for (; i < length; ++i) {
    const char16_t c = text.charAt(i);
    if (c == u'+' || c == u'-') {
      if (sign || digits || leadingZero) break;
      sign = true;
      negative = c == u'-';
      continue;
    }
    if (c == u'0' && !leadingZero && !digits && !prefix) {
      leadingZero = true;
      continue;
    }
    if (c == u'x' || c == u'X') {
      if (!leadingZero || prefix || digits) break;
      prefix = true;
      radix = 16;
      continue;
    }
    const int v = number_format_cpp::CharToVal(c);
    if (v < 0 || static_cast<unsigned int>(v) >= radix) break;
    // A digit that would wrap the 64-bit value stops reading like any
    // other character that cannot continue the number.
    if (number > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned int>(v)) / radix)
      break;
    number = number * radix + static_cast<unsigned int>(v);
    digits = true;
  }
  if (consumed) *consumed = i;
  const double result = static_cast<double>(number);
  return negative ? -result : result;
}

// ------------------------------------------------------ NumberFormatICU

int NumberFormatICU::Format(String& out, const Variant& value, int minDigits) {
  out.remove();
  if (value.GetType() == Variant::TLong64 || value.GetType() == Variant::TULong64)
    return NumberFormatHEX(10).Format(out, value, minDigits);
  if (!m_format) return 0;
  std::unique_ptr<icu::Formattable> formattable(CreateFormattable(value));
  if (!formattable) return 0;
  UErrorCode status = U_ZERO_ERROR;
  m_format->format(*formattable, out, status);
  if (U_FAILURE(status)) {
    out.remove();
    return 0;
  }
  return out.length();
}

int NumberFormatICU::Format(unsigned short* buffer, unsigned long capacity, const Variant& value,
                            int minDigits) {
  if (value.GetType() == Variant::TLong64 || value.GetType() == Variant::TULong64)
    return NumberFormatHEX(10).Format(buffer, capacity, value, minDigits);
  String text;
  Format(text, value, minDigits);
  return CopyToFormatBuffer(text, buffer, capacity, true);
}

double NumberFormatICU::UnFormat(const String& text, int* consumed) {
  icu::ParsePosition position(0);
  if (!m_format || text.isBogus()) {
    if (consumed) *consumed = 0;
    return 0;
  }
  icu::Formattable result;
  m_format->parse(text, result, position);
  if (consumed) *consumed = position.getIndex();
  if (position.getIndex() == 0) return 0;
  switch (result.getType()) {
    case icu::Formattable::kLong: return result.getLong();
    case icu::Formattable::kInt64: return static_cast<double>(result.getInt64());
    case icu::Formattable::kDouble: return result.getDouble();
    default: return 0;
  }
}

void NumberFormatICU::SetMaximumFractionDigits(int digits) {
  if (m_format) m_format->setMaximumFractionDigits(digits);
}

// ----------------------------------------------------------- factories

icu::Formattable* CreateFormattable(const Variant& value) {
  switch (value.GetType()) {
    case Variant::TDate:
      return new icu::Formattable(value.GetRealPayload(), icu::Formattable::kIsDate);
    case Variant::TDouble: return new icu::Formattable(value.GetRealPayload());
    case Variant::TLong:
      return new icu::Formattable(
          static_cast<int32_t>(static_cast<std::uint32_t>(value.GetWordPayload())));
    case Variant::TULong:
      return new icu::Formattable(
          static_cast<int64_t>(static_cast<std::uint32_t>(value.GetWordPayload())));
    case Variant::TString: return new icu::Formattable(*value.GetStringPayload());
    case Variant::TLong64:
    case Variant::TULong64: {
      String digits;
      NumberFormatHEX(10).Format(digits, value, 0);
      return new icu::Formattable(digits);
    }
    default: return nullptr;
  }
}

NumberFormat* CreateNumberFormat(fmt_type type) {
  if (type == fmt_icu) {
    if (!number_format_cpp::RoomForIcu()) return new NumberFormatICU(nullptr);
    UErrorCode status = U_ZERO_ERROR;
    icu::NumberFormat* format = icu::NumberFormat::createInstance(GetSystemLocale(), status);
    if (U_FAILURE(status)) {
      delete format;
      format = nullptr;
    }
    return new NumberFormatICU(format);
  }
  return new NumberFormatHEX(type == fmt_hex ? 16 : 10);
}

NumberFormat* CreateNumberFormat(const String& pattern) {
  if (!number_format_cpp::RoomForIcu()) return new NumberFormatICU(nullptr);
  UErrorCode status = U_ZERO_ERROR;
  auto* symbols = new icu::DecimalFormatSymbols(GetSystemLocale(), status);
  // The formatter takes the symbols, also when it fails.
  icu::DecimalFormat* format = new icu::DecimalFormat(pattern, symbols, status);
  if (U_FAILURE(status)) {
    delete format;
    format = nullptr;
  }
  return new NumberFormatICU(format);
}

}  // namespace Processor
