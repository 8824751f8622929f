#pragma once

// A small formatter of UTF-16 message templates with numbered placeholders:
// "{index[,name[,parameters]]}". Each streamed argument replaces the
// placeholders of the next index; a placeholder may name a sub-format
// ("simple", "choice", "bytesize", "currency") that turns the value into text.
// A malformed template (a name or parameter section that is never closed, a
// byte size without a precision of at least 1) throws Fdisk::Error 0x100404.

#include <map>
#include <memory>
#include <string>

#include "common/error.h"

namespace Fdisk {

using u16string = std::basic_string<unsigned short>;

class SubformatBase {
 public:
  virtual void DoFormat(const u16string& value, u16string& result, u16string& parameters) = 0;
  virtual ~SubformatBase() = default;
};

class SubformatSimple : public SubformatBase {
 public:
  void DoFormat(const u16string& value, u16string& result, u16string& parameters) override;
};

// Clauses "limit operators text" separated by "|"; operators "#" (or U+2264)
// equal, "<" value above the limit, ">" value below it. U+F800 quotes.
class SubformatChoice : public SubformatBase {
 public:
  void DoFormat(const u16string& value, u16string& result, u16string& parameters) override;
};

// The value as a number of bytes with a unit; the parameters give the count
// of decimals (at least 1).
class SubformatBytesize : public SubformatBase {
 public:
  void DoFormat(const u16string& value, u16string& result, u16string& parameters) override;
};

// The value cut to the count of decimals the parameters give (0: unchanged).
class SubformatCurrency : public SubformatBase {
 public:
  void DoFormat(const u16string& value, u16string& result, u16string& parameters) override;
};

class FormatMessage {
 public:
  explicit FormatMessage(const unsigned short* templateText);
  ~FormatMessage();
  FormatMessage(const FormatMessage&) = delete;
  FormatMessage& operator=(const FormatMessage&) = delete;

  // Takes ownership; replaces (and deletes) a sub-format of the same name.
  void Register(const unsigned short* name, SubformatBase* subformat);

  FormatMessage& operator<<(unsigned int value);
  FormatMessage& operator<<(unsigned long long value);
  // Each byte becomes one UTF-16 unit of the same value.
  FormatMessage& operator<<(const std::string& value);
  FormatMessage& operator<<(const u16string& value);
  FormatMessage& operator<<(const unsigned short* value);

  // Substitutes `value` into every placeholder whose index is the counter.
  void ReplaceArguments(u16string& value);
  // The section after the delimiter at `position` (see the header comment);
  // `position` ends on the section's delimiter, or npos when the text ends
  // first. A position beyond the text throws the malformed-template error.
  u16string GetSection(unsigned long& position) const;

  const u16string& Text() const { return m_text; }
  operator const u16string&() const { return m_text; }

 private:
  FormatMessage& Argument(u16string value);

  u16string m_text;
  std::map<u16string, std::unique_ptr<SubformatBase>> m_subformats;
  int m_counter = 0;
};

void TrimString(u16string& text);
// Both read as unsigned decimal numbers (empty: the largest value; digits up
// to the first invalid character otherwise): 1, -1 or 0.
int Compare(const u16string& a, const u16string& b);
// `text` cut `digits` characters after the C locale's decimal point; `text`
// unchanged without one.
u16string SetCurrency(u16string text, unsigned long long digits);

}  // namespace Fdisk
