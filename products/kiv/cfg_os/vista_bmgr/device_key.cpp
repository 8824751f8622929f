#include "products/kiv/cfg_os/vista_bmgr/device_key.h"

#include <cstring>

namespace kiv {
namespace bcd_device {

bool ValueTypeWord(const std::vector<unsigned char>& value, std::uint64_t& word) {
  if (value.size() < kHeaderSize) return false;
  word = Common::LoadLE64(value.data() + offsetof(binary_key_header, typeWord));
  return true;
}

partition_binary_key NewKey() {
  partition_binary_key key;
  std::memset(&key, 0, sizeof key);
  SetTypeWord(key, kTypeOffset);
  Common::StoreLE64(key.header.size, kNewKeySize);
  return key;
}

void ConvertToMbr(partition_binary_key& key) {
  std::memset(key.partition, 0, sizeof key.partition);
  std::memset(key.disk, 0, sizeof key.disk);
  Common::StoreLE64(key.styleWord, kStyleMbr);
}

void ConvertToGpt(partition_binary_key& key) {
  std::memset(key.partition, 0, sizeof key.partition);
  std::memset(key.disk, 0, sizeof key.disk);
  Common::StoreLE64(key.styleWord, kStyleGpt);
}

bool Extract(const std::vector<unsigned char>& value, partition_binary_key& key) {
  std::uint64_t word = 0;
  if (!ValueTypeWord(value, word)) return false;
  const std::size_t at = word == kTypeNested ? kNestedKeyAt : 0;
  if (value.size() < at + kKeySize) return false;
  std::memcpy(&key, value.data() + at, kKeySize);
  return true;
}

std::vector<unsigned char> Bytes(const partition_binary_key& key) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&key);
  return std::vector<unsigned char>(bytes, bytes + kKeySize);
}

bool Store(const std::vector<unsigned char>& old, const partition_binary_key& key,
           std::vector<unsigned char>& value) {
  std::uint64_t word = 0;
  if (!ValueTypeWord(old, word) || word != kTypeNested) {
    value = Bytes(key);
    return true;
  }
  if (old.size() < kNestedMinimum) return false;
  value = old;
  std::memcpy(value.data() + kNestedKeyAt, &key, kKeySize);
  return true;
}

}  // namespace bcd_device
}  // namespace kiv
