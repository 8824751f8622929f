// Sizes with units and precision, reading them back, and time spans.

#include "processor/size_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "processor/string.h"
#include "tests/processor/value_oracles.h"

namespace size_format_test {

using Processor::SizeUnit;
using ValueOracles::Utf8;

class SizeFormatTest : public ::testing::Test {
 protected:
  std::string Write(double size, SizeUnit unit, int precision) {
    Processor::String out(u"stale");
    const int n = m_format->Format(out, size, unit, precision);
    EXPECT_EQ(n, out.length());
    return Utf8(out);
  }
  double Read(const char16_t* text, int* consumed, SizeUnit defaultUnit) {
    return m_format->UnFormat(Processor::String(text), consumed, defaultUnit);
  }

  std::unique_ptr<Processor::SizeFormat> m_format{Processor::CreateSizeFormat()};
};

TEST_F(SizeFormatTest, ByteCountsAtEachPrecisionAndBackWithinIt) {
  struct Case {
    double size;
    const char* text[5];  // precision -1, 0, 1, 2, 3
  };
  const Case cases[] = {
      {0, {"0 bytes", "0 bytes", "0 bytes", "0 bytes", "0 bytes"}},
      {1023, {"0.999 KB", "1 KB", "1 KB", "1 KB", "0.999 KB"}},
      {1024, {"1 KB", "1 KB", "1 KB", "1 KB", "1 KB"}},
      {1e12, {"931.3 GB", "931 GB", "931.3 GB", "931.32 GB", "931.323 GB"}},
      {18446744073709551615.0, {"16,777,216 TB", "16,777,216 TB", "16,777,216 TB", "16,777,216 TB", "16,777,216 TB"}},
  };
  for (const Case& c : cases) {
    for (int precision = -1; precision <= 3; ++precision) {
      const std::string text = Write(c.size, Processor::su_auto, precision);
      EXPECT_EQ(text, c.text[precision + 1]) << c.size << " at " << precision;
      // Read back: within half a step of the last written decimal, in the
      // written unit.
      int consumed = -1;
      const Processor::String written = Processor::String::FromUtf8(text);
      const double back = m_format->UnFormat(written, &consumed, Processor::su_bytes);
      // A zero ends the reading at once: there is no unit to look for.
      EXPECT_EQ(consumed, c.size == 0 ? 1 : written.length()) << text;
      const SizeUnit unit = m_format->GetUnit(c.size, Processor::su_bytes);
      const int shown = precision < 0 ? m_format->GetFormat(c.size, unit, -1) : precision;
      const double step = std::pow(10.0, -shown) * std::ldexp(1.0, 10 * static_cast<int>(unit));
      EXPECT_LE(std::fabs(back - c.size), step / 2 + c.size * 1e-15) << text;
    }
  }
}

TEST_F(SizeFormatTest, AutomaticUnitsAndFixedOnes) {
  EXPECT_EQ(Write(512, Processor::su_auto, -1), "512 bytes");
  EXPECT_EQ(Write(999, Processor::su_auto, -1), "999 bytes");
  EXPECT_EQ(Write(1000, Processor::su_auto, -1), "0.977 KB");
  EXPECT_EQ(Write(1536, Processor::su_auto, -1), "1.5 KB");
  EXPECT_EQ(Write(1048576, Processor::su_auto, -1), "1 MB");
  EXPECT_EQ(Write(999 * 1024.0, Processor::su_auto, -1), "999 KB");
  EXPECT_EQ(Write(5 * std::ldexp(1.0, 40), Processor::su_auto, -1), "5 TB");
  EXPECT_EQ(Write(2000 * std::ldexp(1.0, 40), Processor::su_auto, -1), "2,000 TB");
  EXPECT_EQ(Write(10, Processor::su_kb, -1), "0.01 KB");
  EXPECT_EQ(Write(3 * 1048576.0, Processor::su_kb, -1), "3,072 KB");
  EXPECT_EQ(m_format->GetUnit(10, Processor::su_mb), Processor::su_mb);
  EXPECT_EQ(m_format->GetUnit(1e15, Processor::su_bytes), Processor::su_tb);
  EXPECT_EQ(m_format->GetFormat(5000, Processor::su_auto, 1), 1);
  EXPECT_EQ(m_format->GetFormat(5000, Processor::su_bytes, -3), 0);
  EXPECT_EQ(m_format->GetFormat(5, Processor::su_bytes, -3), 3);
}

TEST_F(SizeFormatTest, APrecisionOutsideTheRangeIsTakenAsThreeAndStillWritesTheNumber) {
  for (int precision : {4, 7, 1000, -2, -100}) {
    EXPECT_EQ(Write(1e12, Processor::su_auto, precision), "931.323 GB") << precision;
    EXPECT_EQ(Write(1536, Processor::su_bytes, precision), "1,536 bytes") << precision;
  }
}

TEST_F(SizeFormatTest, BufferFormCutsTheCopyAndReturnsTheFullLength) {
  unsigned short buffer[8];
  for (auto& u : buffer) u = '#';
  EXPECT_EQ(m_format->Format(buffer, 4, 1536, Processor::su_auto, -1), 6);  // "1.5 KB"
  EXPECT_EQ(buffer[0], '1');
  EXPECT_EQ(buffer[3], ' ');
  EXPECT_EQ(buffer[4], '#');
  EXPECT_EQ(m_format->Format(buffer, 8, 1536, Processor::su_auto, -1), 6);
  EXPECT_EQ(buffer[6], 0);
}

TEST_F(SizeFormatTest, ReadingSuffixesCaseAndDefaultUnits) {
  int consumed = -1;
  EXPECT_EQ(Read(u"1.5 GB", &consumed, Processor::su_bytes), 1610612736.0);
  EXPECT_EQ(consumed, 6);
  EXPECT_EQ(Read(u"1.5gb", &consumed, Processor::su_bytes), 1610612736.0);
  EXPECT_EQ(consumed, 5);
  EXPECT_EQ(Read(u"2 KBytes", &consumed, Processor::su_bytes), 2048.0);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(Read(u"100", &consumed, Processor::su_mb), 100 * 1048576.0);
  EXPECT_EQ(consumed, 3);
  consumed = -7;
  EXPECT_EQ(Read(u"100", &consumed, Processor::su_auto), 0);
  EXPECT_EQ(consumed, -7);
  EXPECT_EQ(Read(u"0 GB", &consumed, Processor::su_bytes), 0);
  EXPECT_EQ(consumed, 1);
  EXPECT_EQ(Read(u"12 bytes", &consumed, Processor::su_tb), 12);
  EXPECT_EQ(consumed, 8);
  EXPECT_EQ(Read(u"size", &consumed, Processor::su_bytes), 0);
  EXPECT_EQ(consumed, 0);
}

TEST(TimeSpanFormat, HoursMinutesSecondsAndMilliseconds) {
  std::unique_ptr<Processor::TimeSpanFormat> f(Processor::CreateTimeSpanFormat());
  struct Case {
    unsigned int ms;
    const char* plain;
    const char* precise;
  };
  const Case cases[] = {
      {0, "00:00:00", "00:00:00.000"},
      {59999, "00:00:59", "00:00:59.999"},
      {3723004, "01:02:03", "01:02:03.004"},
      {100u * 3600000u, "100:00:00", "100:00:00.000"},
      {4294967295u, "1193:02:47", "1193:02:47.295"},
  };
  for (const Case& c : cases) {
    Processor::String out(u"stale");
    EXPECT_EQ(f->Format(out, c.ms, false), static_cast<int>(std::string(c.plain).size()));
    EXPECT_EQ(Utf8(out), c.plain);
    f->Format(out, c.ms, true);
    EXPECT_EQ(Utf8(out), c.precise);
  }
}

}  // namespace
