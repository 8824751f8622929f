#include "common/uri/uri.h"

#include "common/uri/credentials.h"
#include "common/text_table.h"

#include <gtest/gtest.h>

#include <random>

namespace uri_test {

using Common::Uri;
using Common::WString;

WString W(const char16_t* text) {
  WString out;
  while (*text) out.push_back(static_cast<unsigned short>(*text++));
  return out;
}

std::string N(const WString& text) {
  std::string out;
  for (unsigned short c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    }
  }
  return out;
}

struct Parts {
  const char16_t* text;
  const char16_t* scheme;
  const char16_t* user;
  const char16_t* host;
  const char16_t* port;
  const char16_t* path;
  const char16_t* query;
  const char16_t* fragment;
};

TEST(Uri, ExamplesParseAndWriteBack) {
  const Parts cases[] = {
      {u"avfs:/local", u"avfs", u"", u"", u"", u"/local", u"", u""},
      {u"avfs:/local?/home/u", u"avfs", u"", u"", u"", u"/local", u"/home/u", u""},
      {u"avfs:/local?avfs:/local", u"avfs", u"", u"", u"", u"/local", u"avfs:/local", u""},
      {u"avfs:/smb?//Server/Share/Dir", u"avfs", u"", u"", u"", u"/smb", u"//Server/Share/Dir", u""},
      {u"avfs:/smb?//", u"avfs", u"", u"", u"", u"/smb", u"//", u""},
      {u"file:///etc", u"file", u"", u"", u"", u"/etc", u"", u""},
      {u"file:///x", u"file", u"", u"", u"", u"/x", u"", u""},
      {u"file://host/x", u"file", u"", u"host", u"", u"/x", u"", u""},
      {u"file://server/share", u"file", u"", u"server", u"", u"/share", u"", u""},
      {u"smb://host/x", u"smb", u"", u"host", u"", u"/x", u"", u""},
      {u"file:/x", u"file", u"", u"", u"", u"/x", u"", u""},
      {u"file:/a%20b", u"file", u"", u"", u"", u"/a b", u"", u""},
      {u"/etc", u"file", u"", u"", u"", u"/etc", u"", u""},
      {u"/a?b#c%zz", u"file", u"", u"", u"", u"/a?b#c%zz", u"", u""},
      {u"C:\\Users\\me", u"file", u"", u"", u"", u"C:\\Users\\me", u"", u""},
      {u"d:/data", u"file", u"", u"", u"", u"d:/data", u"", u""},
      {u"smb://", u"smb", u"", u"", u"", u"", u"", u""},
      {u"velm:/network?smb://srv/share", u"velm", u"", u"", u"", u"/network", u"smb://srv/share", u""},
      {u"velm:/tape#name", u"velm", u"", u"", u"", u"/tape", u"", u"name"},
      {u"velm:/nook", u"velm", u"", u"", u"", u"/nook", u"", u""},
      {u"velm:/x?archive_name=file%3A%2F%2F%2Fx", u"velm", u"", u"", u"", u"/x",
       u"archive_name=file:///x", u""},
      {u"velm:/x?number=3", u"velm", u"", u"", u"", u"/x", u"number=3", u""},
      {u"ftp://user:pw@ftp.example:21/pub/f.kaf", u"ftp", u"user:pw", u"ftp.example", u"21",
       u"/pub/f.kaf", u"", u""},
      {u"sftp://a%40b@[::1]:22/", u"sftp", u"a@b", u"[::1]", u"22", u"/", u"", u""},
      {u"FILE:/x", u"FILE", u"", u"", u"", u"/x", u"", u""},
      {u"archive.kaf", u"", u"", u"", u"", u"archive.kaf", u"", u""},
      {u"file:/caf\u00e9/\u4e2d", u"file", u"", u"", u"", u"/caf\u00e9/\u4e2d", u"", u""},
      {u"sx:/p?q?r#f#g", u"sx", u"", u"", u"", u"/p", u"q?r", u"f#g"},
  };
  for (const Parts& c : cases) {
    SCOPED_TRACE(N(W(c.text)));
    Uri u(W(c.text));
    EXPECT_EQ(u.Scheme(), W(c.scheme));
    EXPECT_EQ(u.User(), W(c.user));
    EXPECT_EQ(u.Host(), W(c.host));
    EXPECT_EQ(u.Port(), W(c.port));
    EXPECT_EQ(u.Path(), W(c.path));
    EXPECT_EQ(u.Query(), W(c.query));
    EXPECT_EQ(u.Fragment(), W(c.fragment));
    EXPECT_EQ(u.AsString(), W(c.text));
    // A copy with one part set again builds its text anew; it must still
    // parse to the same parts.
    Uri rebuilt(u);
    rebuilt.SetPath(u.Path());
    EXPECT_TRUE(Uri(rebuilt.AsString()) == u) << N(rebuilt.AsString());
  }
  EXPECT_EQ(Uri(W(u"file://host/x")).NativePath(), W(u"//host/x"));
  EXPECT_EQ(Uri(W(u"file:/a%20b")).NativePath(), W(u"/a b"));
  EXPECT_EQ(Uri(W(u"file:/a%20b")).Scheme() == W(u"file"), true);
  EXPECT_FALSE(Uri(W(u"FILE:/x")).Scheme() == W(u"file"));
}

TEST(Uri, BadTextRaisesTheUriErrors) {
  struct Case {
    const char16_t* text;
    unsigned code;
    const unsigned short* message;
  } cases[] = {
      {u"", Common::kUriEmptyCode, TEXT_URI_ERROR_URI_IS_EMPTY},
      {u"1x:/a", Common::kUriParseErrorCode, TEXT_URI_ERROR_PARSE_ERROR},
      {u":/a", Common::kUriParseErrorCode, TEXT_URI_ERROR_PARSE_ERROR},
      {u"sx://[::1/x", Common::kUriParseErrorCode, TEXT_URI_ERROR_PARSE_ERROR},
      {u"sx://h:8x/", Common::kUriIncorrectComponentCode, TEXT_URI_INCORRECT_COMPONENT},
      {u"file:/a%zz", Common::kUriIncorrectSymbolCode, TEXT_URI_INCORRECT_SYMBOL},
      {u"sx:/p?a=%4g", Common::kUriIncorrectSymbolCode, TEXT_URI_INCORRECT_SYMBOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(N(W(c.text)));
    try {
      Uri u(W(c.text));
      ADD_FAILURE() << "parsed";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.code);
      EXPECT_EQ(e.GetText(), WString(c.message));
    }
  }
  Uri u(W(u"sx:/x"));
  EXPECT_THROW(u.SetScheme(W(u"bad scheme")), Common::Error);
  EXPECT_THROW(u.SetPort(W(u"12a")), Common::Error);
}

TEST(Uri, BuiltFromSchemeAndSetters) {
  Uri u(W(u"smb://"));
  u.SetHost(W(u"srv"));
  u.SetPath(W(u"/share/dir"));
  EXPECT_EQ(u.AsString(), W(u"smb://srv/share/dir"));

  Uri place(W(u"avfs:/local"));
  place.SetQuery(W(u"file:/a%20b#frag"));
  EXPECT_EQ(place.AsString(), W(u"avfs:/local?file:/a%2520b%23frag"));
  Uri back(place.AsString());
  EXPECT_EQ(back.Query(), W(u"file:/a%20b#frag"));
  Uri inner(back.Query());
  EXPECT_EQ(inner.Path(), W(u"/a b"));
  EXPECT_EQ(inner.Fragment(), W(u"frag"));

  Uri local(W(u"/home/u/a?b"));
  local.SetQuery(W(u"q"));
  EXPECT_EQ(local.AsString(), W(u"file:/home/u/a%3fb?q"));
  EXPECT_EQ(Uri(local.AsString()).Path(), W(u"/home/u/a?b"));
}

TEST(Uri, EveryValueGivenToTheSettersComesBack) {
  const std::u16string alphabet = u" !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~aZ09\u00e9\u4e2d\U0001F600";
  std::mt19937 random(5);
  auto text = [&](std::size_t max) {
    WString out;
    const std::size_t n = random() % (max + 1);
    for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[random() % alphabet.size()]);
    return out;
  };
  for (int round = 0; round < 2000; ++round) {
    Uri u(W(u"sx:"));
    u.SetScheme(random() % 4 ? W(u"velm") : WString());
    if (random() % 2) u.SetHost(text(6));
    if (random() % 3 == 0) u.SetUser(text(4));
    WString path = text(10);
    if (u.HasAuthority() && !path.empty() && path[0] != '/') path.insert(path.begin(), '/');
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
    u.SetPath(path);
    u.SetQuery(text(12));
    u.SetFragment(text(5));
    const WString written = u.AsString();
    if (written.empty()) continue;
    SCOPED_TRACE(N(written));
    Uri back;
    try {
      back = Uri(written);
    } catch (const Common::Error& e) {
      ADD_FAILURE() << "error " << std::hex << e.GetCode();
      continue;
    }
    EXPECT_EQ(back.Scheme(), u.Scheme());
    EXPECT_EQ(back.User(), u.User());
    EXPECT_EQ(back.Path(), u.Path());
    EXPECT_EQ(back.Query(), u.Query());
    EXPECT_EQ(back.Fragment(), u.Fragment());
    if (!u.Scheme().empty() || u.HasAuthority()) {
      EXPECT_EQ(back.Host(), u.Host());
    }
  }
}

TEST(Uri, AnyTextParsesOrRaisesAUriError) {
  const std::u16string alphabet = u":/?#[]@%!$&'()*+,;=aZ09.-_~\\ \u00e9";
  std::mt19937 random(23);
  for (int round = 0; round < 5000; ++round) {
    WString text;
    const std::size_t n = random() % 16;
    for (std::size_t i = 0; i < n; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    try {
      Uri u(text);
      EXPECT_EQ(u.AsString(), text);
      Uri copy(u);
      copy.SetFragment(u.Fragment());  // the text is built anew
      const Uri back(copy.AsString());
      EXPECT_EQ(back.Scheme(), u.Scheme()) << N(text);
      EXPECT_EQ(back.User(), u.User()) << N(text);
      EXPECT_EQ(back.Host(), u.Host()) << N(text);
      EXPECT_EQ(back.Port(), u.Port()) << N(text);
      if (!u.HasAuthority() || u.Path().empty() || u.Path()[0] == '/') {
        EXPECT_EQ(back.Path(), u.Path()) << N(text);
      }
      EXPECT_EQ(back.Query(), u.Query()) << N(text);
      EXPECT_EQ(back.Fragment(), u.Fragment()) << N(text);
    } catch (const Common::Error& e) {
      EXPECT_EQ(Common::GetModuleCode(e.GetCode()), Common::kUriErrorModule) << N(text);
    }
  }
}

TEST(UriCodec, EncodeSymbolsEscapesExactlyTheListedCharacters) {
  const std::string listed = " \"#%<>@[]^`{}&+/\\:=?";
  for (unsigned short c = 0; c < 128; ++c) {
    const WString out = Common::EncodeSymbols(WString(1, c), 0);
    if (listed.find(static_cast<char>(c)) != std::string::npos) {
      char expected[8];
      std::snprintf(expected, sizeof expected, "%%%02x", c);
      EXPECT_EQ(N(out), expected) << c;
    } else {
      EXPECT_EQ(out, WString(1, c)) << c;
    }
  }
  EXPECT_EQ(Common::EncodeSymbols(W(u"\u00e9\u4e2d"), 0), W(u"\u00e9\u4e2d"));
  EXPECT_EQ(Common::EncodeSymbols(W(u"a/b:c@d&e=f+g h"), 56), W(u"a/b:c@d&e=f+g%20h"));
  EXPECT_EQ(Common::EncodeSymbols(W(u"a/b:c"), Common::kUriAllowSlash), W(u"a/b%3ac"));
}

TEST(UriCodec, DecodeSymbolsTable) {
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"%41%61", u"Aa"}, {u"a%2fb%2Fc", u"a/b/c"}, {u"100%", u"100%"}, {u"%4", u"%4"},
      {u"x%4", u"x%4"},   {u"%C3%A9", u"\u00c3\u00a9"}, {u"", u""},       {u"%%41", nullptr},
      {u"%zz", nullptr},  {u"%4g!", nullptr},
  };
  for (const Case& c : cases) {
    if (c.out) {
      EXPECT_EQ(Common::DecodeSymbols(W(c.in)), W(c.out)) << N(W(c.in));
    } else {
      EXPECT_THROW(Common::DecodeSymbols(W(c.in)), Common::Error) << N(W(c.in));
    }
  }
  const WString all = W(u" a\"#%<>@[]^`{}&+/\\:=?\u00e9");
  EXPECT_EQ(Common::DecodeSymbols(Common::EncodeSymbols(all, 0)), all);
}

TEST(UriCodec, ParseUriQuery) {
  std::map<WString, WString> map{{W(u"old"), W(u"x")}};
  Common::ParseUriQuery(W(u"archive_name=file%3A%2F%2F%2Fx&number=3&&flag&a%3Db=c=d"), map, 0);
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[W(u"archive_name")], W(u"file:///x"));
  EXPECT_EQ(map[W(u"number")], W(u"3"));
  EXPECT_EQ(map[W(u"flag")], WString());
  EXPECT_EQ(map[W(u"a=b")], W(u"c=d"));
  Common::ParseUriQuery(WString(), map, 1);
  EXPECT_TRUE(map.empty());
  EXPECT_THROW(Common::ParseUriQuery(W(u"n=%zz"), map, 0), Common::Error);

  Common::Credentials none;
  EXPECT_TRUE(none.IsEmpty());
  Common::Credentials some{W(u"user"), W(u"pass")};
  EXPECT_FALSE(some.IsEmpty());
  EXPECT_EQ(some, (Common::Credentials{W(u"user"), W(u"pass")}));
}

}  // namespace

namespace uri_test {

// Paths whose first character, written as it stands after the scheme, would
// read as something else: an authority, a local path, a Windows drive.
TEST(Uri, RebuiltTextKeepsAPathThatWouldReadAsSomethingElse) {
  const struct {
    const char16_t* text;
    const char16_t* rebuilt;
  } cases[] = {
      {u"F:%2F", u"F:%2f"},
      {u"F:%5Cx", u"F:%5cx"},
      {u"s:%2F%2Fhost", u"s:%2f/host"},
      {u"%2Fetc", u"%2fetc"},
      {u"F:x", u"F:x"},
      {u"sx:/x", u"sx:/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(W(c.text)));
    const Uri parsed(W(c.text));
    Uri copy(parsed);
    copy.SetHost(parsed.Host());  // the text is built anew
    EXPECT_EQ(copy.AsString(), W(c.rebuilt));
    const Uri back(copy.AsString());
    EXPECT_TRUE(back == parsed);
    EXPECT_EQ(back.Scheme(), parsed.Scheme());
    EXPECT_EQ(back.Path(), parsed.Path());
    EXPECT_FALSE(back.HasAuthority());
  }
}

}  // namespace
