#include "fdisk/ver2c/format_message.h"

#include <clocale>
#include <cstdio>
#include <limits>

#include "common/numbers.h"
#include "common/text_table.h"
#include "fdisk/ver2c/fdisk_error.h"

namespace Fdisk {
namespace format_message_cpp { namespace {

constexpr unsigned long kNotFound = std::numeric_limits<unsigned long>::max();
constexpr unsigned short kQuote = 0xF800;
constexpr unsigned short kLessOrEqual = 0x2264;

[[noreturn]] void ThrowMalformed(unsigned long long location) {
  throw Fdisk::Error(location, ErrorCode::kInvalidParameter, TEXT_FDISK_ERROR_MESSAGE_TEMPLATE);
}

u16string Widen(const char* text) {
  u16string out;
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

u16string FromTable(const unsigned short* text) { return text ? u16string(text) : u16string(); }

// True when `text` is a plain number; `value` gets what was read.
bool ReadNumber(const u16string& text, unsigned long long& value) {
  value = 0;
  return TextToNumber(value, text.c_str(), 10);
}

} }  // namespace format_message_cpp

void TrimString(u16string& text) {
  const auto first = text.find_first_not_of(u' ');
  if (first == u16string::npos) {
    text.clear();
    return;
  }
  const auto last = text.find_last_not_of(u' ');
  text = text.substr(first, last - first + 1);
}

int Compare(const u16string& a, const u16string& b) {
  auto read = [](const u16string& text) {
    if (text.empty()) return std::numeric_limits<unsigned long long>::max();
    unsigned long long value = 0;
    TextToNumber(value, text.c_str(), 10);  // on failure: the digits read so far
    return value;
  };
  const unsigned long long x = read(a);
  const unsigned long long y = read(b);
  return x > y ? 1 : (x < y ? -1 : 0);
}

u16string SetCurrency(u16string text, unsigned long long digits) {
  const lconv* conv = std::localeconv();
  const u16string point = format_message_cpp::Widen(conv && conv->decimal_point ? conv->decimal_point : ".");
  const auto at = text.find(point);
  if (at == u16string::npos || point.empty()) return text;
  const unsigned long long keep = at + 1 + digits;
  return keep >= text.size() ? text : text.substr(0, keep);
}

void SubformatSimple::DoFormat(const u16string& value, u16string& result, u16string&) { result = value; }

void SubformatChoice::DoFormat(const u16string& value, u16string& result, u16string& parameters) {
  u16string limit, ops, text;
  u16string* current = &limit;
  bool quoted = false;

  // True when the clause chose a text; `result` then holds it.
  auto evaluate = [&]() {
    if (text.empty()) return false;
    const int c = Compare(value, limit);
    for (unsigned short op : ops) {
      const bool match = ((op == u'#' || op == format_message_cpp::kLessOrEqual) && c == 0) || (op == u'<' && c == 1) ||
                         (op == u'>' && c == -1);
      if (match) {
        result = text;
        return true;
      }
    }
    return false;
  };

  for (unsigned short ch : parameters) {
    if (ch == format_message_cpp::kQuote) {
      quoted = !quoted;
      if (current == &ops) current = &text;
      continue;
    }
    if (quoted) {
      current->push_back(ch);
      continue;
    }
    if (ch == u' ') {
      if (current == &limit) continue;
      current = &text;
      text.push_back(ch);
    } else if (ch == u'<' && current == &ops) {
      current = &text;
      text.push_back(ch);
    } else if (ch == u'#' || ch == u'>' || ch == format_message_cpp::kLessOrEqual || ch == u'<') {
      if (current == &text) {
        text.push_back(ch);
      } else {
        ops.push_back(ch);
        current = &ops;
      }
    } else if (ch == u'|') {
      if (current == &limit) {
        limit.push_back(ch);
      } else {
        if (evaluate()) return;
        limit.clear();
        ops.clear();
        text.clear();
        current = &limit;
      }
    } else {
      if (current == &ops) current = &text;
      current->push_back(ch);
    }
  }
  evaluate();
}

void SubformatBytesize::DoFormat(const u16string& value, u16string& result, u16string& parameters) {
  unsigned long long n = 0;
  unsigned long long precision = 0;
  // A size that is no number, or no precision to print it with, is a fault of
  // the template, not something to print as a bare unit.
  if (!format_message_cpp::ReadNumber(value, n) || !format_message_cpp::ReadNumber(parameters, precision) || precision == 0)
    format_message_cpp::ThrowMalformed(COMMON_LOCATION);

  double x = static_cast<double>(n);
  unsigned int divisions = 0;
  while (x >= 1024) {
    x /= 1024;
    ++divisions;
  }
  u16string unit;
  switch (divisions) {
    case 0: unit = format_message_cpp::FromTable(TEXT_FDISK_MARKUP_BYTES); break;
    case 1: unit = format_message_cpp::FromTable(TEXT_FDISK_MARKUP_KBYTES); break;
    case 2: unit = format_message_cpp::FromTable(TEXT_FDISK_MARKUP_MBYTES); break;
    case 3: unit = format_message_cpp::FromTable(TEXT_FDISK_MARKUP_GBYTES); break;
    case 4: unit = format_message_cpp::FromTable(TEXT_FDISK_MARKUP_TBYTES); break;
    default: break;
  }
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%f", x);
  result = SetCurrency(format_message_cpp::Widen(buffer), precision);
  if (divisions == 0) {
    const auto dot = result.find(u'.');
    if (dot != u16string::npos) result.erase(dot);
  }
  result.push_back(u' ');
  result += unit;
}

void SubformatCurrency::DoFormat(const u16string& value, u16string& result, u16string& parameters) {
  unsigned long long digits = 0;
  format_message_cpp::ReadNumber(parameters, digits);
  result = digits == 0 ? value : SetCurrency(value, digits);
}

FormatMessage::FormatMessage(const unsigned short* templateText)
    : m_text(templateText ? templateText : u16string()) {
  Register(format_message_cpp::Widen("simple").c_str(), new SubformatSimple);
  Register(format_message_cpp::Widen("choice").c_str(), new SubformatChoice);
  Register(format_message_cpp::Widen("bytesize").c_str(), new SubformatBytesize);
  Register(format_message_cpp::Widen("currency").c_str(), new SubformatCurrency);
}

FormatMessage::~FormatMessage() = default;

void FormatMessage::Register(const unsigned short* name, SubformatBase* subformat) {
  m_subformats[name ? u16string(name) : u16string()].reset(subformat);
}

FormatMessage& FormatMessage::operator<<(unsigned int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u", value);
  return Argument(format_message_cpp::Widen(buffer));
}

FormatMessage& FormatMessage::operator<<(unsigned long long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%llu", value);
  return Argument(format_message_cpp::Widen(buffer));
}

FormatMessage& FormatMessage::operator<<(const std::string& value) {
  u16string wide;
  for (char ch : value) wide.push_back(static_cast<unsigned char>(ch));
  return Argument(std::move(wide));
}

FormatMessage& FormatMessage::operator<<(const u16string& value) { return Argument(value); }

FormatMessage& FormatMessage::operator<<(const unsigned short* value) {
  return Argument(value ? u16string(value) : u16string());
}

FormatMessage& FormatMessage::Argument(u16string value) {
  ReplaceArguments(value);
  ++m_counter;
  return *this;
}

u16string FormatMessage::GetSection(unsigned long& position) const {
  if (position >= m_text.size()) format_message_cpp::ThrowMalformed(COMMON_LOCATION);
  if (m_text[position] == u'}') return u16string();
  int depth = 0;
  for (unsigned long i = position + 1; i < m_text.size(); ++i) {
    const unsigned short ch = m_text[i];
    if (ch == u'{') {
      ++depth;
    } else if (ch == u'}' && depth > 0) {
      --depth;
    } else if ((ch == u',' || ch == u'}') && depth == 0) {
      u16string section = m_text.substr(position + 1, i - position - 1);
      position = i;
      return section;
    }
  }
  position = format_message_cpp::kNotFound;
  return u16string();
}

void FormatMessage::ReplaceArguments(u16string& value) {
  unsigned long from = 0;
  for (;;) {
    const auto b = m_text.find(u'{', from);
    if (b == u16string::npos) return;
    unsigned long p = b;
    const u16string index = GetSection(p);
    // A placeholder that is never closed leaves the rest of the text alone.
    if (p == format_message_cpp::kNotFound) return;
    unsigned long long number = 0;
    if (!format_message_cpp::ReadNumber(index, number) || static_cast<int>(number) != m_counter) {
      from = p + 1;
      continue;
    }
    u16string name = GetSection(p);
    if (p == format_message_cpp::kNotFound) format_message_cpp::ThrowMalformed(COMMON_LOCATION);
    TrimString(name);
    if (name.empty()) name = format_message_cpp::Widen("simple");
    u16string parameters = GetSection(p);
    if (p == format_message_cpp::kNotFound) format_message_cpp::ThrowMalformed(COMMON_LOCATION);
    u16string result;
    const auto it = m_subformats.find(name);
    if (it != m_subformats.end() && it->second) it->second->DoFormat(value, result, parameters);
    m_text = m_text.substr(0, b) + result + m_text.substr(p + 1);
    from = b + result.size();
  }
}

}  // namespace Fdisk
