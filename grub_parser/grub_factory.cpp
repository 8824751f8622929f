#include "grub_parser/grub_factory.h"

#include "grub_parser/grub_error.h"

namespace Grub {

namespace grub_factory_cpp { namespace {

const CommandTypeAndName kCommonKeywords[] = {
    {CmdChainloader, "chainloader"},
    {CmdInitrd, "initrd"},
    {CmdDefault, "default"},
    {CmdTimeout, "timeout"},
};

const std::string kBlanks = " \t";

bool IsFallback(const Common::Error& e) { return e.GetCode() == kWrongKind || e.GetCode() == kNotACommand; }

} }  // namespace grub_factory_cpp

CommonFactory::~CommonFactory() = default;

std::string FirstWord(const std::string& line, bool* followed) {
  const std::size_t start = line.find_first_not_of(grub_factory_cpp::kBlanks);
  if (start == std::string::npos) {
    if (followed) *followed = false;
    return {};
  }
  const std::size_t end = line.find_first_of(grub_factory_cpp::kBlanks, start);
  if (followed) *followed = end != std::string::npos;
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::shared_ptr<CommonFactory> MakeFactory(GrubVersion version) {
  if (version == GrubLegacy) return std::make_shared<GrubLegacyFactory>();
  return std::make_shared<Grub2Factory>();
}

// ---------------------------------------------------------------------------
// Keywords.

Common::Error CommonFactory::LookUpName(const CommandTypeAndName* table, std::size_t count, const std::string& name,
                                        CommandTypeInternal& type) {
  for (std::size_t i = 0; i < count; ++i) {
    if (name == table[i].name) {
      type = table[i].type;
      return {};
    }
  }
  return MakeError(COMMON_LOCATION, kUnknownKeyword);
}

Common::Error CommonFactory::LookUpType(const CommandTypeAndName* table, std::size_t count, CommandTypeInternal type,
                                        std::string& name) {
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].type == type) {
      name = table[i].name;
      return {};
    }
  }
  return MakeError(COMMON_LOCATION, kUnknownKeyword);
}

Common::Error CommonFactory::NameToType(const std::string& name, CommandTypeInternal& type) const {
  return LookUpName(grub_factory_cpp::kCommonKeywords, std::size(grub_factory_cpp::kCommonKeywords), name, type);
}

Common::Error CommonFactory::TypeToName(CommandTypeInternal type, std::string& name) const {
  return LookUpType(grub_factory_cpp::kCommonKeywords, std::size(grub_factory_cpp::kCommonKeywords), type, name);
}

std::string CommonFactory::GetEndLine() const { return m_endLine == EndLineLf ? "\n" : "\r\n"; }

Common::Error CommonFactory::SetEndline(FileReader& reader) {
  m_endLine = reader.GetEndLine();
  return {};
}

// ---------------------------------------------------------------------------
// Lines into entries.

Common::Error CommonFactory::CreateString(FileReader& reader, EntryPtr& out) {
  out = StringEntry::Create(reader.GetString());
  return {};
}

Common::Error CommonFactory::CreateCommand(FileReader& reader, EntryPtr& out) {
  return MakeCommand(reader.GetString(), out);
}

Common::Error CommonFactory::MakeCommand(const std::string& line, EntryPtr& out) {
  StrTok tok(line);
  std::string word;
  Common::Error e = tok.NextOneOf(grub_factory_cpp::kBlanks, word);
  if (e.Failed()) return MakeError(COMMON_LOCATION, kWrongKind, e);
  if (word == "#") return MakeError(COMMON_LOCATION, kNotACommand);
  std::vector<std::string> values;
  for (;;) {
    std::string value;
    if (tok.NextOneOf(grub_factory_cpp::kBlanks, value).Failed()) {
      if (!value.empty()) values.push_back(std::move(value));
      break;
    }
    values.push_back(std::move(value));
  }
  auto command = std::make_shared<CommandImpl>(line, true, word, std::move(values));
  out = command;
  return ValidateCommand(*command);
}

Common::Error CommonFactory::ValidateCommand(const CommandImpl& command) {
  if (command.Type() != CmdNamed) return {};
  Common::Error e = command.NameToType(*this);
  if (e.Failed()) return MakeError(COMMON_LOCATION, kNotACommand, e);
  return {};
}

Common::Error CreateEntry(FileReader& reader, CommonFactory& factory, EntryPtr& out) {
  Common::Error e = factory.CreateMenuEntity(reader, out);
  if (!grub_factory_cpp::IsFallback(e)) return e;
  e = factory.CreateCommand(reader, out);
  if (!grub_factory_cpp::IsFallback(e)) return e;
  return factory.CreateString(reader, out);
}

Common::Error DoClone(const StringEntry& entry, const std::shared_ptr<CommonFactory>& factory, EntryPtr& out) {
  const auto* setter = dynamic_cast<const FactorySetter*>(&entry);
  if (!setter) return MakeError(COMMON_LOCATION, kWrongKind);
  EntryPtr copy(setter->Clone());
  auto* copySetter = dynamic_cast<FactorySetter*>(copy.get());
  if (!copySetter) return MakeError(COMMON_LOCATION, kWrongKind);
  Common::Error e = copySetter->SetFactory(factory);
  if (e.Failed()) return e;
  out = std::move(copy);
  return {};
}

// ---------------------------------------------------------------------------
// Validation and rendering.

Common::Error CommonFactory::ValidateMenu(const MenuEntryImpl& entry) {
  EntryConstIterator found;
  Common::Error e = entry.FindCommand(CmdTitle, found);
  if (e.Failed()) return MakeError(COMMON_LOCATION, kInvalidMenu, e);
  for (CommandTypeInternal type : {CmdChainloader, CmdKernel, CmdLinux16}) {
    e = entry.FindCommand(type, found);
    if (e.IsSuccess()) return {};
  }
  return MakeError(COMMON_LOCATION, kInvalidMenu, e);
}

Common::Error CommonFactory::FindHeader(const MenuEntryImpl& entry, const CommandImpl*& header) {
  EntryConstIterator found;
  Common::Error e = entry.FindCommand(CmdTitle, found);
  if (e.Failed()) return MakeError(COMMON_LOCATION, kInvalidMenu, e);
  header = dynamic_cast<const CommandImpl*>(found->get());
  if (!header) return MakeError(COMMON_LOCATION, kWrongKind);
  return {};
}

Common::Error CommonFactory::ToString(const CommandImpl& command, std::string& out) {
  // Rendering does not validate: a command known by a literal name that no
  // keyword gives is written with that name.
  std::string name = command.LiteralName();
  if (name.empty()) {
    Common::Error e = TypeToName(command.Type(), name);
    if (e.Failed()) return e;
  }
  std::string text = command.Indent() + name + " ";
  for (const std::string& v : command.Values()) text += v + " ";
  const std::size_t last = text.find_last_not_of(' ');
  text.erase(last == std::string::npos ? 0 : last + 1);
  out = std::move(text);
  return {};
}

Common::Error CommonFactory::ToString(EntryConstIterator first, EntryConstIterator last, std::string& out) {
  out.clear();
  const std::string endLine = GetEndLine();
  std::string text;
  for (auto it = first; it != last; ++it) {
    std::string one;
    Common::Error e = (*it)->ToString(one);
    if (e.Failed()) return e;
    if (it != first) text += endLine;
    text += one;
  }
  out = std::move(text);
  return {};
}

}  // namespace Grub
