#include "xml/xml_parser.h"

#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace xml_test {

using string16 = xml_parser::string16;
using Tag = xml_parser::tag;

string16 W(const char16_t* text) {
  string16 out;
  while (*text) out.push_back(static_cast<unsigned short>(*text++));
  return out;
}

std::string Write(const xml_parser& doc, unsigned mode) {
  std::string out;
  EXPECT_TRUE(doc.write(out, mode));
  return out;
}

bool Read(xml_parser& doc, const std::string& bytes, unsigned* line = nullptr,
          unsigned* column = nullptr) {
  unsigned l = 0, c = 0;
  const bool ok = doc.read(bytes.data(), bytes.size(), l, c);
  if (line) *line = l;
  if (column) *column = c;
  return ok;
}

// <registry name="a&b"> with a value holding text and an empty key.
xml_parser SmallTree() {
  xml_parser doc;
  auto* root = new Tag("registry");
  root->setString("name", W(u"a&b <\"c\">"));
  root->setUInt("count", 7);
  Tag* value = root->insertTag(Tag::npos, new Tag("value"));
  value->setCString("type", "Tdword");
  value->setCString("name", "V");
  value->setText(W(u"\"5\" & <6>"));
  Tag* key = root->insertTag(Tag::npos, new Tag("key"));
  key->setString("name", W(u"K\u00e9\t\n"));
  doc.setRoot(root);
  return doc;
}

TEST(XmlWriter, GoldenBytesPerMode) {
  const xml_parser doc = SmallTree();
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
  const std::string flat =
      "<registry count=\"7\" name=\"a&amp;b &lt;&quot;c&quot;&gt;\">"
      "<value name=\"V\" type=\"Tdword\">\"5\" &amp; &lt;6&gt;</value>"
      "<key name=\"K\xC3\xA9&#9;&#10;\" /></registry>\r\n";
  const std::string indented =
      "<registry count=\"7\" name=\"a&amp;b &lt;&quot;c&quot;&gt;\">\r\n"
      "\t<value name=\"V\" type=\"Tdword\">\r\n"
      "\t\t\"5\" &amp; &lt;6&gt;\r\n"
      "\t</value>\r\n"
      "\t<key name=\"K\xC3\xA9&#9;&#10;\" />\r\n"
      "</registry>\r\n";
  EXPECT_EQ(Write(doc, 0), declaration + flat);
  EXPECT_EQ(Write(doc, 1), declaration + indented);
  EXPECT_EQ(Write(doc, 2), "\xEF\xBB\xBF" + declaration + flat);
  EXPECT_EQ(Write(doc, 3), "\xEF\xBB\xBF" + declaration + indented);
  EXPECT_EQ(Write(doc, 6), "\xEF\xBB\xBF" + flat);
  std::string out = "kept";
  EXPECT_FALSE(doc.write(out, 8));  // no binary form
  EXPECT_EQ(out, "kept");

  xml_parser empty;
  EXPECT_EQ(Write(empty, 3), "\xEF\xBB\xBF" + declaration);
}

TEST(XmlWriter, EscapesWhatTheTextCannotHoldLiterally) {
  xml_parser doc;
  auto* root = new Tag("t");
  root->setText(W(u"  lead\ttab\r\ncr\x01 end \n"));
  doc.setRoot(root);
  EXPECT_EQ(Write(doc, 4), "<t>&#32;&#32;lead\ttab&#13;\ncr&#1; end&#32;&#10;</t>\r\n");
}

// A tree touching every special case the writer knows.
xml_parser RichTree(std::mt19937& random) {
  const char16_t* samples[] = {
      u"",          u"plain",        u"  spaced  ", u"a\nb\nc",     u"<&>\"'",
      u"\u00e9t\u00e9 \u4e2d\u6587", u"\U0001F600", u"\t",         u"x]]>y",
      u"\r\n",      u"= ? # / % @", u"\u20ac\u00a0",
  };
  auto pick = [&] { return W(samples[random() % (sizeof samples / sizeof *samples)]); };
  xml_parser doc;
  auto* root = new Tag("root");
  root->setString("a", pick());
  std::vector<Tag*> all{root};
  for (int i = 0; i < 40; ++i) {
    Tag* parent = all[random() % all.size()];
    Tag* child = parent->insertTag(random() % (parent->getTextCount() + 1),
                                   new Tag(i % 3 ? "item" : "ns:x-y.z"));
    child->setString("name", pick());
    if (random() % 2) child->setULongLong("size", random() * 1000003ull);
    for (std::size_t t = 0; t < child->getTextCount(); ++t)
      if (random() % 2) child->setText(pick(), t);
    all.push_back(child);
  }
  for (Tag* t : all)
    for (std::size_t i = 0; i < t->getTextCount(); ++i)
      if (random() % 3 == 0) t->setText(pick(), i);
  doc.setRoot(root);
  return doc;
}

bool SameTree(const Tag& a, const Tag& b) {
  if (a.getName() != b.getName() || a.getTextCount() != b.getTextCount() ||
      a.getChildCount() != b.getChildCount() || a.getAttributes().size() != b.getAttributes().size())
    return false;
  for (const auto& [name, value] : a.getAttributes()) {
    const xml_parser::attribute* other = b.findAttribute(name);
    if (!other || other->getString() != value.getString()) return false;
  }
  for (std::size_t i = 0; i < a.getTextCount(); ++i)
    if (a.getText(i) != b.getText(i)) return false;
  for (std::size_t i = 0; i < a.getChildCount(); ++i)
    if (!SameTree(*a.getChild(i), *b.getChild(i))) return false;
  return true;
}

TEST(XmlRoundTrip, WriteReadWriteIsByteIdenticalAndKeepsTheTree) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    const xml_parser doc = RichTree(random);
    for (unsigned mode : {0u, 1u, 2u, 3u, 6u, 7u}) {
      const std::string first = Write(doc, mode);
      xml_parser back;
      unsigned line = 0, column = 0;
      ASSERT_TRUE(Read(back, first, &line, &column)) << mode << " at " << line << ":" << column
                                                     << "\n" << first;
      ASSERT_NE(back.getRoot(), nullptr);
      EXPECT_TRUE(SameTree(*doc.getRoot(), *back.getRoot())) << mode << "\n" << first;
      EXPECT_EQ(Write(back, mode), first) << mode;
    }
  }
}

TEST(XmlRoundTrip, XmllintAcceptsEveryMode) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  Testing::TempDir dir;
  std::mt19937 random(11);
  const xml_parser rich = RichTree(random);
  const xml_parser small = SmallTree();
  int n = 0;
  for (const xml_parser* doc : {&small, &rich}) {
    for (unsigned mode : {0u, 1u, 2u, 3u, 6u}) {
      const std::string path = dir.Join("doc" + std::to_string(n++) + ".xml");
      std::ofstream(path, std::ios::binary) << Write(*doc, mode);
      EXPECT_EQ(Testing::RunShell("xmllint --noout '" + path + "' 2>/dev/null"), 0)
          << "mode " << mode << "\n" << Write(*doc, mode);
    }
  }
}

TEST(XmlReader, ReadsWhatOtherWritersProduce) {
  xml_parser doc;
  ASSERT_TRUE(Read(doc,
                   "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\n"
                   "<!-- a comment -->\n<?pi data?>\n"
                   "<a x='1' y = \"&#x41;&#66;&lt;\tz\">\n  text &amp; more <![CDATA[<raw> ]]>\n"
                   "  <b/><!-- inside --><c>&#x1F600;</c>tail\r\n</a>\n<!-- after -->\n"));
  const Tag* a = doc.getRoot();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getName(), "a");
  EXPECT_EQ(a->getString("y", string16()), W(u"AB< z"));
  EXPECT_EQ(a->getUInt("x", 9), 1u);
  ASSERT_EQ(a->getChildCount(), 2u);
  EXPECT_EQ(a->getText(0), W(u"text & more <raw> "));
  EXPECT_EQ(a->getText(1), string16());
  EXPECT_EQ(a->getText(2), W(u"tail"));
  EXPECT_EQ(a->getChild(1)->getText(), W(u"\U0001F600"));

  // No element at all: readable, no root.
  for (const char* text : {"", "   \r\n", "<?xml version=\"1.0\"?>\r\n", "\xEF\xBB\xBF"}) {
    xml_parser none;
    none.setRoot(new Tag("old"));
    EXPECT_TRUE(Read(none, text)) << text;
    EXPECT_EQ(none.getRoot(), nullptr) << text;
  }
}

TEST(XmlReader, MalformedDocumentsTellWhere) {
  struct Case {
    const char* text;
    unsigned line, column;
  } cases[] = {
      {"<a><b></a>", 1, 7},                         // wrong end tag
      {"<a>\n  <b>\n", 3, 1},                       // unclosed at the end
      {"<a>&nbsp;</a>", 1, 4},                      // unknown entity
      {"<a>&#0;</a>", 1, 4},                        // no character zero
      {"<a>&#xD800;</a>", 1, 4},                    // a surrogate
      {"<a>&#x110000;</a>", 1, 4},
      {"<a>&amp</a>", 1, 4},
      {"<a>\r\n\tx\xC3(</a>", 2, 3},                // bad UTF-8
      {"<a>\xED\xBF</a>", 1, 4},                    // truncated sequence
      {"<a>\xC0\x80</a>", 1, 4},                    // overlong
      {"<a>\x01</a>", 1, 4},                        // a literal control character
      {"<a x='1' x='2'/>", 1, 10},                  // the same attribute twice
      {"<a x='<'/>", 1, 7},
      {"<a x=1/>", 1, 6},
      {"<a x='1'y='2'/>", 1, 9},
      {"<a/><b/>", 1, 5},                           // two roots
      {"<a/>text", 1, 5},
      {"text<a/>", 1, 1},
      {"<a><!-- open</a>", 1, 17},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", 1, 31},
      {"<a><!DOCTYPE a></a>", 1, 4},
      {"<a></a ", 1, 4},
  };
  for (const Case& c : cases) {
    xml_parser doc;
    doc.setRoot(new Tag("kept"));
    unsigned line = 0, column = 0;
    EXPECT_FALSE(Read(doc, c.text, &line, &column)) << c.text;
    EXPECT_EQ(line, c.line) << c.text;
    EXPECT_EQ(column, c.column) << c.text;
    ASSERT_NE(doc.getRoot(), nullptr);
    EXPECT_EQ(doc.getRoot()->getName(), "kept");
  }
  // Nesting beyond the limit is refused rather than followed.
  std::string deep;
  for (std::size_t i = 0; i <= xml_parser::kMaxDepth; ++i) deep += "<d>";
  xml_parser doc;
  EXPECT_FALSE(Read(doc, deep));
}

TEST(XmlReader, DtdsAndExternalEntitiesAreNeverExpanded) {
  Testing::TempDir dir;
  const std::string secret = dir.Join("secret");
  std::ofstream(secret) << "TOP SECRET";
  const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n"
                               "  <!ENTITY xxe SYSTEM \"file://" + secret + "\">\n]>\n"
                               "<r>&xxe;</r>";
  xml_parser doc;
  unsigned line = 0, column = 0;
  EXPECT_FALSE(Read(doc, external, &line, &column));
  EXPECT_EQ(line, 5u);
  EXPECT_EQ(column, 4u);

  const std::string laughs =
      "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>"
      "<lolz>&lol2;</lolz>";
  EXPECT_FALSE(Read(doc, laughs));

  // A DTD that is only declared is skipped unread; its defaults do not apply.
  const std::string declared =
      "<!DOCTYPE r SYSTEM \"http://example.invalid/r.dtd\" [<!ATTLIST r d CDATA \"x>y\">]>"
      "<r a=\"1\">&lt;ok&gt;</r>";
  ASSERT_TRUE(Read(doc, declared));
  ASSERT_NE(doc.getRoot(), nullptr);
  EXPECT_EQ(doc.getRoot()->findAttribute("d"), nullptr);
  EXPECT_EQ(doc.getRoot()->getText(), W(u"<ok>"));
  EXPECT_FALSE(Read(doc, "<!DOCTYPE a><!DOCTYPE a><a/>"));
}

TEST(XmlReader, DamagedDocumentsNeverCrash) {
  std::mt19937 random(19);
  const std::string good = Write(RichTree(random), 3);
  for (int round = 0; round < 3000; ++round) {
    std::string bad = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f)
      bad[random() % bad.size()] = static_cast<char>(random() % 4 ? "<>&;/=\"'#x!-[]?"[random() % 16]
                                                                  : random());
    if (random() % 4 == 0) bad.resize(random() % bad.size());
    xml_parser doc;
    unsigned line = 0, column = 0;
    if (!Read(doc, bad, &line, &column)) {
      EXPECT_GE(line, 1u);
      EXPECT_GE(column, 1u);
    }
  }
}

TEST(XmlTag, AttributeAccessors) {
  Tag t("t");
  t.setString("n", W(u"12abc"));
  t.setString("letters", W(u"abc"));
  t.setString("big", W(u"99999999999999999999999"));
  t.setULongLong("ll", 18446744073709551615ull);
  t.setCString("c", "caf\xC3\xA9");
  EXPECT_EQ(t.getUInt("n", 5), 12u);
  EXPECT_EQ(t.getUInt("letters", 5), 0u);
  EXPECT_EQ(t.getUInt("absent", 5), 5u);
  EXPECT_EQ(t.getUInt("big", 5), 4294967295u);
  EXPECT_EQ(t.getULongLong("ll", 0), 18446744073709551615ull);
  EXPECT_EQ(t.findAttribute("ll")->getULongLong(), 18446744073709551615ull);
  EXPECT_EQ(t.getString("c", string16()), W(u"caf\u00e9"));
  EXPECT_EQ(t.getCString("c", "d"), "caf\xC3\xA9");
  EXPECT_EQ(t.getCString("absent", "d"), "d");
  t.setUInt("n", 3);  // replaces
  EXPECT_EQ(t.getString("n", string16()), W(u"3"));
  std::string names;
  for (const auto& [name, value] : t.getAttributes()) names += name + ",";
  EXPECT_EQ(names, "big,c,letters,ll,n,");
}

TEST(XmlTag, InsertRemoveAndFind) {
  Tag t("t");
  EXPECT_EQ(t.getTextCount(), 1u);
  t.setText(W(u"p0"));
  Tag* end = t.insertTag(Tag::npos, new Tag("end"));
  t.setText(W(u"p1"), 1);
  Tag* first = t.insertTag(0, new Tag("first"));
  Tag* middle = t.insertTag(1, new Tag("middle"));
  middle->setString("id", W(u"m"));
  // p0 [first] "" [middle] "" [end] p1
  ASSERT_EQ(t.getChildCount(), 3u);
  EXPECT_EQ(t.getChild(0), first);
  EXPECT_EQ(t.getChild(1), middle);
  EXPECT_EQ(t.getChild(2), end);
  ASSERT_EQ(t.getTextCount(), 4u);
  EXPECT_EQ(t.getText(0), W(u"p0"));
  EXPECT_EQ(t.getText(3), W(u"p1"));
  Tag* past = t.insertTag(99, new Tag("last"));
  EXPECT_EQ(t.getChild(3), past);

  EXPECT_EQ(t.findTag("middle"), middle);
  EXPECT_EQ(t.findTag("none"), nullptr);
  EXPECT_EQ(t.findTag("middle", "id", W(u"m")), middle);
  EXPECT_EQ(t.findTag("middle", "id", W(u"M")), nullptr);

  t.setText(W(u"a"), 1);
  t.setText(W(u"b"), 2);
  EXPECT_TRUE(t.removeTag(middle));  // joins "a" and "b"
  EXPECT_EQ(t.getChildCount(), 3u);
  EXPECT_EQ(t.getText(1), W(u"ab"));
  Tag foreign("foreign");
  EXPECT_FALSE(t.removeTag(&foreign));
  EXPECT_FALSE(t.removeTag(nullptr));

  Tag copy(t);  // deep
  EXPECT_NE(copy.getChild(0), t.getChild(0));
  EXPECT_EQ(copy.getChild(0)->getName(), "first");
  EXPECT_EQ(copy.getText(1), W(u"ab"));
}

TEST(XmlTag, Base64TextMatchesTheTool) {
  Testing::TempDir dir;
  std::mt19937 random(3);
  for (std::size_t size : {0u, 1u, 1535u, 1536u, 1537u, 3073u, 5000u}) {
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    const std::string in = dir.Join("in"), out = dir.Join("out");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(size));
    ASSERT_EQ(Testing::RunShell("base64 -w0 '" + in + "' > '" + out + "'"), 0);
    std::stringstream expected;
    expected << std::ifstream(out).rdbuf();
    Tag t("blob");
    t.setBase64(bytes.data(), bytes.size());
    EXPECT_EQ(std::string(t.getText().begin(), t.getText().end()), expected.str()) << size;
    std::vector<unsigned char> back;
    ASSERT_TRUE(t.getBase64(back));
    EXPECT_EQ(back, bytes);
  }
  Tag bad("bad");
  bad.setText(W(u"not base64!"));
  std::vector<unsigned char> back;
  EXPECT_FALSE(bad.getBase64(back));
}

}  // namespace
