#include "common/uri/uri.h"

#include "common/text_table.h"

namespace Common {

namespace uri_codec_cpp { namespace {

int HexValue(unsigned short c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool MustEncode(unsigned short c, unsigned int flags) {
  switch (c) {
    case '/':
      return (flags & kUriAllowSlash) == 0;
    case ':':
    case '@':
      return (flags & kUriAllowColonAt) == 0;
    case '&':
    case '=':
    case '+':
      return (flags & kUriAllowQuerySymbols) == 0;
    case ' ': case '"': case '#': case '%': case '<': case '>': case '[': case ']':
    case '^': case '`': case '{': case '}': case '\\': case '?':
      return true;
    default:
      return false;
  }
}

} }  // namespace uri_codec_cpp

WString EncodeSymbols(const WString& text, unsigned int flags) {
  return PercentEncode(text, [flags](unsigned short c) { return uri_codec_cpp::MustEncode(c, flags); });
}

WString DecodeSymbols(const WString& text) {
  WString out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] != '%' || i + 2 >= n) {
      out.push_back(text[i]);
      continue;
    }
    const int high = uri_codec_cpp::HexValue(text[i + 1]);
    const int low = uri_codec_cpp::HexValue(text[i + 2]);
    if (high < 0 || low < 0)
      throw Error(COMMON_LOCATION, kUriIncorrectSymbolCode, TEXT_URI_INCORRECT_SYMBOL);
    out.push_back(static_cast<unsigned short>(high * 16 + low));
    i += 2;
  }
  return out;
}

void ParseUriQuery(const WString& query, std::map<WString, WString>& map, unsigned int /*flags*/) {
  map.clear();
  std::size_t begin = 0;
  while (begin <= query.size()) {
    std::size_t end = query.find('&', begin);
    if (end == WString::npos) end = query.size();
    if (end > begin) {
      const WString pair = query.substr(begin, end - begin);
      const std::size_t equals = pair.find('=');
      const WString name = DecodeSymbols(pair.substr(0, equals));
      const WString value =
          equals == WString::npos ? WString() : DecodeSymbols(pair.substr(equals + 1));
      map[name] = value;
    }
    begin = end + 1;
  }
}

}  // namespace Common
