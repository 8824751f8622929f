#include "common/uri/uri.h"

#include "common/text_table.h"

namespace Common {

namespace uri_cpp { namespace {

bool IsAlpha(unsigned short c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned short c) { return c >= '0' && c <= '9'; }

bool IsScheme(const WString& s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (unsigned short c : s)
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool IsPort(const WString& s) {
  for (unsigned short c : s)
    if (!IsDigit(c)) return false;
  return true;
}

[[noreturn]] void ThrowParseError() {
  throw Error(COMMON_LOCATION, kUriParseErrorCode, TEXT_URI_ERROR_PARSE_ERROR);
}

[[noreturn]] void ThrowComponentError() {
  throw Error(COMMON_LOCATION, kUriIncorrectComponentCode, TEXT_URI_INCORRECT_COMPONENT);
}

bool IsWindowsPath(const WString& t) {
  return t.size() >= 3 && IsAlpha(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
}

bool IsPlainAbsolutePath(const WString& t) {
  return !t.empty() && t[0] == '/' && !(t.size() >= 2 && t[1] == '/');
}

// Escapes "%" and the listed delimiters as "%xx".
WString Escape(const WString& text, const char* delimiters) {
  return PercentEncode(text, [delimiters](unsigned short c) {
    bool escape = c == '%';
    for (const char* d = delimiters; !escape && *d; ++d) escape = c == static_cast<unsigned char>(*d);
    return escape;
  });
}

WString FileScheme() { return WString{'f', 'i', 'l', 'e'}; }

} }  // namespace uri_cpp

Uri::Uri(const WString& text) { Parse(text); }

Uri::Uri(const unsigned short* text) {
  WString t;
  if (text)
    while (*text) t.push_back(*text++);
  Parse(t);
}

void Uri::Parse(const WString& text) {
  if (text.empty()) throw Error(COMMON_LOCATION, kUriEmptyCode, TEXT_URI_ERROR_URI_IS_EMPTY);

  if (uri_cpp::IsWindowsPath(text) || uri_cpp::IsPlainAbsolutePath(text)) {
    // A local path: nothing in it is URI syntax.
    m_scheme = uri_cpp::FileScheme();
    m_path = text;
    m_text = text;
    m_textValid = true;
    return;
  }

  std::size_t pos = 0;
  const std::size_t delimiter = text.find_first_of(WString{':', '/', '?', '#'});
  if (delimiter != WString::npos && text[delimiter] == ':') {
    WString scheme = text.substr(0, delimiter);
    if (!uri_cpp::IsScheme(scheme)) uri_cpp::ThrowParseError();
    m_scheme = scheme;
    pos = delimiter + 1;
  }

  if (text.compare(pos, 2, WString{'/', '/'}) == 0) {
    m_hasAuthority = true;
    pos += 2;
    std::size_t end = text.find_first_of(WString{'/', '?', '#'}, pos);
    if (end == WString::npos) end = text.size();
    WString authority = text.substr(pos, end - pos);
    pos = end;
    const std::size_t at = authority.rfind('@');
    if (at != WString::npos) {
      m_hasUser = true;
      m_user = DecodeSymbols(authority.substr(0, at));
      authority.erase(0, at + 1);
    }
    std::size_t portStart = WString::npos;
    if (!authority.empty() && authority[0] == '[') {
      const std::size_t close = authority.find(']');
      if (close == WString::npos) uri_cpp::ThrowParseError();
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') uri_cpp::ThrowParseError();
        portStart = close + 1;
      }
    } else {
      portStart = authority.find(':');
    }
    if (portStart != WString::npos) {
      m_hasPort = true;
      m_port = authority.substr(portStart + 1);
      if (!uri_cpp::IsPort(m_port)) uri_cpp::ThrowComponentError();
      authority.erase(portStart);
    }
    m_host = DecodeSymbols(authority);
  }

  std::size_t end = text.find_first_of(WString{'?', '#'}, pos);
  if (end == WString::npos) end = text.size();
  m_path = DecodeSymbols(text.substr(pos, end - pos));
  pos = end;
  if (pos < text.size() && text[pos] == '?') {
    m_hasQuery = true;
    end = text.find('#', pos + 1);
    if (end == WString::npos) end = text.size();
    m_query = DecodeSymbols(text.substr(pos + 1, end - pos - 1));
    pos = end;
  }
  if (pos < text.size() && text[pos] == '#') {
    m_hasFragment = true;
    m_fragment = DecodeSymbols(text.substr(pos + 1));
  }
  m_text = text;
  m_textValid = true;
}

WString Uri::NativePath() const {
  if (m_host.empty()) return m_path;
  WString out{'/', '/'};
  out += m_host;
  out += m_path;
  return out;
}

void Uri::SetScheme(const WString& scheme) {
  if (!scheme.empty() && !uri_cpp::IsScheme(scheme)) uri_cpp::ThrowComponentError();
  m_scheme = scheme;
  Changed();
}

void Uri::SetUser(const WString& user) {
  m_user = user;
  m_hasUser = !user.empty();
  Changed();
}

void Uri::SetHost(const WString& host) {
  m_host = host;
  Changed();
}

void Uri::SetPort(const WString& port) {
  if (!uri_cpp::IsPort(port)) uri_cpp::ThrowComponentError();
  m_port = port;
  m_hasPort = !port.empty();
  Changed();
}

void Uri::SetPath(const WString& path) {
  m_path = path;
  Changed();
}

void Uri::SetQuery(const WString& query) {
  m_query = query;
  m_hasQuery = !query.empty();
  Changed();
}

void Uri::SetFragment(const WString& fragment) {
  m_fragment = fragment;
  m_hasFragment = !fragment.empty();
  Changed();
}

WString Uri::AsString() const {
  if (m_textValid) return m_text;
  WString out;
  if (!m_scheme.empty()) {
    out += m_scheme;
    out.push_back(':');
  }
  const bool authority = HasAuthority();
  if (authority) {
    out += WString{'/', '/'};
    if (m_hasUser || !m_user.empty()) {
      out += uri_cpp::Escape(m_user, "@/?#");
      out.push_back('@');
    }
    const bool bracketed = m_host.size() >= 2 && m_host.front() == '[' && m_host.back() == ']' &&
                           m_host.find(']') == m_host.size() - 1;
    out += bracketed ? uri_cpp::Escape(m_host, "/?#@") : uri_cpp::Escape(m_host, "@:/?#[]");
    if (m_hasPort || !m_port.empty()) {
      out.push_back(':');
      out += m_port;
    }
  }
  WString path = uri_cpp::Escape(m_path, "?#");
  // Under an authority a path must be absolute to stay apart from the host.
  if (authority && !path.empty() && path[0] != '/') out.push_back('/');
  if (!authority && !path.empty()) {
    // Without one, a leading "//" would read as an authority, a leading "/"
    // without a scheme as a local path, and a one-letter scheme before "/"
    // or "\\" as a Windows drive ("F:/"): the first character is escaped,
    // which keeps the parts (and the absence of an authority) as they are.
    if ((path.size() >= 2 && path[0] == '/' && path[1] == '/') || (m_scheme.empty() && path[0] == '/') ||
        (m_scheme.size() == 1 && (path[0] == '/' || path[0] == '\\'))) {
      path.replace(0, 1, uri_cpp::Escape(path.substr(0, 1), "/\\"));
    }
    // Without a scheme a ":" in the first segment would read as one.
    if (m_scheme.empty()) {
      const std::size_t slash = path.find('/');
      const std::size_t colon = path.find(':');
      if (colon != WString::npos && colon < slash) {
        WString escaped;
        for (unsigned short c : path) {
          if (c == ':') {
            escaped += WString{'%', '3', 'a'};
          } else {
            escaped.push_back(c);
          }
        }
        path.swap(escaped);
      }
    }
  }
  out += path;
  if (HasQuery()) {
    out.push_back('?');
    out += uri_cpp::Escape(m_query, "#");
  }
  if (HasFragment()) {
    out.push_back('#');
    out += uri_cpp::Escape(m_fragment, "");
  }
  return out;
}

bool Uri::operator==(const Uri& other) const {
  return m_scheme == other.m_scheme && m_user == other.m_user && m_host == other.m_host &&
         m_port == other.m_port && m_path == other.m_path && m_query == other.m_query &&
         m_fragment == other.m_fragment && HasAuthority() == other.HasAuthority() &&
         HasQuery() == other.HasQuery() && HasFragment() == other.HasFragment();
}

}  // namespace Common
