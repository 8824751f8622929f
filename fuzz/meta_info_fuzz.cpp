// The backup meta text as an archive's point gives it back: any bytes read
// as a "metainfo" document (the older form for what does not parse); its
// machine and product elements read without failure; setting an element
// keeps one of its name, last, and setting it again writes the same bytes.

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "processor/backup/meta_info.h"

namespace {

std::size_t CountChildren(const xml_parser::tag* root, const std::string& name) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < root->getChildCount(); ++i)
    if (root->getChild(i)->getName() == name) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string meta(reinterpret_cast<const char*>(data), size);
  xml_parser document;
  DaProcessor::ReadMetaInformation(meta, document);
  FUZZ_CHECK(document.getRoot() && document.getRoot()->getName() == "metainfo");

  DaProcessor::CollectedMachineInfo machine;
  if (std::unique_ptr<xml_parser::tag> found = DaProcessor::GetMetaInformationTag(meta, "machineinfo")) {
    FUZZ_CHECK(DaProcessor::ReadMachineInfo(found.get(), machine).IsSuccess());
    // What was read writes an element that reads back to the same record.
    DaProcessor::CollectedMachineInfo again;
    FUZZ_CHECK(DaProcessor::ReadMachineInfo(DaProcessor::WriteMachineInfo(machine).get(), again).IsSuccess());
    // A type of -1 is "not set" and is not written; it reads back as unknown.
    const int type = machine.osType == -1 ? DaProcessor::CollectedMachineInfo::kUnknownOsType : machine.osType;
    FUZZ_CHECK(again.hostName == machine.hostName && again.osType == type &&
               again.label == machine.label && again.securityId == machine.securityId &&
               again.serverPlatform == machine.serverPlatform);
  }
  DaProcessor::ProductInfo product;
  if (std::unique_ptr<xml_parser::tag> found = DaProcessor::GetMetaInformationTag(meta, "productinfo"))
    FUZZ_CHECK(DaProcessor::Deserialize(found.get(), product).IsSuccess());

  std::string text = meta;
  const std::unique_ptr<xml_parser::tag> element = DaProcessor::Serialize(DaProcessor::GetProductInfo());
  DaProcessor::SetMetaInformation(text, *element);
  xml_parser set;
  DaProcessor::ReadMetaInformation(text, set);
  const xml_parser::tag* root = set.getRoot();
  FUZZ_CHECK(root && root->getName() == "metainfo" && root->getChildCount() > 0);
  FUZZ_CHECK(CountChildren(root, "productinfo") == 1);
  FUZZ_CHECK(root->getChild(root->getChildCount() - 1)->getName() == "productinfo");
  std::string twice = text;
  DaProcessor::SetMetaInformation(twice, *element);
  FUZZ_CHECK(twice == text);
  return 0;
}
