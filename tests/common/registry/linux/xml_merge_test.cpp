#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/registry/linux/key_file.h"
#include "common/registry/linux/xml_merge.h"
#include "common/registry/reg_tools.h"
#include "tests/common/registry/linux/storage_fixture.h"

namespace xml_merge_test {

using namespace RegLinuxTest;
using Common::RegLinux::XmlRegistryMergeItem;
using Tag = xml_parser::tag;

std::unique_ptr<Tag> Value(const std::string& name, const std::string& type, const std::string& data) {
  auto value = std::make_unique<Tag>("value");
  value->setString("name", W(name));
  if (!type.empty()) value->setString("type", W(type));
  value->setText(W(data), 0);
  return value;
}

std::unique_ptr<Tag> Key(const std::string& name) {
  auto key = std::make_unique<Tag>("key");
  key->setString("name", W(name));
  return key;
}

// The tree as the key file's text, without declaration.
std::string Text(const Tag& root) {
  xml_parser document;
  document.setRoot(std::make_unique<Tag>(root));
  std::string out;
  document.write(out, xml_parser::kNoDeclaration);
  return out;
}

TEST(XmlMergeTest, SelectMergeTagTakesWhatEachSideChanged) {
  auto b = Value("v", "Tdword", "\"1\"");
  auto sameAsB = Value("v", "Tdword", "\"1\"");
  auto otherData = Value("v", "Tdword", "\"2\"");
  auto otherType = Value("v", "Tqword", "\"1\"");
  auto c = Value("v", "Tdword", "\"3\"");
  auto k1 = Key("k");
  auto k2 = Key("k");
  auto k3 = Key("k");
  const Tag* none = nullptr;
  const struct {
    const char* what;
    XmlRegistryMergeItem item;
    const Tag* chosen;
  } rows[] = {
      // Keys.
      {"key only on disk", {none, none, k3.get(), true}, k3.get()},
      {"key added here", {none, k2.get(), none, true}, k2.get()},
      {"key added here and there", {none, k2.get(), k3.get(), true}, k2.get()},
      {"key removed everywhere", {k1.get(), none, none, true}, none},
      {"key removed here", {k1.get(), none, k3.get(), true}, none},
      {"key removed on disk", {k1.get(), k2.get(), none, true}, none},
      {"key everywhere", {k1.get(), k2.get(), k3.get(), true}, k3.get()},
      // Values.
      {"value only on disk", {none, none, c.get(), false}, c.get()},
      {"value added here", {none, otherData.get(), none, false}, otherData.get()},
      {"value added here and there", {none, otherData.get(), c.get(), false}, otherData.get()},
      {"value removed everywhere", {b.get(), none, none, false}, none},
      {"value removed here, changed on disk", {b.get(), none, c.get(), false}, none},
      {"value changed here, removed on disk", {b.get(), otherData.get(), none, false}, none},
      {"value changed only on disk", {b.get(), sameAsB.get(), c.get(), false}, c.get()},
      {"value changed nowhere", {b.get(), sameAsB.get(), sameAsB.get(), false}, sameAsB.get()},
      {"value data changed here", {b.get(), otherData.get(), c.get(), false}, otherData.get()},
      {"value type changed here", {b.get(), otherType.get(), c.get(), false}, otherType.get()},
      {"value changed here, disk as read", {b.get(), otherData.get(), sameAsB.get(), false}, otherData.get()},
  };
  for (const auto& row : rows) EXPECT_EQ(Common::RegLinux::SelectMergeTag(row.item), row.chosen) << row.what;
}

TEST(XmlMergeTest, ThreeTreesMergeLevelByLevel) {
  // Read at open: a, b, c, d and the keys K (with x) and L.
  auto base = Common::RegLinux::CreateRegKeyRootXmlTag(W("Top"));
  base->insertTag(Tag::npos, Value("a", "Tdword", "\"1\""));
  base->insertTag(Tag::npos, Value("b", "Tdword", "\"1\""));
  base->insertTag(Tag::npos, Value("c", "Tdword", "\"1\""));
  base->insertTag(Tag::npos, Value("d", "Tdword", "\"1\""));
  Tag* k = base->insertTag(Tag::npos, Key("K"));
  k->insertTag(Tag::npos, Value("x", "TString", "\"old\""));
  base->insertTag(Tag::npos, Key("L"));
  // This process: changes a, removes b, adds e and E (names differ in case
  // only), changes x below K and adds y below L; keys are listed first.
  auto working = std::make_unique<Tag>(*base);
  working->getChild(0)->setText(W("\"2\""), 0);
  working->removeTag(working->getChild(1));
  working->getChild(3)->getChild(0)->setText(W("\"mine\""), 0);
  working->getChild(4)->insertTag(Tag::npos, Value("y", "TString", "\"new\""));
  working->insertTag(0, Key("M"));
  working->insertTag(Tag::npos, Value("e", "TString", "\"e\""));
  working->insertTag(Tag::npos, Value("E", "TString", "\"E\""));
  // Another process meanwhile: changes c, removes d and L, adds z twice
  // (the later one counts) and an element of another kind.
  auto current = std::make_unique<Tag>(*base);
  current->getChild(2)->setText(W("\"3\""), 0);
  current->removeTag(current->getChild(3));
  current->removeTag(current->getChild(4));
  current->insertTag(Tag::npos, Value("z", "Tdword", "\"8\""));
  current->insertTag(Tag::npos, Value("z", "Tdword", "\"9\""));
  current->insertTag(Tag::npos, std::make_unique<Tag>("comment"));

  auto result = Common::RegLinux::CreateRegKeyRootXmlTag(W("Top"));
  ASSERT_TRUE(Common::RegLinux::MergeXmlRegistryDataRecursive(base.get(), working.get(), current.get(), *result)
                  .IsSuccess());
  EXPECT_EQ(Text(*result),
            "<registry name=\"Top\">"
            "<value name=\"E\" type=\"TString\">\"E\"</value>"
            "<value name=\"a\" type=\"Tdword\">\"2\"</value>"
            "<value name=\"c\" type=\"Tdword\">\"3\"</value>"
            "<value name=\"e\" type=\"TString\">\"e\"</value>"
            "<value name=\"z\" type=\"Tdword\">\"9\"</value>"
            "<key name=\"K\"><value name=\"x\" type=\"TString\">\"mine\"</value></key>"
            "<key name=\"M\" />"
            "</registry>\r\n");
}

TEST(XmlMergeTest, WithoutABaseEverythingOfBothSidesSurvives) {
  auto working = Common::RegLinux::CreateRegKeyRootXmlTag(W("Top"));
  working->insertTag(Tag::npos, Value("a", "Tdword", "\"1\""));
  working->insertTag(Tag::npos, Value("typeless", "", "\"t\""));
  auto current = Common::RegLinux::CreateRegKeyRootXmlTag(W("Top"));
  current->insertTag(Tag::npos, Value("a", "Tdword", "\"7\""));
  current->insertTag(Tag::npos, Key("K"))->insertTag(Tag::npos, Value("x", "Tdword", "\"5\""));
  auto result = Common::RegLinux::CreateRegKeyRootXmlTag(W("Top"));
  ASSERT_TRUE(
      Common::RegLinux::MergeXmlRegistryDataRecursive(nullptr, working.get(), current.get(), *result).IsSuccess());
  EXPECT_EQ(Text(*result),
            "<registry name=\"Top\">"
            "<value name=\"a\" type=\"Tdword\">\"1\"</value>"
            "<value name=\"typeless\" type=\"\">\"t\"</value>"
            "<key name=\"K\"><value name=\"x\" type=\"Tdword\">\"5\"</value></key>"
            "</registry>\r\n");
}

TEST(XmlMergeTest, ATreeDeeperThanTheRegistryEndsTheMerge) {
  auto working = Common::RegLinux::CreateRegKeyRootXmlTag(W("Top"));
  Tag* at = working.get();
  for (unsigned i = 0; i < Common::kRegistryMaxDepth + 1; ++i) at = Common::RegLinux::CreateRegKeyXmlTag(*at, W("k"));
  auto result = Common::RegLinux::CreateRegKeyRootXmlTag(W("Top"));
  EXPECT_EQ(Common::RegLinux::MergeXmlRegistryDataRecursive(nullptr, working.get(), nullptr, *result).GetCode(),
            Common::kRegErrorTooDeep);
  // One level less is what the registry allows.
  working->removeTag(working->getChild(0));
  at = working.get();
  for (unsigned i = 0; i < Common::kRegistryMaxDepth; ++i) at = Common::RegLinux::CreateRegKeyXmlTag(*at, W("k"));
  auto fits = Common::RegLinux::CreateRegKeyRootXmlTag(W("Top"));
  EXPECT_TRUE(Common::RegLinux::MergeXmlRegistryDataRecursive(nullptr, working.get(), nullptr, *fits).IsSuccess());
}

}  // namespace
