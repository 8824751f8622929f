// The ext htree name hashes and index-table searches.

#include "file/filesys/extfs/extfs_htree.h"

#include <algorithm>
#include <cstring>

#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"

namespace extfs {

namespace extfs_htree_cpp { namespace {

[[noreturn]] void ThrowUnsupported(unsigned long long location) {
  throw Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

constexpr std::uint32_t Rol(std::uint32_t x, unsigned int s) { return (x << s) | (x >> (32 - s)); }
constexpr std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
constexpr std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) + ((x ^ y) & z); }
constexpr std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

constexpr std::uint32_t kK2 = 0x5A827999;
constexpr std::uint32_t kK3 = 0x6ED9EBA1;

// The reduced MD4 compression of the htree: three rounds over 8 words.
void HalfMD4Transform(std::uint32_t buf[4], const std::uint32_t in[8]) {
  std::uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  auto round = [](auto f, std::uint32_t& w, std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t k,
                  unsigned int s) { w = Rol(w + f(x, y, z) + k, s); };
  round(F, a, b, c, d, in[0], 3);
  round(F, d, a, b, c, in[1], 7);
  round(F, c, d, a, b, in[2], 11);
  round(F, b, c, d, a, in[3], 19);
  round(F, a, b, c, d, in[4], 3);
  round(F, d, a, b, c, in[5], 7);
  round(F, c, d, a, b, in[6], 11);
  round(F, b, c, d, a, in[7], 19);
  round(G, a, b, c, d, in[1] + kK2, 3);
  round(G, d, a, b, c, in[3] + kK2, 5);
  round(G, c, d, a, b, in[5] + kK2, 9);
  round(G, b, c, d, a, in[7] + kK2, 13);
  round(G, a, b, c, d, in[0] + kK2, 3);
  round(G, d, a, b, c, in[2] + kK2, 5);
  round(G, c, d, a, b, in[4] + kK2, 9);
  round(G, b, c, d, a, in[6] + kK2, 13);
  round(H, a, b, c, d, in[3] + kK3, 3);
  round(H, d, a, b, c, in[7] + kK3, 9);
  round(H, c, d, a, b, in[2] + kK3, 11);
  round(H, b, c, d, a, in[6] + kK3, 15);
  round(H, a, b, c, d, in[1] + kK3, 3);
  round(H, d, a, b, c, in[5] + kK3, 9);
  round(H, c, d, a, b, in[0] + kK3, 11);
  round(H, b, c, d, a, in[4] + kK3, 15);
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

void TeaTransform(std::uint32_t buf[4], const std::uint32_t in[4]) {
  std::uint32_t sum = 0;
  std::uint32_t b0 = buf[0], b1 = buf[1];
  const std::uint32_t a = in[0], b = in[1], c = in[2], d = in[3];
  for (int n = 0; n < 16; ++n) {
    sum += 0x9E3779B9;
    b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
    b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
  }
  buf[0] += b0;
  buf[1] += b1;
}

// Fills `words` from the bytes left of the name; Char says how a byte
// above 0x7F widens (sign or zero extension), as the volume's maker did.
template <typename Char>
void GetHashBuf(const unsigned char* bytes, unsigned int length, std::uint32_t* words, int count) {
  std::uint32_t pad = length | (length << 8);
  pad |= pad << 16;
  std::uint32_t value = pad;
  const unsigned int take = std::min<unsigned int>(length, static_cast<unsigned int>(count) * 4);
  for (unsigned int i = 0; i < take; ++i) {
    const auto widened = static_cast<std::uint32_t>(static_cast<int>(static_cast<Char>(bytes[i])));
    value = widened + (value << 8);
    if (i % 4 == 3) {
      *words++ = value;
      value = pad;
      --count;
    }
  }
  if (--count >= 0) *words++ = value;
  while (--count >= 0) *words++ = pad;
}

template <typename Char>
void HashWith(bool tea, const unsigned char* name, unsigned int length, std::uint32_t buf[4]) {
  std::uint32_t in[8];
  const unsigned int piece = tea ? 16 : 32;
  for (unsigned int at = 0; at < length; at += piece) {
    if (tea) {
      GetHashBuf<Char>(name + at, length - at, in, 4);
      TeaTransform(buf, in);
    } else {
      GetHashBuf<Char>(name + at, length - at, in, 8);
      HalfMD4Transform(buf, in);
    }
  }
}

// The first hash of the index, kept for the volumes made with it: a
// running mix of the name's bytes, no seed, no minor hash.
template <typename Char>
std::uint32_t LegacyHash(const unsigned char* name, unsigned int length) {
  std::uint32_t hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
  for (unsigned int i = 0; i < length; ++i) {
    const auto c = static_cast<std::uint32_t>(static_cast<int>(static_cast<Char>(name[i])));
    std::uint32_t hash = hash1 + (hash0 ^ (c * 7152373u));
    if ((hash & 0x80000000u) != 0) hash -= 0x7FFFFFFFu;
    hash1 = hash0;
    hash0 = hash;
  }
  return hash0 << 1;
}

} }  // namespace extfs_htree_cpp

bool IsHashSupported(unsigned int version) {
  return version <= kHashTeaUnsigned;
}

void ChooseHashVersion(HashInfo& info, unsigned int rootVersion, std::uint32_t superFlags, unsigned long long at) {
  if (rootVersion > kHashTea) ThrowCorruptedAt(COMMON_LOCATION, "hashed directory root", File::kSingle, at, "hash version %u", rootVersion);
  const bool isUnsigned = (superFlags & kFlagUnsignedHash) != 0 || info.version >= kHashLegacyUnsigned;
  info.version = rootVersion + (isUnsigned ? 3 : 0);
  if (!IsHashSupported(info.version)) extfs_htree_cpp::ThrowUnsupported(COMMON_LOCATION);
}

void GetDirEntryHash(const unsigned char* name, unsigned int length, const HashInfo& info, HashResult& result) {
  std::uint32_t buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  if (info.seed != nullptr && (info.seed[0] | info.seed[1] | info.seed[2] | info.seed[3]) != 0)
    std::memcpy(buf, info.seed, sizeof buf);
  std::uint32_t hash = 0;
  result.minor = 0;
  switch (info.version) {
    case kHashLegacy:
      hash = extfs_htree_cpp::LegacyHash<signed char>(name, length);
      break;
    case kHashLegacyUnsigned:
      hash = extfs_htree_cpp::LegacyHash<unsigned char>(name, length);
      break;
    case kHashHalfMD4:
      extfs_htree_cpp::HashWith<signed char>(false, name, length, buf);
      break;
    case kHashHalfMD4Unsigned:
      extfs_htree_cpp::HashWith<unsigned char>(false, name, length, buf);
      break;
    case kHashTea:
      extfs_htree_cpp::HashWith<signed char>(true, name, length, buf);
      break;
    case kHashTeaUnsigned:
      extfs_htree_cpp::HashWith<unsigned char>(true, name, length, buf);
      break;
    default:
      extfs_htree_cpp::ThrowUnsupported(COMMON_LOCATION);
  }
  if (info.version != kHashLegacy && info.version != kHashLegacyUnsigned) {
    const bool tea = info.version == kHashTea || info.version == kHashTeaUnsigned;
    hash = tea ? buf[0] : buf[1];
    result.minor = tea ? buf[1] : buf[2];
  }
  hash &= ~1u;
  if (hash >= 0xFFFFFFFEu) hash = 0xFFFFFFFCu;
  result.hash = hash;
}

unsigned int FindDirEntryByHash(std::uint32_t hash, const ext2_dx_entry* entries, unsigned int count) {
  // Entry 0 has no hash: it covers everything below entry 1's.
  unsigned int low = 1, high = count;
  while (low < high) {
    const unsigned int mid = low + (high - low) / 2;
    if (entries[mid].hash.get() > hash)
      high = mid;
    else
      low = mid + 1;
  }
  return low - 1;
}

bool GetEntriesByHash(std::uint32_t hash, const ext2_dx_entry* entries, unsigned int count,
                      std::vector<std::uint32_t>& blocks) {
  unsigned int i = FindDirEntryByHash(hash, entries, count);
  if (i >= count) return false;
  blocks.push_back(entries[i].block.get());
  while (++i < count && entries[i].hash.get() == (hash | 1u)) blocks.push_back(entries[i].block.get());
  return true;
}

void CheckRootLimits(unsigned int count, unsigned int limit, unsigned int infoLength, unsigned int blockSize,
                     unsigned int tail, unsigned long long at) {
  if (blockSize < kDxRootInfoOffset + infoLength + 8 + tail) ThrowCorruptedAt(COMMON_LOCATION, "hashed directory root", File::kSingle, at, "info length %u", infoLength);
  if (limit != (blockSize - kDxRootInfoOffset - infoLength - tail) / sizeof(ext2_dx_entry)) ThrowCorruptedAt(COMMON_LOCATION, "hashed directory root", File::kSingle, at, "limit %u", limit);
  // The table is read at its standard place, so it must fit there too.
  if (count == 0 || count > limit ||
      kDxRootTableOffset + static_cast<unsigned long long>(count) * sizeof(ext2_dx_entry) > blockSize)
    ThrowCorruptedAt(COMMON_LOCATION, "hashed directory root", File::kSingle, at, "count %u of limit %u", count, limit);
}

void CheckNodeLimits(unsigned int count, unsigned int limit, unsigned int blockSize, unsigned int tail,
                     unsigned long long at) {
  if (limit != (blockSize - kDxNodeTableOffset - tail) / sizeof(ext2_dx_entry)) ThrowCorruptedAt(COMMON_LOCATION, "hashed directory node", File::kSingle, at, "limit %u", limit);
  if (count == 0 || count > limit) ThrowCorruptedAt(COMMON_LOCATION, "hashed directory node", File::kSingle, at, "count %u", count);
}

}  // namespace extfs
