// The XML reader: any bytes read as a tree or fail with the document left as
// it was; a tree that was read writes, in every mode, a text that reads back
// to the same tree and writes the same bytes again.

#include <string>

#include "fuzz/fuzz.h"
#include "xml/xml_parser.h"

namespace {

using Tag = xml_parser::tag;

bool SameTree(const Tag* a, const Tag* b) {
  if (!a || !b) return a == b;
  if (a->getName() != b->getName() || a->getChildCount() != b->getChildCount() ||
      a->getTextCount() != b->getTextCount() || a->getAttributes().size() != b->getAttributes().size()) {
    return false;
  }
  auto x = a->getAttributes().begin();
  for (auto y = b->getAttributes().begin(); y != b->getAttributes().end(); ++x, ++y) {
    if (x->first != y->first || x->second.getString() != y->second.getString()) return false;
  }
  for (std::size_t i = 0; i < a->getTextCount(); ++i)
    if (a->getText(i) != b->getText(i)) return false;
  for (std::size_t i = 0; i < a->getChildCount(); ++i)
    if (!SameTree(a->getChild(i), b->getChild(i))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  xml_parser document;
  document.setRoot(new Tag("kept"));
  unsigned line = 0;
  unsigned column = 0;
  if (!document.read(data, size, line, column)) {
    FUZZ_CHECK(line >= 1 && column >= 1);
    FUZZ_CHECK(document.getRoot() && document.getRoot()->getName() == "kept" &&
               document.getRoot()->getChildCount() == 0);
    return 0;
  }

  const xml_parser copy(document);
  FUZZ_CHECK(SameTree(copy.getRoot(), document.getRoot()));
  for (unsigned mode : {0u, xml_parser::kIndent, xml_parser::kByteOrderMark, xml_parser::kNoDeclaration,
                        xml_parser::kIndent | xml_parser::kByteOrderMark | xml_parser::kNoDeclaration}) {
    std::string written;
    FUZZ_CHECK(document.write(written, mode));
    xml_parser back;
    FUZZ_CHECK(back.read(written.data(), written.size(), line, column));
    FUZZ_CHECK(SameTree(back.getRoot(), document.getRoot()));
    std::string again;
    FUZZ_CHECK(back.write(again, mode));
    FUZZ_CHECK(again == written);
  }
  std::string binary;
  FUZZ_CHECK(!document.write(binary, xml_parser::kBinary) && binary.empty());
  return 0;
}
