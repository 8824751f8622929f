// The byte form of error records (Common::Error::Deserialize): any bytes give
// an error chain or the corrupt-record error, never a crash; what was read
// answers every accessor and is shown in both layouts, its templates filled
// with its fields, within bounds; and what it serialises to reads back to
// the same bytes.

#include <cstring>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz.h"
#include "processor/error_format.h"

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

// Both layouts of the chain. A stored template may nest, quote and name
// fields at will: showing it never throws, and the text stays bounded: per
// shown record its display text (at most kMaxDisplayTextUnits and "...")
// and its fields as stored, for no more records than the layouts show.
std::size_t Units(const char* text) { return text ? std::strlen(text) : 0; }
std::size_t Units(const unsigned short* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

void Render(const Common::Error& head) {
  const Processor::String full = Processor::DoErrorFormat(head);
  const Processor::String plain = Processor::DoErrorPlainFormat(head);
  FUZZ_CHECK(head.IsSuccess() ? plain.isEmpty() : !full.isEmpty());
  std::size_t bound = 256;
  unsigned shown = 0;
  for (Common::Error e = head; e.Failed() && shown <= Processor::kMaxShownCauses; e = e.GetSuberror(), ++shown) {
    const Processor::String text = Processor::GetErrorDisplayText(e);
    FUZZ_CHECK(text.length() <= Processor::kMaxDisplayTextUnits + 3);
    std::size_t record = static_cast<std::size_t>(Processor::kMaxDisplayTextUnits) + 256;
    const std::string names(e.GetFieldList());
    record += 2 * names.size();
    std::size_t pos = 0;
    while (pos <= names.size()) {
      std::size_t end = names.find(',', pos);
      if (end == std::string::npos) end = names.size();
      const std::string name = names.substr(pos, end - pos);
      pos = end + 1;
      record += 64 + Units(e.GetWString(name.c_str())) + 2 * Units(e.GetAString(name.c_str()));
    }
    bound += record;
  }
  FUZZ_CHECK(static_cast<std::size_t>(full.length()) <= bound);
  FUZZ_CHECK(static_cast<std::size_t>(plain.length()) <= bound);
  (void)full.ToUtf8();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  const Common::Error read = Common::Error::Deserialize(reinterpret_cast<const char*>(data),
                                                        static_cast<unsigned>(size));
  FUZZ_CHECK(size != 0 || read.IsSuccess());
  Walk(read);
  Render(read);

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
