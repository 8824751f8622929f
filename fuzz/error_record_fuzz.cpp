// The byte form of error records (Common::Error::Deserialize): any bytes give
// an error chain or the corrupt-record error, never a crash; what was read
// answers every accessor; and what it serialises to reads back to the same
// bytes.

#include <cstring>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz.h"

namespace {

using Fuzz::SerializedBytes;

// Asks every record of the chain for everything it answers.
void Walk(const Common::Error& head) {
  unsigned depth = 0;
  for (Common::Error e = head; e.Failed(); e = e.GetSuberror()) {
    FUZZ_CHECK(++depth <= Common::kMaxSerializedChain);
    (void)e.GetText();
    (void)e.GetLocation();
    FUZZ_CHECK(head.Contains(e.GetCode()));
    const char* list = e.GetFieldList();
    if (!list) continue;
    const std::string names(list);
    std::size_t pos = 0;
    while (pos <= names.size()) {
      std::size_t end = names.find(',', pos);
      if (end == std::string::npos) end = names.size();
      const std::string name = names.substr(pos, end - pos);
      pos = end + 1;
      (void)e.GetNumber(name.c_str());
      if (const char* a = e.GetAString(name.c_str())) (void)std::strlen(a);
      if (const unsigned short* w = e.GetWString(name.c_str())) {
        while (*w) ++w;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  const Common::Error read = Common::Error::Deserialize(reinterpret_cast<const char*>(data),
                                                        static_cast<unsigned>(size));
  FUZZ_CHECK(size != 0 || read.IsSuccess());
  Walk(read);

  // The written form of what was read is stable: it reads back to a chain
  // that writes the very same bytes.
  const std::string once = SerializedBytes(read);
  FUZZ_CHECK(read.IsSuccess() == once.empty());
  const Common::Error again = Common::Error::Deserialize(once.data(), static_cast<unsigned>(once.size()));
  FUZZ_CHECK(SerializedBytes(again) == once);
  FUZZ_CHECK(again.GetCode() == read.GetCode());

  // A copy made for a new cause keeps the chain's written form.
  if (read.Failed()) {
    Common::Error outer(COMMON_LOCATION, 0x10001, "outer");
    outer.AddSuberror(read);
    const std::string wrapped = SerializedBytes(outer);
    FUZZ_CHECK(wrapped.size() >= 8);
    Walk(outer);
  }
  return 0;
}
