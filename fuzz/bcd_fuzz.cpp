// The BCD store: any bytes as the hive "Boot/BCD" open as a store (an empty
// one when the hive is refused) whose walk ends; every entry answers its
// string questions and every device getter, and the default and the boot
// manager are looked up. With option bit 0 (the last byte) the store is
// opened for writing and a new timeout, a restore of it, a new device key
// and a new entry taking over the default's elements are tried; whatever
// they answer, nothing escapes as an exception. With option bit 2 the hive's
// base block checksum is made to hold first: a mutated base block almost
// never keeps it, and the store is then empty.
//
// Input: the hive's bytes, then one option byte.

#include <memory>
#include <string>
#include <utility>

#include "common/endian.h"
#include "common/registry/raw/hive_provider.h"
#include "fuzz/fuzz.h"
#include "products/kiv/cfg_os/vista_bmgr/vista_bmgr.h"
#include "tests/backup/memory_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool writable = (data[size - 1] & 1) != 0;
  std::string bytes(reinterpret_cast<const char*>(data), size - 1);
  if ((data[size - 1] & 4) != 0 && bytes.size() >= 512) {
    auto* base = reinterpret_cast<unsigned char*>(bytes.data());
    Common::StoreLE32(base + 508, Common::Hive::HiveHeaderCheckSum(base));
  }
  auto fs = std::make_shared<BackupTest::MemoryFs>();
  fs->files["Boot/BCD"] = std::make_shared<std::string>(std::move(bytes));
  BackupTest::MemoryDir dir(fs);
  kiv::vista_bmgr_parser_raw parser(&dir, BackupTest::W("Boot/BCD"), !writable);

  unsigned int entries = 0;
  std::unique_ptr<kiv::nt_boot_iterator> it = parser.GetIterator();
  for (; it && it->Valid() && entries < 4096; it->Next(), ++entries) {
    std::unique_ptr<kiv::nt_boot_entry> entry = it->GetEntry();
    if (!entry) continue;
    (void)entry->GetName();
    (void)entry->GetSystemRoot();
    (void)entry->GetSystemRootIdentifier();
    (void)entry->IsNtKernelEntry();
    (void)entry->IsNtldrEntry();
    (void)entry->IsAnyPossibleBootEntry();
    kiv::BootType type;
    (void)entry->GetLoaderType(type);
    for (kiv::partition_data_type device : {kiv::os_device, kiv::application_device, kiv::ramdisk_sdi_device}) {
      unsigned int n = 0;
      unsigned long long begin = 0;
      kiv::GUID guid;
      (void)entry->IsPartitionOnBoot(device);
      (void)entry->GetDiskNtSerial(device, n);
      (void)entry->GetPartitionNumber(device, n);
      (void)entry->GetPartitionBegin(device, begin);
      (void)entry->GetDiskGuid(device, guid);
      (void)entry->GetPartitionGuid(device, guid);
    }
    if (writable) {
      (void)entry->SetDiskNtSerial(kiv::os_device, 0x12345678);
      (void)entry->SetPartitionBegin(kiv::os_device, 2048);
    }
  }
  FUZZ_CHECK(!it || !it->Valid() || entries == 4096);
  (void)parser.GetDefault();
  (void)parser.GetBootmanagerEntry();
  if (writable) {
    (void)parser.SetTimeoutRestorable(3);
    (void)parser.RestoreTimeout();
    std::shared_ptr<kiv::nt_boot_entry> created;
    (void)parser.CreateNewBootEntry(BackupTest::W("fuzz"), created);
    // The new entry takes over the default's elements, whatever they hold.
    std::shared_ptr<kiv::nt_boot_entry> taken = parser.GetDefault();
    if (created && taken) (void)created->MergeEntry(taken);
  }
  return 0;
}
