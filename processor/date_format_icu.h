#pragma once

// The ICU date formatter behind Processor::DateFormat. ICU-facing.

#include <unicode/datefmt.h>

#include <memory>

#include "processor/date_format.h"

namespace Processor {

class DateFormatICU final : public DateFormat {
 public:
  enum DateType { date_only = 0, time_only = 1, date_time = 2 };

  // With dp_universal it enables the universal mode.
  DateFormatICU(DateType type, DatePattern pattern);
  ~DateFormatICU() override;

  // The fixed numeric pattern of the kind, shown and read in UTC.
  void EnableUniversalMode();

  int Format(String& out, Date date) override;
  int UnFormat(const String& text, Date& date) override;
  int Format(unsigned short* buffer, unsigned long capacity, Date date) override;
  int UnFormat(const String& text, long& seconds) override;

  DateType GetDateType() const noexcept { return m_type; }
  DatePattern GetDatePattern() const noexcept { return m_pattern; }

 private:
  // The parsed value completed by the kind: a time today, a day at the
  // current time of day. ICU status.
  int FixDate(double parsed, double& date) const;

  std::unique_ptr<icu::DateFormat> m_format;
  DateType m_type;
  DatePattern m_pattern;
};

}  // namespace Processor
