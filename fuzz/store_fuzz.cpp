// The tagged-record reader of sector-image metadata (resizer/library/store.h)
// over the input as one block: any block is parsed or refused as a damaged
// image, never read outside; the records it lists cover the block exactly,
// in ascending id order; lookups and the integer getters agree with the
// listing; and the records written again through the builder read back as
// the same records (the same bytes, when the input was in the builder's own
// form: no trailing zero bytes, every length in its shortest form).

#include <cstring>
#include <tuple>
#include <vector>

#include "fuzz/fuzz.h"
#include "resizer/errors.h"
#include "resizer/library/store.h"

namespace {

using Record = std::pair<unsigned int, std::vector<unsigned char>>;

std::vector<Record> Records(const resizer::StoreReader& reader) {
  std::vector<Record> out;
  for (resizer::StoreReader::Iterator it(reader); it.IsValid(); it.Next()) {
    unsigned int id = 0;
    const unsigned char* value = nullptr;
    unsigned int size = 0;
    it.GetCurrent(id, value, size);
    out.emplace_back(id, std::vector<unsigned char>(value, value + size));
  }
  return out;
}

// As the builder stores it.
std::vector<unsigned char> Cut(std::vector<unsigned char> value) {
  while (!value.empty() && value.back() == 0) value.pop_back();
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > resizer::kMaxRecordLength * 16) return 0;
  const auto length = static_cast<unsigned int>(size);
  std::vector<Record> records;
  try {
    resizer::StoreReader reader(data, length);
    records = Records(reader);
    FUZZ_CHECK(reader.GetCount() == records.size());

    bool canonical = true;
    std::size_t covered = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& [id, value] = records[i];
      FUZZ_CHECK(i == 0 || records[i - 1].first < id);
      FUZZ_CHECK(id <= resizer::kMaxRecordId && value.size() <= resizer::kMaxRecordLength);
      const std::size_t header = (data[covered + 2] & 0x80) != 0 ? 4 : 3;
      FUZZ_CHECK(value.empty() || std::memcmp(value.data(), data + covered + header, value.size()) == 0);
      covered += header + value.size();
      if (header != (value.size() < 0x80 ? 3u : 4u) || Cut(value) != value) canonical = false;
    }
    FUZZ_CHECK(covered == size);

    // Lookups by id: the value itself, zero-filled in a wider field, refused
    // in a narrower one; the integer getters read the same bytes.
    for (const auto& [id, value] : records) {
      const unsigned char* at = nullptr;
      unsigned int found = 0;
      FUZZ_CHECK(reader.GetPtr(id, at, found) && found == value.size());
      std::vector<unsigned char> field(value.size() + 3, 0xAA);
      FUZZ_CHECK(reader.Get(id, field.data(), static_cast<unsigned int>(field.size())));
      FUZZ_CHECK(value.empty() || std::memcmp(field.data(), value.data(), value.size()) == 0);
      for (std::size_t k = value.size(); k < field.size(); ++k) FUZZ_CHECK(field[k] == 0);
      if (!value.empty()) {
        try {
          (void)reader.Get(id, field.data(), static_cast<unsigned int>(value.size() - 1));
          Fuzz::Fail("a value longer than its field was accepted", __FILE__, __LINE__);
        } catch (const resizer::UnsupportedImageVersion&) {
        }
      }
      if (value.size() <= 8) {
        unsigned long long wide = 0;
        FUZZ_CHECK(reader.GetU64(id, wide));
        unsigned long long expected = 0;
        for (std::size_t k = value.size(); k-- > 0;) expected = expected << 8 | value[k];
        FUZZ_CHECK(wide == expected);
      }
    }
    // An id between two records is absent and leaves its field zero.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      if (records[i + 1].first - records[i].first < 2) continue;
      unsigned int word = 0xFFFFFFFF;
      FUZZ_CHECK(!reader.Get(records[i].first + 1, &word, sizeof word) && word == 0);
    }
    // Every record below the optional range has been read now.
    reader.Done();

    // Written again: the same records, and for a block in the builder's own
    // form the same bytes.
    resizer::StoreBuilder builder;
    for (const auto& [id, value] : records) builder.Add(id, value.data(), value.size(), true);
    const std::vector<unsigned char> again = builder.Export();
    resizer::StoreReader back(again.data(), static_cast<unsigned int>(again.size()));
    const std::vector<Record> reread = Records(back);
    FUZZ_CHECK(reread.size() == records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
      FUZZ_CHECK(reread[i].first == records[i].first && reread[i].second == Cut(records[i].second));
    if (canonical) FUZZ_CHECK(again == std::vector<unsigned char>(data, data + size));
  } catch (const resizer::CorruptImage&) {
    FUZZ_CHECK(records.empty());
  }
  return 0;
}
