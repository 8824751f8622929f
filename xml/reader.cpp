#include "xml/xml_parser.h"

#include "common/text.h"
#include "common/utf16_form.h"

#include <cstring>

namespace reader_cpp { namespace {

using string16 = xml_parser::string16;
using Tag = xml_parser::tag;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Length of the valid UTF-8 sequence at p (end bounds it), 0 when invalid.
// The three-byte forms of surrogates are accepted: older files hold them.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned min;
  unsigned value;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, value = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, value = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, value = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i] & 0x3F);
  }
  if (value < min || value > 0x10FFFF) return 0;
  return n;
}

class Reader {
 public:
  Reader(const unsigned char* data, std::size_t size) : m_p(data), m_end(data + size) {}

  bool Parse(std::unique_ptr<Tag>& root);
  unsigned Line() const { return m_errorLine; }
  unsigned Column() const { return m_errorColumn; }

 private:
  bool AtEnd() const { return m_p >= m_end; }
  unsigned char Peek(std::size_t ahead = 0) const {
    return static_cast<std::size_t>(m_end - m_p) > ahead ? m_p[ahead] : 0;
  }
  bool StartsWith(const char* literal) const {
    const std::size_t n = std::strlen(literal);
    return static_cast<std::size_t>(m_end - m_p) >= n && std::memcmp(m_p, literal, n) == 0;
  }
  // Consumes one byte, keeping line and column (CR LF and a lone CR end a
  // line like LF; continuation bytes are no new column).
  void Next() {
    const unsigned char c = *m_p++;
    if (c == '\n') {
      if (!m_afterCr) ++m_line, m_column = 1;
      m_afterCr = false;
      return;
    }
    m_afterCr = c == '\r';
    if (c == '\r') {
      ++m_line, m_column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++m_column;
    }
  }
  void Skip(std::size_t n) {
    while (n-- && !AtEnd()) Next();
  }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(*m_p)) Next();
  }
  bool Fail() {
    m_errorLine = m_line;
    m_errorColumn = m_column;
    return false;
  }

  bool CheckEncoding();
  bool ParseDeclaration();
  bool SkipComment();
  bool SkipProcessingInstruction();
  bool SkipDoctype();
  bool ParseMisc(bool& progressed, bool allowDoctype);
  bool ParseName(std::string& name);
  bool ParseReference(string16& out);
  bool ParseAttributeValue(string16& value);
  bool ParseStartTag(std::unique_ptr<Tag>& element, bool& empty);
  bool ParseContent(Tag* root);

  // Text piece under construction: literal whitespace before the first and
  // after the last meaningful character is layout.
  struct Piece {
    string16 text;
    std::size_t keep = 0;  // length up to the last meaningful unit
    bool started = false;
  };
  void AddLiteral(Piece& piece, const unsigned char* begin, const unsigned char* end);
  void AddMeaningful(Piece& piece, const string16& units);
  static void FinishPiece(Piece& piece, Tag& element);

  const unsigned char* m_p;
  const unsigned char* m_end;
  unsigned m_line = 1;
  unsigned m_column = 1;
  bool m_afterCr = false;
  unsigned m_errorLine = 0;
  unsigned m_errorColumn = 0;
};

bool Reader::CheckEncoding() {
  // Walk a copy of the position so that line and column of a bad byte come
  // out right, then rewind.
  const unsigned char* saved = m_p;
  const unsigned line = m_line, column = m_column;
  const bool afterCr = m_afterCr;
  while (!AtEnd()) {
    const std::size_t n = Utf8SequenceLength(m_p, m_end);
    if (n == 0) return Fail();
    const unsigned char c = *m_p;
    if (c < 0x20 && !IsSpace(c)) return Fail();  // control characters are not XML
    Skip(n);
  }
  m_p = saved;
  m_line = line, m_column = column, m_afterCr = afterCr;
  return true;
}

bool Reader::ParseName(std::string& name) {
  if (AtEnd() || !IsNameStart(*m_p)) return Fail();
  const unsigned char* begin = m_p;
  while (!AtEnd() && IsNameChar(*m_p)) Next();
  name.assign(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(m_p - begin));
  return true;
}

bool Reader::ParseDeclaration() {
  // At "<?xml" followed by a blank.
  Skip(5);
  for (;;) {
    SkipSpace();
    if (StartsWith("?>")) {
      Skip(2);
      return true;
    }
    std::string name;
    if (!ParseName(name)) return false;
    SkipSpace();
    if (Peek() != '=') return Fail();
    Next();
    SkipSpace();
    const unsigned char quote = Peek();
    if (quote != '"' && quote != '\'') return Fail();
    Next();
    const unsigned char* begin = m_p;
    const unsigned line = m_line, column = m_column;
    while (!AtEnd() && *m_p != quote) Next();
    if (AtEnd()) return Fail();
    std::string value(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(m_p - begin));
    if (name == "encoding") {
      for (char& ch : value) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
      if (value != "UTF-8" && value != "UTF8" && value != "US-ASCII" && value != "ASCII") {
        m_errorLine = line;  // report the value
        m_errorColumn = column;
        return false;
      }
    }
    Next();
  }
}

bool Reader::SkipComment() {
  Skip(4);  // "<!--"
  while (!AtEnd()) {
    if (StartsWith("-->")) {
      Skip(3);
      return true;
    }
    Next();
  }
  return Fail();
}

bool Reader::SkipProcessingInstruction() {
  Skip(2);  // "<?"
  std::string target;
  if (!ParseName(target)) return false;
  while (!AtEnd()) {
    if (StartsWith("?>")) {
      Skip(2);
      return true;
    }
    Next();
  }
  return Fail();
}

bool Reader::SkipDoctype() {
  // Skipped unread: nothing it declares is ever used. Quoted literals and
  // the internal subset's brackets are followed only to find its end.
  Skip(9);  // "<!DOCTYPE"
  int depth = 0;
  while (!AtEnd()) {
    const unsigned char c = *m_p;
    if (c == '"' || c == '\'') {
      Next();
      while (!AtEnd() && *m_p != c) Next();
      if (AtEnd()) break;
      Next();
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (c == '>' && depth <= 0) {
      Next();
      return true;
    }
    Next();
  }
  return Fail();
}

bool Reader::ParseMisc(bool& progressed, bool allowDoctype) {
  progressed = false;
  SkipSpace();
  if (StartsWith("<!--")) {
    progressed = true;
    return SkipComment();
  }
  if (StartsWith("<?")) {
    if (StartsWith("<?xml") && (IsSpace(Peek(5)) || Peek(5) == '?')) return Fail();  // misplaced
    progressed = true;
    return SkipProcessingInstruction();
  }
  if (StartsWith("<!DOCTYPE")) {
    if (!allowDoctype) return Fail();
    progressed = true;
    return SkipDoctype();
  }
  return true;
}

bool Reader::ParseReference(string16& out) {
  // At "&".
  const unsigned line = m_line, column = m_column;
  auto failHere = [&] {
    m_errorLine = line;
    m_errorColumn = column;
    return false;
  };
  Next();
  const unsigned char* begin = m_p;
  while (!AtEnd() && *m_p != ';' && m_p - begin < 16) Next();
  if (Peek() != ';') return failHere();
  const std::string name(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(m_p - begin));
  Next();
  if (name == "lt") return out.push_back('<'), true;
  if (name == "gt") return out.push_back('>'), true;
  if (name == "amp") return out.push_back('&'), true;
  if (name == "quot") return out.push_back('"'), true;
  if (name == "apos") return out.push_back('\''), true;
  if (name.size() < 2 || name[0] != '#') return failHere();  // no other entity is known
  unsigned long code = 0;
  const bool hex = name[1] == 'x';
  const std::size_t digits = hex ? 2 : 1;
  if (name.size() <= digits) return failHere();
  for (std::size_t i = digits; i < name.size(); ++i) {
    const char ch = name[i];
    unsigned v;
    if (ch >= '0' && ch <= '9')
      v = static_cast<unsigned>(ch - '0');
    else if (hex && ch >= 'a' && ch <= 'f')
      v = static_cast<unsigned>(ch - 'a' + 10);
    else if (hex && ch >= 'A' && ch <= 'F')
      v = static_cast<unsigned>(ch - 'A' + 10);
    else
      return failHere();
    code = code * (hex ? 16 : 10) + v;
    if (code > 0x10FFFF) return failHere();
  }
  if (code == 0 || Common::IsSurrogate(code)) return failHere();
  Common::AppendUtf16(out, static_cast<unsigned int>(code));
  return true;
}

bool Reader::ParseAttributeValue(string16& value) {
  const unsigned char quote = Peek();
  if (quote != '"' && quote != '\'') return Fail();
  Next();
  std::string run;
  auto flush = [&] {
    if (!run.empty()) {
      string16 units;
      Common::ConvertFromUtf8(units, run.data(), run.size());
      value += units;
      run.clear();
    }
  };
  while (!AtEnd() && *m_p != quote) {
    const unsigned char c = *m_p;
    if (c == '<') return Fail();
    if (c == '&') {
      flush();
      if (!ParseReference(value)) return false;
      continue;
    }
    if (c == '\r' && Peek(1) == '\n') {
      Next();
      continue;  // the LF below stands for both
    }
    run.push_back(IsSpace(c) ? ' ' : static_cast<char>(c));
    Next();
  }
  if (AtEnd()) return Fail();
  flush();
  Next();
  return true;
}

bool Reader::ParseStartTag(std::unique_ptr<Tag>& element, bool& empty) {
  // At "<" followed by a name.
  Next();
  std::string name;
  if (!ParseName(name)) return false;
  element = std::make_unique<Tag>(name);
  for (;;) {
    const bool spaced = !AtEnd() && IsSpace(*m_p);
    SkipSpace();
    if (AtEnd()) return Fail();
    if (StartsWith("/>")) {
      Skip(2);
      empty = true;
      return true;
    }
    if (*m_p == '>') {
      Next();
      empty = false;
      return true;
    }
    if (!spaced) return Fail();
    const unsigned line = m_line, column = m_column;
    std::string attributeName;
    if (!ParseName(attributeName)) return false;
    SkipSpace();
    if (Peek() != '=') return Fail();
    Next();
    SkipSpace();
    string16 value;
    if (!ParseAttributeValue(value)) return false;
    if (element->findAttribute(attributeName)) {
      m_errorLine = line;
      m_errorColumn = column;
      return false;  // the same attribute twice
    }
    element->setString(attributeName, value);
  }
}

void Reader::AddLiteral(Piece& piece, const unsigned char* begin, const unsigned char* end) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(end - begin));
  for (const unsigned char* p = begin; p < end; ++p) {
    if (*p == '\r') {
      bytes.push_back('\n');
      if (p + 1 < end && p[1] == '\n') ++p;
    } else {
      bytes.push_back(static_cast<char>(*p));
    }
  }
  string16 units;
  Common::ConvertFromUtf8(units, bytes.data(), bytes.size());
  for (unsigned short u : units) {
    const bool space = u == ' ' || u == '\t' || u == '\n';
    if (!piece.started && space) continue;
    piece.started = true;
    piece.text.push_back(u);
    if (!space) piece.keep = piece.text.size();
  }
}

void Reader::AddMeaningful(Piece& piece, const string16& units) {
  piece.started = true;
  piece.text += units;
  piece.keep = piece.text.size();
}

// Stores the piece as the element's last text piece.
void Reader::FinishPiece(Piece& piece, Tag& element) {
  piece.text.resize(piece.keep);
  element.setText(piece.text, element.getTextCount() - 1);
  piece = Piece();
}

bool Reader::ParseContent(Tag* root) {
  // Open elements, innermost last, with the piece being read for each.
  std::vector<Tag*> open{root};
  Piece piece;
  while (!open.empty()) {
    if (AtEnd()) return Fail();
    Tag* current = open.back();
    const unsigned char c = *m_p;
    if (c != '<' && c != '&') {
      const unsigned char* begin = m_p;
      while (!AtEnd() && *m_p != '<' && *m_p != '&') Next();
      AddLiteral(piece, begin, m_p);
      continue;
    }
    if (c == '&') {
      string16 units;
      if (!ParseReference(units)) return false;
      AddMeaningful(piece, units);
      continue;
    }
    if (StartsWith("<!--")) {
      if (!SkipComment()) return false;
      continue;
    }
    if (StartsWith("<![CDATA[")) {
      Skip(9);
      const unsigned char* begin = m_p;
      while (!AtEnd() && !StartsWith("]]>")) Next();
      if (AtEnd()) return Fail();
      std::string bytes(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(m_p - begin));
      string16 units;
      Common::ConvertFromUtf8(units, bytes.data(), bytes.size());
      AddMeaningful(piece, units);
      Skip(3);
      continue;
    }
    if (StartsWith("<?")) {
      if (!SkipProcessingInstruction()) return false;
      continue;
    }
    if (StartsWith("</")) {
      const unsigned line = m_line, column = m_column;
      Skip(2);
      std::string name;
      if (!ParseName(name)) return false;
      SkipSpace();
      if (Peek() != '>' || name != current->getName()) {
        m_errorLine = line;
        m_errorColumn = column;
        return false;
      }
      Next();
      FinishPiece(piece, *current);
      open.pop_back();
      continue;
    }
    if (Peek(1) == '!') return Fail();  // no declarations inside elements
    std::unique_ptr<Tag> child;
    bool empty = false;
    if (!ParseStartTag(child, empty)) return false;
    if (!empty && open.size() >= xml_parser::kMaxDepth) return Fail();
    FinishPiece(piece, *current);
    Tag* raw = current->insertTag(Tag::npos, std::move(child));
    if (!empty) open.push_back(raw);
  }
  return true;
}

bool Reader::Parse(std::unique_ptr<Tag>& root) {
  if (StartsWith("\xEF\xBB\xBF")) m_p += 3;  // the mark is no column
  if (!CheckEncoding()) return false;
  if (StartsWith("<?xml") && (IsSpace(Peek(5)) || Peek(5) == '?')) {
    if (!ParseDeclaration()) return false;
  }
  bool progressed = true;
  bool doctypeSeen = false;
  while (progressed) {
    const bool doctype = StartsWith("<!DOCTYPE");
    if (!ParseMisc(progressed, !doctypeSeen)) return false;
    doctypeSeen |= doctype && progressed;
  }
  if (AtEnd()) return true;  // a document without an element
  if (Peek() != '<' || !IsNameStart(Peek(1))) return Fail();
  bool empty = false;
  std::unique_ptr<Tag> element;
  if (!ParseStartTag(element, empty)) return false;
  if (!empty && !ParseContent(element.get())) return false;
  do {
    if (!ParseMisc(progressed, false)) return false;
  } while (progressed);
  if (!AtEnd()) return Fail();  // one root only, no text after it
  root = std::move(element);
  return true;
}

} }  // namespace reader_cpp

bool xml_parser::read(const void* data, std::size_t size, unsigned& line, unsigned& column) {
  line = 0;
  column = 0;
  static const unsigned char kNothing = 0;
  reader_cpp::Reader reader(data ? static_cast<const unsigned char*>(data) : &kNothing, data ? size : 0);
  std::unique_ptr<tag> root;
  if (!reader.Parse(root)) {
    line = reader.Line();
    column = reader.Column();
    return false;
  }
  m_root = std::move(root);
  return true;
}
