// Any bytes as a file archive: the depository lists its points in time from
// the end, every point in time is asked for (walking back where the regions
// hold only their own title), each tree is loaded and its store walked, and
// the volume requests are sent. Hostile walks end, trees deeper or wider
// than their input are refused, and every failure is a file error or the
// archive's own.
//
// The same bytes are also read as the content of a title chunk (current
// and older form) and as an older item tree of each version below 4.0,
// without the chunk framing's checksum in the way.
//
// Input: the archive file.

#include <memory>
#include <string>

#include "archive/depository.h"
#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/title.h"
#include "file/buffered_file.h"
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

void ReadAsPieces(const std::uint8_t* data, std::size_t size) {
  for (bool old : {false, true}) {
    buf_ifile<char> in(data, static_cast<long long>(size));
    Archive::Header::Title title(&in, 0, old);
    FUZZ_CHECK(Allowed(in.PeekError()));
  }
  for (unsigned long long version : {Archive::MakeVersion(1, 2), Archive::MakeVersion(1, 4),
                                     Archive::MakeVersion(3, 0), Archive::MakeVersion(3, 1),
                                     Archive::MakeVersion(3, 5)}) {
    Common::Error error;
    Archive::Header::Manager manager(
        std::make_unique<Archive::Header::Title>(Common::WString(), 0, 0, 0, Archive::kFull, 2, nullptr,
                                                 Archive::Header::Title::Information{}),
        error, nullptr);
    if (error.Failed()) return;
    std::shared_ptr<Archive::Header::Item> root = manager.GetTree(error);
    buf_ifile<char> in(data, static_cast<long long>(size));
    root->ReadRootItem(&in, version, error);
    FUZZ_CHECK(Allowed(error));
    // A tree that failed leaves the store empty.
    if (error.Failed()) FUZZ_CHECK(root->GetStore()->Count() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReadAsPieces(data, size);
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
