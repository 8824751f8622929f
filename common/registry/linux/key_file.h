#pragma once

// The key file of the emulated registry: one XML document per top-level key
// of a mapped directory. The root element "registry" stands for the key
// itself; "key" elements are its subkeys and "value" elements its values,
// each named by its "name" attribute. A value element carries a "type" (one
// of the five type names below) and its data as the element's text.
//
// Key files are outside input: a file is read whole, and a tree nested
// deeper than kRegistryMaxDepth is refused, so nothing walks a tree deeper
// than that. What is written always reads back as the same tree.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "file/file.h"
#include "xml/xml_parser.h"

namespace Common::RegLinux {

// Tags and attributes of a key file.
inline constexpr char kRootTag[] = "registry";
inline constexpr char kKeyTag[] = "key";
inline constexpr char kValueTag[] = "value";
inline constexpr char kNameAttribute[] = "name";
inline constexpr char kTypeAttribute[] = "type";

// Mode of the XML writer for key files: byte-order mark, declaration,
// one tab per level and CR LF line ends.
inline constexpr unsigned kKeyFileWriteMode = xml_parser::kIndent | xml_parser::kByteOrderMark;

// A new root element "registry" named `name`; the caller owns it.
std::unique_ptr<xml_parser::tag> CreateRegKeyRootXmlTag(const WString& name);
// A "key" (or "value") element named `name`, appended as the last child of
// `parent`, which owns it.
xml_parser::tag* CreateRegKeyXmlTag(xml_parser::tag& parent, const WString& name);
xml_parser::tag* CreateRegValueXmlTag(xml_parser::tag& parent, const WString& name);

// The "type" attribute into `type` (emptied first); false when there is none.
bool GetRegValueTypeNameFromXmlTag(const xml_parser::tag& element, WString& type);
// Sets the "type" attribute (an empty type is kept as an empty attribute).
void SetRegValueTypeNameForXmlTag(xml_parser::tag& element, const WString& type);

// The "name" attribute, empty when absent.
WString GetXmlTagName(const xml_parser::tag& element);

// Success when no element of the tree lies more than kRegistryMaxDepth key
// levels below the root (a value element may stand one level deeper, inside
// the deepest key); otherwise kRegErrorTooDeep. Walks without recursion.
[[nodiscard]] Error CheckKeyFileDepth(const xml_parser::tag& root);

// Reads the whole file from its start. Success with no root for an empty
// file (or one without an element). A file that cannot be read gives the
// file's error; one that does not parse, or nests deeper than the registry
// allows, gives kLxDamagedKeyFile (with kRegErrorTooDeep as cause for the
// latter). `root` is replaced only on success.
[[nodiscard]] Error LoadXmlData(ri_file* file, std::unique_ptr<xml_parser::tag>& root);

// The text of a key file holding `root`. Fails with kLxUnwritableContent
// when that text would not read back as the same tree (a NUL, a lone
// surrogate), and with kRegErrorTooDeep for a tree deeper than allowed.
[[nodiscard]] Error FormatKeyFile(const xml_parser::tag& root, std::string& text);

// Success when one element of that sort named `name` (for a value, with
// `type` and the stored `data`) would be written and read back unchanged;
// and be a character XML 1.0 allows; kLxUnwritableContent otherwise (a NUL,
// another control character, a lone surrogate, U+FFFE or U+FFFF). Checked before such an element enters a key, so that one
// entry can never keep the whole key file from being saved.
[[nodiscard]] Error CheckStorableElement(bool value, const WString& name, const WString& type = WString(),
                                         const WString& data = WString());

// Rewinds the file, truncates it to length 0 and writes the key file of
// `root`, then flushes. Returns the error left in the file (0x40004 for a
// short write) or that of FormatKeyFile, which writes nothing. The file is
// one that nobody else reads while it is written: the storage layer writes a
// temporary file and renames it over the key file.
[[nodiscard]] Error SaveXmlData(ro_file* file, const xml_parser::tag& root);

// Text forms of the five value types. T is one alternative of
// Common::RegistryVariable.
template <class T>
struct RegValueText;

template <>
struct RegValueText<WString> {
  static WString Type2Str();  // "TString"
  static WString ToString(const WString& value);
  static bool FromString(const WString& text, WString& out);
};

template <>
struct RegValueText<std::vector<WString>> {
  static WString Type2Str();  // "TMultiString"
  // The strings joined by line feeds; an empty list is the empty text.
  static WString ToString(const std::vector<WString>& value);
  // Split at every line feed; a last piece after the final line feed counts
  // only when it is not empty. Always true.
  static bool FromString(const WString& text, std::vector<WString>& out);
};

template <>
struct RegValueText<std::uint32_t> {
  static WString Type2Str();  // "Tdword"
  static WString ToString(std::uint32_t value);
  // Decimal digits after optional leading white space (and an optional
  // '+'), to the end of the text and within range; nothing else.
  static bool FromString(const WString& text, std::uint32_t& out);
};

template <>
struct RegValueText<std::uint64_t> {
  static WString Type2Str();  // "Tqword"
  static WString ToString(std::uint64_t value);
  static bool FromString(const WString& text, std::uint64_t& out);
};

template <>
struct RegValueText<std::vector<unsigned char>> {
  static WString Type2Str();  // "TBinaryValue"
  // Base64, no line breaks.
  static WString ToString(const std::vector<unsigned char>& value);
  // Base64; blanks anywhere are skipped.
  static bool FromString(const WString& text, std::vector<unsigned char>& out);
};

}  // namespace Common::RegLinux
