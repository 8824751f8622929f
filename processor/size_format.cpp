#include "processor/size_format.h"

#include <cmath>

#include "common/text_table.h"
#include "processor/format_buffer.h"
#include "processor/number_format.h"
#include "processor/string.h"
#include "processor/variant.h"

namespace Processor {

namespace size_format_cpp { namespace {

constexpr int kUnitCount = 5;

int UnitIndex(SizeUnit unit) {
  const int i = static_cast<int>(unit);
  return i >= 0 && i < kUnitCount ? i : 0;
}

} }  // namespace size_format_cpp

const unsigned short* SizeFormatImpl::GetDiskSizeUnitOutSuffix(SizeUnit unit) {
  static const unsigned short* const kSuffixes[size_format_cpp::kUnitCount] = {
      TEXT_DISK_SIZE_UNIT_SUFFIX_BYTES, TEXT_DISK_SIZE_UNIT_SUFFIX_KB, TEXT_DISK_SIZE_UNIT_SUFFIX_MB,
      TEXT_DISK_SIZE_UNIT_SUFFIX_GB, TEXT_DISK_SIZE_UNIT_SUFFIX_TB};
  return kSuffixes[size_format_cpp::UnitIndex(unit)];
}

double SizeFormatImpl::GetDiskSizeUnitValue(SizeUnit unit) {
  return std::ldexp(1.0, 10 * size_format_cpp::UnitIndex(unit));
}

double SizeFormatImpl::GetDiskSizeUnitLimit(SizeUnit unit) { return 999.0 * GetDiskSizeUnitValue(unit); }

SizeFormatImpl::SizeFormatImpl() : m_reader(CreateNumberFormat(fmt_icu)) {
  for (int p = 0; p <= kMaxPrecision; ++p) {
    m_writers[p].reset(CreateNumberFormat(fmt_icu));
    m_writers[p]->SetMaximumFractionDigits(p);
  }
  // ProloadSuffixs: the suffixes as they are read, tried largest unit first.
  m_inSuffixes.reset(new String[size_format_cpp::kUnitCount]);
  for (int i = 0; i < size_format_cpp::kUnitCount; ++i) {
    String suffix(GetDiskSizeUnitOutSuffix(static_cast<SizeUnit>(size_format_cpp::kUnitCount - 1 - i)));
    suffix.trim();
    suffix.toUpper();
    m_inSuffixes[i] = suffix;
  }
}

SizeFormatImpl::~SizeFormatImpl() = default;

SizeUnit SizeFormatImpl::GetUnit(double size, SizeUnit minimumUnit) {
  int unit = su_tb;
  for (int i = su_bytes; i < su_tb; ++i) {
    if (GetDiskSizeUnitLimit(static_cast<SizeUnit>(i)) >= size) {
      unit = i;
      break;
    }
  }
  const int minimum = minimumUnit >= su_bytes && minimumUnit <= su_tb ? minimumUnit : su_bytes;
  return static_cast<SizeUnit>(unit > minimum ? unit : minimum);
}

int SizeFormatImpl::GetFormat(double size, SizeUnit unit, int maximumPrecision) {
  if (unit == su_auto || size_format_cpp::UnitIndex(unit) != static_cast<int>(unit)) unit = GetUnit(size, su_bytes);
  const double q = size / GetDiskSizeUnitValue(unit);
  const int precision = q >= 1000 ? 0 : q >= 100 ? 1 : q >= 10 ? 2 : 3;
  // A negative maximum is no limit.
  if (maximumPrecision >= 0 && maximumPrecision < precision) return maximumPrecision;
  return precision;
}

String SizeFormatImpl::DiskSize2Str(double size, SizeUnit unit, int precision) {
  if (unit == su_auto || size_format_cpp::UnitIndex(unit) != static_cast<int>(unit)) unit = GetUnit(size, su_bytes);
  if (precision == -1)
    precision = GetFormat(size, unit, -1);
  else if (precision < 0 || precision > kMaxPrecision)
    // No formatter exists for it; writing the suffix alone would show a
    // size with no number.
    precision = kMaxPrecision;
  String text;
  m_writers[precision]->Format(text, Variant(size / GetDiskSizeUnitValue(unit)), 0);
  text.append(String(GetDiskSizeUnitOutSuffix(unit)));
  return text;
}

int SizeFormatImpl::Format(String& out, double size, SizeUnit unit, int precision) {
  out = DiskSize2Str(size, unit, precision);
  return out.length();
}

int SizeFormatImpl::Format(unsigned short* buffer, unsigned long capacity, double size, SizeUnit unit,
                           int precision) {
  const String text = DiskSize2Str(size, unit, precision);
  return CopyToFormatBuffer(text, buffer, capacity, true);
}

double SizeFormatImpl::UnFormat(const String& text, int* consumed, SizeUnit defaultUnit) {
  String upper(text);
  if (upper.isBogus()) upper.remove();
  upper.toUpper();
  int read = 0;
  const double number = m_reader->UnFormat(upper, &read);
  if (number == 0 || read == 0) {
    if (consumed) *consumed = read;
    return 0;
  }
  while (read < upper.length() && upper.charAt(read) == u' ') ++read;
  int unit = -1;
  for (int i = 0; i < size_format_cpp::kUnitCount; ++i) {
    const String& suffix = m_inSuffixes[i];
    if (upper.compare(read, suffix.length(), suffix) == 0) {
      unit = size_format_cpp::kUnitCount - 1 - i;
      read += suffix.length();
      break;
    }
  }
  if (unit < 0) {
    if (defaultUnit == su_auto || size_format_cpp::UnitIndex(defaultUnit) != static_cast<int>(defaultUnit)) return 0;
    unit = defaultUnit;
  }
  if (consumed) *consumed = read;
  return number * GetDiskSizeUnitValue(static_cast<SizeUnit>(unit));
}

SizeFormat* CreateSizeFormat() { return new SizeFormatImpl(); }

// ---------------------------------------------------------- time spans

int TimeSpanFormatImpl::Format(String& out, unsigned int milliseconds, bool withMilliseconds) {
  std::unique_ptr<NumberFormat> digits(CreateNumberFormat(fmt_simple));
  String part;
  out.remove();
  digits->Format(part, Variant(milliseconds / 3600000u), 2);
  out.append(part).append(u':');
  digits->Format(part, Variant(milliseconds % 3600000u / 60000u), 2);
  out.append(part).append(u':');
  digits->Format(part, Variant(milliseconds % 60000u / 1000u), 2);
  out.append(part);
  if (withMilliseconds) {
    digits->Format(part, Variant(milliseconds % 1000u), 3);
    out.append(u'.').append(part);
  }
  return out.length();
}

TimeSpanFormat* CreateTimeSpanFormat() { return new TimeSpanFormatImpl(); }

}  // namespace Processor
