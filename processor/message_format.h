#pragma once

// The message template formatter: a UTF-16 template (as a rule an entry of
// the message table) and an array of Variants become display text.
//
// A template is literal text and placeholders "{index[,keyword[,style[,rest]]]}".
// The index picks the argument (an index outside the array writes the
// placeholder back as "{index}"); the keyword picks a subformat (none: the
// simple one; an unknown one writes nothing); the style and the rest (every
// further comma dropped) are the subformat's. Only the keyword is trimmed.
// Placeholders nest: an inner placeholder is formatted first and becomes text
// of the outer one's part. U+F800 quotes text that would otherwise be syntax.
//
// Malformed templates give text, never failures: a template that ends inside
// an open placeholder writes the text before it and then the placeholder as
// written; nesting deeper than kMaxNesting levels is written as literal text
// (templates also come from stored error records, so the depth is not the
// writer's to choose). The size subformat converts its argument to a number
// and raises the conversion error for a value that has none.
//
// A formatter keeps caches in its subformats: one thread at a time uses it.

#include <map>
#include <memory>

#include "processor/string.h"

namespace Processor {

class Variant;
class NumberFormat;
class DateFormat;
class SizeFormat;
class TimeSpanFormat;

// The quote character of templates (a private-use code point).
constexpr char16_t kTemplateQuote = 0xF800;
// Placeholder levels that are formatted; deeper ones are written as text.
constexpr int kMaxNesting = 8;

class MessageFormat {
 public:
  // Appends the formatted template to `out`; returns the new length of `out`.
  virtual int Format(String& out, const String& pattern, const Variant* args, int count) = 0;
  virtual ~MessageFormat() = default;
  // The pattern is `patternLength` units (all bits set: up to its first zero
  // unit); copies at most `capacity` units, with a terminating zero only when
  // the text is shorter; returns the full length of the text.
  virtual int Format(unsigned short* buffer, unsigned long capacity, const unsigned short* pattern,
                     unsigned long patternLength, const Variant* args, int count) = 0;
};

// The five parts of a placeholder: 0 the pending literal text, 1 the index,
// 2 the keyword, 3 the style, 4 the rest.
class SubformatBase {
 public:
  // Appends to `out`; as a rule returns the new length of `out`.
  virtual int DoIt(const Variant* arg, String& out, String* parts) = 0;
  virtual ~SubformatBase() = default;
};

class SubformatSimple : public SubformatBase {
 public:
  SubformatSimple();
  ~SubformatSimple() override;
  int DoIt(const Variant* arg, String& out, String* parts) override;

 private:
  std::unique_ptr<NumberFormat> m_number;
  std::unique_ptr<DateFormat> m_date;
};

// Alternatives "limit relation text" separated by '|': '#' (or U+2264) equal,
// '<' the number above the limit, '>' below it; the first match is written.
class SubformatChoice : public SubformatBase {
 public:
  SubformatChoice();
  ~SubformatChoice() override;
  int DoIt(const Variant* arg, String& out, String* parts) override;
  // Evaluates one alternative (limit, relation, text); on a match appends the
  // text and returns the new length of `out`, otherwise returns 0.
  virtual int DoChoice(const Variant* arg, String& out, String* choiceParts);

 protected:
  // Runs the alternatives of `style` until one matches; the last result.
  int Parse(const Variant* arg, String& out, const String& style);
  int ReadLimit(const String& text);
  // The number a choice compares: dates and numbers their value, a text its
  // length, a boolean 0 or 1, anything else 0.
  static double Amount(const Variant* arg);

  bool m_matched = false;

 private:
  std::unique_ptr<NumberFormat> m_limitReader;
};

// The grammatical form of a word for a number: each limit is a form index.
class SubformatConcord : public SubformatChoice {
 public:
  int DoIt(const Variant* arg, String& out, String* parts) override;
  int DoChoice(const Variant* arg, String& out, String* choiceParts) override;
  // The form of `x` (0 singular; 1 and 2 the plural forms of languages that
  // have two).
  static int GetAmount(double x);

 private:
  String m_fallback;
  int m_form = 0;
};

class SubformatNumber : public SubformatBase {
 public:
  int DoIt(const Variant* arg, String& out, String* parts) override;
};

// 0 date, 1 time, 2 date and time.
enum DateFormatType { dft_date = 0, dft_time = 1, dft_date_time = 2 };

// Styles "full", "long", "medium" and "universal" (the fixed UTC form of
// date_format.h); any other style is short.
class SubformatDate : public SubformatBase {
 public:
  explicit SubformatDate(DateFormatType kind);
  ~SubformatDate() override;
  int DoIt(const Variant* arg, String& out, String* parts) override;

 private:
  DateFormatType m_kind;
  std::unique_ptr<DateFormat> m_format;
  int m_pattern = 0;
};

class SubformatSize : public SubformatBase {
 public:
  SubformatSize();
  ~SubformatSize() override;
  int DoIt(const Variant* arg, String& out, String* parts) override;

 private:
  std::unique_ptr<SizeFormat> m_format;
};

class SubformatTimeSpan : public SubformatBase {
 public:
  SubformatTimeSpan();
  ~SubformatTimeSpan() override;
  int DoIt(const Variant* arg, String& out, String* parts) override;

 private:
  std::unique_ptr<TimeSpanFormat> m_format;
};

// A text cut at a word boundary to at most the style's length, with "...".
class SubformatEllipsis : public SubformatBase {
 public:
  int DoIt(const Variant* arg, String& out, String* parts) override;
};

// A path with middle components replaced by "..." to fit the style's length;
// a path that fits is written whole.
class SubformatPathEllipsis : public SubformatBase {
 public:
  int DoIt(const Variant* arg, String& out, String* parts) override;
};

// Pieces of an error: styles "full", "code", "tag", "message", "field" (the
// field named by the rest). A value that is no error writes "<invalid error>".
class SubformatError : public SubformatBase {
 public:
  int DoIt(const Variant* arg, String& out, String* parts) override;
};

class MessageFormatImpl : public MessageFormat {
 public:
  // Registers the eleven keyword subformats.
  MessageFormatImpl();
  ~MessageFormatImpl() override;

  int Format(String& out, const String& pattern, const Variant* args, int count) override;
  int Format(unsigned short* buffer, unsigned long capacity, const unsigned short* pattern,
             unsigned long patternLength, const Variant* args, int count) override;

  // Takes ownership; replaces (and deletes) a subformat of the same keyword.
  void Register(const String& keyword, SubformatBase* subformat);

  // Bounds what the placeholders of one Format call may write, in UTF-16
  // units (0: no bound). Once it is spent, further placeholders write
  // nothing; a template from outside cannot make its text grow beyond it.
  void SetOutputLimit(long long units) noexcept { m_limit = units; }

 private:
  // Scans from `position`; a nested call (depth above 0) starts at its '{'
  // and returns after its '}'. Returns false when the template ended inside
  // the placeholder.
  bool ApplyFormat(const String& pattern, int& position, const Variant* args, int count, String& out, int depth);
  void DoFormat(String* parts, int lastPart, const Variant* args, int count, String& out);

  std::map<String, std::unique_ptr<SubformatBase>> m_subformats;
  std::unique_ptr<SubformatSimple> m_simple;
  long long m_limit = 0;
  long long m_budget = -1;  // what placeholders may still write; -1 no bound
};

// Owned by the caller.
MessageFormat* CreateMessageFormat();

// Convenience: `pattern` formatted with `args` by a formatter of its own.
String FormatMessageText(const String& pattern, const Variant* args, int count);

}  // namespace Processor
