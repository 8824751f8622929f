#include "processor/message_format.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/env.h"
#include "common/text_table.h"
#include "processor/error_format.h"
#include "processor/number_format.h"
#include "processor/variant.h"

namespace Processor {

namespace message_format_cpp { namespace {

bool IsWhite(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v'; }

// The text read as strtol reads it (leading white space and a sign accepted,
// reading stops at the first non-digit, no digits give 0), each unit
// narrowed to its low byte; a value beyond `long` saturates.
long ReadInteger(const String& text) {
  std::string narrow;
  narrow.reserve(static_cast<std::size_t>(text.length()));
  for (int32_t i = 0; i < text.length(); ++i) {
    const char c = static_cast<char>(text.charAt(i) & 0xFF);
    if (c == 0) break;
    narrow.push_back(c);
  }
  return std::strtol(narrow.c_str(), nullptr, 10);
}

String Trimmed(const String& text) {
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && IsWhite(text.charAt(begin))) ++begin;
  while (end > begin && IsWhite(text.charAt(end - 1))) --end;
  return String(text, begin, end - begin);
}

} }  // namespace message_format_cpp

// ---------------------------------------------------------------------------
// The scanner.

MessageFormatImpl::MessageFormatImpl() {
  Register(String(u"number"), new SubformatNumber());
  Register(String(u"date"), new SubformatDate(dft_date));
  Register(String(u"time"), new SubformatDate(dft_time));
  Register(String(u"date_time"), new SubformatDate(dft_date_time));
  Register(String(u"choice"), new SubformatChoice());
  Register(String(u"concord"), new SubformatConcord());
  Register(String(u"error"), new SubformatError());
  Register(String(u"size"), new SubformatSize());
  Register(String(u"ellipsis"), new SubformatEllipsis());
  Register(String(u"path_ellipsis"), new SubformatPathEllipsis());
  Register(String(u"time_span"), new SubformatTimeSpan());
}

MessageFormatImpl::~MessageFormatImpl() = default;

void MessageFormatImpl::Register(const String& keyword, SubformatBase* subformat) {
  m_subformats[keyword].reset(subformat);
}

int MessageFormatImpl::Format(String& out, const String& pattern, const Variant* args, int count) {
  m_budget = m_limit > 0 ? m_limit : -1;
  int position = 0;
  ApplyFormat(pattern, position, args, count, out, 0);
  return out.length();
}

int MessageFormatImpl::Format(unsigned short* buffer, unsigned long capacity, const unsigned short* pattern,
                              unsigned long patternLength, const Variant* args, int count) {
  String text;
  if (pattern != nullptr) {
    unsigned long length = patternLength;
    if (static_cast<unsigned int>(patternLength) == 0xFFFFFFFFu) {
      length = 0;
      while (pattern[length] != 0) ++length;
    }
    if (length > static_cast<unsigned long>(INT32_MAX)) length = INT32_MAX;
    const String source(pattern, static_cast<int32_t>(length));
    Format(text, source, args, count);
  }
  if (buffer != nullptr) {
    const unsigned long length = static_cast<unsigned long>(text.length());
    const unsigned long copied = length < capacity ? length : capacity;
    for (unsigned long i = 0; i < copied; ++i) buffer[i] = text.charAt(static_cast<int32_t>(i));
    if (length < capacity) buffer[length] = 0;
  }
  return text.length();
}

bool MessageFormatImpl::ApplyFormat(const String& pattern, int& position, const Variant* args, int count,
                                    String& out, int depth) {
  String parts[5];
  int part = 0;
  bool inside = false;
  bool quoted = false;
  int start = position;
  const int length = pattern.length();
  for (; position < length; ++position) {
    const char16_t c = pattern.charAt(position);
    if (c == kTemplateQuote) {
      quoted = !quoted;
      if (part != 0) parts[part].append(c);
      continue;
    }
    if (quoted) {
      parts[part].append(c);
      continue;
    }
    if (c == u'{') {
      if (!inside) {
        inside = true;
        part = 1;
        start = position;
        continue;
      }
      if (depth + 2 > kMaxNesting) {
        // Too deep to format: the nested placeholder is copied as it stands,
        // through its own closing brace.
        int level = 0;
        bool q = false;
        const int from = position;
        for (; position < length; ++position) {
          const char16_t d = pattern.charAt(position);
          if (d == kTemplateQuote) q = !q;
          if (q) continue;
          if (d == u'{') ++level;
          if (d == u'}' && --level == 0) break;
        }
        if (position == length) break;
        parts[part].append(pattern, from, position + 1 - from);
        continue;
      }
      String inner;
      if (!ApplyFormat(pattern, position, args, count, inner, depth + 1)) break;
      parts[part].append(inner);
      continue;
    }
    if (c == u'}' && inside) {
      DoFormat(parts, part, args, count, out);
      if (depth > 0) return true;
      for (String& p : parts) p.remove();
      inside = false;
      part = 0;
      continue;
    }
    if (c == u',' && inside) {
      if (part < 4) ++part;
      continue;
    }
    parts[part].append(c);
  }
  if (inside) {
    // An open placeholder at the end: the text before it, then the
    // placeholder as it was written.
    out.append(parts[0]);
    out.append(pattern, start, length - start);
  } else {
    out.append(parts[0]);
  }
  return false;
}

void MessageFormatImpl::DoFormat(String* parts, int lastPart, const Variant* args, int count, String& out) {
  out.append(parts[0]);
  const long index = message_format_cpp::ReadInteger(parts[1]);
  if (index < 0 || index >= count || args == nullptr) {
    out.append(u'{');
    out.append(parts[1]);
    out.append(u'}');
    return;
  }
  if (m_budget == 0) return;
  const Variant* arg = &args[index];
  const int32_t before = out.length();
  if (lastPart < 2) {
    if (!m_simple) m_simple = std::make_unique<SubformatSimple>();
    m_simple->DoIt(arg, out, parts);
  } else {
    const auto found = m_subformats.find(message_format_cpp::Trimmed(parts[2]));
    if (found == m_subformats.end() || !found->second) return;
    found->second->DoIt(arg, out, parts);
  }
  if (m_budget > 0) {
    const long long used = out.length() > before ? out.length() - before : 0;
    m_budget = used >= m_budget ? 0 : m_budget - used;
  }
}

MessageFormat* CreateMessageFormat() { return new MessageFormatImpl(); }

String FormatMessageText(const String& pattern, const Variant* args, int count) {
  MessageFormatImpl format;
  String out;
  format.Format(out, pattern, args, count);
  return out;
}

// ---------------------------------------------------------------------------
// Choice and concord.

double SubformatChoice::Amount(const Variant* arg) {
  switch (arg->GetType()) {
    case Variant::TDate:
    case Variant::TDouble:
      return arg->GetRealPayload();
    case Variant::TLong:
      return static_cast<double>(static_cast<std::int32_t>(arg->GetWordPayload() & 0xFFFFFFFFu));
    case Variant::TULong:
      return static_cast<double>(static_cast<std::uint32_t>(arg->GetWordPayload() & 0xFFFFFFFFu));
    case Variant::TLong64:
      return static_cast<double>(static_cast<std::int64_t>(arg->GetWordPayload()));
    case Variant::TULong64:
      return static_cast<double>(arg->GetWordPayload());
    case Variant::TString: {
      const String* text = arg->GetStringPayload();
      return text ? text->length() : 0;
    }
    case Variant::TBool:
      return arg->GetWordPayload() != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int SubformatChoice::Parse(const Variant* arg, String& out, const String& style) {
  enum State { kLimit, kRelation, kText };
  String pieces[3];
  State state = kLimit;
  bool quoted = false;
  int result = 0;
  m_matched = false;
  for (int32_t i = 0; i < style.length(); ++i) {
    const char16_t c = style.charAt(i);
    if (c == kTemplateQuote) {
      quoted = !quoted;
      if (state == kRelation) state = kText;
      continue;
    }
    if (quoted) {
      pieces[state].append(c);
      continue;
    }
    switch (c) {
      case u' ':
        if (state == kRelation) state = kText;
        if (state == kText) pieces[kText].append(c);
        break;
      case u'#':
      case u'>':
      case 0x2264:
        if (state == kText) {
          pieces[kText].append(c);
        } else {
          pieces[kRelation].append(c);
          state = kRelation;
        }
        break;
      case u'<':
        if (state == kRelation) {
          pieces[kText].append(c);
          state = kText;
        } else if (state == kLimit) {
          pieces[kRelation].append(c);
          state = kRelation;
        } else {
          pieces[kText].append(c);
        }
        break;
      case u'|':
        if (state == kLimit) {
          pieces[kLimit].append(c);
          break;
        }
        result = DoChoice(arg, out, pieces);
        if (m_matched) return result;
        for (String& p : pieces) p.remove();
        state = kLimit;
        break;
      default:
        if (state == kRelation) state = kText;
        pieces[state].append(c);
        break;
    }
  }
  return DoChoice(arg, out, pieces);
}

int SubformatChoice::ReadLimit(const String& text) {
  double value = 0;
  if (!m_limitReader) m_limitReader.reset(CreateNumberFormat(fmt_icu));
  if (m_limitReader) value = m_limitReader->UnFormat(text, nullptr);
  // atoi's truncation, without its undefined behaviour outside int.
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return static_cast<int>(value);
}

SubformatChoice::SubformatChoice() = default;
SubformatChoice::~SubformatChoice() = default;

int SubformatChoice::DoIt(const Variant* arg, String& out, String* parts) { return Parse(arg, out, parts[3]); }

int SubformatChoice::DoChoice(const Variant* arg, String& out, String* choiceParts) {
  m_matched = false;
  const double limit = ReadLimit(choiceParts[0]);
  const double number = Amount(arg);
  const int order = number > limit ? 1 : number < limit ? -1 : 0;
  const String& relation = choiceParts[1];
  for (int32_t i = 0; i < relation.length() && !m_matched; ++i) {
    const char16_t r = relation.charAt(i);
    if ((r == u'#' || r == 0x2264) && order == 0) m_matched = true;
    if (r == u'<' && order > 0) m_matched = true;
    if (r == u'>' && order < 0) m_matched = true;
  }
  if (!m_matched) return 0;
  out.append(choiceParts[2]);
  return out.length();
}

int SubformatConcord::GetAmount(double x) {
  if (GetVersionLanguage() != 0) return x == 1.0 ? 0 : 1;
  if (!(x == x) || std::floor(x) != x || std::isinf(x)) return 1;
  const double a = std::fmod(std::fabs(x), 100.0);
  if (a >= 5 && a <= 20) return 2;
  const double units = std::fmod(a, 10.0);
  if (units == 1) return 0;
  if (units >= 2 && units <= 4) return 1;
  return 2;
}

int SubformatConcord::DoIt(const Variant* arg, String& out, String* parts) {
  m_fallback.remove();
  m_form = GetAmount(Amount(arg));
  const int result = Parse(arg, out, parts[3]);
  if (m_matched) return result;
  out.append(m_fallback);
  return out.length();
}

int SubformatConcord::DoChoice(const Variant*, String& out, String* choiceParts) {
  m_matched = false;
  if (ReadLimit(choiceParts[0]) == m_form) {
    m_matched = true;
    out.append(choiceParts[2]);
    return out.length();
  }
  m_fallback = choiceParts[2];
  return 0;
}

// ---------------------------------------------------------------------------
// Path ellipsis and error.

int SubformatPathEllipsis::DoIt(const Variant* arg, String& out, String* parts) {
  const String text = arg->ToString();
  const long maximum = message_format_cpp::ReadInteger(parts[3]);
  if (text.length() <= maximum) {
    out.append(text);
    return out.length();
  }
  int separators[10];
  int found = 0;
  for (int32_t i = 0; i < text.length() && found < 10; ++i)
    if (text.charAt(i) == u'\\' || text.charAt(i) == u'/') separators[found++] = i;
  if (found < 3) {
    out.append(text);
    return out.length();
  }
  auto candidate = [&](int head, int tail) {
    String c(text, 0, separators[head] + 1);
    c.append(u"...");
    c.append(text, separators[tail], text.length() - separators[tail]);
    return c;
  };
  int tail = found == 3 ? found - 1 : found - 2;
  for (;;) {
    for (int head = tail - 1; head >= 0; --head) {
      String c = candidate(head, tail);
      if (c.length() <= maximum) {
        out.append(c);
        return out.length();
      }
    }
    if (tail == found - 1) break;
    tail = found - 1;
  }
  out.append(candidate(0, found - 1));
  return out.length();
}

int SubformatError::DoIt(const Variant* arg, String& out, String* parts) {
  if (arg->GetType() != Variant::TError) {
    out.append(String(TEXT_MESSAGE_FORMAT_INVALID_ERROR));
    return out.length();
  }
  const Common::Error error = arg->GetErrorPayload();
  const String& style = parts[3];
  auto hex = [&out](unsigned long long value) {
    out.append(u"0x");
    AppendHex(out, value);
  };
  if (style == String(u"full")) {
    out.append(DoErrorFormat(error));
  } else if (style == String(u"code")) {
    hex(error.GetCode());
  } else if (style == String(u"tag")) {
    hex(error.GetLocation());
  } else if (style == String(u"message")) {
    out.append(GetErrorDisplayText(error));
  } else if (style == String(u"field")) {
    std::string name;
    for (int32_t i = 0; i < parts[4].length(); ++i) name.push_back(static_cast<char>(parts[4].charAt(i) & 0xFF));
    AppendErrorField(out, error, name.c_str(), false);
  } else {
    return 0;
  }
  return out.length();
}

}  // namespace Processor
