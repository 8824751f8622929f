// Encrypted segments through the split-volume writer and reader.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backup/archive_create.h"
#include "backup/crypt/file_crypt.h"
#include "backup/multi_reader.h"
#include "test_util.h"
#include "tests/backup/memory_dir.h"

namespace volume_crypt_test {

using Bytes = std::vector<unsigned char>;
using CryptTest::Hex;

constexpr long long kMiB = 1024 * 1024;

struct Region {
  long long start, end;  // plaintext data of a segment
};

void EncryptedVolumesReadBackAtEveryOffset(unsigned char keyType) {
  auto fs = std::make_shared<BackupTest::MemoryFs>();
  BackupTest::MemoryDir dir(fs);
  Bytes blob = CryptTest::Pattern(32, keyType);
  blob.insert(blob.begin(), keyType);
  MultiFileArchiveParameters parameters;
  parameters.splitSize = kMiB;
  const Common::WString name = BackupTest::W("arch.kst");

  Bytes plain;  // expected bytes per stream position (data regions only)
  std::vector<Region> regions;
  {
    std::unique_ptr<o_file> volumes(CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_TRUE(volumes);
    o_file* f = volumes.get();
    ASSERT_TRUE(Crypto::WrapForEncryption(f, blob).IsSuccess());
    std::unique_ptr<o_file> encryptor(f);
    long long position = 0;
    unsigned seed = 10;
    for (std::size_t size : {std::size_t(900000), std::size_t(1300000), std::size_t(50001)}) {
      backupmedia::write_padding_ioctl wpad;
      wpad.code = backupmedia::kIoctlWritePadding;
      wpad.position = position;
      f->IOCTL(wpad);
      ASSERT_TRUE(f->GetError().IsSuccess());
      position += wpad.paddingWritten;
      const Bytes data = CryptTest::Pattern(size, ++seed);
      for (std::size_t at = 0; at < size; at += 65537) {
        const unsigned long n = static_cast<unsigned long>(std::min<std::size_t>(65537, size - at));
        unsigned long done = 0;
        f->Write(data.data() + at, n, done);
        ASSERT_EQ(done, n);
      }
      regions.push_back({position, position + static_cast<long long>(size)});
      plain.resize(static_cast<std::size_t>(position), 0);
      plain.insert(plain.end(), data.begin(), data.end());
      position += static_cast<long long>(size);
      finish_length_ioctl flen;
      flen.code = kIoctlFinishLength;
      f->IOCTL(flen);
      ASSERT_TRUE(f->GetError().IsSuccess());
      position += static_cast<long long>(flen.padding);
      // Plain bytes between segments go straight to the volumes.
      const std::string gap(333, 'g');
      unsigned long done = 0;
      volumes->Write(gap.data(), static_cast<unsigned long>(gap.size()), done);
      ASSERT_EQ(done, gap.size());
      position += static_cast<long long>(gap.size());
    }
    f->Flush();
    ASSERT_TRUE(f->GetError().IsSuccess());
    encryptor.reset();
    ASSERT_TRUE(volumes->GetError().IsSuccess());
  }
  EXPECT_GE(fs->Names().size(), 3u);  // split into volumes
  // What the volumes store is ciphertext: no piece of a segment's plain
  // bytes is found in them, while the plain bytes between segments are,
  // once each; no volume is larger than the split size.
  {
    std::string stored;
    for (const auto& [volumeName, data] : fs->files) {
      EXPECT_LE(static_cast<long long>(data->size()), kMiB) << volumeName;
      stored += *data;
    }
    for (const Region& region : regions) {
      for (long long at = region.start; at + 48 <= region.end; at += (region.end - region.start) / 7) {
        const std::string piece(plain.begin() + at, plain.begin() + at + 48);
        EXPECT_EQ(stored.find(piece), std::string::npos) << "plain bytes at " << at << " are stored as they are";
      }
    }
    const std::string gap(333, 'g');
    std::size_t gaps = 0;
    for (std::size_t at = stored.find(gap); at != std::string::npos; at = stored.find(gap, at + gap.size())) ++gaps;
    EXPECT_EQ(gaps, 3u);
  }

  Common::Error error;
  std::unique_ptr<ri_file> volumes(backupmedia::OpenMultiFileArchive(&dir, name.c_str(), nullptr, error, true));
  ASSERT_TRUE(volumes) << error.GetCode();
  ri_file* r = volumes.get();
  ASSERT_TRUE(Crypto::WrapForDecryption(r, blob).IsSuccess());
  std::unique_ptr<ri_file> decryptor(r);
  for (const Region& region : regions) {
    for (long long from = region.start; from < region.end; from += 4093) {
      for (long long length : {1LL, 17LL, 4096LL, 70001LL}) {
        const long long n = std::min(length, region.end - from);
        Bytes got(static_cast<std::size_t>(n));
        ASSERT_GE(r->Seek(from), 0);
        unsigned long done = 0;
        r->Read(got.data(), static_cast<unsigned long>(n), done);
        ASSERT_EQ(done, static_cast<unsigned long>(n)) << from;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + from)) << from << " " << n;
      }
    }
    // Every offset around the volume boundaries that fall into the segment
    // (volumes carry headers, so the boundaries lie a little below k MiB).
    for (long long k = 1; k <= 3; ++k) {
      for (long long from = std::max(region.start, k * kMiB - 3000); from < std::min(region.end, k * kMiB + 300);
           ++from) {
        const long long n = std::min(33LL, region.end - from);
        Bytes got(static_cast<std::size_t>(n));
        unsigned long done = 0;
        r->Seek(from);
        r->Read(got.data(), static_cast<unsigned long>(n), done);
        ASSERT_EQ(done, static_cast<unsigned long>(n)) << from;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + from)) << from;
      }
    }
    // The last byte of each segment too.
    Bytes last(1);
    unsigned long done = 0;
    r->Seek(region.end - 1);
    r->Read(last.data(), 1, done);
    ASSERT_EQ(done, 1u);
    EXPECT_EQ(last[0], plain[static_cast<std::size_t>(region.end - 1)]);
  }
  EXPECT_TRUE(r->GetError().IsSuccess());
}

TEST(EncryptedVolumes, AesSegmentsAcrossOneMebibyteVolumes) { EncryptedVolumesReadBackAtEveryOffset(1); }

TEST(EncryptedVolumes, GostSegmentsAcrossOneMebibyteVolumes) { EncryptedVolumesReadBackAtEveryOffset(3); }

}  // namespace
