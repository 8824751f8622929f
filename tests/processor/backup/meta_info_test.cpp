// The records a backup keeps about itself: the machine and product
// elements written and read back, stored meta texts of every form (older
// plain text, other roots, crafted hostile texts as an archive could hand
// them over) read as a document, and the Base64 carriage of the meta text.
// xmllint checks what is written.

#include "processor/backup/meta_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "testing/temp_dir.h"

namespace meta_info_test {

using DaProcessor::CollectedMachineInfo;
using DaProcessor::ProductInfo;
using Processor::String;

String U(const char* text) { return String::FromUtf8(text); }

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// xmllint's view of a written text: whether it is well-formed and the
// string value of an XPath expression over it.
class Lint {
 public:
  explicit Lint(const std::string& bytes) : m_path(m_dir.Join("meta.xml")) {
    std::ofstream(m_path, std::ios::binary) << bytes;
  }
  bool WellFormed() const { return Testing::RunShell("xmllint --noout " + Quote(m_path) + " 2>/dev/null") == 0; }
  std::string Value(const std::string& xpath) const {
    std::string value = Testing::Capture("xmllint --xpath 'string(" + xpath + ")' " + Quote(m_path) + " 2>/dev/null");
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

 private:
  Testing::TempDir m_dir;
  std::string m_path;
};

CollectedMachineInfo FullMachine() {
  CollectedMachineInfo info;
  info.hostName = U("build-host <7> & \"q\"");
  info.osType = 12;
  info.architecture = 9;
  info.versionMajor = 6;
  info.versionMinor = 1;
  info.servicePack = 2;
  info.serverPlatform = true;
  info.securityId = U("S-1-5-21-1-2-3");
  info.label = U("  Büro  ");
  return info;
}

void ExpectSameMachine(const CollectedMachineInfo& a, const CollectedMachineInfo& b) {
  EXPECT_EQ(a.hostName, b.hostName);
  EXPECT_EQ(a.osType, b.osType);
  EXPECT_EQ(a.architecture, b.architecture);
  EXPECT_EQ(a.versionMajor, b.versionMajor);
  EXPECT_EQ(a.versionMinor, b.versionMinor);
  EXPECT_EQ(a.servicePack, b.servicePack);
  EXPECT_EQ(a.serverPlatform, b.serverPlatform);
  EXPECT_EQ(a.securityId, b.securityId);
  EXPECT_EQ(a.label, b.label);
}

std::vector<std::string> ChildNames(const xml_parser::tag& element) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < element.getChildCount(); ++i) names.push_back(element.getChild(i)->getName());
  return names;
}

std::unique_ptr<xml_parser::tag> Parse(const std::string& text) {
  xml_parser document;
  unsigned line = 0, column = 0;
  EXPECT_TRUE(document.read(text.data(), text.size(), line, column)) << text;
  return std::unique_ptr<xml_parser::tag>(document.releaseRoot());
}

TEST(MetaInfoProduct, ThisLibrarysRecordAsTheFileBackupStoresIt) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  const ProductInfo product = DaProcessor::GetProductInfo();
  EXPECT_FALSE(product.name.isEmpty());

  const std::string bytes = DaProcessor::GetProductInfoForFileBackup().ToUtf8();
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(bytes.find("\r\n"), std::string::npos);
  Lint lint(bytes);
  EXPECT_TRUE(lint.WellFormed());
  EXPECT_EQ(lint.Value("/productinfo/@name"), product.name.ToUtf8());
  EXPECT_EQ(lint.Value("/productinfo/version/@major"), "11");
  EXPECT_EQ(lint.Value("/productinfo/version/@minor"), "0");
  EXPECT_EQ(lint.Value("/productinfo/build/@number"), "596");

  // What the product element says reads back as the record.
  ProductInfo back;
  const auto element = DaProcessor::Serialize(product);
  ASSERT_TRUE(DaProcessor::Deserialize(element.get(), back).IsSuccess());
  EXPECT_EQ(back.name, product.name);
  EXPECT_EQ(back.versionMajor, 11);
  EXPECT_EQ(back.versionMinor, 0);
  EXPECT_EQ(back.buildNumber, 596);
}

TEST(MetaInfoProduct, MissingFieldsReadAsZerosAndAWrongElementIsRefused) {
  ProductInfo info{U("old"), 1, 2, 3};
  ASSERT_TRUE(DaProcessor::Deserialize(Parse("<productinfo/>").get(), info).IsSuccess());
  EXPECT_TRUE(info.name.isEmpty());
  EXPECT_EQ(info.versionMajor, 0);
  EXPECT_EQ(info.versionMinor, 0);
  EXPECT_EQ(info.buildNumber, 0);

  ASSERT_TRUE(DaProcessor::Deserialize(Parse("<productinfo name='p'><x/><build number='7'/><version minor='4'/></productinfo>").get(),
                                       info).IsSuccess());
  EXPECT_EQ(info.name, U("p"));
  EXPECT_EQ(info.versionMajor, 0);
  EXPECT_EQ(info.versionMinor, 4);
  EXPECT_EQ(info.buildNumber, 7);

  const auto machine = DaProcessor::WriteMachineInfo({});
  for (const xml_parser::tag* element : {static_cast<const xml_parser::tag*>(nullptr),
                                         static_cast<const xml_parser::tag*>(machine.get())}) {
    info = ProductInfo{U("kept?"), 5, 5, 5};
    const Common::Error error = DaProcessor::Deserialize(element, info);
    EXPECT_EQ(error.GetCode(), 107u);
    EXPECT_TRUE(info.name.isEmpty());
    EXPECT_EQ(info.buildNumber, 0);
  }
}

TEST(MetaInfoMachine, AFullRecordTravelsThroughTheElementAndTheMetaText) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  const CollectedMachineInfo info = FullMachine();
  std::string meta;
  DaProcessor::SetMetaInformation(meta, *DaProcessor::WriteMachineInfo(info));

  EXPECT_EQ(meta.substr(0, 3), "\xEF\xBB\xBF");
  // Every line ends in CR LF.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < meta.size(); ++i) {
    if (meta[i] != '\n') continue;
    ++lines;
    EXPECT_TRUE(i > 0 && meta[i - 1] == '\r') << "at byte " << i;
  }
  EXPECT_GT(lines, 3u);
  Lint lint(meta);
  EXPECT_TRUE(lint.WellFormed());
  EXPECT_EQ(lint.Value("/metainfo/machineinfo/os/@type"), "12");
  EXPECT_EQ(lint.Value("/metainfo/machineinfo/os/version/@serverplatform"), "1");
  EXPECT_EQ(lint.Value("/metainfo/machineinfo/host/@name"), "build-host <7> & \"q\"");

  const auto element = DaProcessor::GetMetaInformationTag(meta, "machineinfo");
  ASSERT_TRUE(element);
  CollectedMachineInfo back;
  ASSERT_TRUE(DaProcessor::ReadMachineInfo(element.get(), back).IsSuccess());
  ExpectSameMachine(back, info);
  EXPECT_FALSE(DaProcessor::GetMetaInformationTag(meta, "productinfo"));
}

TEST(MetaInfoMachine, FieldsNotSetAreLeftOutAndReadWithTheirDefaults) {
  struct Case {
    const char* what;
    CollectedMachineInfo info;
    std::vector<std::string> machineChildren;
    std::vector<std::string> osChildren;
    std::vector<std::string> osAttributes;
  };
  CollectedMachineInfo initial;
  CollectedMachineInfo noServicePack = FullMachine();
  noServicePack.servicePack = -1;
  CollectedMachineInfo noVersion = FullMachine();
  noVersion.versionMajor = -1;
  CollectedMachineInfo noLabelNoHost = FullMachine();
  noLabelNoHost.label = String();
  noLabelNoHost.hostName = String();
  noLabelNoHost.securityId = String();
  CollectedMachineInfo noType = initial;
  noType.osType = -1;
  noType.architecture = -1;
  const std::vector<Case> cases = {
      {"initial record", initial, {"os"}, {}, {"architecture", "type"}},
      {"service pack not set", noServicePack, {"host", "os", "label"}, {"version", "security"}, {"architecture", "type"}},
      {"version not set", noVersion, {"host", "os", "label"}, {"security"}, {"architecture", "type"}},
      {"no texts", noLabelNoHost, {"os"}, {"version"}, {"architecture", "type"}},
      {"type and architecture not set", noType, {"os"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto element = DaProcessor::WriteMachineInfo(c.info);
    EXPECT_EQ(ChildNames(*element), c.machineChildren);
    const xml_parser::tag* os = element->findTag("os");
    ASSERT_TRUE(os);
    EXPECT_EQ(ChildNames(*os), c.osChildren);
    std::vector<std::string> attributes;
    for (const auto& [name, value] : os->getAttributes()) attributes.push_back(name);
    EXPECT_EQ(attributes, c.osAttributes);
    if (const xml_parser::tag* version = os->findTag("version")) {
      EXPECT_EQ(version->findAttribute("servicepack") != nullptr, c.info.servicePack != -1);
    }
  }

  // A version without a service pack reads as service pack 0, not "not
  // set"; an absent type is "unknown"; architecture 0 keeps the field.
  CollectedMachineInfo read = FullMachine();
  ASSERT_TRUE(DaProcessor::ReadMachineInfo(
                  Parse("<machineinfo><os architecture='0'><version major='10' serverplatform='7'/></os></machineinfo>").get(),
                  read).IsSuccess());
  EXPECT_EQ(read.osType, 37);
  EXPECT_EQ(read.architecture, 0);
  EXPECT_EQ(read.versionMajor, 10);
  EXPECT_EQ(read.versionMinor, 0);
  EXPECT_EQ(read.servicePack, 0);
  EXPECT_TRUE(read.serverPlatform);
  EXPECT_TRUE(read.hostName.isEmpty());
  EXPECT_TRUE(read.label.isEmpty());

  // No "version": the versions and the service pack stay not set.
  ASSERT_TRUE(DaProcessor::ReadMachineInfo(Parse("<machineinfo><os type='5'/><unknown/></machineinfo>").get(), read).IsSuccess());
  EXPECT_EQ(read.osType, 5);
  EXPECT_EQ(read.versionMajor, -1);
  EXPECT_EQ(read.servicePack, -1);
}

TEST(MetaInfoMachine, AnotherElementGivesTheErrorAndTheInitialRecord) {
  const auto product = DaProcessor::Serialize(DaProcessor::GetProductInfo());
  for (const xml_parser::tag* element : {static_cast<const xml_parser::tag*>(product.get()),
                                         static_cast<const xml_parser::tag*>(nullptr)}) {
    CollectedMachineInfo info = FullMachine();
    const Common::Error error = DaProcessor::ReadMachineInfo(element, info);
    EXPECT_EQ(error.GetCode(), 107u);
    ExpectSameMachine(info, CollectedMachineInfo());
  }
}

TEST(MetaInfoText, StoredTextsOfEveryFormReadAsAMetainfoDocument) {
  struct Case {
    const char* what;
    std::string meta;
    std::vector<std::string> children;
    std::string vmText;  // UTF-8 of the "vm" child's text, when there is one
  };
  const std::string machine = "<?xml version=\"1.0\"?><machineinfo><os type=\"3\"/></machineinfo>";
  const std::vector<Case> cases = {
      {"plain words", "VMware guest 7", {"vm"}, "VMware guest 7"},
      {"empty text", "", {}, ""},
      {"root machineinfo", machine, {"machineinfo"}, ""},
      {"metainfo as stored", "<metainfo><productinfo name='a'/><x/></metainfo>", {"productinfo", "x"}, ""},
      {"broken markup", "<metainfo><a></metainfo>", {"vm"}, "<metainfo><a></metainfo>"},
      {"declaration only", "<?xml version=\"1.0\"?>", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xml_parser document;
    DaProcessor::ReadMetaInformation(c.meta, document);
    ASSERT_TRUE(document.getRoot());
    EXPECT_EQ(document.getRoot()->getName(), "metainfo");
    EXPECT_EQ(ChildNames(*document.getRoot()), c.children);
    if (const xml_parser::tag* vm = document.getRoot()->findTag("vm")) {
      EXPECT_EQ(String(vm->getText()).ToUtf8(), c.vmText);
    }
  }

  CollectedMachineInfo info;
  ASSERT_TRUE(DaProcessor::ReadMachineInfo(DaProcessor::GetMetaInformationTag(machine, "machineinfo").get(), info)
                  .IsSuccess());
  EXPECT_EQ(info.osType, 3);
}

TEST(MetaInfoText, SettingAnElementReplacesItsNamesakesAndGoesLast) {
  std::string meta = "older plain text";
  CollectedMachineInfo first = FullMachine();
  CollectedMachineInfo second;
  second.osType = 40;
  DaProcessor::SetMetaInformation(meta, *DaProcessor::WriteMachineInfo(first));
  DaProcessor::SetMetaInformation(meta, *DaProcessor::Serialize(DaProcessor::GetProductInfo()));
  DaProcessor::SetMetaInformation(meta, *DaProcessor::WriteMachineInfo(second));

  xml_parser document;
  DaProcessor::ReadMetaInformation(meta, document);
  EXPECT_EQ(ChildNames(*document.getRoot()), (std::vector<std::string>{"vm", "productinfo", "machineinfo"}));
  CollectedMachineInfo back;
  ASSERT_TRUE(DaProcessor::ReadMachineInfo(document.getRoot()->findTag("machineinfo"), back).IsSuccess());
  ExpectSameMachine(back, second);
  EXPECT_EQ(String(document.getRoot()->findTag("vm")->getText()).ToUtf8(), "older plain text");

  // Reading and writing again changes no byte.
  std::string again;
  again = DaProcessor::WriteMetaInformation(document);
  EXPECT_EQ(again, meta);
}

TEST(MetaInfoText, ExportAndImportCarryTheBytesUnchanged) {
  String text = U("untouched");
  EXPECT_FALSE(DaProcessor::ExportMetaInformation(std::string(), text));
  EXPECT_EQ(text, U("untouched"));

  std::string meta;
  DaProcessor::SetMetaInformation(meta, *DaProcessor::WriteMachineInfo(FullMachine()));
  DaProcessor::SetMetaInformation(meta, *DaProcessor::Serialize(DaProcessor::GetProductInfo()));
  for (const std::string& source : {meta, std::string("a"), std::string("ab"), std::string("\0\xff\x80 z", 5)}) {
    ASSERT_TRUE(DaProcessor::ExportMetaInformation(source, text));
    EXPECT_EQ(static_cast<std::size_t>(text.length()), (source.size() + 2) / 3 * 4);
    std::string other = "earlier";
    ASSERT_TRUE(DaProcessor::ImportMetaInformation(other, text));
    EXPECT_EQ(other, source);
  }

  for (const char* bad : {"not base64!", "QUJD=", "QQ", "QUJD\xC3\xA4"}) {
    SCOPED_TRACE(bad);
    std::string kept = meta;
    EXPECT_FALSE(DaProcessor::ImportMetaInformation(kept, U(bad)));
    EXPECT_EQ(kept, meta);
  }
}

// Texts no writer of ours makes, as a damaged or crafted archive hands them
// over: each reads as a document or the older form, and what reads can be
// set into and written again.
TEST(MetaInfoText, CraftedTextsReadWithoutHarm) {
  struct Case {
    const char* what;
    std::string meta;
    std::vector<std::string> children;
  };
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<machineinfo>";
  for (int i = 0; i < 5000; ++i) deep += "</machineinfo>";
  // A large text inside the markup costs far more to parse than one the
  // reader gives up on at once; one MiB shows the same.
  std::string bigLabel = "<machineinfo><label>" + std::string(1 << 20, 'x') + "</label></machineinfo>";
  const std::vector<Case> cases = {
      {"5,000 nested elements", deep, {"vm"}},
      {"16 MiB of plain text", std::string(16 << 20, 'w'), {"vm"}},
      {"1 MiB label", bigLabel, {"machineinfo"}},
      {"bytes that are no UTF-8", "\xff\xfe\x80<metainfo/>", {"vm"}},
      {"no UTF-8 inside a document", "<metainfo><vm>\xc3\x28\xff</vm></metainfo>", {}},
      {"embedded zero in markup", std::string("<metainfo/>\0<x/>", 16), {}},
      {"embedded zero in plain text", std::string("ab\0cd", 5), {"vm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xml_parser document;
    DaProcessor::ReadMetaInformation(c.meta, document);
    ASSERT_TRUE(document.getRoot());
    EXPECT_EQ(document.getRoot()->getName(), "metainfo");
    if (!c.children.empty()) {
      EXPECT_EQ(ChildNames(*document.getRoot()), c.children);
    }

    std::string meta = c.meta;
    DaProcessor::SetMetaInformation(meta, *DaProcessor::Serialize(DaProcessor::GetProductInfo()));
    ProductInfo product;
    EXPECT_TRUE(DaProcessor::Deserialize(DaProcessor::GetMetaInformationTag(meta, "productinfo").get(), product)
                    .IsSuccess());
    EXPECT_EQ(product.buildNumber, 596);
  }

  CollectedMachineInfo info;
  ASSERT_TRUE(DaProcessor::ReadMachineInfo(DaProcessor::GetMetaInformationTag(bigLabel, "machineinfo").get(), info)
                  .IsSuccess());
  EXPECT_EQ(info.label.length(), 1 << 20);
}

}  // namespace meta_info_test
