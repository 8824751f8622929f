#pragma once

// Sizes and time spans for people.
//
// The size formatter writes byte counts with a unit suffix from the message
// table (TEXT_DISK_SIZE_UNIT_SUFFIX_*: " bytes", " KB", " MB", " GB", " TB";
// binary multiples, 1 KB = 1024 bytes) in the library's locale, and reads
// such texts back. Unless the caller fixes them it picks the unit (the first
// whose limit, 999 units, holds the size; TB past GB's) and the number of
// decimals (3 below 10 units, 2 below 100, 1 below 1000, else 0). Trailing
// zeros are dropped. A precision outside -1 (automatic) to 3 is taken as 3.
//
// The time-span formatter writes milliseconds as "HH:MM:SS" (hours with at
// least two digits) and, when asked, ".mmm".
//
// The caller owns what the factories return and deletes it through the
// interface.

#include <memory>

namespace Processor {

class String;
class NumberFormat;

enum SizeUnit { su_bytes = 0, su_kb = 1, su_mb = 2, su_gb = 3, su_tb = 4, su_auto = 5 };

class SizeFormat {
 public:
  // Replaces `out` by the text; its length.
  virtual int Format(String& out, double size, SizeUnit unit, int precision) = 0;
  // The byte count a text gives: a number (case ignored), optional spaces
  // and a unit suffix, or `defaultUnit` without one (su_auto: then 0, and
  // `consumed` is not written). `consumed` gets the count of characters read.
  virtual double UnFormat(const String& text, int* consumed, SizeUnit defaultUnit) = 0;
  // The automatic unit of a size, at least `minimumUnit`.
  virtual SizeUnit GetUnit(double size, SizeUnit minimumUnit) = 0;
  // The automatic precision of a size in `unit` (su_auto: its automatic
  // unit), at most `maximumPrecision` when that is not negative.
  virtual int GetFormat(double size, SizeUnit unit, int maximumPrecision) = 0;
  virtual ~SizeFormat() = default;
  // Copies at most `capacity` units (a terminating zero only when there is
  // room); the full length.
  virtual int Format(unsigned short* buffer, unsigned long capacity, double size, SizeUnit unit,
                     int precision) = 0;

 protected:
  SizeFormat() = default;
  SizeFormat(const SizeFormat&) = delete;
  SizeFormat& operator=(const SizeFormat&) = delete;
};

class SizeFormatImpl final : public SizeFormat {
 public:
  using disk_size_unit = SizeUnit;
  static constexpr int kMaxPrecision = 3;

  SizeFormatImpl();
  ~SizeFormatImpl() override;

  int Format(String& out, double size, SizeUnit unit, int precision) override;
  double UnFormat(const String& text, int* consumed, SizeUnit defaultUnit) override;
  SizeUnit GetUnit(double size, SizeUnit minimumUnit) override;
  int GetFormat(double size, SizeUnit unit, int maximumPrecision) override;
  int Format(unsigned short* buffer, unsigned long capacity, double size, SizeUnit unit,
             int precision) override;

  // The output suffix (" KB") and the unit value and limit of a unit 0 to 4.
  static const unsigned short* GetDiskSizeUnitOutSuffix(SizeUnit unit);
  static double GetDiskSizeUnitValue(SizeUnit unit);
  static double GetDiskSizeUnitLimit(SizeUnit unit);

  static SizeUnit Dsu2Sfu(disk_size_unit unit) { return unit; }
  static disk_size_unit Sfu2Dsu(SizeUnit unit) { return unit; }

 private:
  String DiskSize2Str(double size, SizeUnit unit, int precision);

  std::unique_ptr<NumberFormat> m_reader;
  std::unique_ptr<NumberFormat> m_writers[kMaxPrecision + 1];
  // 'TB', 'GB', 'MB', 'KB', 'BYTES': the output suffixes trimmed and upper
  // case, in the order they are tried.
  std::unique_ptr<String[]> m_inSuffixes;
};

SizeFormat* CreateSizeFormat();

class TimeSpanFormat {
 public:
  virtual ~TimeSpanFormat() = default;
  // Replaces `out` by the text; its length.
  virtual int Format(String& out, unsigned int milliseconds, bool withMilliseconds) = 0;

 protected:
  TimeSpanFormat() = default;
};

class TimeSpanFormatImpl final : public TimeSpanFormat {
 public:
  int Format(String& out, unsigned int milliseconds, bool withMilliseconds) override;
};

TimeSpanFormat* CreateTimeSpanFormat();

}  // namespace Processor
