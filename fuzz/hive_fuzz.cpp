// The hive reader: any bytes opened as a registry hive file fail with the
// hive's damage error (0xBE004F) or open; an open hive is walked (keys,
// values, their data) without reading past a cell, and with option bit 0 a
// key and values are written and flushed, after which the file must pass the
// checks again; with bit 1 a long value is written, replaced and a value and
// a key deleted as well. (What a hostile hive reads back after a write is not
// checked: its cells may overlap.) The hive check runs over every input as
// well: read-only it changes no byte, and with bit 0 it mends and then runs
// again; both walks end. With option bit 2 the base block's checksum is
// made to hold first: a mutated base block (the root cell, the area's
// length, the sequence numbers) almost never keeps it, and the hive is then
// refused before any of them is used.

#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/registry/raw/file_reg.h"
#include "common/registry/raw/hive_provider.h"
#include "fuzz/fuzz.h"
#include "tests/backup/memory_dir.h"

namespace {

using BackupTest::W;
using Common::file_reg;

// At most this many keys, values per key and subkeys per key are visited.
constexpr unsigned int kMaxKeys = 512;
constexpr unsigned int kMaxItems = 64;

void Walk(file_reg& root) {
  std::vector<std::shared_ptr<file_reg>> stack;
  stack.push_back(std::make_shared<file_reg>(root.Provider(), root.Cell()));
  for (unsigned int visited = 0; !stack.empty() && visited < kMaxKeys; ++visited) {
    std::shared_ptr<file_reg> key = stack.back();
    stack.pop_back();
    (void)key->GetKeyName();
    const unsigned int values = key->GetValueCount();
    for (unsigned int i = 0; i < values && i < kMaxItems; ++i) {
      unsigned int length = 0, type = 0;
      std::unique_ptr<unsigned char[]> data = key->ReadBinaryEntryByIndex(i, length, type);
      const Common::WString name = key->GetValueByIndex(i);
      if (!data) continue;
      unsigned int asked = length;
      std::vector<unsigned char> buffer(length + 1);
      // The first value of that name may be another one; it fits or says its length.
      if (key->ReadBinaryEntry(name, buffer.data(), asked)) FUZZ_CHECK(asked <= length + 1 || asked == 0);
      (void)key->ReadStringEntry(name, Common::WString());
      (void)key->ReadIntEntry(name, 0);
      FUZZ_CHECK(key->GetValueIndex(name) <= i);
    }
    const unsigned int subkeys = key->GetSubkeyCount();
    for (unsigned int i = 0; i < subkeys && i < kMaxItems; ++i) {
      const Common::WString name = key->GetSubkeyByIndex(i);
      if (name.empty()) continue;
      if (auto sub = std::dynamic_pointer_cast<file_reg>(key->OpenKeyI(name))) stack.push_back(sub);
    }
  }
}

void Check(const std::string& bytes, bool write) {
  auto fs = std::make_shared<BackupTest::MemoryFs>();
  fs->files["hive"] = std::make_shared<std::string>(bytes);
  BackupTest::MemoryDir dir(fs);
  Common::Error error;
  std::shared_ptr<file_reg> hive = file_reg::OpenForCheck(&dir, W("hive"), !write, error);
  if (!hive) {
    FUZZ_CHECK(error.GetCode() == 0xBE004F);
    return;
  }
  Common::RegistryErrorStatistics statistics;
  (void)hive->CheckRegistry(&statistics);  // any count: the walk ending is the check
  if (!write) {
    FUZZ_CHECK(*fs->files["hive"] == bytes);
    return;
  }
  FUZZ_CHECK(fs->files["hive"]->size() == bytes.size());
  (void)hive->CheckRegistry(&statistics);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool write = (data[0] & 1) != 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 4) != 0 && bytes.size() >= 512) {
    auto* base = reinterpret_cast<unsigned char*>(bytes.data());
    Common::StoreLE32(base + 508, Common::Hive::HiveHeaderCheckSum(base));
  }
  Check(bytes, write);
  auto fs = std::make_shared<BackupTest::MemoryFs>();
  fs->files["hive"] = std::make_shared<std::string>(bytes);
  BackupTest::MemoryDir dir(fs);
  Common::Error error;
  std::shared_ptr<file_reg> root = file_reg::Create(&dir, W("hive"), !write, error);
  if (!root) {
    FUZZ_CHECK(error.GetCode() == 0xBE004F);
    return 0;
  }
  Walk(*root);
  if (!write) return 0;
  std::shared_ptr<Common::rio_reg> key = root->OpenKeyIO(W("fuzz\\new"));
  if (key) {
    (void)key->WriteIntEntry(W("n"), 0x1234);
    (void)key->WriteStringEntry(W("s"), W("text"), false);
    if (data[0] & 2) {
      // Long data (big data from minor version 4 on), replaced, then freed
      // with its key: freed cells merge with their neighbours.
      const std::vector<unsigned char> big(20000, 0x5A);
      (void)key->WriteBinaryEntry(W("b"), big.data(), static_cast<unsigned int>(big.size()));
      (void)key->WriteBinaryEntry(W("b"), big.data(), 17000);
      (void)key->DeleteEntry(W("s"));
      (void)root->OpenKeyIO(W("fuzz\\gone"));
      if (auto fuzz = root->OpenKeyIO(W("fuzz"))) (void)fuzz->DeleteKey(W("gone"));
    }
  }
  const Common::Error flushed = root->Flush();
  root.reset();
  key.reset();
  if (flushed.Failed()) return 0;
  std::shared_ptr<file_reg> again = file_reg::Create(&dir, W("hive"), true, error);
  FUZZ_CHECK(again);
  Walk(*again);
  return 0;
}
