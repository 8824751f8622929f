#include "resizer/library/store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "resizer/errors.h"
#include "tests/resizer/error_text.h"

namespace store_test {

using Bytes = std::vector<unsigned char>;

Bytes Block(const resizer::StoreBuilder& b) { return b.Export(); }

unsigned int ReadCode(const Bytes& block) {
  try {
    resizer::StoreReader r(block.data(), static_cast<unsigned int>(block.size()));
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

TEST(TaggedRecordStore, LengthFormsAtTheirBoundaries) {
  const struct {
    unsigned int length;
    Bytes header;  // id 7, then the length bytes
  } cases[] = {
      {1, {0x07, 0x00, 0x01}},
      {127, {0x07, 0x00, 0x7F}},
      {128, {0x07, 0x00, 0x80, 0x80}},
      {300, {0x07, 0x00, 0x81, 0x2C}},
      {0x7FFF, {0x07, 0x00, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Bytes value(c.length, 0xAB);
    resizer::StoreBuilder b;
    b.Add(7, value.data(), value.size());
    const Bytes block = Block(b);
    ASSERT_EQ(block.size(), c.header.size() + c.length) << c.length;
    EXPECT_EQ(Bytes(block.begin(), block.begin() + static_cast<long>(c.header.size())), c.header) << c.length;
    resizer::StoreReader r(block.data(), static_cast<unsigned int>(block.size()));
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    ASSERT_TRUE(r.GetPtr(7, p, n));
    EXPECT_EQ(Bytes(p, p + n), value) << c.length;
    r.Done();
  }
  Bytes tooLong(0x8000, 1);
  resizer::StoreBuilder b;
  EXPECT_INTERNAL(b.Add(7, tooLong.data(), tooLong.size()), "Internal error: record is greater then 32K");
  EXPECT_EQ(b.GetSize(), 0u);
  // The check comes after trimming: a long value with a zero tail is fine.
  tooLong.resize(0x9000, 0);
  std::fill(tooLong.begin() + 0x7FFF, tooLong.end(), 0);
  b.Add(7, tooLong.data(), tooLong.size());
  EXPECT_EQ(b.GetSize(), 4u + 0x7FFF);
}

TEST(TaggedRecordStore, TrimsZerosAndKeepsFlagsOnRequest) {
  resizer::StoreBuilder b;
  const unsigned long long zero = 0;
  b.Add(1, &zero, 8, false);  // nothing
  b.AddFlag(2);
  b.AddU64(3, 5);
  b.AddU32(4, 0, true);
  EXPECT_EQ(b.GetCount(), 3u);
  const Bytes block = Block(b);
  EXPECT_EQ(block, (Bytes{0x02, 0, 0, 0x03, 0, 1, 0x05, 0x04, 0, 0}));

  resizer::StoreReader r(block.data(), static_cast<unsigned int>(block.size()));
  unsigned long long field = 0xFFFF;
  EXPECT_FALSE(r.Get(1, &field, 8));
  EXPECT_EQ(field, 0u);
  EXPECT_TRUE(r.Get(2, nullptr, 0));
  unsigned long long v = 0;
  EXPECT_TRUE(r.GetU64(3, v));
  EXPECT_EQ(v, 5u);
  std::uint32_t w = 9;
  EXPECT_TRUE(r.GetU32(4, w));
  EXPECT_EQ(w, 0u);
  r.Done();
}

TEST(TaggedRecordStore, SortsByUnsignedIdAndRefusesDuplicatesOnOutput) {
  resizer::StoreBuilder b;
  for (unsigned int id : {5u, 0x8001u, 1u, 3u, 0xFFFFu}) b.AddFlag(id);
  const Bytes block = Block(b);
  resizer::StoreReader r(block.data(), static_cast<unsigned int>(block.size()));
  std::vector<unsigned int> order;
  for (resizer::StoreReader::Iterator it(r); it.IsValid(); it.Next()) {
    unsigned int id = 0;
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    it.GetCurrent(id, p, n);
    order.push_back(id);
  }
  EXPECT_EQ(order, (std::vector<unsigned int>{1, 3, 5, 0x8001, 0xFFFF}));
  // The iterator marks nothing: the ids below 0x8000 are still unread.
  EXPECT_THROW(r.Done(), resizer::UnsupportedImageVersion);
  resizer::StoreReader::Iterator end(r);
  for (unsigned int i = 0; i < 5; ++i) end.Next();
  unsigned int id = 0;
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  EXPECT_INTERNAL(end.GetCurrent(id, p, n), "Internal error: attempt to iterate StoreReader items out of boundaries");

  EXPECT_INTERNAL(b.Add(0x10000, nullptr, 0, true), "Internal error: invalid record id");
  b.AddFlag(3);  // accepted here ...
  Bytes out(b.GetSize());
  EXPECT_INTERNAL(b.Get(out.data()), "Internal error: two records with the same id");  // ... refused here
}

TEST(TaggedRecordStore, MalformedBlocksAreCorrupt) {
  const Bytes corrupt[] = {
      {},
      {0x01},
      {0x01, 0x00},
      {0x01, 0x00, 0x02, 0xAA},              // value past the end
      {0x01, 0x00, 0x80},                    // long form without its second byte
      {0x01, 0x00, 0x00, 0xEE},              // one stray byte
      {0x01, 0x00, 0x00, 0xEE, 0xEE},        // two stray bytes
      {0x02, 0x00, 0x00, 0x02, 0x00, 0x00},  // equal ids
      {0x02, 0x00, 0x00, 0x01, 0x00, 0x00},  // descending ids
      {0x01, 0x80, 0x00, 0x01, 0x00, 0x00},  // 0x8001 before 0x0001
  };
  for (const Bytes& block : corrupt) EXPECT_EQ(ReadCode(block), 0x70020u) << block.size();
  EXPECT_EQ(ReadCode({0x01, 0x00, 0x00, 0x01, 0x80, 0x00}), 0u);
}

TEST(TaggedRecordStore, FieldWidthsAndTheNewerVersionRule) {
  resizer::StoreBuilder b;
  b.AddU16(1, 0x1234);
  b.AddU8(0x7FFF, 1);
  b.AddU8(0x8000, 1);
  const Bytes block = Block(b);
  resizer::StoreReader r(block.data(), static_cast<unsigned int>(block.size()));
  unsigned char wide[4] = {9, 9, 9, 9};
  EXPECT_TRUE(r.Get(1, wide, 4));
  EXPECT_EQ(Bytes(wide, wide + 4), (Bytes{0x34, 0x12, 0, 0}));
  unsigned char narrow = 0;
  EXPECT_THROW(r.Get(1, &narrow, 1), resizer::UnsupportedImageVersion);
  EXPECT_THROW(r.Done(), resizer::UnsupportedImageVersion);  // 0x7FFF unread, 0x8000 optional
  std::uint8_t v = 0;
  r.GetU8(0x7FFF, v);
  r.Done();
}

}  // namespace
