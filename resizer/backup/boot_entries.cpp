#include "resizer/backup/boot_entries.h"

#include <string>

#include "common/adler32.h"
#include "common/endian.h"
#include "resizer/errors.h"

namespace resizer {

void FillBufferUsingBootEntries(const std::vector<BootEntryInformation>& entries,
                                std::vector<unsigned char>& buffer) {
  if (entries.empty()) return;
  for (const BootEntryInformation& entry : entries)
    if (entry.data.size() > 0xFFFF) ThrowInternal(COMMON_LOCATION, "Internal error: boot entry is too large");
  const std::size_t start = buffer.size();
  for (const BootEntryInformation& entry : entries) {
    std::string first;
    std::string second;
    Common::ConvertToUtf8(first, entry.first.c_str(), Common::kToTerminator);
    Common::ConvertToUtf8(second, entry.second.c_str(), Common::kToTerminator);
    buffer.reserve(buffer.size() + first.size() + second.size() + entry.data.size() + 4 + 4);
    buffer.insert(buffer.end(), first.begin(), first.end());
    buffer.push_back(0);
    buffer.insert(buffer.end(), second.begin(), second.end());
    buffer.push_back(0);
    unsigned char length[2];
    Common::StoreLE16(length, static_cast<std::uint16_t>(entry.data.size()));
    buffer.insert(buffer.end(), length, length + 2);
    buffer.insert(buffer.end(), entry.data.begin(), entry.data.end());
  }
  unsigned char check[4];
  Common::StoreLE32(check, Common::Adler32(buffer.data() + start, static_cast<unsigned int>(buffer.size() - start)));
  buffer.insert(buffer.end(), check, check + 4);
}

}  // namespace resizer
