// The subformats that write values through the number, date, size and
// time-span formatters and the word break iterator.

#include <cstdlib>
#include <memory>
#include <string>

#include "common/text_table.h"
#include "processor/break_iterator.h"
#include "processor/date.h"
#include "processor/date_format.h"
#include "processor/error_format.h"
#include "processor/message_format.h"
#include "processor/number_format.h"
#include "processor/size_format.h"
#include "processor/variant.h"

namespace Processor {

namespace message_subformats_cpp { namespace {

int AppendText(String& out, const unsigned short* text) {
  out.append(String(text));
  return out.length();
}

long ReadMaximum(const String& text) {
  std::string narrow;
  for (int32_t i = 0; i < text.length(); ++i) {
    const char c = static_cast<char>(text.charAt(i) & 0xFF);
    if (c == 0) break;
    narrow.push_back(c);
  }
  return std::strtol(narrow.c_str(), nullptr, 10);
}

} }  // namespace message_subformats_cpp

SubformatSimple::SubformatSimple() = default;
SubformatSimple::~SubformatSimple() = default;

int SubformatSimple::DoIt(const Variant* arg, String& out, String*) {
  switch (arg->GetType()) {
    case Variant::TDate: {
      if (!m_date) m_date.reset(CreateDateTimeFormat(dp_short));
      String text;
      if (!m_date || m_date->Format(text, Date(arg->GetRealPayload())) == 0)
        return message_subformats_cpp::AppendText(out, TEXT_MESSAGE_FORMAT_UNKNOWN);
      out.append(text);
      return out.length();
    }
    case Variant::TDouble:
    case Variant::TLong:
    case Variant::TULong:
    case Variant::TLong64:
    case Variant::TULong64: {
      if (!m_number) m_number.reset(CreateNumberFormat(fmt_icu));
      String text;
      if (!m_number || m_number->Format(text, *arg, 0) == 0) return message_subformats_cpp::AppendText(out, TEXT_MESSAGE_FORMAT_UNKNOWN);
      out.append(text);
      return out.length();
    }
    case Variant::TString:
      if (const String* text = arg->GetStringPayload(); text && !text->isBogus()) out.append(*text);
      return out.length();
    case Variant::TInterface:
      // No object of this system answers the property-access interface
      // through which an object's name would be read.
      return message_subformats_cpp::AppendText(out, TEXT_MESSAGE_FORMAT_UNKNOWN_INTERFACE);
    case Variant::TBinary:
      return message_subformats_cpp::AppendText(out, TEXT_MESSAGE_FORMAT_BINARY_DATA);
    case Variant::TIdentifier: {
      const std::string* text = arg->GetIdentifierPayload();
      if (text) out.append(NarrowToString(text->data(), text->size()));
      return out.length();
    }
    case Variant::TBool:
      out.append(arg->GetWordPayload() != 0 ? String(u"true") : String(u"false"));
      return out.length();
    case Variant::TError:
      out.append(DoErrorFormat(arg->GetErrorPayload()));
      return out.length();
    case Variant::TEmpty:
      return message_subformats_cpp::AppendText(out, TEXT_MESSAGE_FORMAT_VOID);
    default:
      return message_subformats_cpp::AppendText(out, TEXT_MESSAGE_FORMAT_UNKNOWN);
  }
}

int SubformatNumber::DoIt(const Variant* arg, String& out, String* parts) {
  std::unique_ptr<NumberFormat> format;
  if (parts[3] == String(u"integer"))
    format.reset(CreateNumberFormat(parts[4]));
  else if (parts[3] == String(u"hex"))
    format.reset(CreateNumberFormat(fmt_hex));
  else if (parts[3] == String(u"simple"))
    format.reset(CreateNumberFormat(fmt_simple));
  else
    format.reset(CreateNumberFormat(fmt_icu));
  if (!format) return 0;
  String text;
  if (format->Format(text, *arg, 0) == 0) return 0;
  out.append(text);
  return out.length();
}

SubformatDate::SubformatDate(DateFormatType kind) : m_kind(kind) {}
SubformatDate::~SubformatDate() = default;

int SubformatDate::DoIt(const Variant* arg, String& out, String* parts) {
  const String& style = parts[3];
  // "universal" names the fixed UTC form, so an event can show a time the
  // same whatever zone the host runs in.
  const int pattern = style == String(u"full") ? dp_full
                      : style == String(u"long") ? dp_long
                      : style == String(u"medium") ? dp_medium
                      : style == String(u"universal") ? dp_universal
                                                      : dp_short;
  double value = 0;
  switch (arg->GetType()) {
    case Variant::TDate:
    case Variant::TDouble:
      value = arg->GetRealPayload();
      break;
    case Variant::TLong:
      value = static_cast<double>(static_cast<std::int32_t>(arg->GetWordPayload() & 0xFFFFFFFFu)) * 1000.0;
      break;
    case Variant::TULong:
      value = static_cast<double>(static_cast<std::uint32_t>(arg->GetWordPayload() & 0xFFFFFFFFu)) * 1000.0;
      break;
    case Variant::TLong64:
      value = static_cast<double>(static_cast<std::int64_t>(arg->GetWordPayload()));
      break;
    case Variant::TULong64:
      value = static_cast<double>(arg->GetWordPayload());
      break;
    case Variant::TString:
      if (const String* text = arg->GetStringPayload(); text && !text->isBogus()) out.append(*text);
      return out.length();
    default:
      return message_subformats_cpp::AppendText(out, TEXT_MESSAGE_FORMAT_INVALID_DATE);
  }
  if (pattern != m_pattern) {
    m_format.reset();
    m_pattern = pattern;
  }
  if (!m_format) {
    const auto p = static_cast<DatePattern>(pattern);
    m_format.reset(m_kind == dft_date ? CreateDateFormat(p) : m_kind == dft_time ? CreateTimeFormat(p)
                                                                                : CreateDateTimeFormat(p));
  }
  String text;
  if (!m_format || m_format->Format(text, Date(value)) == 0) return 0;
  out.append(text);
  return out.length();
}

SubformatSize::SubformatSize() : m_format(CreateSizeFormat()) {}
SubformatSize::~SubformatSize() = default;

int SubformatSize::DoIt(const Variant* arg, String& out, String* parts) {
  const double value = arg->ToDouble();
  const String& style = parts[3];
  const SizeUnit unit = style == String(u"bytes") ? su_bytes
                        : style == String(u"KB")  ? su_kb
                        : style == String(u"MB")  ? su_mb
                        : style == String(u"GB")  ? su_gb
                        : style == String(u"TB")  ? su_tb
                                                  : su_auto;
  String text;
  if (m_format) m_format->Format(text, value, unit, -1);
  out.append(text);
  return out.length();
}

SubformatTimeSpan::SubformatTimeSpan() : m_format(CreateTimeSpanFormat()) {}
SubformatTimeSpan::~SubformatTimeSpan() = default;

int SubformatTimeSpan::DoIt(const Variant* arg, String& out, String*) {
  unsigned int milliseconds = 0;
  switch (arg->GetType()) {
    case Variant::TDouble: {
      // Truncated to a whole number, then taken as 32 bits; a value beyond
      // 64 bits (or NaN) has no whole number and counts as 0.
      const double d = arg->GetRealPayload();
      const bool inRange = d > -9223372036854775808.0 && d < 9223372036854775808.0;
      milliseconds = inRange ? static_cast<unsigned int>(static_cast<long long>(d)) : 0;
      break;
    }
    case Variant::TLong:
    case Variant::TULong:
    case Variant::TLong64:
    case Variant::TULong64:
      milliseconds = static_cast<unsigned int>(arg->GetWordPayload());
      break;
    default:
      return message_subformats_cpp::AppendText(out, TEXT_MESSAGE_FORMAT_INVALID_TIME_SPAN);
  }
  String text;
  if (!m_format || m_format->Format(text, milliseconds, false) == 0) return 0;
  out.append(text);
  return out.length();
}

int SubformatEllipsis::DoIt(const Variant* arg, String& out, String* parts) {
  const String text = arg->ToString();
  const long maximum = message_subformats_cpp::ReadMaximum(parts[3]);
  if (maximum <= 3 || text.length() <= maximum) {
    out.append(text);
    return out.length();
  }
  const long limit = maximum - 3;
  String prefix;
  std::unique_ptr<BreakIterator> words(CreateBreakIterator(bi_word));
  if (words) {
    words->parse(text);
    for (; words->valid() && words->position() <= limit; words->next())
      prefix = String(text, 0, words->position());
  }
  if (prefix.isEmpty()) prefix = String(text, 0, static_cast<int32_t>(limit));
  out.append(prefix);
  out.append(u"...");
  return out.length();
}

}  // namespace Processor
