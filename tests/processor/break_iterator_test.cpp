// Break iterators over words, lines and paths, and the disk interface-type
// names.

#include "processor/break_iterator.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "processor/string.h"

namespace break_iterator_test {

std::vector<int> Walk(Processor::break_iter_type type, const Processor::String& text) {
  std::unique_ptr<Processor::BreakIterator> it(Processor::CreateBreakIterator(type));
  EXPECT_TRUE(it);
  std::vector<int> stops;
  if (!it) return stops;
  it->parse(text);
  for (int guard = 0; it->valid() && guard < 100; ++guard, it->next()) stops.push_back(it->position());
  return stops;
}

TEST(BreakIterator, WordAndLineBoundaries) {
  const Processor::String text(u"hello world");
  EXPECT_EQ(Walk(Processor::bi_word, text), (std::vector<int>{0, 5, 6, 11}));
  EXPECT_EQ(Walk(Processor::bi_line, text), (std::vector<int>{0, 6, 11}));
  // Positions are UTF-16 units: a character outside the BMP counts two.
  EXPECT_EQ(Walk(Processor::bi_word, Processor::String(u"a \U0001F600 b")), (std::vector<int>{0, 1, 2, 4, 5, 6}));
}

TEST(BreakIterator, WalkingBackAndPastTheEnds) {
  const Processor::String text(u"one two");
  std::unique_ptr<Processor::BreakIterator> it(Processor::CreateBreakIterator(Processor::bi_word));
  ASSERT_TRUE(it);
  EXPECT_FALSE(it->valid());  // nothing parsed yet
  it->parse(text);
  it->next();
  it->next();
  EXPECT_EQ(it->position(), 4);
  it->prev();
  EXPECT_EQ(it->position(), 3);
  it->prev();
  it->prev();
  EXPECT_FALSE(it->valid());
  it->next();  // an ended iteration stays ended
  EXPECT_FALSE(it->valid());
}

TEST(BreakIterator, PathStopsAtSlashesOnly) {
  EXPECT_EQ(Walk(Processor::bi_path, Processor::String(u"a/b/c")), (std::vector<int>{0, 1, 3, 5}));
  EXPECT_EQ(Walk(Processor::bi_path, Processor::String(u"/")), (std::vector<int>{0, 1}));
  EXPECT_EQ(Walk(Processor::bi_path, Processor::String(u"a\\b/")), (std::vector<int>{0, 3, 4}));
  EXPECT_TRUE(Walk(Processor::bi_path, Processor::String(u"")).empty());
  EXPECT_TRUE(Walk(Processor::bi_path, Processor::String::Bogus()).empty());
  // The path iterator keeps its own copy of the text.
  std::unique_ptr<Processor::BreakIterator> it(Processor::CreateBreakIterator(Processor::bi_path));
  {
    Processor::String text(u"x/y");
    it->parse(text);
  }
  it->next();
  EXPECT_EQ(it->position(), 1);
  it->prev();  // does nothing
  EXPECT_EQ(it->position(), 1);
}

TEST(BreakIterator, UnknownTypeGivesNone) {
  EXPECT_EQ(Processor::CreateBreakIterator(static_cast<Processor::break_iter_type>(3)), nullptr);
  EXPECT_EQ(Processor::CreateBreakIterator(static_cast<Processor::break_iter_type>(-1)), nullptr);
}

TEST(DiskInterfaceNames, EveryTypeHasItsTextAndOthersAreUnknown) {
  const char16_t* expected[] = {u"Unknown", u"SCSI", u"ATAPI", u"IDE", u"IEEE 1394 (FireWire)", u"SSA",
                                u"Fibre Channel", u"USB", u"RAID", u"iSCSI", u"SAS", u"Serial ATA", u"Unknown"};
  for (int type = 0; type <= 12; ++type)
    EXPECT_EQ(TextUtils::GetDiskIFaceType(type), Processor::String(expected[type])) << type;
  EXPECT_EQ(TextUtils::GetDiskIFaceType(-1), Processor::String(u"Unknown"));
}

}  // namespace
