// Linux bootability readers of outside input: any bytes as a kernel image
// give a version text, "Unknown" or "" (never a throw: the memory file
// cannot fail), and any bytes as fstab lines give records or kept lines;
// each record's normalised line reads back as the same record, and every
// first field sorts into one of the fs_spec forms (`FSSpecHelper::SpecType`).

#include <string>

#include "fuzz/fuzz.h"
#include "restore/aw/bootability/fstab_config.h"
#include "restore/aw/bootability/kernel_version.h"
#include "testing/memory_file.h"

namespace {

using RestoreAnywhere::FstabEntryHelper;

void KernelImage(const std::string& bytes) {
  Testing::MemoryFile file(bytes);
  std::string version;
  try {
    version = RestoreAnywhere::GetKernelVersion(file);
  } catch (const Common::Error&) {
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(version.size() < 512);
  FUZZ_CHECK(version.find(' ') == std::string::npos);
  (void)RestoreAnywhere::KernelVersion(version).ToString();
}

void FstabLines(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    FstabEntryHelper entry(text.substr(start, end - start));
    if (entry.Parse()) {
      try {
        const auto record = entry.Get();
        FUZZ_CHECK(RestoreAnywhere::FSSpecHelper(record.spec).GetType() <= 9);
        FstabEntryHelper written;
        written.Set(record);
        FstabEntryHelper again(written.Line());
        FUZZ_CHECK(again.Parse());
        const auto back = again.Get();
        FUZZ_CHECK(back.spec == record.spec && back.mountPoint == record.mountPoint && back.type == record.type &&
                   back.options == record.options && back.dump == record.dump && back.pass == record.pass);
      } catch (const RestoreAnywhere::FstabInvalidFileFormatError& error) {
        FUZZ_CHECK(error.GetCode() == 0x1D02BDu);
      }
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  KernelImage(bytes);
  FstabLines(bytes);
  return 0;
}
