#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "file/identifier.h"

namespace identifier_test {

Common::WString Text(const unsigned short* s) { return Common::WString(s); }

TEST(Identifier, EmptyNameWithoutKeySharesTheStaticRecord) {
  const unsigned short empty[] = {0};
  const long long before = the_identifier::EmptyRecord()->refs.load();
  {
    the_identifier a(nullptr, nullptr, 0);
    the_identifier b(empty, "ignored", 0);
    EXPECT_EQ(a.GetRecord(), the_identifier::EmptyRecord());
    EXPECT_EQ(b.GetRecord(), the_identifier::EmptyRecord());
    std::unique_ptr<file_identifier> c(a.Clone());
    EXPECT_EQ(static_cast<the_identifier*>(c.get())->GetRecord(), the_identifier::EmptyRecord());
    EXPECT_EQ(a.Key(), nullptr);
    EXPECT_EQ(a.Name()[0], 0);
  }
  EXPECT_EQ(the_identifier::EmptyRecord()->refs.load(), before);
}

TEST(Identifier, KeysAreCopiedWholeAndNamesExactly) {
  const unsigned short empty[] = {0};
  const unsigned char key[4] = {1, 0, 2, 0};
  the_identifier a(empty, key, 4);
  EXPECT_NE(a.GetRecord(), the_identifier::EmptyRecord());
  EXPECT_EQ(a.Name()[0], 0);
  ASSERT_NE(a.Key(), nullptr);
  EXPECT_EQ(std::memcmp(a.Key(), key, 4), 0);

  const unsigned short name[] = {'a', 'b', 0, 'z'};
  the_identifier b(name, "key", 0);
  EXPECT_EQ(b.Key(), nullptr);
  EXPECT_EQ(Text(b.Name()), Text(name));
  EXPECT_EQ(b.Name()[2], 0);
}

TEST(Identifier, ClonesShareTheRecordAndOutliveTheOriginal) {
  const unsigned short name[] = {'f', 'i', 'l', 'e', 0};
  auto* original = new the_identifier(name, "file", 5);
  std::unique_ptr<file_identifier> clone(original->Clone());
  auto* copy = static_cast<the_identifier*>(clone.get());
  EXPECT_EQ(copy->GetRecord(), original->GetRecord());
  EXPECT_EQ(copy->GetRecord()->refs.load(), 2);
  delete original;
  EXPECT_EQ(copy->GetRecord()->refs.load(), 1);
  EXPECT_EQ(Text(copy->Name()), Text(name));
  EXPECT_STREQ(reinterpret_cast<const char*>(copy->Key()), "file");
}

}  // namespace
