// The operation-list reader (da_api/op_list_text.h) over the input as text,
// onto a model of three partitions: DaLoadOps without and with maps, and
// DaLoadState. Every load ends with one of the documented results; a list
// that loads is saved, loaded again and saved again, and the two texts are
// the same.

#include <string>

#include "da_api/context.h"
#include "da_api/history.h"
#include "da_api/op_list_text.h"
#include "fuzz/fuzz.h"
#include "fuzz/op_list_model.h"

namespace {

bool IsResult(unsigned int r) { return r == 0 || r == 3 || (r >= 5 && r <= 12); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const unsigned int computer = Fuzz::OpenOpListModel();
  FUZZ_CHECK(computer != 0);
  DaLoadIDMaps maps;
  Common::Error error;
  const unsigned int result = DaLoadOps(text.c_str(), error, (size & 1) ? &maps : nullptr);
  FUZZ_CHECK(IsResult(result));
  FUZZ_CHECK(result == 10 || error.IsSuccess());
  if (result == 0 && !GetContext().cancel_flag) {
    std::string first;
    if (DaSaveOps(first, true, computer) == 0) {
      FUZZ_CHECK(DaLoadOps(first.c_str(), error, nullptr) == 0);
      std::string second;
      FUZZ_CHECK(DaSaveOps(second, true, computer) == 0);
      FUZZ_CHECK(first == second);
    }
  }
  FUZZ_CHECK(IsResult(DaLoadState(text.c_str())));
  Fuzz::CloseOpListModel();
  return 0;
}
