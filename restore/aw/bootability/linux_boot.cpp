#include "restore/aw/bootability/linux_boot.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <limits>
#include <utility>

#include "common/numbers.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "grub_parser/grub_error.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "restore/aw/bootability/replace_file.h"

namespace RestoreAnywhere {

namespace linux_boot_cpp { namespace {

const char kRootOption[] = "root=";
const char kResumeOption[] = "resume=";
const char kUnknownTitle[] = "Unknown title";

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

Common::Error Wrapped(unsigned long long location, unsigned int code, const Common::Error& cause) {
  Common::Error error(location, code, TEXT_LINUX_ERROR_BOOTLOADER);
  error.AddSuberror(cause);
  return error;
}

void ThrowIfFailed(const Common::Error& error) {
  if (error.Failed()) throw error;
}

// Byte for byte, so that a name that is no UTF-8 still reaches its file.
Common::WString Wide(const std::string& text) {
  Common::WString wide;
  if (Common::ConvertFromUtf8(wide, text.data(), static_cast<unsigned long>(text.size()))) return wide;
  return Detail::ArgumentText(text);
}

std::string Narrow(const unsigned short* text) {
  std::string narrow;
  if (text && !Common::ConvertToUtf8(narrow, text, Common::kToTerminator)) narrow.clear();
  return narrow;
}

void SplitPath(const std::string& path, std::deque<std::string>& out) {
  std::vector<std::string> pieces;
  Common::Split(path, '/', pieces);
  for (std::string& piece : pieces) {
    if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
  }
}

// The directory `components` names below `root` (the root itself for none),
// or null; the root is returned as `root` and not owned.
template <class Dir>
Dir* OpenComponents(Dir& root, const std::vector<std::string>& components, std::unique_ptr<Dir>& owned) {
  Dir* current = &root;
  for (const std::string& component : components) {
    std::unique_ptr<Dir> next(current->OpenDir(Wide(component).c_str()));
    if (!next) {
      (void)current->GetError();
      return nullptr;
    }
    owned = std::move(next);
    current = owned.get();
  }
  return current;
}

// The target of `name` in the directory `components` names, when it is a
// link with a target.
bool LinkTarget(ri_dir& root, const std::vector<std::string>& components, const std::string& name, std::string& target) {
  std::unique_ptr<ri_dir> owned;
  ri_dir* dir = OpenComponents(root, components, owned);
  if (!dir) return false;
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(Wide(name).c_str()));
  (void)dir->GetError();
  if (!entry || entry->IsErrorPending() || entry->FileType() != FILE_TYPE_SYMLINK) return false;
  target = Narrow(entry->SymbolicLinkTarget());
  (void)entry->GetError();
  return !target.empty();
}

// The path's components inside the root, every link followed.
bool Resolve(ri_dir& root, const std::string& path, std::vector<std::string>& out) {
  std::deque<std::string> pending;
  SplitPath(path, pending);
  std::vector<std::string> done;
  unsigned int links = 0;
  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    if (component == "..") {
      // The source system's "/" is the root: nothing above it is reachable.
      if (!done.empty()) done.pop_back();
      continue;
    }
    std::string target;
    if (LinkTarget(root, done, component, target)) {
      if (++links > kMaxLinksFollowed) return false;
      if (target.front() == '/') done.clear();
      std::deque<std::string> targetPieces;
      SplitPath(target, targetPieces);
      pending.insert(pending.begin(), targetPieces.begin(), targetPieces.end());
      continue;
    }
    done.push_back(std::move(component));
  }
  out = std::move(done);
  return true;
}

class BootEntryImpl final : public BootEntry {
 public:
  // The root is the GRUB root device of `root` or, without one, the volume
  // `search` finds through the `searches` lines (every line of the entry
  // that searches root the same way).
  BootEntryImpl(Grub::GrubVersion version, std::shared_ptr<Grub::Command> title, std::shared_ptr<Grub::Command> kernel,
                std::shared_ptr<Grub::Command> initrd, std::shared_ptr<Grub::Command> root, RootSearch search = {},
                std::vector<std::shared_ptr<Grub::StringEntry>> searches = {})
      : m_version(version),
        m_title(std::move(title)),
        m_kernel(std::move(kernel)),
        m_initrd(std::move(initrd)),
        m_root(std::move(root)),
        m_search(std::move(search)),
        m_searches(std::move(searches)) {
    ThrowIfFailed(m_title->GetValues(m_titleValues));
    ThrowIfFailed(m_kernel->GetValues(m_kernelValues));
    ThrowIfFailed(m_initrd->GetValues(m_initrdValues));
    if (m_root) ThrowIfFailed(m_root->GetValues(m_rootValues));
    const std::string name = m_titleValues.empty() ? std::string() : m_titleValues[0];
    auto missing = [&](const char* part) {
      return MakeFormattedError(COMMON_LOCATION, kLinuxInvalidBootEntry, TEXT_LINUX_INVALID_BOOT_ENTRY_NO_PARAM, name,
                                part);
    };
    if (m_titleValues.empty() || m_titleValues[0].empty()) throw missing("Title");
    if (m_kernelValues.size() < 2 || m_kernelValues[0].empty()) throw missing("Kernel");
    if (m_initrdValues.empty() || m_initrdValues[0].empty()) throw missing("Initrd");
    m_location.disk = m_location.partition = std::numeric_limits<unsigned int>::max();
    if (!m_root) {
      const bool known = m_search.kind == RootSearch::kUuid || m_search.kind == RootSearch::kLabel ||
                         m_search.kind == RootSearch::kFile;
      if (!known || m_search.key.empty()) throw missing("Root");
      return;
    }
    m_search = {};
    m_searches.clear();
    if (m_rootValues.empty() || m_rootValues[0].empty()) throw missing("Root");
    if (!ParseLocation(StripQuotes(m_rootValues[0]), m_location)) throw missing("Root");
    // GRUB 2 counts partitions from 1: a partition 0 names none.
    if (m_version == Grub::Grub2 && m_location.partition == 0) throw missing("Root");
  }

  Common::WString GetTitle() const override {
    Common::WString title;
    const std::string& value = m_titleValues[0];
    if (Common::ConvertFromUtf8(title, value.data(), static_cast<unsigned long>(value.size()))) return title;
    return Detail::ArgumentText(value);
  }
  std::string GetKernelFileName() const override { return FileName(m_kernelValues[0]); }
  std::string GetRamdiskFileName() const override { return FileName(m_initrdValues[0]); }
  PartitionLocation GetLocation() const override {
    PartitionLocation location = m_location;
    if (m_version == Grub::Grub2 && m_root) {
      location.partition -= 1;
      location.flag = false;
    }
    return location;
  }
  RootSearch GetRootSearch() const override { return m_search; }
  std::string GetRoot() const override { return Option(kRootOption); }
  std::string GetResumePath() const override { return Option(kResumeOption); }
  // The first value is the kernel image, never one of its options.
  bool IsKernelOption(const std::string& name) const override {
    for (std::size_t i = 1; i < m_kernelValues.size(); ++i) {
      if (StartsWith(m_kernelValues[i], name)) return true;
    }
    return false;
  }
  void SetRoot(const std::string& root) override { SetOption(kRootOption, root); }
  void SetResumePath(const std::string& resume) override { SetOption(kResumeOption, resume); }
  void SetLocation(const PartitionLocation& location) override {
    // The root is searched for, not named: there is no device to move.
    if (!m_root) return;
    PartitionLocation written;
    written.disk = location.disk;
    written.partition = m_version == Grub::Grub2 ? location.partition + 1 : location.partition;
    std::vector<std::string> values = m_rootValues;
    values[0] = written.ToString();
    ThrowIfFailed(m_root->SetValues(values));
    m_rootValues = std::move(values);
    m_location = written;
  }
  bool SetRootSearchKey(const std::string& key) override {
    if (m_search.kind != RootSearch::kUuid && m_search.kind != RootSearch::kLabel) return false;
    if (key == m_search.key) return true;
    bool all = true;
    for (const std::shared_ptr<Grub::StringEntry>& line : m_searches) {
      // Lines the grammar keeps as text (search.fs_uuid, ...) have no values
      // to change.
      auto command = std::dynamic_pointer_cast<Grub::Command>(line);
      std::vector<std::string> values;
      if (!command || command->GetValues(values).Failed()) {
        all = false;
        continue;
      }
      // The values are the line's words as written, quotes kept: the key is
      // the one word that reads as the old key.
      bool changed = false;
      for (std::string& value : values) {
        const std::vector<std::string> words = GrubWords(value);
        if (words.size() != 1 || words[0] != m_search.key || value.rfind('-', 0) == 0) continue;
        value = QuotedWord(key);
        changed = true;
        break;
      }
      if (!changed || command->SetValues(values).Failed()) all = false;
    }
    m_search.key = key;
    return all;
  }
  void DeleteKernelOption(const std::string& name) override {
    if (m_kernelValues.empty()) return;
    std::vector<std::string> kept{m_kernelValues[0]};
    for (std::size_t i = 1; i < m_kernelValues.size(); ++i) {
      if (!StartsWith(m_kernelValues[i], name)) kept.push_back(m_kernelValues[i]);
    }
    if (kept.size() == m_kernelValues.size()) return;
    ThrowIfFailed(m_kernel->SetValues(kept));
    m_kernelValues = std::move(kept);
  }

 private:
  // A word GRUB reads back as `text`.
  static std::string QuotedWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':';
    });
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  static std::string FileName(const std::string& value) {
    std::string path = kiv::RemoveGrubDevice(value);
    if (!path.empty() && path[0] == '/') path.erase(0, 1);
    return path;
  }
  std::string Option(const std::string& option) const {
    for (std::size_t i = 1; i < m_kernelValues.size(); ++i) {
      if (StartsWith(m_kernelValues[i], option)) return m_kernelValues[i].substr(option.size());
    }
    return {};
  }
  void SetOption(const std::string& option, const std::string& text) {
    for (std::size_t i = 1; i < m_kernelValues.size(); ++i) {
      if (!StartsWith(m_kernelValues[i], option)) continue;
      std::vector<std::string> values = m_kernelValues;
      values[i] = option + text;
      ThrowIfFailed(m_kernel->SetValues(values));
      m_kernelValues = std::move(values);
      return;
    }
  }

  Grub::GrubVersion m_version;
  std::shared_ptr<Grub::Command> m_title;
  std::vector<std::string> m_titleValues;
  std::shared_ptr<Grub::Command> m_kernel;
  std::vector<std::string> m_kernelValues;
  std::shared_ptr<Grub::Command> m_initrd;
  std::vector<std::string> m_initrdValues;
  std::shared_ptr<Grub::Command> m_root;
  std::vector<std::string> m_rootValues;
  RootSearch m_search;
  std::vector<std::shared_ptr<Grub::StringEntry>> m_searches;
  PartitionLocation m_location;
};

struct BootEntriesList {
  std::vector<std::shared_ptr<BootEntry>> entries;
  Grub::GrubVersion version = Grub::GrubLegacy;
};

class BootEntriesIteratorImpl final : public BootEntriesIterator {
 public:
  explicit BootEntriesIteratorImpl(BootEntriesList list) : m_list(std::move(list)) {}
  bool IsValid() const override { return m_position < m_list.entries.size(); }
  std::shared_ptr<BootEntry> Current() const override { return IsValid() ? m_list.entries[m_position] : nullptr; }
  void Next() override {
    if (IsValid()) ++m_position;
  }

 private:
  BootEntriesList m_list;
  std::size_t m_position = 0;
};

std::string Rendering(const Grub::StringEntry& entry) {
  std::string text;
  if (entry.ToString(text).Failed()) text.clear();
  return text;
}

std::shared_ptr<BootEntry> CreateBootEntry(Grub::GrubVersion version, const std::shared_ptr<Grub::Command>& title,
                                           const std::shared_ptr<Grub::Command>& kernel,
                                           const std::shared_ptr<Grub::Command>& initrd,
                                           const std::shared_ptr<Grub::Command>& root, const RootSearch& search,
                                           const std::vector<std::shared_ptr<Grub::StringEntry>>& searches) {
  try {
    return std::make_shared<BootEntryImpl>(version, title, kernel, initrd, root, search, searches);
  } catch (const Common::Error& cause) {
    std::string name = kUnknownTitle;
    if (std::string rendered = Rendering(*title); !rendered.empty()) name = rendered;
    Common::Error warning = MakeFormattedError(COMMON_LOCATION, kLinuxInvalidBootEntry, TEXT_LINUX_INVALID_BOOT_ENTRY, name);
    warning.AddSuberror(cause);
    Common::Event(Common::kEventWarning, warning);
    return nullptr;
  }
}

// The grammar knows no "initrd16", the ramdisk line of a linux16 entry, and
// keeps it as text. The entry only reads its ramdisk, so a command of its own
// with the line's path stands for it.
std::shared_ptr<Grub::Command> Initrd16(const Grub::StringEntry& entry) {
  std::string line;
  if (entry.ToString(line).Failed()) return nullptr;
  Grub::StrTok tok(line);
  std::string word;
  if (tok.NextOneOf(" \t", word).Failed() || word != "initrd16") return nullptr;
  std::string path;
  (void)tok.NextOneOf(" \t", path);
  if (path.empty()) return nullptr;
  return Grub::Command::Create(Grub::Command::CmdInitrd, path, "", "");
}

// The search a line of a menu entry makes for root, if any.
RootSearch RootSearchOf(const Grub::StringEntry& entry) {
  std::string line;
  if (entry.ToString(line).Failed()) return {};
  return ReadRootSearch(GrubWords(line));
}

// The menu entry's name in messages: its title, else its header line.
std::string ShownName(const std::shared_ptr<Grub::Command>& title, const std::string& rendered) {
  std::vector<std::string> values;
  if (title && title->GetValues(values).IsSuccess() && !values.empty() && !values[0].empty()) return values[0];
  return rendered.empty() ? std::string(kUnknownTitle) : rendered;
}

void ExtractOSBootEntry(Grub::MenuEntry& menu, BootEntriesList& list) {
  std::shared_ptr<Grub::Command> title, kernel, initrd, root;
  // GRUB 2 entries may find their root with "search ... --set=root" instead
  // of (or after) "set root=": the last search that sets root is the one in
  // force, and every line searching the same way goes with it (the two
  // branches of grub-mkconfig's hint test).
  RootSearch search;
  std::vector<std::pair<RootSearch, std::shared_ptr<Grub::StringEntry>>> searchLines;
  for (auto it = menu.Begin(); it != menu.End(); ++it) {
    if (!*it) continue;
    if (list.version == Grub::Grub2 && (*it)->GetType() != Grub::kEntryMenu) {
      if (RootSearch found = RootSearchOf(**it); found.kind != RootSearch::kNone) {
        search = found;
        searchLines.emplace_back(std::move(found), *it);
        continue;
      }
    }
    if ((*it)->GetType() == Grub::kEntryText) {
      if (auto ramdisk = Initrd16(**it)) initrd = ramdisk;
      continue;
    }
    if ((*it)->GetType() != Grub::kEntryCommand) continue;
    auto command = std::dynamic_pointer_cast<Grub::Command>(*it);
    if (!command) continue;
    switch (command->GetCommandType()) {
      case Grub::Command::CmdTitle: title = command; break;
      // linux16 boots the same kernel with its 16-bit entry (BIOS menus of
      // the RHEL 7 family); its root= needs the same fixing.
      case Grub::Command::CmdKernel:
      case Grub::Command::CmdLinux16: kernel = command; break;
      case Grub::Command::CmdInitrd: initrd = command; break;
      case Grub::Command::CmdRoot: root = command; break;
      default: break;
    }
  }
  const std::string name = title ? Rendering(*title) : std::string();
  std::vector<std::shared_ptr<Grub::StringEntry>> searches;
  for (const auto& [kind, line] : searchLines)
    if (kind.kind == search.kind && kind.key == search.key) searches.push_back(line);
  if (!title || !kernel || !initrd || (!root && search.kind == RootSearch::kNone)) {
    DebugMessage::Log("ExtractOSBootEntry: '{0}' FAIL, no info.", name);
    // An entry that boots a kernel is one the repair should have fixed: say
    // that it was left alone rather than pass it over in silence.
    if (kernel) {
      const char* part = !title ? "title" : !initrd ? "initrd line" : "root set by 'set root=' or by a search";
      Common::Event(Common::kEventWarning,
                    MakeFormattedError(COMMON_LOCATION, kLinuxInvalidBootEntry, TEXT_LINUX_BOOT_ENTRY_NOT_UNDERSTOOD,
                                       ShownName(title, name), part));
    }
    return;
  }
  if (auto entry = CreateBootEntry(list.version, title, kernel, initrd, root, search, searches)) {
    list.entries.push_back(std::move(entry));
    DebugMessage::Log("ExtractOSBootEntry:CreateBootEntry '{0}' OK", name);
  } else {
    DebugMessage::Log("ExtractOSBootEntry:CreateBootEntry '{0}' FAIL", name);
  }
}

BootEntriesList BuildBootEntriesList(Grub::Config& config) {
  BootEntriesList list;
  list.version = config.GetVersion();
  for (auto it = config.Begin(); it != config.End(); ++it) {
    if (!*it || (*it)->GetType() != Grub::kEntryMenu) continue;
    auto menu = std::dynamic_pointer_cast<Grub::MenuEntry>(*it);
    if (!menu) continue;
    DebugMessage::Log("BootEntriesList:MenuEntry: '{0}'", Rendering(*menu));
    ExtractOSBootEntry(*menu, list);
  }
  return list;
}

class LinuxBootImpl : public LinuxBoot {
 public:
  LinuxBootImpl(rio_dir& directory, const Common::WString& path) { Read(directory, path); }

  std::unique_ptr<BootEntriesIterator> GetBootEntries() const override {
    try {
      return std::make_unique<BootEntriesIteratorImpl>(BuildBootEntriesList(*m_config));
    } catch (const Common::Error& cause) {
      throw Wrapped(COMMON_LOCATION, kLinuxErrorBootloader, cause);
    }
  }

  Common::Error Save() override {
    std::string text;
    if (Common::Error error = m_config->ToString(text); error.Failed()) {
      return Wrapped(COMMON_LOCATION, kLinuxErrorSavingBootloader, error);
    }
    if (text == m_saved) return {};
    if (Common::Error error = ReplaceFile(*m_directory, m_name, text); error.Failed()) {
      return Wrapped(COMMON_LOCATION, kLinuxErrorSavingBootloader, error);
    }
    m_saved = std::move(text);
    return {};
  }

 protected:
  std::shared_ptr<Grub::Config> m_config;

 private:
  void Read(rio_dir& directory, const Common::WString& path) {
    try {
      ReadFile(directory, path);
    } catch (const Common::Error& cause) {
      throw Wrapped(COMMON_LOCATION, kLinuxErrorBootloader, cause);
    }
  }

  void ReadFile(rio_dir& directory, const Common::WString& path) {
    // The configuration is read and replaced where it is stored: a link (as
    // menu.lst -> grub.conf) is followed inside the directory it was opened
    // from.
    std::vector<std::string> components;
    if (!Resolve(directory, Narrow(path.c_str()), components) || components.empty()) {
      throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    }
    const std::string name = components.back();
    components.pop_back();
    m_directory = OpenComponents(directory, components, m_ownedDirectory);
    if (!m_directory) throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    m_name = Wide(name);

    std::unique_ptr<ri_file> file(m_directory->OpenI(m_name.c_str(), true));
    if (!file) {
      Common::Error error = m_directory->GetError();
      throw error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    }
    const long long size = file->Size();
    if (file->IsErrorPending()) throw file->GetError();
    // The size comes from the volume: bound it before it sizes anything.
    if (size < 0 || size > kMaxGrubConfigSize) {
      throw Common::Error(COMMON_LOCATION, Grub::kTooLarge, TEXT_LINUX_GRUB_CONFIG_TOO_LARGE);
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    unsigned long done = 0;
    if (size > 0) file->Read(bytes.data(), static_cast<unsigned long>(size), done);
    if (file->IsErrorPending()) throw file->GetError();
    if (done < static_cast<unsigned long>(size)) throw Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF);
    ThrowIfFailed(Grub::Config::Parse(bytes, m_config));
    ThrowIfFailed(m_config->ToString(m_saved));
  }

  rio_dir* m_directory = nullptr;
  std::unique_ptr<rio_dir> m_ownedDirectory;
  Common::WString m_name;
  std::string m_saved;
};

class FilteredLinuxBootImpl final : public LinuxBootImpl {
 public:
  FilteredLinuxBootImpl(const LinuxSources& sources, const Common::WString& path)
      : LinuxBootImpl(sources.GetBootDirectory(), path), m_sources(&sources) {}

  std::unique_ptr<BootEntriesIterator> GetBootEntries() const override {
    try {
      BootEntriesList list = BuildBootEntriesList(*m_config);
      BootEntriesList kept;
      kept.version = list.version;
      for (auto& entry : list.entries) {
        if (CheckIfSourcesBootEntry(*m_sources, entry)) kept.entries.push_back(std::move(entry));
      }
      return std::make_unique<BootEntriesIteratorImpl>(std::move(kept));
    } catch (const Common::Error& cause) {
      throw Wrapped(COMMON_LOCATION, kLinuxErrorBootloader, cause);
    }
  }

 private:
  const LinuxSources* m_sources;
};

struct CheckPair {
  const char* prefix;
  std::string (LinuxSources::*query)() const;
};

const CheckPair kCheckPairs[] = {
    {"LABEL=", &LinuxSources::GetLabel},
    {"UUID=", &LinuxSources::GetUuid},
    {"/dev/disk/by-uuid/", &LinuxSources::GetUuid},
    {"/dev/", &LinuxSources::GetDevice},
};

bool MatchesTable(const LinuxSources& sources, const std::string& root, const std::string& shown) {
  for (const CheckPair& pair : kCheckPairs) {
    if (!StartsWith(root, pair.prefix)) continue;
    if (root.substr(std::char_traits<char>::length(pair.prefix)) == (sources.*pair.query)()) {
      DebugMessage::Log("CheckIfSourcesRoot '{0}' OK", shown);
      return true;
    }
  }
  return false;
}

} }  // namespace linux_boot_cpp

std::string StripQuotes(const std::string& text) {
  if (text.size() > 1 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

bool ParseLocation(const std::string& text, PartitionLocation& location) {
  // GRUB 2.00 and later write the device without parentheses
  // ("set root='hd0,msdos1'", "hd0,gpt2" on GPT); GRUB legacy and older
  // menus with them.
  const bool parenthesised = linux_boot_cpp::StartsWith(text, "(hd");
  const std::size_t start = parenthesised ? 3 : 2;
  const std::size_t comma = text.find(',');
  const std::size_t close = text.find(')');
  const bool valid = (parenthesised || linux_boot_cpp::StartsWith(text, "hd")) && comma != std::string::npos && comma > start &&
                     (close == std::string::npos ? !parenthesised : close > comma);
  if (!valid) {
    DebugMessage::Log("Unsupported grub root entry ({0}).", text);
    return false;
  }
  const std::string disk = text.substr(start, comma - start);
  std::string partition = text.substr(comma + 1, (close == std::string::npos ? text.size() : close) - comma - 1);
  if (linux_boot_cpp::StartsWith(partition, "msdos")) partition.erase(0, 5);
  else if (linux_boot_cpp::StartsWith(partition, "gpt")) partition.erase(0, 3);
  unsigned long long diskNumber = 0;
  unsigned long long partitionNumber = 0;
  if (!TextToNumber(diskNumber, disk.c_str(), 10) || !TextToNumber(partitionNumber, partition.c_str(), 10)) return false;
  if (diskNumber > std::numeric_limits<unsigned int>::max() ||
      partitionNumber > std::numeric_limits<unsigned int>::max()) {
    return false;
  }
  location.disk = static_cast<unsigned int>(diskNumber);
  location.partition = static_cast<unsigned int>(partitionNumber);
  return true;
}

std::vector<std::string> GrubWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == ';' || c == '\r' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '#' && !inWord) break;
    inWord = true;
    if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      const std::size_t end = close == std::string::npos ? n : close;
      word.append(line, i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (++i; i < n && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < n && (line[i + 1] == '$' || line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        word.push_back(line[i]);
      }
    } else if (c == '\\' && i + 1 < n) {
      word.push_back(line[++i]);
    } else {
      word.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

RootSearch ReadRootSearch(const std::vector<std::string>& words) {
  RootSearch search;
  if (words.empty()) return search;
  const std::string& command = words[0];
  RootSearch::Kind kind = RootSearch::kUnknown;
  std::string variable, key;
  if (command == "search.fs_uuid" || command == "search.fs_label" || command == "search.file") {
    kind = command == "search.fs_uuid" ? RootSearch::kUuid : command == "search.fs_label" ? RootSearch::kLabel : RootSearch::kFile;
    if (words.size() < 2) return search;
    key = words[1];
    variable = words.size() > 2 ? words[2] : "root";
  } else if (command == "search") {
    bool setGiven = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "--fs-uuid" || w == "-u") {
        kind = RootSearch::kUuid;
      } else if (w == "--label" || w == "-l") {
        kind = RootSearch::kLabel;
      } else if (w == "--file" || w == "-f") {
        kind = RootSearch::kFile;
      } else if (linux_boot_cpp::StartsWith(w, "--set=")) {
        setGiven = true;
        variable = w.substr(6);
      } else if (w == "--set" || w == "-s") {
        setGiven = true;
        // "--set root NAME": a word after --set with the name still to come
        // is the variable; "--set NAME" sets root.
        if (i + 2 < words.size() && !linux_boot_cpp::StartsWith(words[i + 1], "-")) variable = words[++i];
      } else if ((w == "--hint" || w == "-h" || linux_boot_cpp::StartsWith(w, "--hint-")) &&
                 w.find('=') == std::string::npos) {
        ++i;  // the hint's own word
      } else if (linux_boot_cpp::StartsWith(w, "-")) {
        // --no-floppy, --hint=..., --efidisk-only: no bearing on what is found.
      } else if (key.empty()) {
        key = w;  // later words are hints
      }
    }
    if (!setGiven) return search;
    if (variable.empty()) variable = "root";
  } else {
    return search;
  }
  if (variable != "root") return search;
  search.kind = kind;
  search.key = key;
  // A key GRUB expands at boot cannot be told here.
  if (key.empty() || key.find('$') != std::string::npos) search.kind = RootSearch::kUnknown;
  return search;
}

std::string PickForSymlink(ri_dir& root, const std::string& path) {
  std::vector<std::string> components;
  if (path.empty() || !linux_boot_cpp::Resolve(root, path, components)) return {};
  std::string resolved;
  for (const std::string& component : components) resolved += "/" + component;
  return resolved.empty() ? "/" : resolved;
}

bool CheckIfSourcesRoot(const LinuxSources& sources, const std::string& root) {
  if (linux_boot_cpp::MatchesTable(sources, root, root)) return true;
  // A device path may be a link inside the source system (/dev/root,
  // /dev/disk/by-uuid/...): every link is followed inside its root, so one
  // more look at the table decides.
  if (linux_boot_cpp::StartsWith(root, "/")) {
    const std::string resolved = PickForSymlink(sources.GetRootDirectory(), root);
    if (!resolved.empty() && resolved != root && linux_boot_cpp::MatchesTable(sources, resolved, root)) return true;
  }
  DebugMessage::Log("CheckIfSourcesRoot '{0}' FAIL", root);
  return false;
}

bool CheckIfSourcesBootEntry(const LinuxSources& sources, const std::shared_ptr<BootEntry>& entry) {
  return entry && CheckIfSourcesRoot(sources, entry->GetRoot());
}

std::unique_ptr<LinuxBoot> LinuxBoot::Create(rio_dir& directory, const Common::WString& path) {
  return std::make_unique<linux_boot_cpp::LinuxBootImpl>(directory, path);
}

std::unique_ptr<LinuxBoot> LinuxBoot::Create(const LinuxSources& sources) {
  Common::WString path;
  if (!kiv::FindGrubConfig(sources.GetBootDirectory(), path)) {
    throw Common::Error(COMMON_LOCATION, kLinuxErrorBootloader, TEXT_LINUX_GRUB_CONFIG_NOT_FOUND);
  }
  return std::make_unique<linux_boot_cpp::FilteredLinuxBootImpl>(sources, path);
}

}  // namespace RestoreAnywhere
