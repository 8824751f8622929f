#include "backup/volume_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/adler32.h"
#include "file/file_error.h"
#include "testing/memory_file.h"

namespace volume_format_test {

using backupmedia::BackupVolumeLink;
using backupmedia::TapeBackupVolumeHeader;
using backupmedia::TBVHWrapper;

std::string Encode(const TapeBackupVolumeHeader& h) {
  unsigned char raw[32];
  backupmedia::EncodeVolumeHeader(h, raw);
  return std::string(reinterpret_cast<char*>(raw), 32);
}

TapeBackupVolumeHeader MakeHeader(unsigned long long archive, unsigned int number) {
  TBVHWrapper w(archive, number, 0);
  w.CalculateChecksum();
  return w.Get();
}

// A last volume as the writer leaves it: header, data, padding, links,
// reversed header.
std::string LastVolume(const TapeBackupVolumeHeader& h, const std::string& data,
                       const std::vector<BackupVolumeLink>& links, std::size_t padding = 0) {
  std::string out = Encode(h) + data + std::string(padding, '\0');
  for (const auto& l : links) {
    unsigned char raw[12];
    backupmedia::EncodeVolumeLink(l, raw);
    out.append(reinterpret_cast<char*>(raw), 12);
  }
  std::string reversed = Encode(h);
  std::reverse(reversed.begin(), reversed.end());
  return out + reversed;
}

unsigned int ReadCode(const std::string& bytes, TapeBackupVolumeHeader* out = nullptr) {
  Testing::MemoryFile file(bytes);
  TapeBackupVolumeHeader h{};
  Common::Error e = backupmedia::ReadVolumeHeader(&file, h);
  if (out) *out = h;
  return e.GetCode();
}

TEST(VolumeHeader, WrittenFormIsThirtyTwoCheckedBytes) {
  const TapeBackupVolumeHeader h = MakeHeader(0x1122334455667788ull, 3);
  const std::string raw = Encode(h);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xCE);
  EXPECT_EQ(static_cast<unsigned char>(raw[3]), 0xA2);
  EXPECT_EQ(h.headerSize, 32);
  EXPECT_EQ(h.dataOffset, 32u);
  EXPECT_NE(h.volumeId, 0u);
  std::string zeroed = raw;
  std::memset(&zeroed[24], 0, 4);
  EXPECT_EQ(h.checksum, Common::Adler32(zeroed.data(), 32));
  EXPECT_EQ(CheckVolumeHeader(h).GetCode(), 0u);
  TapeBackupVolumeHeader back{};
  EXPECT_EQ(ReadCode(raw, &back), 0u);
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
  // A fresh volume id for every header.
  EXPECT_NE(MakeHeader(1, 1).volumeId, MakeHeader(1, 1).volumeId);
}

TEST(VolumeHeader, StoredSizesAndDamage) {
  // 28 stored bytes: checksum over 28, data offset 28.
  TapeBackupVolumeHeader h28 = MakeHeader(7, 1);
  h28.headerSize = 28;
  h28.dataOffset = 0;
  TBVHWrapper w28(h28);
  w28.CalculateChecksum();
  TapeBackupVolumeHeader read{};
  EXPECT_EQ(ReadCode(Encode(w28.Get()).substr(0, 28) + "tail", &read), 0u);
  EXPECT_EQ(read.dataOffset, 28u);

  // 24 bytes carry no checksum.
  TapeBackupVolumeHeader h24 = MakeHeader(7, 1);
  h24.headerSize = 24;
  EXPECT_EQ(ReadCode(Encode(h24).substr(0, 24), &read), 0u);
  EXPECT_EQ(read.dataOffset, 24u);

  for (unsigned short size : {23, 33, 0, 0xFFFF}) {
    TapeBackupVolumeHeader h = MakeHeader(7, 1);
    h.headerSize = size;
    EXPECT_EQ(ReadCode(Encode(h)), File::kUnsupported) << size;
  }

  const std::string good = Encode(MakeHeader(9, 2));
  struct Case {
    std::size_t offset;
    const char* what;
  } cases[] = {{6, "reserved"}, {8, "archive id"}, {16, "volume id"}, {20, "volume number"}, {24, "checksum"},
               {30, "data offset"}};
  for (const Case& c : cases) {
    std::string bad = good;
    bad[c.offset] ^= 0x40;
    EXPECT_EQ(ReadCode(bad), File::kCorrupted) << c.what;
  }
  EXPECT_EQ(ReadCode("\x01\x02\x03\x04" + good.substr(4)), File::kCorrupted);
  EXPECT_EQ(ReadCode(good.substr(0, 3)), File::kEof);
  EXPECT_EQ(ReadCode(good.substr(0, 20)), File::kEof);
  EXPECT_EQ(ReadCode(""), File::kEof);
}

TEST(VolumeHeader, OlderFormsAreWidened) {
  for (unsigned int magic : {backupmedia::kVolumeMagicGen1, backupmedia::kVolumeMagicGen2}) {
    unsigned char raw[12];
    backupmedia::StoreLE32(raw, magic);
    backupmedia::StoreLE32(raw + 4, 0xABCDEF01);
    backupmedia::StoreLE32(raw + 8, 4);
    TapeBackupVolumeHeader h{};
    EXPECT_EQ(ReadCode(std::string(reinterpret_cast<char*>(raw), 12).append("data"), &h), 0u);
    EXPECT_EQ(h.magic, magic);
    EXPECT_EQ(h.archiveId, 0xABCDEF01ull);
    EXPECT_EQ(h.volumeNumber, 4u);
    EXPECT_EQ(h.dataOffset, 12u);
    EXPECT_EQ(h.volumeId, 0u);
    backupmedia::StoreLE32(raw + 8, 0);
    EXPECT_EQ(ReadCode(std::string(reinterpret_cast<char*>(raw), 12)), File::kCorrupted);
  }
}

Common::Error CheckLast(const std::string& bytes, const TapeBackupVolumeHeader& h,
                        std::vector<BackupVolumeLink>& links) {
  Testing::MemoryFile file(bytes);
  return backupmedia::CheckLastVolume(&file, h.archiveId, h.volumeId, h.volumeNumber, links);
}

TEST(VolumeFooter, ReversedHeaderFooterGivesTheLinks) {
  TapeBackupVolumeHeader h = MakeHeader(55, 3);
  const std::vector<BackupVolumeLink> links = {{11, 100}, {22, 200}, {h.volumeId, 5}};
  std::vector<BackupVolumeLink> got;
  ASSERT_EQ(CheckLast(LastVolume(h, "12345", links, 7), h, got).GetCode(), 0u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].volumeId, 22u);
  EXPECT_EQ(got[1].dataSize, 200u);
  EXPECT_EQ(got[2].dataSize, 5u);

  // Ordinary data at the end: not the last volume.
  EXPECT_EQ(CheckLast(Encode(h) + std::string(100, 'x'), h, got).GetCode(), File::kNotLastVolume);

  // The footer of another volume (another volume id) copied under this name.
  TapeBackupVolumeHeader other = h;
  other.volumeId ^= 1;
  TBVHWrapper ow(other);
  ow.CalculateChecksum();
  EXPECT_EQ(CheckLast(LastVolume(ow.Get(), "12345", links), h, got).GetCode(), File::kCorrupted);

  // A damaged checksum in the footer copy.
  std::string bad = LastVolume(h, "12345", links);
  bad[bad.size() - 1 - 25] ^= 1;
  EXPECT_EQ(CheckLast(bad, h, got).GetCode(), File::kCorrupted);

  // Truncated: the link table no longer fits in the file.
  const std::string full = LastVolume(h, "", links);
  EXPECT_EQ(CheckLast(full.substr(full.size() - 40), h, got).GetCode(), File::kCorrupted);
}

TEST(VolumeFooter, CraftedCountIsBoundedBeforeAllocation) {
  // A last volume claiming 4,000,000,000 volumes in a 100-byte file must be
  // refused, not answered by sizing a table of 48 GB.
  TapeBackupVolumeHeader h = MakeHeader(99, 4000000000u);
  std::vector<BackupVolumeLink> got;
  EXPECT_EQ(CheckLast(LastVolume(h, std::string(36, 'd'), {}), h, got).GetCode(), File::kCorrupted);
  EXPECT_TRUE(got.empty());
  // Within the absolute bound but beyond what the file holds.
  h = MakeHeader(99, 900000);
  EXPECT_EQ(CheckLast(LastVolume(h, std::string(36, 'd'), {}), h, got).GetCode(), File::kCorrupted);
}

TEST(VolumeFooter, SizeListFooter) {
  unsigned char raw[12];
  backupmedia::StoreLE32(raw, backupmedia::kVolumeMagicGen2);
  backupmedia::StoreLE32(raw + 4, 77);
  backupmedia::StoreLE32(raw + 8, 2);
  std::string bytes(reinterpret_cast<char*>(raw), 12);
  bytes += "abc";
  for (unsigned long long size : {10ull, 3ull}) {
    unsigned char s[8];
    backupmedia::StoreLE64(s, size);
    bytes.append(reinterpret_cast<char*>(s), 8);
  }
  unsigned char tag[4];
  backupmedia::StoreLE32(tag, backupmedia::kSizeListFooterTag);
  bytes.append(reinterpret_cast<char*>(tag), 4);
  TapeBackupVolumeHeader h{};
  h.archiveId = 77;
  h.volumeNumber = 2;
  std::vector<BackupVolumeLink> got;
  ASSERT_EQ(CheckLast(bytes, h, got).GetCode(), 0u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dataSize, 10u);
  EXPECT_EQ(got[0].volumeId, 0u);
  // More entries than the file can hold, and more than any archive has.
  h.volumeNumber = 5;
  EXPECT_EQ(CheckLast(bytes, h, got).GetCode(), File::kCorrupted);
  h.volumeNumber = 2000000;
  EXPECT_EQ(CheckLast(bytes, h, got).GetCode(), File::kCorrupted);
}

}  // namespace
