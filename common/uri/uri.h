#pragma once

// URIs: a parsed, copyable value with scheme, user, host, port, path, query
// and fragment, and the percent codec of their components.
//
// Components are held decoded. AsString() of a URI as parsed gives back the
// text it was made from; once a part is changed it builds the text anew,
// escaping only what would change how the text splits ("%" always; "?" and
// "#" in the path; "#" in the query; delimiters in user and host), so that
// parsing AsString() gives every part back. Everything else, non-ASCII
// included, is written as it stands. Comparisons are exact and
// case-sensitive: "FILE:/x" is no "file" URI.

#include "common/error.h"

#include <map>
#include <string>

namespace Common {

using WString = std::basic_string<unsigned short>;

// Error codes of URI handling.
constexpr unsigned int kUriErrorModule = 0x3C;
constexpr unsigned int kUriEmptyCode = (kUriErrorModule << 16) | 1;
constexpr unsigned int kUriParseErrorCode = (kUriErrorModule << 16) | 2;
constexpr unsigned int kUriIncorrectComponentCode = (kUriErrorModule << 16) | 3;
constexpr unsigned int kUriIncorrectSymbolCode = (kUriErrorModule << 16) | 4;

class Uri {
 public:
  // No parts at all; AsString() is empty.
  Uri() = default;
  // Parses the text; throws Common::Error: kUriEmptyCode for an empty text,
  // kUriParseErrorCode for text that is no URI, kUriIncorrectComponentCode
  // for a bad port, kUriIncorrectSymbolCode for a bad "%" escape. An
  // absolute path ("/etc") or a Windows path ("C:\dir", "C:/dir") is a
  // "file" URI without host whose path is the text as it stands.
  explicit Uri(const WString& text);
  explicit Uri(const unsigned short* text);

  const WString& Scheme() const { return m_scheme; }
  const WString& User() const { return m_user; }
  const WString& Host() const { return m_host; }
  const WString& Port() const { return m_port; }
  const WString& Path() const { return m_path; }
  const WString& Query() const { return m_query; }
  const WString& Fragment() const { return m_fragment; }
  bool HasAuthority() const { return m_hasAuthority || !m_host.empty() || m_hasUser || m_hasPort; }
  bool HasQuery() const { return m_hasQuery || !m_query.empty(); }
  bool HasFragment() const { return m_hasFragment || !m_fragment.empty(); }
  // The path as a local file-system path ("//host" + path with a host).
  WString NativePath() const;

  // Setters throw kUriIncorrectComponentCode for a scheme that is not
  // letter *(letter / digit / "+" / "-" / ".") or a port with non-digits.
  void SetScheme(const WString& scheme);
  void SetUser(const WString& user);
  void SetHost(const WString& host);
  void SetPort(const WString& port);
  void SetPath(const WString& path);
  void SetQuery(const WString& query);
  void SetFragment(const WString& fragment);

  WString AsString() const;

  bool operator==(const Uri& other) const;

 private:
  void Parse(const WString& text);
  void Changed() { m_text.clear(), m_textValid = false; }

  WString m_scheme;
  WString m_user;
  WString m_host;
  WString m_port;
  WString m_path;
  WString m_query;
  WString m_fragment;
  bool m_hasAuthority = false;
  bool m_hasUser = false;
  bool m_hasPort = false;
  bool m_hasQuery = false;
  bool m_hasFragment = false;
  // The parsed text, while no part has changed.
  WString m_text;
  bool m_textValid = false;
};

// Flags of EncodeSymbols: characters a component may hold as they stand.
constexpr unsigned int kUriAllowSlash = 8;           // "/"
constexpr unsigned int kUriAllowColonAt = 16;        // ":" and "@"
constexpr unsigned int kUriAllowQuerySymbols = 32;   // "&", "=" and "+"

// A copy in which every character a URI component may not hold becomes "%"
// and two lower-case hex digits: with flags 0 the space and
// " # % < > @ [ ] ^ ` { } & + / \ : = ?; the flags above let some through.
// Every other character, non-ASCII included, is copied.
WString EncodeSymbols(const WString& text, unsigned int flags);
// A copy in which each character `escape(c)` names becomes "%" and two
// lower-case hex digits (of its low byte: the escaped characters are
// ASCII); the encoding EncodeSymbols and a URI's printed form share.
template <class Escape>
WString PercentEncode(const WString& text, Escape escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  WString out;
  out.reserve(text.size());
  for (unsigned short c : text) {
    if (!escape(c)) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(static_cast<unsigned short>(kHex[(c >> 4) & 15]));
    out.push_back(static_cast<unsigned short>(kHex[c & 15]));
  }
  return out;
}
// Each "%" followed by at least two more characters is replaced, with those
// two hex digits (either case), by the one unit they give; a "%" among the
// last two characters is copied. Throws kUriIncorrectSymbolCode for a
// non-hex character after "%".
WString DecodeSymbols(const WString& text);
// Clears `map` and fills it with the query's name/value pairs: split on
// "&", name and value at the first "=" (no "=": empty value), both
// percent-decoded; empty pairs are skipped, a later name replaces an earlier
// one. Flags 0 and 1 read the same. Throws like DecodeSymbols.
void ParseUriQuery(const WString& query, std::map<WString, WString>& map, unsigned int flags);

}  // namespace Common
