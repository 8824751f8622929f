#pragma once

// Parsing of stored identifiers: texts such as \local\hd_sign(1A2B3C4D) that
// name a computer, a disk and a partition apart from the numbers the model
// hands out while it runs. Item n follows the n-th backslash; keywords are
// compared without case, so an item is lower-cased outside its parentheses.

#include <memory>
#include <string>

// Item n (counted from 1) as 8-bit text (each UTF-16 unit's low byte); null
// for a null text, n 0, or fewer than n items. more tells whether another
// item follows.
std::unique_ptr<char[]> GetStridItem(const unsigned short* strid, unsigned int n, bool& more);

// Reads prefix "(" and 4, 2 or 1 words of at most eight hexadecimal digits
// each ")" (16, 8 or 4 bytes, tried in that order), optionally followed by
// suffix "(" decimal ")". As with sscanf, blanks before a number are skipped
// and a form counts once all its words were read. length is the matched
// byte count, 0 on failure; extra, when given, receives the number after the
// suffix (0 when it was not there).
bool ScanSernum(const char* text, const char* prefix, unsigned int& length, unsigned int* words,
                const char* suffix = nullptr, unsigned int* extra = nullptr);

// A cursor over a component with the matching rules of sscanf: literal
// characters match exactly, a number first skips blanks.
class StridCursor {
 public:
  explicit StridCursor(const char* text) : m_p(text) {}
  bool Literal(const char* s);
  // At most `maxDigits` hexadecimal digits, at least one.
  bool Hex(unsigned int maxDigits, unsigned int& out);
  // Decimal digits whose value does not exceed `max`; a longer number is
  // not a number here.
  bool Decimal(unsigned long long max, unsigned long long& out);
  const char* Rest() const { return m_p; }

 private:
  void SkipBlanks();
  const char* m_p;
};

// prefix "(" name ")": out becomes the name; out is left alone on failure.
bool ScanEmulatedID(const char* text, const char* prefix, std::string& out);

enum StridComputerType : unsigned int {
  kStridComputerNone = 0,
  kStridComputerLocal = 1,
  kStridComputerArchive = 2,
  kStridComputerEmulated = 3,
};
// The kind of computer item 1 names.
StridComputerType GetStridComputerType(const unsigned short* strid);
