// boot.ini: any bytes open as a database whose walk ends; every entry
// answers its getters, and the edits (a timeout, the restorable timeout and
// default, a new partition number on each entry) leave the file holding
// exactly the parser's text, whether they were made or refused.
//
// Input: the file's bytes.

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "products/kiv/cfg_os/bootini/bootini.h"
#include "tests/backup/memory_dir.h"

namespace {

void CheckFile(BackupTest::MemoryFs& fs, const kiv::bootini_parser_impl& parser) {
  const auto file = fs.files.find("boot.ini");
  FUZZ_CHECK(file != fs.files.end());
  FUZZ_CHECK(*file->second == parser.Text());
  FUZZ_CHECK(fs.files.count("bootini.ktm") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fs = std::make_shared<BackupTest::MemoryFs>();
  fs->files["boot.ini"] = std::make_shared<std::string>(reinterpret_cast<const char*>(data), size);
  fs->files["ntldr"] = std::make_shared<std::string>("OS Loader V5");
  BackupTest::MemoryDir dir(fs);
  std::unique_ptr<kiv::nt_boot_parser> opened = kiv::OpenBootini(&dir);
  FUZZ_CHECK(opened != nullptr);
  auto& parser = static_cast<kiv::bootini_parser_impl&>(*opened);
  FUZZ_CHECK(parser.Text() == std::string(reinterpret_cast<const char*>(data), size));

  unsigned int entries = 0;
  std::unique_ptr<kiv::nt_boot_iterator> it = parser.GetIterator();
  for (; it->Valid() && entries < 4096; it->Next(), ++entries) {
    std::unique_ptr<kiv::nt_boot_entry> entry = it->GetEntry();
    FUZZ_CHECK(entry != nullptr);
    unsigned int n = 0;
    (void)entry->GetDiskBiosNumber(kiv::os_device, n);  // any answer
    (void)entry->GetDiskNtSerial(kiv::os_device, n);
    (void)entry->GetSystemRoot();
    (void)entry->GetBootsectorFile();
    (void)entry->SetPartitionNumber(kiv::os_device, entries + 1);
    CheckFile(*fs, parser);
    (void)entry->SetDiskNtSerial(kiv::os_device, 0xABCDEF01u);
    CheckFile(*fs, parser);
  }
  FUZZ_CHECK(!it->Valid());
  (void)parser.SetTimeoutRestorable(3);
  CheckFile(*fs, parser);
  (void)parser.RestoreTimeout();
  CheckFile(*fs, parser);
  std::shared_ptr<kiv::nt_boot_entry> def = parser.GetDefault();
  if (def) {
    (void)parser.SetDefaultRestorable(def.get());
    CheckFile(*fs, parser);
    (void)parser.RestoreDefault();
    CheckFile(*fs, parser);
  }
  return 0;
}
