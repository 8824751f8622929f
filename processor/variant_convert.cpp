// Variant conversions: every value read as every other type, the number and
// boolean syntax accepted from text, and the text written for numbers,
// dates and bytes.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/uchar.h>

#include "common/base64.h"
#include "common/text_table.h"
#include "processor/date_format.h"
#include "processor/error_format.h"
#include "processor/number_format.h"
#include "processor/protected_object.h"
#include "processor/singleton.h"
#include "processor/size_format.h"
#include "processor/string.h"
#include "processor/variant.h"

namespace Processor {

namespace variant_convert_cpp { namespace {

// The zero threshold of every double test: the gap between 1 and the next
// double.
constexpr double kEpsilon = 2.220446049250313e-16;

// The process-wide number writers and readers of the conversions. ICU's
// formatters keep state while they work, and conversions run on any thread:
// every use holds the holder's lock.
class FormattersHolder : public Singleton<FormattersHolder, true>, public ProtectedObject {
 public:
  NumberFormat* Hex() const noexcept { return m_hex.get(); }
  NumberFormat* Plain() const noexcept { return m_plain.get(); }
  NumberFormat* Locale() const noexcept { return m_locale.get(); }
  SizeFormat* Size() const noexcept { return m_size.get(); }

 private:
  friend class Singleton<FormattersHolder, true>;
  FormattersHolder()
      : m_hex(CreateNumberFormat(fmt_hex)),
        m_plain(CreateNumberFormat(fmt_simple)),
        m_locale(CreateNumberFormat(fmt_icu)),
        m_size(new SizeFormatImpl()) {}
  ~FormattersHolder() override = default;

  std::unique_ptr<NumberFormat> m_hex;
  std::unique_ptr<NumberFormat> m_plain;
  std::unique_ptr<NumberFormat> m_locale;
  std::unique_ptr<SizeFormat> m_size;
};

// Truncations toward zero with the documented result for values outside
// the width (and NaN): the most negative value.
std::int64_t Truncate64(double d) {
  if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

std::int32_t Truncate32(double d) {
  if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(d);
}

// To unsigned 64 bits: values from 2^63 up keep their full range, negative
// ones wrap as two's complement.
std::uint64_t TruncateUnsigned64(double d) {
  if (d >= 9223372036854775808.0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
  return static_cast<std::uint64_t>(Truncate64(d));
}

String Widen(const std::string& bytes) {
  String out;
  for (char c : bytes) out.append(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

std::int32_t Low32(std::uint64_t word) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)); }

[[noreturn]] void Fail(const Variant& value, Variant::Type target) {
  throw Variant::FormatConversionError(value, target);
}

// A text that fails to parse is named as a TString of that text.
[[noreturn]] void FailText(const String& text, Variant::Type target) { Fail(Variant(text), target); }

const String& TextOf(const Variant& value, String& widened) {
  if (value.GetType() == Variant::TIdentifier) {
    widened = Widen(*value.GetIdentifierPayload());
    return widened;
  }
  return *value.GetStringPayload();
}

} }  // namespace variant_convert_cpp

// ---------------------------------------------------------------------------
// Text to values.

bool Variant::TryRepresentStringAsReal(const String& text, double& value) {
  String trimmed(text);
  trimmed.trim();
  if (trimmed.isEmpty()) return false;
  const char16_t first = trimmed.charAt(0);
  if (first < u'0' || first > u'9') return false;
  AutoRef<variant_convert_cpp::FormattersHolder> holder = variant_convert_cpp::FormattersHolder::GetInstance();
  if (!holder) return false;
  ProtectedLock guard(*holder);
  int consumed = 0;
  if (holder->Plain()) {
    const double v = holder->Plain()->UnFormat(text, &consumed);
    if (consumed == trimmed.length()) {
      value = v;
      return true;
    }
  }
  consumed = 0;
  if (holder->Size()) {
    const double v = holder->Size()->UnFormat(text, &consumed, su_bytes);
    if (consumed == trimmed.length()) {
      value = v;
      return true;
    }
  }
  return false;
}

double Variant::StringToDouble(const String& text) {
  double v = 0;
  if (!TryRepresentStringAsReal(text, v)) variant_convert_cpp::FailText(text, TDouble);
  return v;
}

int Variant::StringToLong(const String& text) {
  double v = 0;
  if (!TryRepresentStringAsReal(text, v)) variant_convert_cpp::FailText(text, TLong);
  return variant_convert_cpp::Truncate32(v);
}

unsigned int Variant::StringToULong(const String& text) {
  double v = 0;
  if (!TryRepresentStringAsReal(text, v)) variant_convert_cpp::FailText(text, TULong);
  return static_cast<unsigned int>(static_cast<std::uint64_t>(variant_convert_cpp::Truncate64(v)));
}

long long Variant::StringToLong64(const String& text) {
  double v = 0;
  if (!TryRepresentStringAsReal(text, v)) variant_convert_cpp::FailText(text, TLong64);
  return variant_convert_cpp::Truncate64(v);
}

unsigned long long Variant::StringToULong64(const String& text) {
  double v = 0;
  if (!TryRepresentStringAsReal(text, v)) variant_convert_cpp::FailText(text, TULong64);
  return variant_convert_cpp::TruncateUnsigned64(v);
}

bool Variant::StringToBool(const String& text) {
  static const struct {
    const char16_t* word;
    bool value;
  } kWords[] = {{u"true", true}, {u"false", false}, {u"1", true}, {u"0", false}, {u"on", true}, {u"off", false}};
  for (const auto& w : kWords)
    if (text.caseCompare(icu::UnicodeString(w.word), U_FOLD_CASE_DEFAULT) == 0) return w.value;
  double v = 0;
  if (!TryRepresentStringAsReal(text, v)) variant_convert_cpp::FailText(text, TBool);
  return std::fabs(v) > variant_convert_cpp::kEpsilon;
}

Date Variant::StringToDate(const String& text) {
  static const DatePattern kPatterns[] = {dp_universal, dp_short, dp_medium, dp_long, dp_full};
  for (DatePattern p : kPatterns) {
    std::unique_ptr<DateFormat> format(CreateDateTimeFormat(p));
    if (!format) continue;
    Date date;
    if (format->UnFormat(text, date) == 0) return date;
  }
  variant_convert_cpp::FailText(text, TDate);
}

std::string Variant::StringToIdentifier(const String& text) {
  std::string out;
  out.reserve(static_cast<std::size_t>(text.length()));
  for (int32_t i = 0; i < text.length(); ++i) out.push_back(static_cast<char>(text.charAt(i) & 0xFF));
  return out;
}

String Variant::VariantToString(const Variant& value, bool plain) {
  if (value.GetType() == TDate) {
    if (value.GetRealPayload() == 0) return String();
    std::unique_ptr<DateFormat> format(CreateDateTimeFormat(dp_short));
    String out;
    if (format) format->Format(out, Date(value.GetRealPayload()));
    return out;
  }
  if (value.GetType() == TBool) return value.GetWordPayload() != 0 ? String(u"true") : String(u"false");
  AutoRef<variant_convert_cpp::FormattersHolder> holder = variant_convert_cpp::FormattersHolder::GetInstance();
  String out;
  if (!holder) return out;
  ProtectedLock guard(*holder);
  NumberFormat* format = plain ? holder->Plain() : holder->Locale();
  if (format) format->Format(out, value, 0);
  return out;
}

bool Variant::IsVariantEmpty(const Variant& value) noexcept {
  switch (value.GetType()) {
    case TString:
      return value.GetStringPayload()->length() == 0;
    case TBinary:
      return value.GetBinaryPayload() == nullptr || value.GetBinaryPayload()->GetLength() == 0;
    case TIdentifier:
      return value.GetIdentifierPayload()->empty();
    case TEmpty:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Integer targets.

int Variant::ToLong() const {
  String widened;
  switch (m_type) {
    case TDate: return variant_convert_cpp::Low32(static_cast<std::uint64_t>(variant_convert_cpp::Truncate64(m_payload.real / 1000.0)));
    case TDouble: return variant_convert_cpp::Truncate32(m_payload.real);
    case TLong: case TULong: case TLong64: case TULong64: return variant_convert_cpp::Low32(m_payload.word);
    case TString: case TIdentifier: return StringToLong(variant_convert_cpp::TextOf(*this, widened));
    case TInterface: return FromInterface<int>(TLong);
    case TBool: return m_payload.word != 0 ? 1 : 0;
    default: variant_convert_cpp::Fail(*this, TLong);
  }
}

unsigned int Variant::ToULong() const {
  String widened;
  switch (m_type) {
    case TDate: return static_cast<unsigned int>(static_cast<std::uint64_t>(variant_convert_cpp::Truncate64(m_payload.real / 1000.0)));
    case TDouble: return static_cast<unsigned int>(static_cast<std::uint64_t>(variant_convert_cpp::Truncate64(m_payload.real)));
    case TLong: case TULong: case TLong64: case TULong64: return static_cast<unsigned int>(m_payload.word);
    case TString: case TIdentifier: return StringToULong(variant_convert_cpp::TextOf(*this, widened));
    case TInterface: return FromInterface<unsigned int>(TULong);
    case TBool: return m_payload.word != 0 ? 1 : 0;
    default: variant_convert_cpp::Fail(*this, TULong);
  }
}

long long Variant::ToLong64() const {
  String widened;
  switch (m_type) {
    case TDate: return variant_convert_cpp::Truncate64(m_payload.real / 1000.0);
    case TDouble: return variant_convert_cpp::Truncate64(m_payload.real);
    case TLong: case TULong: case TLong64: case TULong64: return static_cast<long long>(m_payload.word);
    case TString: case TIdentifier: return StringToLong64(variant_convert_cpp::TextOf(*this, widened));
    case TInterface: return FromInterface<long long>(TLong64);
    case TBool: return m_payload.word != 0 ? 1 : 0;
    default: variant_convert_cpp::Fail(*this, TLong64);
  }
}

unsigned long long Variant::ToULong64() const {
  String widened;
  switch (m_type) {
    case TDate: return static_cast<unsigned long long>(variant_convert_cpp::Truncate64(m_payload.real / 1000.0));
    case TDouble: return variant_convert_cpp::TruncateUnsigned64(m_payload.real);
    case TLong: case TULong: case TLong64: case TULong64: return m_payload.word;
    case TString: case TIdentifier: return StringToULong64(variant_convert_cpp::TextOf(*this, widened));
    case TInterface: return FromInterface<unsigned long long>(TULong64);
    case TBool: return m_payload.word != 0 ? 1 : 0;
    default: variant_convert_cpp::Fail(*this, TULong64);
  }
}

unsigned char Variant::ToByte() const {
  const unsigned int value = ToULong();
  if (value > 255) {
    // Built like the conversion error, the target named by a text.
    Variant::Error error = FormatConversionError(*this, TVariant);
    const String shown = error.GetWString("Value") ? String(error.GetWString("Value")) : String();
    const Common::WString wideValue = shown.ToWString();
    const Common::ErrorFieldValue fields[] = {
        {"ValueType", Common::ErrorFieldType::Narrow, 0, GetTypeName(m_type), {}},
        {"Value", Common::ErrorFieldType::Wide, 0, {}, wideValue},
        {"TargetType", Common::ErrorFieldType::Narrow, 0, "Byte", {}},
    };
    const Common::WString text = String(TEXT_ERROR_VARIANT_CONVERSION).ToWString();
    throw Common::MakeFieldError(COMMON_LOCATION, kConversionErrorCode, text, "ValueType,Value,TargetType,$module",
                                 fields, 3);
  }
  return static_cast<unsigned char>(value);
}

// ---------------------------------------------------------------------------
// Double, date, boolean and text targets.

double Variant::ToDouble() const {
  String widened;
  switch (m_type) {
    case TDate: case TDouble: return m_payload.real;
    case TLong: case TLong64: return static_cast<double>(static_cast<std::int64_t>(m_payload.word));
    case TULong: case TULong64: return static_cast<double>(m_payload.word);
    case TString: case TIdentifier: return StringToDouble(variant_convert_cpp::TextOf(*this, widened));
    case TInterface: return FromInterface<double>(TDouble);
    case TBool: return m_payload.word != 0 ? 1.0 : 0.0;
    default: variant_convert_cpp::Fail(*this, TDouble);
  }
}

Date Variant::ToDate() const {
  String widened;
  switch (m_type) {
    case TDate: case TDouble: return Date(m_payload.real);
    case TLong: case TLong64: case TULong: case TULong64:
      return Date(static_cast<double>(static_cast<std::int64_t>(m_payload.word)) * 1000.0);
    case TString: case TIdentifier: return StringToDate(variant_convert_cpp::TextOf(*this, widened));
    case TInterface: return FromInterface<Date>(TDate);
    default: variant_convert_cpp::Fail(*this, TDate);
  }
}

bool Variant::ToBool() const {
  String widened;
  switch (m_type) {
    case TDate: return true;
    case TDouble: return std::fabs(m_payload.real) > variant_convert_cpp::kEpsilon;
    case TLong: case TULong: case TLong64: case TULong64: return m_payload.word != 0;
    case TString: case TIdentifier: return StringToBool(variant_convert_cpp::TextOf(*this, widened));
    case TInterface: return m_payload.object != nullptr;
    case TBool: return m_payload.word != 0;
    case TEmpty: return false;
    default: variant_convert_cpp::Fail(*this, TBool);
  }
}

String Variant::ToString() const {
  switch (m_type) {
    case TDate: case TDouble: case TLong: case TULong: case TBool: return VariantToString(*this, false);
    case TLong64: case TULong64: return VariantToString(*this, true);
    case TString: return *m_payload.text;
    case TIdentifier: return variant_convert_cpp::Widen(*m_payload.identifier);
    case TBinary: {
      const Binary* b = m_payload.binary;
      if (b == nullptr || b->GetLength() == 0) return String();
      const std::basic_string<char16_t> text = Base64::EncodeToString<char16_t>(b->GetData(), b->GetLength());
      return String(text.data(), static_cast<int32_t>(text.size()));
    }
    case TInterface: return FromInterface<String>(TString);
    case TEmpty: return String();
    default: variant_convert_cpp::Fail(*this, TString);
  }
}

std::string Variant::ToIdentifier() const {
  switch (m_type) {
    case TString: return StringToIdentifier(*m_payload.text);
    case TIdentifier: return *m_payload.identifier;
    case TBinary: {
      const Binary* b = m_payload.binary;
      if (b == nullptr || b->GetLength() == 0) return std::string();
      return std::string(reinterpret_cast<const char*>(b->GetData()), b->GetLength());
    }
    case TInterface: return FromInterface<std::string>(TIdentifier);
    case TEmpty: return std::string();
    case TVariant: case TError: variant_convert_cpp::Fail(*this, TIdentifier);
    default: return StringToIdentifier(ToString());
  }
}

// ---------------------------------------------------------------------------
// Binary, emptiness and the generic conversion.

AutoRef<Binary> Variant::ToBinary() const {
  switch (m_type) {
    case TString: {
      const String& text = *m_payload.text;
      const std::size_t units = static_cast<std::size_t>(text.length());
      const std::size_t reserved = units > 3 ? units / 4 * 3 : 0;
      std::vector<unsigned char> bytes(Base64::MaxDecodedLength(units) + 1);
      const char16_t* begin = text.getBuffer();
      unsigned char* end = Base64::Decode(bytes.data(), begin, begin + units);
      if (end == nullptr) variant_convert_cpp::Fail(*this, TBinary);
      const std::size_t produced = static_cast<std::size_t>(end - bytes.data());
      const std::size_t length = produced < reserved ? produced : reserved;
      return MakeRef<Binary>(length ? bytes.data() : nullptr, static_cast<unsigned int>(length));
    }
    case TBinary: return AutoRef<Binary>(m_payload.binary);
    case TIdentifier:
      return MakeRef<Binary>(m_payload.identifier->data(), static_cast<unsigned int>(m_payload.identifier->size()));
    case TEmpty: return MakeRef<Binary>(nullptr, 0u);
    default: variant_convert_cpp::Fail(*this, TBinary);
  }
}

void Variant::ToEmpty() const {
  if (m_type == TInterface ? m_payload.object == nullptr : IsVariantEmpty(*this)) return;
  variant_convert_cpp::Fail(*this, TEmpty);
}

namespace variant_convert_cpp { namespace {

// The values that stand for "no object" where an object is asked for.
bool IsNullReference(const Variant& v) {
  switch (v.GetType()) {
    case Variant::TEmpty: return true;
    case Variant::TDouble: return v.GetValue<double>() < kEpsilon;
    case Variant::TLong:
    case Variant::TULong:
    case Variant::TLong64:
    case Variant::TULong64: return v.ToULong64() == 0;
    default: return false;
  }
}

} }  // namespace variant_convert_cpp

AutoRef<Interface> Variant::ToInterface() const {
  if (m_type == TInterface) {
    if (!m_payload.object || !m_meta) return AutoRef<Interface>();
    return AutoRef<Interface>(m_meta->ToInterfaceUnsafe(m_payload.object));
  }
  if (variant_convert_cpp::IsNullReference(*this)) return AutoRef<Interface>();
  variant_convert_cpp::Fail(*this, TInterface);
}

InterfaceResult Variant::ToObject() const {
  if (m_type == TInterface) {
    if (!m_payload.object || !m_meta) return InterfaceResult();
    m_meta->Capture(m_payload.object);
    return InterfaceResult(m_payload.object, m_meta);
  }
  if (variant_convert_cpp::IsNullReference(*this)) return InterfaceResult();
  variant_convert_cpp::Fail(*this, TInterface);
}

Variant Variant::Convert(Type target) const {
  if (target == m_type || target == TVariant) return Variant(*this);
  switch (target) {
    case TInterface: {
      const AutoRef<Interface> object = ToInterface();
      if (!object) return Variant();
      return Variant(object);
    }
    case TDate: return Variant(ToDate());
    case TDouble: return Variant(ToDouble());
    case TLong: return Variant(ToLong());
    case TULong: return Variant(ToULong());
    case TString: return Variant(ToString());
    case TLong64: return Variant(ToLong64());
    case TULong64: return Variant(ToULong64());
    case TIdentifier: return Variant(ToIdentifier());
    case TBool: return Variant(ToBool());
    case TBinary: return Variant(ToBinary());
    case TEmpty: ToEmpty(); return Variant();
    default: variant_convert_cpp::Fail(*this, target);
  }
}

}  // namespace Processor
