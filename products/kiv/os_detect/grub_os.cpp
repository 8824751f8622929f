#include "products/kiv/os_detect/grub_os.h"

#include <list>
#include <utility>
#include <vector>

#include "common/text_table.h"
#include "file/file.h"
#include "grub_parser/grub_config.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv {

namespace grub_os_cpp { namespace {

constexpr unsigned int kConfigNotFound = 0x390007;

const char* const kKernelCommands[] = {"linux", "kernel", "linux16", "linuxefi"};
const char kRootParameter[] = "root=";

struct RootLookup {
  const char* prefix;
  std::shared_ptr<partition_info> (PartitionSet::*find)(const std::string&) const;
};

// Tried in order; the first prefix that matches decides, even when its
// search finds nothing. "/dev/disk/by-uuid/" before "/dev/".
const RootLookup kRootLookups[] = {
    {"LABEL=", &PartitionSet::FindByLabel},
    {"UUID=", &PartitionSet::FindByFsUuid},
    {"PARTUUID=", &PartitionSet::FindByPartUuid},
    {"/dev/disk/by-uuid/", &PartitionSet::FindByFsUuid},
    {"/dev/", &PartitionSet::FindByLinuxDeviceName},
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The GRUB 2 grammar keeps commands it has no type for ("linuxefi" of the
// RHEL family among them) as plain lines: the words of the entry's first
// such line, quotes taken off, after the command word.
bool FindLinuxefiLine(Grub::MenuEntry& menu, std::vector<std::string>& values) {
  for (auto it = menu.Begin(); it != menu.End(); ++it) {
    if (!*it || (*it)->GetType() != Grub::kEntryText) continue;
    std::string line;
    if (!(*it)->ToString(line).IsSuccess()) continue;
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
      const std::size_t end = line.find_first_of(" \t\r\n", at);
      std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front())
        word = word.substr(1, word.size() - 2);
      words.push_back(word);
      at = end;
    }
    if (words.empty() || words.front() != "linuxefi") continue;
    values.assign(words.begin() + 1, words.end());
    return true;
  }
  return false;
}

class LinuxOsIterator : public os_iterator {
 public:
  explicit LinuxOsIterator(std::list<os_info_impl> records)
      : m_records(std::move(records)), m_position(m_records.begin()) {}
  const os_info* GetOs() const override { return m_position == m_records.end() ? nullptr : &*m_position; }
  bool IsValid() const override { return m_position != m_records.end(); }
  void Next() override {
    if (m_position != m_records.end()) ++m_position;
  }

 private:
  std::list<os_info_impl> m_records;
  std::list<os_info_impl>::iterator m_position;
};

std::vector<std::shared_ptr<Grub::StringEntry>> GetMenuentries(const GrubLoader& loader) {
  GrubPartitionHelper helper(loader.GetBootPartition());
  const std::string path = loader.GetBootConfigPath();
  std::unique_ptr<ri_file> file = helper.GetFile(path);
  if (!file) throw MakeFormattedError(COMMON_LOCATION, kConfigNotFound, wstring(TEXT_KIV_FILE_NOT_FOUND), path);
  std::shared_ptr<Grub::Config> config;
  const Common::Error parsed = Grub::Config::Parse(*file, config);
  if (!parsed.IsSuccess()) throw parsed;
  std::vector<std::shared_ptr<Grub::StringEntry>> entries;
  for (auto it = config->Begin(); it != config->End(); ++it)
    if (*it && (*it)->GetType() == Grub::kEntryMenu) entries.push_back(*it);
  return entries;
}

class GrubOsEnumeratorImpl : public GrubOsEnumerator {
 public:
  GrubOsEnumeratorImpl(std::shared_ptr<GrubLoader> loader, std::shared_ptr<PartitionSet> partitions)
      : m_loader(std::move(loader)), m_partitions(std::move(partitions)) {}

  std::unique_ptr<os_iterator> GetOSes() const override {
    std::list<os_info_impl> records;
    if (!m_loader || !m_partitions || !m_loader->IsActivated() || !m_loader->GetBootPartition())
      return std::make_unique<LinuxOsIterator>(std::move(records));
    try {
      std::vector<std::shared_ptr<partition_info>> systems;
      for (const auto& entry : GetMenuentries(*m_loader)) {
        const std::string root = GetEntryRoot(entry);
        if (root.empty()) continue;
        if (std::shared_ptr<partition_info> found = FindPartitionByRoot(*m_partitions, root))
          systems.push_back(std::move(found));
      }
      if (systems.empty())
        for (const auto& root : m_partitions->FindAllRootPartitions()) systems.push_back(root);
      const partition_ptr_list swaps = m_partitions->FindAllLinuxSwapPartitions();
      const partition_info& boot = *m_loader->GetBootPartition();
      for (const auto& system : systems) {
        os_info_impl& record = records.emplace_back(kiv_api::os_linux);
        record.SetBootPartition(boot);
        record.SetSystemPartition(*system);
        if (!swaps.empty()) record.SetLinuxSwapPartitions(swaps);
      }
    } catch (const Common::Error&) {
      records.clear();
    }
    return std::make_unique<LinuxOsIterator>(std::move(records));
  }

 private:
  std::shared_ptr<GrubLoader> m_loader;
  std::shared_ptr<PartitionSet> m_partitions;
};

} }  // namespace grub_os_cpp

std::shared_ptr<GrubOsEnumerator> GrubOsEnumerator::Create(std::shared_ptr<GrubLoader> loader,
                                                           std::shared_ptr<PartitionSet> partitions) {
  return std::make_shared<grub_os_cpp::GrubOsEnumeratorImpl>(std::move(loader), std::move(partitions));
}

std::string GetEntryRoot(const std::shared_ptr<Grub::StringEntry>& entry) {
  auto menu = std::dynamic_pointer_cast<Grub::MenuEntry>(entry);
  if (!menu) return std::string();
  std::vector<std::string> values;
  Grub::EntryIterator found = menu->End();
  // The kernel type finds "linux"/"kernel", then "linux16".
  if (menu->FindCommand(Grub::Command::CmdKernel, found).IsSuccess()) {
    auto command = std::dynamic_pointer_cast<Grub::Command>(*found);
    if (!command) return std::string();
    std::string name;
    Common::Error error = command->GetName(name);
    if (!error.IsSuccess()) throw error;
    bool known = false;
    for (const char* kernel : grub_os_cpp::kKernelCommands) known = known || name == kernel;
    if (!known) return std::string();
    error = command->GetValues(values);
    if (!error.IsSuccess()) throw error;
  } else if (!grub_os_cpp::FindLinuxefiLine(*menu, values)) {
    return std::string();
  }
  for (const std::string& value : values)
    if (grub_os_cpp::StartsWith(value, grub_os_cpp::kRootParameter)) return value.substr(sizeof grub_os_cpp::kRootParameter - 1);
  std::string text;
  (void)entry->ToString(text);
  DebugTrace("Failed to find root parameter of menu entry:\n%s", text.c_str());
  return std::string();
}

std::shared_ptr<partition_info> FindPartitionByRoot(const PartitionSet& set, const std::string& root) {
  std::shared_ptr<partition_info> found;
  for (const grub_os_cpp::RootLookup& lookup : grub_os_cpp::kRootLookups) {
    if (!grub_os_cpp::StartsWith(root, lookup.prefix)) continue;
    found = (set.*lookup.find)(root.substr(std::string(lookup.prefix).size()));
    break;
  }
  if (!found) DebugTrace("Failed to find root partition %s", root.c_str());
  return found;
}

}  // namespace kiv
