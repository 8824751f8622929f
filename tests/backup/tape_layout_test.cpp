// The archive's layout on tape: trailer padding, logical lengths, and the
// rules of a valid end, on the cases of one and two volumes, an append, and
// damaged trailers.

#include "backup/tape_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace tape_layout_test {

using namespace backupmedia;

TapeBackupVolumeHeader Header(unsigned long long archive, unsigned volume) {
  TBVHWrapper header(archive, volume, 0);
  header.CalculateChecksum();
  return header.Get();
}

// The blocks of one volume: the header, the data, then a trailer.
std::vector<unsigned char> Volume(const TapeBackupVolumeHeader& header, std::uint64_t data,
                                  const std::vector<BackupVolumeLink>& links, std::uint32_t block) {
  std::vector<unsigned char> bytes(kTapeHeaderSize + data, 0x5A);
  EncodeVolumeHeader(header, bytes.data());
  const std::vector<unsigned char> trailer = BuildTapeTrailer(data, links, header, block);
  bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  return bytes;
}

TEST(TapeLayout, PaddingAndLogicalLengthsOfOneVolumeAndAnAppend) {
  const std::uint32_t B = 16384;
  const TapeBackupVolumeHeader one = Header(77, 1);
  EXPECT_EQ(TrailerPadding(1000, 1, B), 15308u);
  const std::vector<unsigned char> tape = Volume(one, 1000, {{one.volumeId, 1000}}, B);
  ASSERT_EQ(tape.size(), B);
  EXPECT_EQ(LogicalLengthAfterMark(1, B), 32736u);
  EXPECT_EQ(LogicalLengthAfterMark(1, B) - 1000, 31736u);  // the padding its writer's user sees
  std::vector<BackupVolumeLink> links;
  EXPECT_TRUE(CheckTapeTrailer(tape.data(), tape.size(), one, 1, B, links));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].dataSize, 1000u);

  // 500 bytes appended after the file mark block: the link counts
  // everything before them, and the padding ends block 2.
  EXPECT_EQ(TrailerPadding(32736 + 500, 1, B), 15840u);
  EXPECT_EQ((kTapeHeaderSize + 32736 + 500 + 15840 + kTapeLinkSize + kTapeHeaderSize) % B, 0u);
  EXPECT_EQ(TrailerPadding(B - 12 - 64, 1, B), 0u);
  EXPECT_EQ(TrailerBlocks(1, B), 1u);
  EXPECT_EQ(TrailerBlocks(2000, 32), 751u);
}

TEST(TapeLayout, TheLastVolumeOfTwoCarriesBothLinksAndDamageIsRefused) {
  const std::uint32_t B = 65536;
  const TapeBackupVolumeHeader first = Header(9, 1), second = Header(9, 2);
  const std::vector<BackupVolumeLink> links{{first.volumeId, 5000000}, {second.volumeId, 123456}};
  const std::vector<unsigned char> tape = Volume(second, 123456, links, B);
  ASSERT_EQ(tape.size() % B, 0u);
  const std::uint64_t mark = tape.size() / B;
  std::vector<BackupVolumeLink> read;
  ASSERT_TRUE(CheckTapeTrailer(tape.data(), tape.size(), second, mark, B, read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].volumeId, first.volumeId);
  EXPECT_EQ(read[0].dataSize, 5000000u);
  EXPECT_EQ(read[1].dataSize, 123456u);

  // The first volume's header: not the last volume.
  EXPECT_FALSE(CheckTapeTrailer(tape.data(), tape.size(), first, mark, B, read));
  // The file mark elsewhere than the last link says.
  EXPECT_FALSE(CheckTapeTrailer(tape.data(), tape.size(), second, mark + 1, B, read));
  EXPECT_TRUE(read.empty());

  struct {
    const char* what;
    std::uint32_t volume;
    std::uint64_t size;
  } damaged[] = {
      {"a header claiming volume 0xFFFFFFFF", 0xFFFFFFFF, 1000},
      {"a size of zero blocks", 1, 0},
      {"a size past 2^32 blocks", 1, (1ull << 32) * B + 1},
  };
  for (const auto& c : damaged) {
    const TapeBackupVolumeHeader header = Header(9, c.volume);
    std::vector<unsigned char> bytes = Volume(header, 1000, {{header.volumeId, c.size}}, B);
    EXPECT_FALSE(CheckTapeTrailer(bytes.data(), bytes.size(), header, 1, B, read)) << c.what;
    EXPECT_TRUE(read.empty()) << c.what;
    EXPECT_LE(read.capacity(), 2u) << c.what;
  }
  EXPECT_FALSE(CheckTapeTrailer(tape.data(), 31, second, mark, B, read));
  EXPECT_FALSE(CheckTapeTrailer(tape.data(), tape.size(), second, mark, 3000, read));

  // The last link's size 50 short of 2^64: counted in blocks through a sum
  // that wraps, it came out as no block at all (which the last of several
  // volumes may hold) and the end as block 1, so the trailer passed.
  const std::vector<unsigned char> wrapped =
      Volume(second, 1000, {{first.volumeId, 5000000}, {second.volumeId, ~std::uint64_t{0} - 49}}, B);
  EXPECT_FALSE(CheckTapeTrailer(wrapped.data(), wrapped.size(), second, 1, B, read));
  EXPECT_TRUE(read.empty());
}

// Sizes of 2^32 - 1 blocks each, as many as reach a signed 64-bit offset
// and one more: the archive's offsets would wrap, as the reader of tapes
// refuses; a trailer one volume shorter stays sound.
TEST(TapeLayout, LinksWhoseSumPassesAnOffsetAreDamage) {
  const std::uint32_t B = 65536;
  const std::uint64_t largest = 0xFFFFFFFFull * B;
  for (const std::uint32_t large : {32768u, 32769u}) {
    const TapeBackupVolumeHeader last = Header(9, large + 1);
    std::vector<BackupVolumeLink> links(large, BackupVolumeLink{7, largest});
    links.push_back({last.volumeId, 1000});
    const std::vector<unsigned char> tape = Volume(last, 1000, links, B);
    const std::uint64_t mark = tape.size() / B;
    std::vector<BackupVolumeLink> read;
    EXPECT_EQ(CheckTapeTrailer(tape.data(), tape.size(), last, mark, B, read), large == 32768u) << large;
    EXPECT_EQ(CheckTapeLinks(links, mark, B), large == 32768u ? TapeLinks::kSound : TapeLinks::kBadSize) << large;
    EXPECT_EQ(CheckTapeLinks(links, mark + 1, B), large == 32768u ? TapeLinks::kWrongEnd : TapeLinks::kBadSize)
        << large;
  }
  EXPECT_EQ(CheckTapeLinks({}, 1, B), TapeLinks::kBadSize);
}

}  // namespace
