#include "common/registry/linux/xml_merge.h"

#include <vector>

#include "common/registry/linux/key_file.h"
#include "common/registry/reg_key.h"
#include "common/registry/reg_tools.h"
#include "common/text_table.h"

namespace Common::RegLinux {

namespace xml_merge_cpp { namespace {

const WString& MergeFirstText(const xml_parser::tag& element) {
  static const WString kNone;
  return element.getTextCount() ? element.getText(0) : kNone;
}

WString MergeTypeOf(const xml_parser::tag& element) {
  WString type;
  GetRegValueTypeNameFromXmlTag(element, type);
  return type;
}

bool SameValueData(const xml_parser::tag& a, const xml_parser::tag& b) {
  return MergeTypeOf(a) == MergeTypeOf(b) && MergeFirstText(a) == MergeFirstText(b);
}

void AddChildren(bool isKey, XmlRegistryMergeMap& map, const xml_parser::tag* parent,
                 const xml_parser::tag* XmlRegistryMergeItem::*field) {
  if (!parent) return;
  const char* sought = isKey ? kKeyTag : kValueTag;
  for (std::size_t i = 0; i < parent->getChildCount(); ++i) {
    const xml_parser::tag* child = parent->getChild(i);
    if (child->getName() != sought) continue;
    const xml_parser::attribute* name = child->findAttribute(kNameAttribute);
    if (!name) continue;
    XmlRegistryMergeItem& item = map[name->getString()];
    item.*field = child;
    item.isKey = isKey;
  }
}

} }  // namespace xml_merge_cpp

void InitializeMergeMap(bool isKey, XmlRegistryMergeMap& map, const xml_parser::tag* base,
                        const xml_parser::tag* working, const xml_parser::tag* current) {
  map.clear();
  xml_merge_cpp::AddChildren(isKey, map, base, &XmlRegistryMergeItem::base);
  xml_merge_cpp::AddChildren(isKey, map, working, &XmlRegistryMergeItem::working);
  xml_merge_cpp::AddChildren(isKey, map, current, &XmlRegistryMergeItem::current);
}

const xml_parser::tag* SelectMergeTag(const XmlRegistryMergeItem& item) {
  if ((item.base == nullptr) != (item.working == nullptr)) return item.working;
  if (item.isKey) return item.current;
  if (!item.working || !item.current) return item.current;
  // Only what this process changed may override the disk: a value it left
  // as read keeps whatever another process has written since.
  return xml_merge_cpp::SameValueData(*item.working, *item.base) ? item.current : item.working;
}

void AssignRegValueData(xml_parser::tag& target, const xml_parser::tag& source) {
  SetRegValueTypeNameForXmlTag(target, xml_merge_cpp::MergeTypeOf(source));
  target.setText(xml_merge_cpp::MergeFirstText(source), 0);
}

Error MergeXmlRegistryDataRecursive(const xml_parser::tag* base, const xml_parser::tag* working,
                                    const xml_parser::tag* current, xml_parser::tag& result) {
  struct Level {
    const xml_parser::tag* base;
    const xml_parser::tag* working;
    const xml_parser::tag* current;
    xml_parser::tag* result;
    std::size_t depth;
  };
  std::vector<Level> pending{{base, working, current, &result, 0}};
  XmlRegistryMergeMap map;
  while (!pending.empty()) {
    const Level level = pending.back();
    pending.pop_back();
    InitializeMergeMap(false, map, level.base, level.working, level.current);
    for (const auto& [name, item] : map) {
      const xml_parser::tag* chosen = SelectMergeTag(item);
      if (chosen) AssignRegValueData(*CreateRegValueXmlTag(*level.result, name), *chosen);
    }
    InitializeMergeMap(true, map, level.base, level.working, level.current);
    // The keys of this level are all appended before any is entered, so the
    // order within each element is kept whatever order the levels are
    // walked in.
    std::vector<Level> below;
    for (const auto& [name, item] : map) {
      if (!SelectMergeTag(item)) continue;
      if (level.depth + 1 > kRegistryMaxDepth)
        return Error(COMMON_LOCATION, kRegErrorTooDeep, TEXT_REG_ERROR_TOO_DEEP);
      below.push_back({item.base, item.working, item.current, CreateRegKeyXmlTag(*level.result, name),
                       level.depth + 1});
    }
    pending.insert(pending.end(), below.rbegin(), below.rend());
  }
  return Error();
}

}  // namespace Common::RegLinux
