// The Reiser4 processor over a volume made of the input (fuzz/file_system.h):
// the master, format-40 and status blocks, the bitmap blocks, the wandering
// log's header, footer, transaction heads and wander records (the mark pass
// of a journal that was not written home), the used-block bitmap.

#include "fuzz/file_system.h"
#include "resizer/reiser4/reiser4_processor.h"

namespace {

// The journal's check of its chain of transactions, a damage of the volume.
bool IsReiser4VolumeError(const Common::Error& e) {
  if (Fuzz::IsVolumeError(e)) return true;
  const Common::WString text = e.GetText();
  return e.GetCode() == resizer::kInternalError &&
         std::string(text.begin(), text.end()) == "Internal error: Log replay: invalid log format";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnableREISER4();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return Fuzz::RunFileSystem(data, size, {1}, Fuzz::ReadVolume, IsReiser4VolumeError);
}
