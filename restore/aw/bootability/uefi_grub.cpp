#include "restore/aw/bootability/uefi_grub.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <utility>

#include "common/endian.h"
#include "common/text.h"
#include "products/kiv/kiv_api/trace.h"
#include "file/file.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_detect/file_readers.h"
#include "products/kiv/os_enum/partition_helper.h"
#include "products/kiv/os_enum/reg_utils.h"
#include "restore/aw/bootability/linux_boot.h"

namespace RestoreAnywhere {

namespace {

// ---- GRUB's module area in an EFI image ----

// The area's head as grub-mkimage writes it for 64-bit targets; then
// modules, each a head and its bytes, `size` counting the head.
struct GrubModuleInfo {
  unsigned char magic[4];    // "mimg"
  unsigned char padding[4];  // zero
  unsigned char offset[8];   // of the first module, from the head
  unsigned char size[8];     // of the whole area, head included
};
static_assert(sizeof(GrubModuleInfo) == 24);
struct GrubModuleHeader {
  unsigned char type[4];
  unsigned char size[4];
};
static_assert(sizeof(GrubModuleHeader) == 8);

constexpr unsigned int kModuleConfig = 2;
constexpr unsigned int kModulePrefix = 3;

// The NUL-ended text of a module's bytes.
std::string ModuleText(const unsigned char* data, std::size_t size) {
  const auto* end = std::find(data, data + size, static_cast<unsigned char>(0));
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(end - data));
}

// Reads the modules of the area at `at`; false when the bytes there are no
// such area (the magic also occurs by chance in code).
bool ReadModuleArea(const unsigned char* image, std::size_t size, std::size_t at, std::string* config,
                    std::string* prefix) {
  if (size - at < sizeof(GrubModuleInfo)) return false;
  const auto* info = reinterpret_cast<const GrubModuleInfo*>(image + at);
  if (Common::LoadLE32(info->padding) != 0) return false;
  const std::uint64_t first = Common::LoadLE64(info->offset);
  const std::uint64_t total = Common::LoadLE64(info->size);
  if (first < sizeof(GrubModuleInfo) || first > total || total > size - at) return false;
  std::string foundConfig, foundPrefix;
  std::uint64_t position = first;
  while (position < total) {
    if (total - position < sizeof(GrubModuleHeader)) return false;
    const auto* header = reinterpret_cast<const GrubModuleHeader*>(image + at + position);
    const std::uint32_t length = Common::LoadLE32(header->size);
    if (length < sizeof(GrubModuleHeader) || length > total - position) return false;
    const unsigned char* data = image + at + position + sizeof(GrubModuleHeader);
    const std::size_t dataSize = length - sizeof(GrubModuleHeader);
    const std::uint32_t type = Common::LoadLE32(header->type);
    if (type == kModuleConfig) foundConfig = ModuleText(data, dataSize);
    if (type == kModulePrefix) foundPrefix = ModuleText(data, dataSize);
    position += length;
  }
  *config = std::move(foundConfig);
  *prefix = std::move(foundPrefix);
  return true;
}

// ---- GRUB script ----

std::vector<std::string> Words(const std::string& line) {
  // Quotes only group; GRUB's variables are expanded by the reader.
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        word.push_back(c);
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
      continue;
    }
    if (c == '#' && !inWord) break;
    if (c == ' ' || c == '\t' || c == ';') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    word.push_back(c);
    inWord = true;
  }
  if (inWord) words.push_back(word);
  return words;
}

struct Volume {
  UefiGrubTarget::By by = UefiGrubTarget::By::kEsp;
  std::string value;
};

// "hd0,gpt2", "(hd0,gpt2)", "(,msdos1)": the partition by its number on the
// ESP's disk. Anything else (a network device, a name of another disk) is
// not told.
Volume DeviceVolume(std::string device) {
  if (device.size() >= 2 && device.front() == '(' && device.back() == ')') device = device.substr(1, device.size() - 2);
  Volume volume;
  volume.by = UefiGrubTarget::By::kNone;
  const std::size_t comma = device.find(',');
  if (comma == std::string::npos) return volume;
  const std::string disk = device.substr(0, comma);
  if (!disk.empty() && disk != "hd0") return volume;
  std::string part = device.substr(comma + 1);
  for (const char* scheme : {"gpt", "msdos"})
    if (part.rfind(scheme, 0) == 0) part.erase(0, std::string(scheme).size());
  if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return volume;
  volume.by = UefiGrubTarget::By::kNumber;
  volume.value = std::to_string(std::stoul(part));
  return volume;
}

struct Place {
  Volume volume;
  std::string path;  // no leading '/'
  bool set = false;
};

std::string WithoutLeadingSlash(std::string path) {
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// "($root)/boot/grub", "(hd0,gpt2)/boot/grub", "/boot/grub", with $prefix
// in front where the text starts with it.
Place PlaceOf(const std::string& text, const Volume& root, const Place& prefix) {
  Place place;
  for (const char* name : {"${prefix}", "$prefix"}) {
    if (text.rfind(name, 0) != 0) continue;
    if (!prefix.set) return place;
    place = prefix;
    const std::string rest = WithoutLeadingSlash(text.substr(std::string(name).size()));
    if (!rest.empty()) place.path = place.path.empty() ? rest : place.path + "/" + rest;
    return place;
  }
  std::string path = text;
  place.volume = root;
  if (!path.empty() && path.front() == '(') {
    const std::size_t close = path.find(')');
    if (close == std::string::npos) return place;
    const std::string device = path.substr(1, close - 1);
    path = path.substr(close + 1);
    if (device == "$root" || device == "${root}") {
      place.volume = root;
    } else {
      place.volume = DeviceVolume(device);
    }
  } else if (path.empty() || path.front() != '/') {
    return place;
  }
  if (place.volume.by == UefiGrubTarget::By::kNone) return place;
  place.path = WithoutLeadingSlash(path);
  place.set = true;
  return place;
}

// A `search` line's volume into `root`, when it sets root.
void ReadSearch(const std::vector<std::string>& words, Volume& root) {
  const RootSearch search = ReadRootSearch(words);
  switch (search.kind) {
    case RootSearch::kNone: return;
    case RootSearch::kUuid: root = Volume{UefiGrubTarget::By::kUuid, search.key}; return;
    case RootSearch::kLabel: root = Volume{UefiGrubTarget::By::kLabel, search.key}; return;
    // A volume found by a file on it, or in a way that cannot be read here,
    // cannot be told.
    case RootSearch::kFile:
    case RootSearch::kUnknown: root = Volume{UefiGrubTarget::By::kNone, std::string()}; return;
  }
}

}  // namespace

bool ReadGrubImageModules(const unsigned char* image, std::size_t size, std::string* config, std::string* prefix) {
  if (!image || size < sizeof(GrubModuleInfo)) return false;
  static constexpr unsigned char kMagic[] = {'m', 'i', 'm', 'g'};
  for (const unsigned char* at = image; at + sizeof(GrubModuleInfo) <= image + size; ++at) {
    at = std::search(at, image + size, std::begin(kMagic), std::end(kMagic));
    if (at == image + size) break;
    if (ReadModuleArea(image, size, static_cast<std::size_t>(at - image), config, prefix)) return true;
  }
  return false;
}

UefiGrubTarget ReadUefiGrubScript(const std::string& script, const std::string& imagePrefix,
                                  const std::string& ownPath) {
  UefiGrubTarget target;
  Volume root;  // the volume GRUB was loaded from: the ESP
  Place prefix;
  if (!imagePrefix.empty()) {
    prefix = PlaceOf(imagePrefix, root, Place());
    if (prefix.set && prefix.volume.by != UefiGrubTarget::By::kEsp) root = prefix.volume;
  }
  bool menu = false;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    const std::string& command = words[0];
    if (command == "menuentry" || command == "submenu") {
      menu = true;
    } else if (command.rfind("search", 0) == 0) {
      ReadSearch(words, root);
    } else if (command == "set" && words.size() >= 2) {
      const std::string& assignment = words[1];
      if (assignment.rfind("root=", 0) == 0) {
        const std::string value = assignment.substr(5);
        root = value == "$root" ? root : DeviceVolume(value);
      } else if (assignment.rfind("prefix=", 0) == 0) {
        prefix = PlaceOf(assignment.substr(7), root, prefix);
      }
    } else if ((command == "configfile" || command == "normal") && words.size() >= 2) {
      const Place place = PlaceOf(words[1], root, prefix);
      if (!place.set || place.path.empty()) return target;
      target.by = place.volume.by;
      target.value = place.volume.value;
      target.configPath = place.path;
      return target;
    }
  }
  if (menu && !ownPath.empty()) {
    target.by = UefiGrubTarget::By::kEsp;
    target.configPath = WithoutLeadingSlash(ownPath);
    return target;
  }
  // GRUB's normal mode reads $prefix/grub.cfg.
  if (prefix.set && prefix.volume.by != UefiGrubTarget::By::kNone) {
    target.by = prefix.volume.by;
    target.value = prefix.volume.value;
    target.configPath = prefix.path.empty() ? "grub.cfg" : prefix.path + "/grub.cfg";
  }
  return target;
}

bool IsEfiSystemPartition(const kiv::partition_info& partition) {
  return partition.IsPrimary() && partition.GetPartitionType() == kiv::kEfiSystemPartitionType;
}

namespace {

class UefiGrubLoader : public kiv::GrubLoader {
 public:
  UefiGrubLoader(std::shared_ptr<kiv::disk_info> disk, std::shared_ptr<kiv::partition_info> partition,
                 std::string path)
      : m_disk(std::move(disk)), m_partition(std::move(partition)), m_path(std::move(path)) {}
  kiv::disk_info* GetBootDisk() const override { return m_disk.get(); }
  kiv::partition_info* GetBootPartition() const override { return m_partition.get(); }
  std::string GetBootConfigPath() const override { return m_path; }
  bool IsActivated() const override { return true; }

 private:
  std::shared_ptr<kiv::disk_info> m_disk;
  std::shared_ptr<kiv::partition_info> m_partition;
  std::string m_path;
};

Common::WString Wide(const std::string& text) { return Common::Utf8ToWString(text); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWithEfi(const std::string& name) {
  return name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".efi";
}

// The directories of EFI/ and, in each, its files, as listed.
std::vector<std::pair<std::string, std::vector<std::string>>> ListEfi(rio_dir& root) {
  std::vector<std::pair<std::string, std::vector<std::string>>> listing;
  const Common::WString efiName = kiv::FindEntryIgnoringCase(&root, Wide("EFI"));
  if (efiName.empty()) return listing;
  std::unique_ptr<rio_dir> efi = kiv::OpenDirPath(&root, efiName);
  if (!efi) return listing;
  std::vector<std::string> folders;
  {
    std::unique_ptr<i_dir::iterator> it(efi->GetIterator());
    if (!it) {
      (void)efi->GetError();
      return listing;
    }
    for (; !it->IsErrorPending(); it->Next())
      if (it->FileType() == FILE_TYPE_DIRECTORY && it->FileName()) folders.push_back(Common::WStringToUtf8(it->FileName()));
  }
  // The firmware's fallback loader is the one tried last.
  std::stable_partition(folders.begin(), folders.end(), [](const std::string& f) { return Lower(f) != "boot"; });
  for (const std::string& folder : folders) {
    std::unique_ptr<rio_dir> dir = kiv::OpenDirPath(efi.get(), Wide(folder));
    if (!dir) continue;
    std::vector<std::string> files;
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    if (!it) {
      (void)dir->GetError();
      continue;
    }
    for (; !it->IsErrorPending(); it->Next())
      if (it->FileType() != FILE_TYPE_DIRECTORY && it->FileName()) files.push_back(Common::WStringToUtf8(it->FileName()));
    listing.emplace_back(Common::WStringToUtf8(efiName) + "/" + folder, std::move(files));
  }
  return listing;
}

std::string ReadText(rio_dir& root, const std::string& path) {
  std::unique_ptr<char[]> data;
  const unsigned int size = kiv::os_detect_detail::ReadFile(&root, Wide(path), data);
  return size ? std::string(data.get(), size) : std::string();
}

// The menus the ESP's GRUB images lead to, each once.
std::vector<UefiGrubTarget> TargetsOf(rio_dir& root) {
  std::vector<UefiGrubTarget> targets;
  const auto add = [&targets](const UefiGrubTarget& t) {
    if (t.by == UefiGrubTarget::By::kNone) return false;
    for (const UefiGrubTarget& seen : targets)
      if (seen.by == t.by && Lower(seen.value) == Lower(t.value) && Lower(seen.configPath) == Lower(t.configPath))
        return true;
    targets.push_back(t);
    return true;
  };
  for (const auto& [folder, files] : ListEfi(root)) {
    bool hasImage = false;
    for (const std::string& file : files) hasImage = hasImage || EndsWithEfi(file);
    if (!hasImage) continue;
    // Beside a signed image, grub.cfg holds the lines the image lacks.
    bool found = false;
    for (const std::string& file : files) {
      if (Lower(file) != "grub.cfg") continue;
      const std::string path = folder + "/" + file;
      const std::string text = ReadText(root, path);
      if (!text.empty()) found = add(ReadUefiGrubScript(text, std::string(), path)) || found;
    }
    if (found) continue;
    for (const std::string& file : files) {
      if (!EndsWithEfi(file)) continue;
      std::unique_ptr<char[]> data;
      const unsigned int size = kiv::os_detect_detail::ReadFile(&root, Wide(folder + "/" + file), data);
      std::string config, prefix;
      if (!size || !ReadGrubImageModules(reinterpret_cast<const unsigned char*>(data.get()), size, &config, &prefix))
        continue;
      if (config.empty() && prefix.empty()) continue;
      add(ReadUefiGrubScript(config, prefix, std::string()));
    }
  }
  return targets;
}

// The partition a target names, among the partitions of the ESP's computer.
std::shared_ptr<kiv::partition_info> Resolve(const UefiGrubTarget& target, kiv::disk_info& disk,
                                             kiv::partition_info& esp) {
  if (target.by == UefiGrubTarget::By::kEsp) return std::shared_ptr<kiv::partition_info>(esp.Clone());
  std::vector<std::unique_ptr<kiv::disk_info>> disks;
  if (target.by != UefiGrubTarget::By::kNumber) {
    if (std::unique_ptr<kiv::computer_info> computer = disk.GetOwner())
      for (std::unique_ptr<kiv::disk_iterator> it = computer->GetIterator(); it && it->IsValid(); it->Next())
        if (std::unique_ptr<kiv::disk_info> d = it->GetObject()) disks.push_back(std::move(d));
  }
  if (disks.empty()) disks.push_back(disk.Clone());
  for (const std::unique_ptr<kiv::disk_info>& d : disks) {
    for (std::unique_ptr<kiv::partition_iterator> it = d->GetIterator(); it && it->IsValid(); it->Next()) {
      std::unique_ptr<kiv::partition_info> partition = it->GetObject();
      if (!partition) continue;
      bool match = false;
      if (target.by == UefiGrubTarget::By::kNumber) {
        match = std::to_string(partition->GetNumber(static_cast<number_order>(0))) == target.value;
      } else {
        std::unique_ptr<kiv::PartitionHelper> helper = kiv::PartitionHelper::Create(*partition);
        try {
          match = target.by == UefiGrubTarget::By::kUuid ? Lower(helper->GetFSUuid()) == Lower(target.value)
                                                         : Common::WStringToUtf8(helper->GetFSLabel()) == target.value;
        } catch (const Common::Error&) {
          match = false;
        }
      }
      if (match) return std::shared_ptr<kiv::partition_info>(partition.release());
    }
  }
  return nullptr;
}

bool HoldsFile(kiv::partition_info& partition, const std::string& path) {
  std::unique_ptr<rio_dir> root = partition.MountRootFolder();
  if (!root) return false;
  std::unique_ptr<ri_file> file = kiv::ResolveSymlink(root.get(), root.get(), Wide(path));
  (void)root->GetError();
  const bool found = file && !file->IsErrorPending();
  file.reset();
  kiv::ReleaseRootFolder(root);
  return found;
}

}  // namespace

std::vector<std::shared_ptr<kiv::GrubLoader>> FindUefiGrubLoaders(kiv::disk_info& disk, kiv::partition_info& esp) {
  std::vector<std::shared_ptr<kiv::GrubLoader>> loaders;
  std::vector<UefiGrubTarget> targets;
  {
    // The ESP is let go before the menus are looked for: one of them may
    // be on it.
    std::unique_ptr<rio_dir> root = esp.MountRootFolder();
    if (!root) return loaders;
    targets = TargetsOf(*root);
    kiv::ReleaseRootFolder(root);
  }
  const std::shared_ptr<kiv::disk_info> owner(disk.Clone());
  for (const UefiGrubTarget& target : targets) {
    std::shared_ptr<kiv::partition_info> boot = Resolve(target, disk, esp);
    if (!boot) {
      kiv::DebugTrace("GRUB's menu %s on a volume not found", target.configPath.c_str());
      continue;
    }
    if (!HoldsFile(*boot, target.configPath)) {
      kiv::DebugTrace("GRUB's menu %s is not on its volume", target.configPath.c_str());
      continue;
    }
    std::shared_ptr<kiv::disk_info> bootDisk(boot->GetOwner().release());
    loaders.push_back(std::make_shared<UefiGrubLoader>(bootDisk ? bootDisk : owner, boot, target.configPath));
  }
  return loaders;
}

}  // namespace RestoreAnywhere
