#pragma once

// What a backup records about itself: the machine it was made of and the
// product that wrote it.
//
// A sector-image archive keeps one "metainfo" XML document per point in time,
// stored as the UTF-8 bytes the XML writer produced (the meta text); a file
// archive keeps the product record as a "product_info" entry of its
// additional information. The functions here build, read and carry those
// texts; the backup operation owns the texts and calls them.
//
// Stored meta texts come from archives, so they are outside input: any bytes
// read as a document, never as an error and never by recursion whose depth
// the text decides (the XML reader bounds the nesting). Texts written before
// the document form are kept as the text of a "vm" child.

#include <memory>
#include <string>

#include "common/error.h"
#include "processor/string.h"
#include "xml/xml_parser.h"

namespace DaProcessor {

struct ProductInfo {
  Processor::String name;
  int versionMajor = 0;
  int versionMinor = 0;
  int buildNumber = 0;
};

struct CollectedMachineInfo {
  // The operating-system type "unknown" of the OS detection.
  static constexpr int kUnknownOsType = 37;
  // Versions and the service pack: not known.
  static constexpr int kNotSet = -1;

  Processor::String hostName;
  int osType = kUnknownOsType;
  int architecture = 0;
  int versionMajor = kNotSet;
  int versionMinor = kNotSet;
  int servicePack = kNotSet;
  bool serverPlatform = false;
  Processor::String securityId;
  Processor::String label;
};

// The code of the error ReadMachineInfo and Deserialize give for an element
// that is missing or of another name.
constexpr unsigned int kMetaInfoInvalidElement = 107;

// Builds the "metainfo" document of a stored meta text: a "metainfo" root as
// it stands, any other root wrapped in a new "metainfo", and whatever does
// not parse taken as the older form.
void ReadMetaInformation(const std::string& meta, xml_parser& document);
// The older form: a "metainfo" root with one "vm" child holding the text
// (none for an empty text).
void GetOldMetaInformation(const std::string& meta, xml_parser& document);
// A copy of the first child of that name of the stored document's root, or
// null.
std::unique_ptr<xml_parser::tag> GetMetaInformationTag(const std::string& meta,
                                                       const std::string& name);

// The meta text of a document: byte-order mark, declaration, one tab per
// level, CR LF line ends.
std::string WriteMetaInformation(const xml_parser& document);
// Replaces every root child of the element's name by a copy of the element,
// appended last, and writes the meta text back.
void SetMetaInformation(std::string& meta, const xml_parser::tag& element);

// The meta text's bytes as Base64; false, with `text` untouched, when there
// is no meta text.
bool ExportMetaInformation(const std::string& meta, Processor::String& text);
// Replaces the meta text by the bytes of a Base64 text; false, with the
// meta text untouched, when the text is no Base64.
bool ImportMetaInformation(std::string& meta, const Processor::String& text);

// A new "machineinfo" element; fields that are not set are left out.
std::unique_ptr<xml_parser::tag> WriteMachineInfo(const CollectedMachineInfo& info);
// Resets `info` and reads a "machineinfo" element into it.
[[nodiscard]] Common::Error ReadMachineInfo(const xml_parser::tag* element,
                                            CollectedMachineInfo& info);

// A new "productinfo" element.
std::unique_ptr<xml_parser::tag> Serialize(const ProductInfo& info);
// Resets `info` and reads a "productinfo" element into it.
[[nodiscard]] Common::Error Deserialize(const xml_parser::tag* element, ProductInfo& info);

// This library's product record.
ProductInfo GetProductInfo();
// The "productinfo" document of a record as UTF-16 text, in the form the
// meta text is written in.
Processor::String GetProductInfoForFileBackup(const ProductInfo& info);
// The same of this library's product record: the "product_info" entry a file
// backup stores.
Processor::String GetProductInfoForFileBackup();

}  // namespace DaProcessor
