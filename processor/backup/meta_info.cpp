#include "processor/backup/meta_info.h"

#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "common/text_table.h"

namespace DaProcessor {

namespace meta_info_cpp { namespace {

constexpr unsigned kMetaWriteMode = xml_parser::kIndent | xml_parser::kByteOrderMark;

constexpr int kProductVersionMajor = 11;
constexpr int kProductVersionMinor = 0;
constexpr int kProductBuildNumber = 596;

xml_parser::string16 MetaWide(const Processor::String& text) { return text.ToWString(); }

Processor::String MetaNarrow(const xml_parser::string16& text) { return Processor::String(text); }

// Attributes are unsigned decimal text; the fields are signed, and -1 and
// the other negative values travel as their two's-complement pattern.
void MetaSetInt(xml_parser::tag& element, const char* name, int value) {
  element.setUInt(name, static_cast<unsigned int>(value));
}

int MetaGetInt(const xml_parser::tag& element, const char* name, int defaultValue) {
  return static_cast<int>(element.getUInt(name, static_cast<unsigned int>(defaultValue)));
}

Common::Error MetaInvalidElement() {
  return Common::Error(COMMON_LOCATION, kMetaInfoInvalidElement, TEXT_ERROR_INVALID_PARAMETER_VALUE);
}

void MetaReadOs(const xml_parser::tag& os, CollectedMachineInfo& info) {
  info.osType = MetaGetInt(os, "type", CollectedMachineInfo::kUnknownOsType);
  // Architecture 0 is "not known": an element that says so keeps what the
  // record already holds.
  if (const int architecture = MetaGetInt(os, "architecture", 0); architecture != 0)
    info.architecture = architecture;
  for (std::size_t i = 0; i < os.getChildCount(); ++i) {
    const xml_parser::tag& child = *os.getChild(i);
    if (child.getName() == "version") {
      info.versionMajor = MetaGetInt(child, "major", 0);
      info.versionMinor = MetaGetInt(child, "minor", 0);
      info.servicePack = MetaGetInt(child, "servicepack", 0);
      info.serverPlatform = child.getUInt("serverplatform", 0) != 0;
    } else if (child.getName() == "security") {
      info.securityId = MetaNarrow(child.getString("id", {}));
    }
  }
}

} }  // namespace meta_info_cpp

void GetOldMetaInformation(const std::string& meta, xml_parser& document) {
  auto root = std::make_unique<xml_parser::tag>("metainfo");
  if (!meta.empty()) {
    // Bytes that are no UTF-8 become "?", and a zero byte ends the text: the
    // older text is shown, or carried as this element into a new point's
    // meta text; the point it was read from keeps its bytes.
    Common::WString text;
    (void)Common::ConvertFromUtf8(text, meta.data(), static_cast<unsigned long>(meta.size()));
    auto vm = std::make_unique<xml_parser::tag>("vm");
    vm->setText(text);
    root->insertTag(xml_parser::tag::npos, std::move(vm));
  }
  document.setRoot(std::move(root));
}

void ReadMetaInformation(const std::string& meta, xml_parser& document) {
  xml_parser parsed;
  unsigned line = 0;
  unsigned column = 0;
  if (meta.empty() || !parsed.read(meta.data(), meta.size(), line, column)) {
    GetOldMetaInformation(meta, document);
    return;
  }
  std::unique_ptr<xml_parser::tag> root(parsed.releaseRoot());
  if (root && root->getName() == "metainfo") {
    document.setRoot(std::move(root));
    return;
  }
  auto wrapper = std::make_unique<xml_parser::tag>("metainfo");
  if (root) wrapper->insertTag(xml_parser::tag::npos, std::move(root));
  document.setRoot(std::move(wrapper));
}

std::unique_ptr<xml_parser::tag> GetMetaInformationTag(const std::string& meta,
                                                       const std::string& name) {
  xml_parser document;
  ReadMetaInformation(meta, document);
  const xml_parser::tag* found = document.getRoot()->findTag(name);
  if (!found) return nullptr;
  return std::make_unique<xml_parser::tag>(*found);
}

std::string WriteMetaInformation(const xml_parser& document) {
  std::string meta;
  // Only the binary form can fail to write.
  (void)document.write(meta, meta_info_cpp::kMetaWriteMode);
  return meta;
}

void SetMetaInformation(std::string& meta, const xml_parser::tag& element) {
  xml_parser document;
  ReadMetaInformation(meta, document);
  xml_parser::tag* root = document.getRoot();
  while (xml_parser::tag* same = root->findTag(element.getName())) root->removeTag(same);
  root->insertTag(xml_parser::tag::npos, std::make_unique<xml_parser::tag>(element));
  meta = WriteMetaInformation(document);
}

bool ExportMetaInformation(const std::string& meta, Processor::String& text) {
  if (meta.empty()) return false;
  const auto encoded = Base64::EncodeToString<unsigned short>(
      reinterpret_cast<const unsigned char*>(meta.data()), meta.size());
  text = Processor::String(encoded);
  return true;
}

bool ImportMetaInformation(std::string& meta, const Processor::String& text) {
  std::vector<unsigned char> bytes;
  if (!Base64::DecodeString(text.ToWString(), bytes)) return false;
  meta.assign(bytes.begin(), bytes.end());
  return true;
}

std::unique_ptr<xml_parser::tag> WriteMachineInfo(const CollectedMachineInfo& info) {
  using Info = CollectedMachineInfo;
  auto machine = std::make_unique<xml_parser::tag>("machineinfo");
  if (!info.hostName.isEmpty()) {
    auto host = std::make_unique<xml_parser::tag>("host");
    host->setString("name", meta_info_cpp::MetaWide(info.hostName));
    machine->insertTag(xml_parser::tag::npos, std::move(host));
  }
  auto os = std::make_unique<xml_parser::tag>("os");
  if (info.osType != Info::kNotSet) meta_info_cpp::MetaSetInt(*os, "type", info.osType);
  if (info.architecture != Info::kNotSet) meta_info_cpp::MetaSetInt(*os, "architecture", info.architecture);
  if (info.versionMajor != Info::kNotSet) {
    auto version = std::make_unique<xml_parser::tag>("version");
    meta_info_cpp::MetaSetInt(*version, "major", info.versionMajor);
    meta_info_cpp::MetaSetInt(*version, "minor", info.versionMinor);
    if (info.servicePack != Info::kNotSet) meta_info_cpp::MetaSetInt(*version, "servicepack", info.servicePack);
    version->setUInt("serverplatform", info.serverPlatform ? 1 : 0);
    os->insertTag(xml_parser::tag::npos, std::move(version));
  }
  if (!info.securityId.isEmpty()) {
    auto security = std::make_unique<xml_parser::tag>("security");
    security->setString("id", meta_info_cpp::MetaWide(info.securityId));
    os->insertTag(xml_parser::tag::npos, std::move(security));
  }
  machine->insertTag(xml_parser::tag::npos, std::move(os));
  if (!info.label.isEmpty()) {
    auto label = std::make_unique<xml_parser::tag>("label");
    label->setText(meta_info_cpp::MetaWide(info.label));
    machine->insertTag(xml_parser::tag::npos, std::move(label));
  }
  return machine;
}

Common::Error ReadMachineInfo(const xml_parser::tag* element, CollectedMachineInfo& info) {
  info = CollectedMachineInfo();
  if (!element || element->getName() != "machineinfo") return meta_info_cpp::MetaInvalidElement();
  for (std::size_t i = 0; i < element->getChildCount(); ++i) {
    const xml_parser::tag& child = *element->getChild(i);
    if (child.getName() == "host")
      info.hostName = meta_info_cpp::MetaNarrow(child.getString("name", {}));
    else if (child.getName() == "os")
      meta_info_cpp::MetaReadOs(child, info);
    else if (child.getName() == "label")
      info.label = meta_info_cpp::MetaNarrow(child.getText(0));
  }
  return Common::Error();
}

std::unique_ptr<xml_parser::tag> Serialize(const ProductInfo& info) {
  auto product = std::make_unique<xml_parser::tag>("productinfo");
  product->setString("name", meta_info_cpp::MetaWide(info.name));
  auto version = std::make_unique<xml_parser::tag>("version");
  meta_info_cpp::MetaSetInt(*version, "major", info.versionMajor);
  meta_info_cpp::MetaSetInt(*version, "minor", info.versionMinor);
  product->insertTag(xml_parser::tag::npos, std::move(version));
  auto build = std::make_unique<xml_parser::tag>("build");
  meta_info_cpp::MetaSetInt(*build, "number", info.buildNumber);
  product->insertTag(xml_parser::tag::npos, std::move(build));
  return product;
}

Common::Error Deserialize(const xml_parser::tag* element, ProductInfo& info) {
  info = ProductInfo();
  if (!element || element->getName() != "productinfo") return meta_info_cpp::MetaInvalidElement();
  info.name = meta_info_cpp::MetaNarrow(element->getString("name", {}));
  for (std::size_t i = 0; i < element->getChildCount(); ++i) {
    const xml_parser::tag& child = *element->getChild(i);
    if (child.getName() == "version") {
      info.versionMajor = meta_info_cpp::MetaGetInt(child, "major", 0);
      info.versionMinor = meta_info_cpp::MetaGetInt(child, "minor", 0);
    } else if (child.getName() == "build") {
      info.buildNumber = meta_info_cpp::MetaGetInt(child, "number", 0);
    }
  }
  return Common::Error();
}

ProductInfo GetProductInfo() {
  ProductInfo info;
  info.name = Processor::String(TEXT_KAF_PRODUCT_NAME);
  info.versionMajor = meta_info_cpp::kProductVersionMajor;
  info.versionMinor = meta_info_cpp::kProductVersionMinor;
  info.buildNumber = meta_info_cpp::kProductBuildNumber;
  return info;
}

Processor::String GetProductInfoForFileBackup(const ProductInfo& info) {
  xml_parser document;
  document.setRoot(Serialize(info));
  const std::string bytes = WriteMetaInformation(document);
  Common::WString text;
  (void)Common::ConvertFromUtf8(text, bytes.data(), static_cast<unsigned long>(bytes.size()));
  return Processor::String(text);
}

Processor::String GetProductInfoForFileBackup() { return GetProductInfoForFileBackup(GetProductInfo()); }

}  // namespace DaProcessor
