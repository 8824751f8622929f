#include "xml/xml_parser.h"

#include "common/text.h"

namespace writer_cpp { namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
constexpr char kLineEnd[] = "\r\n";

bool IsLayoutSpace(unsigned short c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void AppendReference(std::string& out, unsigned short c) {
  out += "&#";
  out += std::to_string(c);
  out += ';';
}

// Escapes one text piece or attribute value. Runs of ordinary characters
// are converted to UTF-8 in one go.
void AppendEscaped(std::string& out, const xml_parser::string16& text, bool attributeValue) {
  std::size_t first = 0;
  std::size_t last = text.size();
  if (!attributeValue) {
    // Whitespace at the edges of a text is escaped: the reader takes literal
    // edge whitespace for layout.
    while (first < text.size() && IsLayoutSpace(text[first])) ++first;
    while (last > first && IsLayoutSpace(text[last - 1])) --last;
  }
  std::size_t runStart = 0;
  auto flush = [&](std::size_t end) {
    if (end > runStart) {
      std::string utf8;
      Common::ConvertToUtf8(utf8, text.data() + runStart, end - runStart);
      out += utf8;
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned short c = text[i];
    const char* entity = nullptr;
    bool reference = false;
    switch (c) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = attributeValue ? "&quot;" : nullptr; break;
      case '\r': reference = true; break;
      case '\t':
      case '\n':
      case ' ': reference = attributeValue ? c != ' ' : (i < first || i >= last); break;
      default: reference = c < 0x20; break;
    }
    if (!entity && !reference) continue;
    flush(i);
    if (entity)
      out += entity;
    else
      AppendReference(out, c);
    runStart = i + 1;
  }
  flush(text.size());
}

void AppendTabs(std::string& out, std::size_t depth) { out.append(depth, '\t'); }

void WriteElement(std::string& out, const xml_parser::tag& element, std::size_t depth,
                  bool indent) {
  if (indent) AppendTabs(out, depth);
  out += '<';
  out += element.getName();
  for (const auto& [name, value] : element.getAttributes()) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value.getString(), true);
    out += '"';
  }
  bool empty = element.getChildCount() == 0;
  for (std::size_t i = 0; empty && i < element.getTextCount(); ++i)
    empty = element.getText(i).empty();
  if (empty) {
    out += " />";
    if (indent) out += kLineEnd;
    return;
  }
  out += '>';
  if (indent) out += kLineEnd;
  for (std::size_t i = 0; i < element.getTextCount(); ++i) {
    const xml_parser::string16& text = element.getText(i);
    if (!text.empty()) {
      if (indent) AppendTabs(out, depth + 1);
      AppendEscaped(out, text, false);
      if (indent) out += kLineEnd;
    }
    if (i < element.getChildCount()) WriteElement(out, *element.getChild(i), depth + 1, indent);
  }
  if (indent) AppendTabs(out, depth);
  out += "</";
  out += element.getName();
  out += '>';
  if (indent) out += kLineEnd;
}

} }  // namespace writer_cpp

bool xml_parser::write(std::string& out, unsigned mode) const {
  if (mode & kBinary) return false;
  if (mode & kByteOrderMark) out += "\xEF\xBB\xBF";
  if (!(mode & kNoDeclaration)) {
    out += writer_cpp::kDeclaration;
    out += writer_cpp::kLineEnd;
  }
  if (m_root) {
    const bool indent = (mode & kIndent) != 0;
    writer_cpp::WriteElement(out, *m_root, 0, indent);
    if (!indent) out += writer_cpp::kLineEnd;
  }
  return true;
}
