// The key file of the emulated registry: any bytes load as a key tree or
// fail as a damaged key file (never deeper than the registry allows). A tree
// that loads merges with itself, formats, saves and loads again, and merging
// and formatting that reload gives the same bytes.

#include <memory>
#include <string>

#include "common/registry/linux/key_file.h"
#include "common/registry/linux/reg_linux_errors.h"
#include "common/registry/linux/xml_merge.h"
#include "file/memory_file.h"
#include "fuzz/fuzz.h"

namespace {

using Tag = xml_parser::tag;

std::unique_ptr<Common::MemoryFile> FileOf(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  unsigned long done = 0;
  if (!bytes.empty()) file->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
  FUZZ_CHECK(!file->IsErrorPending() && done == bytes.size());
  return file;
}

// The merge of a lone working tree, as a new key file's first save makes it.
std::string Published(const Tag& working) {
  auto result = Common::RegLinux::CreateRegKeyRootXmlTag(Common::RegLinux::GetXmlTagName(working));
  FUZZ_CHECK(Common::RegLinux::MergeXmlRegistryDataRecursive(nullptr, &working, nullptr, *result).IsSuccess());
  std::string text;
  FUZZ_CHECK(Common::RegLinux::FormatKeyFile(*result, text).IsSuccess());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input input(data, size);
  auto file = FileOf(input.Rest());
  std::unique_ptr<Tag> root;
  const Common::Error loaded = Common::RegLinux::LoadXmlData(file.get(), root);
  if (loaded.Failed()) {
    FUZZ_CHECK(loaded.GetCode() == Common::RegLinux::kLxDamagedKeyFile);
    FUZZ_CHECK(!root);
    return 0;
  }
  if (!root) return 0;
  FUZZ_CHECK(Common::RegLinux::CheckKeyFileDepth(*root).IsSuccess());

  // The three trees alike: nothing changed here or on disk.
  auto result = Common::RegLinux::CreateRegKeyRootXmlTag(Common::RegLinux::GetXmlTagName(*root));
  FUZZ_CHECK(Common::RegLinux::MergeXmlRegistryDataRecursive(root.get(), root.get(), root.get(), *result).IsSuccess());
  auto saved = FileOf("");
  FUZZ_CHECK(Common::RegLinux::SaveXmlData(saved.get(), *result).IsSuccess());
  std::unique_ptr<Tag> again;
  FUZZ_CHECK(Common::RegLinux::LoadXmlData(saved.get(), again).IsSuccess());
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(Published(*again) == Published(*result));
  return 0;
}
