// ZIP archives as directories: any bytes open as an archive or fail; every
// listed member has a safe name, opens, and delivers no more than its stated
// size (exactly that size when the read ends without an error).

#include <algorithm>
#include <memory>
#include <vector>

#include "file/buffered_file.h"
#include "file/zip/zip_file.h"
#include "fuzz/fuzz.h"

namespace {

// Bytes read per input, across members: a small archive may inflate to far
// more, and the reader's checks come at the end of each member.
constexpr unsigned long long kReadBudget = 8ull << 20;

bool SafeName(const unsigned short* name) {
  if (!name || !*name) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  // No ".." component, whichever separator is used.
  const unsigned short* segment = name;
  for (const unsigned short* p = name;; ++p) {
    if (*p == 0 || *p == '/' || *p == '\\') {
      if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return false;
      if (*p == 0) return true;
      segment = p + 1;
    }
  }
}

void ReadMember(si_file* member, unsigned long long& budget) {
  const long long size = member->Size();
  FUZZ_CHECK(size >= 0);
  std::vector<unsigned char> buffer(65536);
  unsigned long long total = 0;
  while (budget > 0) {
    unsigned long done = 0;
    const unsigned long ask = static_cast<unsigned long>(std::min<unsigned long long>(budget, buffer.size()));
    member->Read(buffer.data(), ask, done);
    FUZZ_CHECK(done <= ask);
    total += done;
    budget -= done;
    FUZZ_CHECK(total <= static_cast<unsigned long long>(size));
    if (member->IsErrorPending()) return;
    if (done == 0) {
      FUZZ_CHECK(total == static_cast<unsigned long long>(size));
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  buf_ifile<unsigned char> archive(data, static_cast<long long>(size));
  zip_file zip(&archive);
  std::unique_ptr<i_dir::iterator> it(zip.GetIterator());
  if (!it) {
    FUZZ_CHECK(zip.IsErrorPending());
    return 0;
  }
  unsigned long long budget = kReadBudget;
  for (unsigned n = 0; !it->IsErrorPending(); it->Next(), ++n) {
    // Every central record is at least 46 bytes.
    FUZZ_CHECK(n <= size / 46);
    const unsigned short* name = it->FileName();
    FUZZ_CHECK(SafeName(name));
    std::unique_ptr<si_file> member(zip.OpenI(it.get(), true));
    if (member) {
      ReadMember(member.get(), budget);
    }
    // A stored '\\' is no separator and matches no name asked for.
    bool backslash = false;
    for (const unsigned short* p = name; *p; ++p) backslash |= *p == '\\';
    if (!backslash) {
      std::unique_ptr<i_dir::iterator> found(zip.GetIterator(name));
      FUZZ_CHECK(found && !found->IsErrorPending());
    }
  }
  static const unsigned short kSelf[] = {'.', 0};
  std::unique_ptr<si_dir> self(zip.OpenDir(kSelf));
  FUZZ_CHECK(self != nullptr);
  return 0;
}
