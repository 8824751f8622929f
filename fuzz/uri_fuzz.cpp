// URIs, their percent coding and their queries. A parsed URI gives back its
// own text, and once rebuilt from its parts (also after a part was set to
// any value) it parses back to the same parts; encoding then decoding a
// text, and writing then parsing a query, change nothing.
//
// Input: a mode byte (bit 0: the rest is UTF-16LE, otherwise one unit per
// byte), then the text to parse, a zero unit, and a value for the setters
// (the whole text when there is no zero unit).

#include <map>

#include "common/endian.h"
#include "common/uri/uri.h"
#include "fuzz/fuzz.h"

namespace {

using Common::Uri;
using Common::WString;

bool IsUriError(const Common::Error& e) { return Common::GetModuleCode(e.GetCode()) == Common::kUriErrorModule; }

// The text as built from the parts (never the stored parsed text).
WString Rebuilt(const Uri& u) {
  Uri copy(u);
  copy.SetHost(u.Host());
  return copy.AsString();
}

// `u`, written from its parts, parses back to `expected` and writes the
// same text again.
void CheckWritten(const Uri& u, const Uri& expected) {
  const WString text = Rebuilt(u);
  if (text.empty()) {
    FUZZ_CHECK(expected.Scheme().empty() && expected.Path().empty() && !expected.HasAuthority() &&
               !expected.HasQuery() && !expected.HasFragment());
    return;
  }
  Uri back;
  try {
    back = Uri(text);
  } catch (const Common::Error&) {
    FUZZ_CHECK(!"a written URI does not parse");
  }
  FUZZ_CHECK(back.AsString() == text);
  FUZZ_CHECK(back == expected);
  FUZZ_CHECK(Rebuilt(back) == text);
}

void CheckCodec(const WString& text) {
  for (unsigned flags : {0u, Common::kUriAllowSlash, Common::kUriAllowColonAt, Common::kUriAllowQuerySymbols,
                         Common::kUriAllowSlash | Common::kUriAllowColonAt | Common::kUriAllowQuerySymbols}) {
    FUZZ_CHECK(Common::DecodeSymbols(Common::EncodeSymbols(text, flags)) == text);
  }
  try {
    (void)Common::DecodeSymbols(text);
  } catch (const Common::Error& e) {
    FUZZ_CHECK(e.GetCode() == Common::kUriIncorrectSymbolCode);
  }

  std::map<WString, WString> query;
  try {
    Common::ParseUriQuery(text, query, 0);
  } catch (const Common::Error& e) {
    FUZZ_CHECK(e.GetCode() == Common::kUriIncorrectSymbolCode);
    return;
  }
  WString written;
  for (const auto& [name, value] : query) {
    if (!written.empty()) written.push_back('&');
    written += Common::EncodeSymbols(name, 0);
    written.push_back('=');
    written += Common::EncodeSymbols(value, 0);
  }
  std::map<WString, WString> back;
  Common::ParseUriQuery(written, back, 1);
  FUZZ_CHECK(back == query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  WString all;
  if (data[0] & 1) {
    for (std::size_t i = 1; i + 1 < size; i += 2) all.push_back(Common::LoadLE16(data + i));
  } else {
    for (std::size_t i = 1; i < size; ++i) all.push_back(data[i]);
  }
  const std::size_t zero = all.find(static_cast<unsigned short>(0));
  const WString text = all.substr(0, zero);
  const WString value = zero == WString::npos ? all : all.substr(zero + 1);

  CheckCodec(text);

  Uri parsed;
  try {
    parsed = Uri(text);
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsUriError(e));
    return 0;
  }
  FUZZ_CHECK(parsed.AsString() == text);
  (void)parsed.NativePath();
  CheckWritten(parsed, parsed);

  // Parts set to any value come back, except that a path under an
  // authority is made absolute.
  {
    Uri u(parsed);
    u.SetPath(value);
    Uri expected(u);
    if (u.HasAuthority() && !value.empty() && value[0] != '/') expected.SetPath(WString(1, '/') + value);
    CheckWritten(u, expected);
  }
  {
    Uri u(parsed);
    u.SetQuery(value);
    CheckWritten(u, u);
  }
  {
    Uri u(parsed);
    u.SetFragment(value);
    CheckWritten(u, u);
  }
  // One-letter schemes followed by "//" read as Windows paths, so a URI with
  // such a scheme cannot gain an authority.
  if (parsed.Scheme().size() != 1 || parsed.HasAuthority()) {
    Uri u(parsed);
    u.SetUser(value);
    Uri expected(u);
    if (u.HasAuthority() && !u.Path().empty() && u.Path()[0] != '/') expected.SetPath(WString(1, '/') + u.Path());
    CheckWritten(u, expected);
    Uri h(parsed);
    h.SetHost(value);
    Uri hostExpected(h);
    if (h.HasAuthority() && !h.Path().empty() && h.Path()[0] != '/') hostExpected.SetPath(WString(1, '/') + h.Path());
    CheckWritten(h, hostExpected);
  }
  return 0;
}
