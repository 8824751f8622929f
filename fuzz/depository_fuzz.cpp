// Any bytes as a file archive: the depository lists its points in time from
// the end, every point in time is asked for (walking back where the regions
// hold only their own title), each tree is loaded and its store walked, and
// the volume requests are sent. Hostile walks end, trees deeper or wider
// than their input are refused, and every failure is a file error or the
// archive's own.
//
// Input: the archive file.

#include <memory>
#include <string>

#include "archive/depository.h"
#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/item_store.h"
#include "common/error.h"
#include "file/file_error.h"
#include "fuzz/fuzz.h"
#include "testing/memory_file.h"

namespace {

constexpr unsigned int kMaxPits = 64;
constexpr int kMaxItems = 4096;

bool Allowed(Common::Error error) {
  for (; error.Failed(); error = error.GetSuberror()) {
    const unsigned int code = error.GetCode();
    if (!File::IsFileErrorCode(code) && (code >> 16) != Archive::kErrorModule) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Testing::MemoryFile file(std::string(reinterpret_cast<const char*>(data), size));
  Common::Error error;
  Archive::Depository depository(&file, error, nullptr);
  FUZZ_CHECK(Allowed(error));
  if (!depository.IsValid()) return 0;
  const unsigned int count = depository.GetPitNumber();
  FUZZ_CHECK(count > 0);
  unsigned int previous = 0;
  bool first = true;
  for (const Archive::PitImpl* pit : depository.GetPits()) {
    // Ascending and without repeats, however the regions were damaged.
    FUZZ_CHECK(first || pit->GetNumber() > previous);
    previous = pit->GetNumber();
    first = false;
  }
  for (unsigned int n = count; n-- > 0 && count - n <= kMaxPits;) {
    Archive::PitImpl* pit = depository.GetPit(n, error);
    FUZZ_CHECK(Allowed(error));
    if (!pit) {
      FUZZ_CHECK(error.Failed());
      continue;
    }
    FUZZ_CHECK(pit->GetNumber() == n);
    std::shared_ptr<Archive::Header::Item> root = pit->GetHeader()->GetTree(error);
    FUZZ_CHECK(Allowed(error));
    FUZZ_CHECK(root != nullptr);
    if (Archive::Header::DataBaseTreeHolder* store = root->GetStore()) {
      int walked = 0;
      for (auto it = store->Begin(); it.IsValid() && walked < kMaxItems; ++it, ++walked) {
        std::shared_ptr<Archive::Header::Item> item = *it;
        if (!item) break;
      }
      FUZZ_CHECK(Allowed(store->GetError()));
    }
    (void)pit->GetHeader()->GetSizeOnDisk();
    std::vector<Archive::VolumeInformation> volumes;
    FUZZ_CHECK(Allowed(depository.GetPitVolumeInfos(n, volumes)));
    bool exists = false;
    FUZZ_CHECK(Allowed(depository.EnsurePitExists(n, exists)));
  }
  return 0;
}
