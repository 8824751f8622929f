#include "resizer/backup/boot_entries.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/adler32.h"
#include "tests/resizer/error_text.h"

namespace boot_entries_test {

using Bytes = std::vector<unsigned char>;

TEST(BootEntryBuffer, TextsLengthsBytesAndChecksum) {
  std::vector<resizer::BootEntryInformation> entries(2);
  entries[0].first = Common::ToWString(u"Boot0001");
  entries[0].second = Common::ToWString(u"é");
  entries[0].data = {1, 2, 3};
  entries[1].first = Common::ToWString(u"x");
  Bytes buffer;
  resizer::FillBufferUsingBootEntries(entries, buffer);
  const Bytes body = {'B', 'o', 'o', 't', '0', '0', '0', '1', 0, 0xC3, 0xA9, 0, 3, 0, 1, 2, 3,
                      'x', 0, 0, 0, 0};
  ASSERT_EQ(buffer.size(), body.size() + 4);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(body.size())), body);
  const unsigned int check = Common::Adler32(body.data(), body.size());
  EXPECT_EQ(Bytes(buffer.end() - 4, buffer.end()),
            (Bytes{static_cast<unsigned char>(check), static_cast<unsigned char>(check >> 8),
                   static_cast<unsigned char>(check >> 16), static_cast<unsigned char>(check >> 24)}));

  Bytes none;
  resizer::FillBufferUsingBootEntries({}, none);
  EXPECT_TRUE(none.empty());

  // A byte vector the 16-bit length cannot hold is refused, never cut.
  entries[1].data.assign(65536, 7);
  Bytes refused = {9};
  EXPECT_INTERNAL(resizer::FillBufferUsingBootEntries(entries, refused), "Internal error: boot entry is too large");
  EXPECT_EQ(refused, Bytes{9});
  entries[1].data.resize(65535);
  resizer::FillBufferUsingBootEntries(entries, refused);
  EXPECT_EQ(refused.size(), 1 + body.size() + 65535 + 4);
}

}  // namespace
