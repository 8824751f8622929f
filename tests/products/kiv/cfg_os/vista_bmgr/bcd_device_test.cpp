// Device keys as rows: a stored value, one identification operation, its
// answer and the value stored afterwards, byte for byte, over an entry of a
// real hive (the last row is read back by hivexget as well).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "file/unix/posix_dir.h"
#include "products/kiv/cfg_os/vista_bmgr/vista_bmgr.h"
#include "tests/products/kiv/cfg_os/vista_bmgr/bcd_fixture.h"

namespace bcd_device_test {

using namespace BcdTest;
using kiv::vista_bmgr_entry_impl;

const unsigned char kDisk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kPart[16] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                                 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30};

Bytes NewKey() { return kiv::bcd_device::Bytes(kiv::bcd_device::NewKey()); }

Bytes With(Bytes bytes, std::size_t at, const Bytes& part) {
  std::copy(part.begin(), part.end(), bytes.begin() + static_cast<long>(at));
  return bytes;
}

struct Row {
  const char* name;
  Bytes stored;
  std::function<bool(vista_bmgr_entry_impl&)> operation;
  bool answer;
  Bytes after;  // empty: as stored
};

TEST(BcdDeviceKeys, IdentificationOperationsByteForByte) {
  NeedHiveTools();
  const Bytes mbr = MbrKey(0x11111111, 2u << 20);
  const Bytes gpt = GptKey(kDisk, kPart);
  const Bytes nested = Nested(mbr);
  Bytes badStyle = mbr;
  badStyle[48] = 1;
  Bytes byNumber = mbr;
  byNumber[16] = 2;
  Common::StoreLE64(&byNumber[32], 3);
  Bytes onBoot = mbr;
  onBoot[16] = 5;
  Bytes odd = mbr;
  Common::StoreLE64(&odd[32], (2u << 20) + 700);
  Bytes longer = mbr;
  longer.resize(100, 0xEE);
  const kiv::GUID disk = kiv::GUID::FromBytes(kDisk);
  const kiv::GUID part = kiv::GUID::FromBytes(kPart);
  auto serialIs = [](unsigned int expected) {
    return [expected](vista_bmgr_entry_impl& e) {
      unsigned int serial = 0;
      return e.GetDiskNtSerial(kiv::os_device, serial) && serial == expected;
    };
  };
  auto beginIs = [](unsigned long long expected) {
    return [expected](vista_bmgr_entry_impl& e) {
      unsigned long long begin = 0;
      return e.GetPartitionBegin(kiv::os_device, begin) && begin == expected;
    };
  };

  Bytes serialThenBegin = NewKey();
  Common::StoreLE32(&serialThenBegin[52], 1);
  Common::StoreLE32(&serialThenBegin[56], 0x12345678);
  Common::StoreLE64(&serialThenBegin[32], 1u << 20);

  const Row rows[] = {
      {"a new key reads as GPT with zero GUIDs",
       NewKey(),
       [](vista_bmgr_entry_impl& e) {
         kiv::GUID g = kiv::GUID::FromBytes(kDisk);
         unsigned int serial = 0;
         return e.GetDiskGuid(kiv::os_device, g) && g.IsNull() && e.GetPartitionGuid(kiv::os_device, g) &&
                g.IsNull() && !e.GetDiskNtSerial(kiv::os_device, serial);
       },
       true,
       {}},
      {"a new key: the serial, then the begin: 00 00 10 00 at 32, style 1 at 52, 78 56 34 12 at 56, type 6",
       NewKey(),
       [](vista_bmgr_entry_impl& e) {
         return e.SetDiskNtSerial(kiv::os_device, 0x12345678) && e.SetPartitionBegin(kiv::os_device, 2048);
       },
       true, serialThenBegin},
      {"the MBR key answers its serial", mbr, serialIs(0x11111111), true, {}},
      {"the MBR key answers its begin in 512-byte units", mbr, beginIs(4096), true, {}},
      {"a begin that is no multiple of 512 is rounded down", odd, beginIs(4097), true, {}},
      {"the partition number of an MBR key by number",
       byNumber,
       [](vista_bmgr_entry_impl& e) {
         unsigned int n = 0;
         unsigned long long b = 0;
         return e.GetPartitionNumber(kiv::os_device, n) && n == 3 && !e.GetPartitionBegin(kiv::os_device, b);
       },
       true,
       {}},
      {"a number on an MBR key by offset is refused",
       mbr, [](vista_bmgr_entry_impl& e) { return e.SetPartitionNumber(kiv::os_device, 2); }, false, {}},
      {"a number on a GPT key makes it MBR, type 2, zero signature",
       gpt, [](vista_bmgr_entry_impl& e) { return e.SetPartitionNumber(kiv::os_device, 2); }, true,
       [&] {
         Bytes b = gpt;
         std::fill(b.begin() + 32, b.begin() + 72, 0);
         b[16] = 2;
         b[32] = 2;
         b[52] = 1;
         return b;
       }()},
      {"a disk GUID on an MBR key clears signature and offset, keeps the type, style 0",
       mbr, [&](vista_bmgr_entry_impl& e) { return e.SetDiskGuid(kiv::os_device, disk); }, true,
       [&] {
         Bytes b = mbr;
         std::fill(b.begin() + 32, b.begin() + 72, 0);
         std::copy(kDisk, kDisk + 16, b.begin() + 56);
         return b;
       }()},
      {"the partition GUID of a GPT key", gpt,
       [&](vista_bmgr_entry_impl& e) {
         kiv::GUID g;
         return e.GetPartitionGuid(kiv::application_device, g) == false && e.GetPartitionGuid(kiv::os_device, g) &&
                g == part;
       },
       true,
       {}},
      {"a bad style word refuses every getter and setter", badStyle,
       [&](vista_bmgr_entry_impl& e) {
         unsigned int n = 0;
         unsigned long long b = 0;
         kiv::GUID g;
         return e.GetDiskNtSerial(kiv::os_device, n) || e.GetPartitionNumber(kiv::os_device, n) ||
                e.GetPartitionBegin(kiv::os_device, b) || e.GetDiskGuid(kiv::os_device, g) ||
                e.GetPartitionGuid(kiv::os_device, g) || e.SetDiskNtSerial(kiv::os_device, 1) ||
                e.SetPartitionBegin(kiv::os_device, 1) || e.SetPartitionNumber(kiv::os_device, 1) ||
                e.SetDiskGuid(kiv::os_device, g) || e.SetPartitionGuid(kiv::os_device, g);
       },
       false,
       {}},
      {"type 5 is the boot device", onBoot,
       [](vista_bmgr_entry_impl& e) { return e.IsPartitionOnBoot(kiv::os_device); }, true, {}},
      {"a 160-byte nested value keeps bytes 0-51 and 140-159", nested,
       [](vista_bmgr_entry_impl& e) { return e.SetPartitionBegin(kiv::os_device, 2048); }, true,
       With(nested, 52 + 32, Le(1u << 20, 8))},
      {"a nested value reads its inner key", nested, serialIs(0x11111111), true, {}},
      {"a 100-byte plain value is rewritten as 88 bytes", longer,
       [](vista_bmgr_entry_impl& e) { return e.SetDiskNtSerial(kiv::os_device, 0x12345678); }, true,
       With(mbr, 56, Le(0x12345678, 4))},
      {"a 100-byte plain value reads its first 88 bytes", longer, serialIs(0x11111111), true, {}},
      {"31 bytes hold no header", Bytes(31, 0), serialIs(0), false, {}},
      {"87 bytes hold no key", Bytes(mbr.begin(), mbr.end() - 1), serialIs(0x11111111), false, {}},
      {"a begin whose byte offset does not fit is refused", mbr,
       [](vista_bmgr_entry_impl& e) { return e.SetPartitionBegin(kiv::os_device, 1ull << 60); }, false, {}},
      {"no device of an unknown kind", mbr,
       [](vista_bmgr_entry_impl& e) {
         unsigned int n = 0;
         return e.GetDiskNtSerial(static_cast<kiv::partition_data_type>(7), n);
       },
       false,
       {}},
  };

  Testing::TempDir dir;
  const std::string hive = dir.Join("BCD");
  Reg reg;
  reg.Object(kWindows, 0x10200003);
  MakeStore(hive, reg);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    posix_dir folder(dir.Path());
    std::unique_ptr<Fdisk::RegKey> root = Fdisk::CreateRegistryRaw(&folder, W("BCD").c_str(), false);
    ASSERT_TRUE(root);
    std::unique_ptr<Fdisk::RegKey> objects = root->OpenSubkey(W("Objects").c_str());
    ASSERT_TRUE(objects);
    std::unique_ptr<Fdisk::RegKey> object = objects->OpenSubkey(W(kWindows).c_str());
    ASSERT_TRUE(object);
    vista_bmgr_entry_impl entry(W(kWindows), object->OpenSubkey(W("Elements").c_str()));
    ASSERT_TRUE(entry.SetBinaryElement(kiv::kBcdOsDevice, row.stored, vista_bmgr_entry_impl::element_create));
    EXPECT_EQ(row.operation(entry), row.answer);
    EXPECT_EQ(Hex(entry.GetBinaryElement(kiv::kBcdOsDevice)), Hex(row.after.empty() ? row.stored : row.after));
  }
  EXPECT_EQ(Get(hive, kWindows, "21000001"), Hex(mbr));  // the last row's value, as hivex reads it
}

TEST(BcdDeviceKeys, ConversionsKeepHeaderAndTail) {
  kiv::partition_binary_key key;
  const Bytes mbr = MbrKey(0x11111111, 2u << 20);
  ASSERT_TRUE(kiv::bcd_device::Extract(mbr, key));
  EXPECT_TRUE(vista_bmgr_entry_impl::ConvertToGpt(key));
  Bytes expected = mbr;
  std::fill(expected.begin() + 32, expected.begin() + 72, 0);
  EXPECT_EQ(Hex(kiv::bcd_device::Bytes(key)), Hex(expected));
  EXPECT_TRUE(vista_bmgr_entry_impl::ConvertToMbr(key));
  expected[52] = 1;
  EXPECT_EQ(Hex(kiv::bcd_device::Bytes(key)), Hex(expected));
  EXPECT_EQ(vista_bmgr_entry_impl::GetIdByPartitionData(kiv::os_device), 0x21000001u);
  EXPECT_EQ(vista_bmgr_entry_impl::GetIdByPartitionData(kiv::application_device), 0x11000001u);
  EXPECT_EQ(vista_bmgr_entry_impl::GetIdByPartitionData(kiv::ramdisk_sdi_device), 0x31000003u);
  EXPECT_EQ(vista_bmgr_entry_impl::GetIdByPartitionData(static_cast<kiv::partition_data_type>(3)), 0u);
}

}  // namespace
