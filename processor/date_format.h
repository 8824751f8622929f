#pragma once

// Date formatters: Processor::Date to text in one of ICU's styles or in the
// fixed numeric universal form, and text back to dates.
//
// Styles and month names are those of the library's locale
// (TEXT_SYSTEM_LOCALE), never of ICU's process default. The ICU styles show
// the process's default time zone; the universal form always shows UTC:
//   date and time  "yyyy-MM-dd HH:mm:ss 'UNC'"   (the 'UNC' is literal)
//   time           "HH:mm:ss 'UNC'"
//   date           "yyyy-MM-dd"
//
// The caller owns what the factories return and deletes it through the
// interface. Reading returns an ICU status: 0 success, positive failure.

namespace Processor {

class String;
class Date;

enum DatePattern { dp_short = 0, dp_medium = 1, dp_long = 2, dp_full = 3, dp_universal = 4 };

class DateFormat {
 public:
  // Appends the text to `out`; the new length of `out`, or 0 (and nothing
  // written) on failure.
  virtual int Format(String& out, Date date) = 0;
  // A parse error returns its status and leaves `date` unchanged.
  virtual int UnFormat(const String& text, Date& date) = 0;
  virtual ~DateFormat() = default;
  // Copies at most `capacity` units, no terminating zero; the full length.
  virtual int Format(unsigned short* buffer, unsigned long capacity, Date date) = 0;
  // As UnFormat, then `seconds` gets the date in whole seconds (truncated).
  virtual int UnFormat(const String& text, long& seconds) = 0;

 protected:
  DateFormat() = default;
  DateFormat(const DateFormat&) = delete;
  DateFormat& operator=(const DateFormat&) = delete;
};

// Date only, in the pattern's style (any value above 4 is short).
DateFormat* CreateDateFormat(DatePattern pattern);
// Time only.
DateFormat* CreateTimeFormat(DatePattern pattern);
// Date in the pattern's style and time in the medium one.
DateFormat* CreateDateTimeFormat(DatePattern pattern);

}  // namespace Processor
