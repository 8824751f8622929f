#pragma once

// The three-way merge that lets several processes change one key file: when
// a changed key file is written, the file is read again under its exclusive
// lock and the new content is built from what was read at open (base), what
// this process made of it (working) and what is on disk now (current).
//
// At every level the surviving values come first, ordered by name, then the
// surviving keys, ordered by name (UTF-16 code-unit order, case kept).

#include <map>

#include "common/error.h"
#include "xml/xml_parser.h"

namespace Common::RegLinux {

// One name at one level: its element in each tree (null when the tree has
// none) and whether it names a key.
struct XmlRegistryMergeItem {
  const xml_parser::tag* base = nullptr;
  const xml_parser::tag* working = nullptr;
  const xml_parser::tag* current = nullptr;
  bool isKey = false;
};

using XmlRegistryMergeMap = std::map<WString, XmlRegistryMergeItem>;

// Fills `map` with the "key" (isKey) or "value" elements that are direct
// children of the three elements (any may be null). Children without a
// "name" are ignored; a later child of the same name in one tree replaces
// the earlier one.
void InitializeMergeMap(bool isKey, XmlRegistryMergeMap& map, const xml_parser::tag* base,
                        const xml_parser::tag* working, const xml_parser::tag* current);

// The element whose content survives, or null when the name is dropped:
// - added or removed by this process (in exactly one of base and working):
//   working (so an addition stays and a removal holds);
// - in base and working but removed on disk, or in neither: current (null
//   for the removal);
// - a key in all three: current (its content is merged level by level);
// - a value in all three: current when this process left it as it was read
//   (working equals base in type and data), otherwise working.
const xml_parser::tag* SelectMergeTag(const XmlRegistryMergeItem& item);

// Copies the source's type (an absent type as the empty one) and its first
// text piece into the value element `target`.
void AssignRegValueData(xml_parser::tag& target, const xml_parser::tag& source);

// Merges the children of the three elements (any may be null) into
// `result`. Walks without recursion; a level deeper than kRegistryMaxDepth
// below `result` ends the merge with kRegErrorTooDeep (what was merged so
// far stays in `result`, which the caller then discards).
[[nodiscard]] Error MergeXmlRegistryDataRecursive(const xml_parser::tag* base, const xml_parser::tag* working,
                                                  const xml_parser::tag* current, xml_parser::tag& result);

}  // namespace Common::RegLinux
