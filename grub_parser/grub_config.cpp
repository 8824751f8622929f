#include <algorithm>

#include "grub_parser/grub_error.h"
#include "grub_parser/grub_factory.h"

namespace Grub {

StringEntry::~StringEntry() = default;
Config::~Config() = default;
FactorySetter::~FactorySetter() = default;

Common::Error FactorySetter::SetFactory(std::shared_ptr<CommonFactory> factory) {
  m_factory = std::move(factory);
  return {};
}

// ---------------------------------------------------------------------------
// Creators.

std::shared_ptr<StringEntry> StringEntry::Create(const std::string& text) {
  return std::make_shared<StringEntryImpl>(text);
}

namespace grub_config_cpp { namespace {

bool IsWordBreak(char c) { return c == ' ' || c == '\t'; }

// `line` with the words `before` (in their order, after the command's own
// word) made `after`, into `out`: a word that changed is replaced where it
// stands, one taken out (`after` is `before` less some words) goes with the
// blanks before it. False when `line` does not show each of `before` as a
// whole word (after a blank or an '='), or `after` is neither.
bool ReplaceWords(const std::string& line, const std::vector<std::string>& before, const std::vector<std::string>& after,
                  std::string& out) {
  // A command left without values is the grammar's to judge.
  if (after.empty() || after.size() > before.size()) return false;
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos) return false;
  while (at < line.size() && !IsWordBreak(line[at]) && line[at] != '=') ++at;
  std::vector<std::size_t> places;
  for (const std::string& word : before) {
    if (word.empty()) return false;
    std::size_t found = at;
    for (;;) {
      found = line.find(word, found);
      if (found == std::string::npos) return false;
      const std::size_t end = found + word.size();
      const bool starts = found > 0 && (IsWordBreak(line[found - 1]) || line[found - 1] == '=');
      const bool ends = end == line.size() || IsWordBreak(line[end]);
      if (starts && ends) break;
      ++found;
    }
    places.push_back(found);
    at = found + word.size();
  }
  // Which of `before` each of `after` is: the same place when the counts
  // agree, else the words kept, in their order.
  std::vector<std::size_t> kept;
  if (after.size() == before.size()) {
    for (std::size_t i = 0; i < before.size(); ++i) kept.push_back(i);
  } else {
    std::size_t i = 0;
    for (const std::string& word : after) {
      while (i < before.size() && before[i] != word) ++i;
      if (i == before.size()) return false;
      kept.push_back(i++);
    }
  }
  out = line;
  std::size_t next = after.size();
  for (std::size_t i = before.size(); i-- > 0;) {
    if (next > 0 && kept[next - 1] == i) {
      --next;
      if (before[i] != after[next]) out.replace(places[i], before[i].size(), after[next]);
      continue;
    }
    std::size_t from = places[i];
    while (from > 0 && IsWordBreak(out[from - 1])) --from;
    out.erase(from, places[i] + before[i].size() - from);
  }
  return true;
}

std::vector<std::string> LeadingValues(const std::string& first, const std::string& second,
                                       const std::string& third) {
  std::vector<std::string> values;
  for (const std::string* v : {&first, &second, &third}) {
    if (v->empty()) break;
    values.push_back(*v);
  }
  return values;
}

} }  // namespace grub_config_cpp

std::shared_ptr<Command> Command::Create(CommandType type, const std::string& first, const std::string& second,
                                         const std::string& third) {
  return std::make_shared<CommandImpl>(std::string(), false, static_cast<CommandTypeInternal>(type),
                                       grub_config_cpp::LeadingValues(first, second, third));
}

std::shared_ptr<Command> Command::Create(const std::string& name, const std::string& first,
                                         const std::string& second, const std::string& third) {
  return std::make_shared<CommandImpl>(std::string(), false, name, grub_config_cpp::LeadingValues(first, second, third));
}

std::shared_ptr<Command> Command::CreateVariable(const std::string& name, const std::string& value) {
  return CommandImpl::CreateVariable(std::string(), false, name, value);
}

std::shared_ptr<MenuEntry> MenuEntry::Create(const std::string& title) {
  return std::make_shared<MenuEntryImpl>(title, "\"", std::string());
}

// ---------------------------------------------------------------------------
// Plain text.

Common::Error StringEntryImpl::ToString(std::string& out) const {
  out = m_line;
  return {};
}

std::unique_ptr<StringEntry> StringEntryImpl::Clone() const { return std::make_unique<StringEntryImpl>(*this); }

// ---------------------------------------------------------------------------
// Commands.

namespace grub_config_cpp { namespace {

std::string LeadingBlanks(const std::string& line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return line.substr(0, first == std::string::npos ? line.size() : first);
}

} }  // namespace grub_config_cpp

CommandImpl::CommandImpl(std::string line, bool held, CommandTypeInternal type, std::vector<std::string> values)
    : FactorySetter(std::move(line), held), m_values(std::move(values)), m_type(type) {
  m_indent = grub_config_cpp::LeadingBlanks(m_line);
}

CommandImpl::CommandImpl(std::string line, bool held, std::string name, std::vector<std::string> values)
    : FactorySetter(std::move(line), held), m_name(std::move(name)), m_values(std::move(values)), m_type(Grub::CmdNamed) {
  m_indent = grub_config_cpp::LeadingBlanks(m_line);
}

std::shared_ptr<CommandImpl> CommandImpl::CreateVariable(std::string line, bool held, std::string name,
                                                         std::string value) {
  auto c = std::make_shared<CommandImpl>(std::move(line), held, std::move(name),
                                         std::vector<std::string>{std::move(value)});
  c->m_variable = true;
  return c;
}

std::shared_ptr<CommandImpl> CommandImpl::CreateEndMarker(std::string line, bool held) {
  return std::make_shared<CommandImpl>(std::move(line), held, Grub::CmdEntryEnd, std::vector<std::string>());
}

std::shared_ptr<CommandImpl> CommandImpl::CreateImplicitEnd() {
  auto c = std::make_shared<CommandImpl>(std::string(), true, Grub::CmdEntryEnd, std::vector<std::string>());
  c->m_implicitEnd = true;
  return c;
}

Common::Error CommandImpl::ToString(std::string& out) const {
  out.clear();
  if (!m_factory) return MakeError(COMMON_LOCATION, kNoGrammar);
  // An implicit end stands for no line; its grammar decides what it becomes.
  if (m_hasLine && !m_implicitEnd) {
    out = m_line;
    return {};
  }
  return m_factory->ToString(*this, out);
}

Common::Error CommandImpl::GetName(std::string& name) const {
  if (!m_name.empty()) {
    name = m_name;
    return {};
  }
  if (!m_factory) return MakeError(COMMON_LOCATION, kNoGrammar);
  return m_factory->TypeToName(m_type, name);
}

Common::Error CommandImpl::GetValues(std::vector<std::string>& values) const {
  values = m_values;
  return {};
}

Common::Error CommandImpl::SetValues(const std::vector<std::string>& values) {
  // A command read from a line keeps that line with the values that
  // changed replaced where they stand: its indentation, the tabs and runs
  // of blanks between its words and anything after them are its author's.
  // Where the line does not show each old value as a word of its own (a
  // value the grammar unquoted, one more or one fewer), the grammar renders
  // the command anew.
  std::string patched;
  if (m_hasLine && m_type != Grub::CmdTitle && grub_config_cpp::ReplaceWords(m_line, m_values, values, patched)) {
    m_values = values;
    m_line = std::move(patched);
    return {};
  }
  m_values = values;
  SetChanged();
  return {};
}

std::unique_ptr<StringEntry> CommandImpl::Clone() const { return std::make_unique<CommandImpl>(*this); }

Common::Error CommandImpl::NameToType(const CommonFactory& factory) const {
  CommandTypeInternal type = Grub::CmdNamed;
  Common::Error e = factory.NameToType(m_name, type);
  if (e.Failed()) return e;
  m_type = type;
  m_name.clear();
  return {};
}

Common::Error CommandImpl::Validate() {
  if (!m_factory) return MakeError(COMMON_LOCATION, kNoGrammar);
  return m_factory->ValidateCommand(*this);
}

// ---------------------------------------------------------------------------
// Searches.

Common::Error GetCommandByType(EntryList& list, CommandTypeInternal type, EntryIterator& found) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetType() != kEntryCommand) continue;
    if (static_cast<CommandTypeInternal>(static_cast<const Command&>(**it).GetCommandType()) == type) {
      found = it;
      return {};
    }
  }
  found = list.end();
  return MakeError(COMMON_LOCATION, kNotFound);
}

Common::Error GetCommandByName(EntryList& list, const std::string& name, EntryIterator& found) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->GetType() != kEntryCommand) continue;
    std::string n;
    Common::Error e = static_cast<const Command&>(**it).GetName(n);
    if (e.Failed()) {
      found = it;
      return e;
    }
    if (n == name) {
      found = it;
      return {};
    }
  }
  found = list.end();
  return MakeError(COMMON_LOCATION, kNotFound);
}

namespace grub_config_cpp { namespace {

Common::Error FindByPublicType(EntryList& list, Command::CommandType type, EntryIterator& found) {
  Common::Error e = GetCommandByType(list, static_cast<CommandTypeInternal>(type), found);
  if (e.Failed() && type == Command::CmdKernel) return GetCommandByType(list, Grub::CmdLinux16, found);
  return e;
}

// Copies `entry` for `list`, refusing trees deeper than the parser reads.
Common::Error CloneForList(const StringEntry& entry, const std::shared_ptr<CommonFactory>& factory,
                           EntryPtr& out) {
  if (entry.GetType() == kEntryMenu) {
    const auto* menu = dynamic_cast<const MenuEntryImpl*>(&entry);
    if (menu && menu->Depth() > kMaxNesting) return Common::Error(COMMON_LOCATION, kTooLarge, TEXT_GRUB_TOO_DEEP);
  }
  return DoClone(entry, factory, out);
}

bool IsEndMarker(const EntryPtr& entry) {
  return entry->GetType() == kEntryCommand &&
         static_cast<const Command&>(*entry).GetCommandType() == Command::CmdEntryEnd;
}

} }  // namespace grub_config_cpp

// ---------------------------------------------------------------------------
// Menu entries.

MenuEntryImpl::MenuEntryImpl(const std::string& title, const std::string& quote, const std::string& options) {
  m_entries.push_back(
      std::make_shared<CommandImpl>(std::string(), false, Grub::CmdTitle, std::vector<std::string>{title, quote, options}));
}

MenuEntryImpl::MenuEntryImpl(std::shared_ptr<CommandImpl> header) { m_entries.push_back(std::move(header)); }

Common::Error MenuEntryImpl::ToString(std::string& out) const {
  out.clear();
  if (!m_factory) return MakeError(COMMON_LOCATION, kNoGrammar);
  if (m_entries.empty() || !grub_config_cpp::IsEndMarker(m_entries.back())) {
    auto marker = CommandImpl::CreateEndMarker(std::string(), false);
    (void)marker->SetFactory(m_factory);  // a command's binding always succeeds
    m_entries.push_back(std::move(marker));
  }
  return m_factory->ToString(*this, out);
}

Common::Error MenuEntryImpl::Erase(EntryIterator position) {
  m_entries.erase(position);
  return {};
}

Common::Error MenuEntryImpl::Add(EntryIterator position, const StringEntry& entry) {
  EntryPtr copy;
  Common::Error e = grub_config_cpp::CloneForList(entry, m_factory, copy);
  if (e.Failed()) return e;
  // An entry added at the end goes inside the block, before its closing
  // end marker: after it, it would stand outside the entry in the file.
  if (position == m_entries.end() && !m_entries.empty() && grub_config_cpp::IsEndMarker(m_entries.back()) && m_entries.size() > 1)
    position = std::prev(m_entries.end());
  m_entries.insert(position, std::move(copy));
  return {};
}

Common::Error MenuEntryImpl::AddLast(const StringEntry& entry) { return Add(m_entries.end(), entry); }

Common::Error MenuEntryImpl::FindCommand(Command::CommandType type, EntryIterator& found) {
  return grub_config_cpp::FindByPublicType(m_entries, type, found);
}

Common::Error MenuEntryImpl::FindCommand(const std::string& name, EntryIterator& found) {
  return GetCommandByName(m_entries, name, found);
}

Common::Error MenuEntryImpl::FindCommand(CommandTypeInternal type, EntryIterator& found) {
  return GetCommandByType(m_entries, type, found);
}

Common::Error MenuEntryImpl::FindCommand(CommandTypeInternal type, EntryConstIterator& found) const {
  EntryIterator it;
  Common::Error e = GetCommandByType(m_entries, type, it);
  found = it;
  return e;
}

Common::Error MenuEntryImpl::Validate() const {
  if (!m_factory) return MakeError(COMMON_LOCATION, kNoGrammar);
  return CommonFactory::ValidateMenu(*this);
}

std::unique_ptr<StringEntry> MenuEntryImpl::Clone() const {
  // A copy of every entry in order: the header keeps the line it was read
  // from, so a copy of an unchanged entry is written back as the original.
  auto copy = std::make_unique<MenuEntryImpl>(*this);
  copy->m_entries.clear();
  for (const EntryPtr& e : m_entries) {
    const auto* setter = dynamic_cast<const FactorySetter*>(e.get());
    if (!setter) continue;  // every entry of a list is an implementation of this file
    copy->m_entries.push_back(EntryPtr(setter->Clone()));
  }
  return copy;
}

Common::Error MenuEntryImpl::SetFactory(std::shared_ptr<CommonFactory> factory) {
  m_factory = factory;
  for (const EntryPtr& e : m_entries) {
    auto* setter = dynamic_cast<FactorySetter*>(e.get());
    if (!setter) return MakeError(COMMON_LOCATION, kWrongKind);
    Common::Error r = setter->SetFactory(factory);
    if (r.Failed()) return r;
  }
  return {};
}

std::size_t MenuEntryImpl::Depth() const {
  std::size_t deepest = 0;
  for (const EntryPtr& e : m_entries) {
    if (e->GetType() != kEntryMenu) continue;
    const auto* menu = dynamic_cast<const MenuEntryImpl*>(e.get());
    if (menu) deepest = std::max(deepest, menu->Depth());
  }
  return deepest + 1;
}

// ---------------------------------------------------------------------------
// Configurations.

Common::Error ConfigImpl::Erase(EntryIterator position) {
  m_entries.erase(position);
  return {};
}

Common::Error ConfigImpl::Add(EntryIterator position, const StringEntry& entry) {
  EntryPtr copy;
  Common::Error e = grub_config_cpp::CloneForList(entry, m_factory, copy);
  if (e.Failed()) return e;
  m_entries.insert(position, std::move(copy));
  return {};
}

Common::Error ConfigImpl::AddLast(const StringEntry& entry) { return Add(m_entries.end(), entry); }

Common::Error ConfigImpl::FindCommand(Command::CommandType type, EntryIterator& found) {
  return grub_config_cpp::FindByPublicType(m_entries, type, found);
}

Common::Error ConfigImpl::FindCommand(const std::string& name, EntryIterator& found) {
  return GetCommandByName(m_entries, name, found);
}

GrubVersion ConfigImpl::GetVersion() const { return m_factory ? m_factory->GetVersion() : GrubLegacy; }

Common::Error ConfigImpl::ConvertTo(GrubVersion version) {
  if (version != GrubLegacy && version != Grub2) return {};
  m_factory = MakeFactory(version);
  return {};
}

Common::Error ConfigImpl::ToString(std::string& text) const {
  text.clear();
  if (!m_factory) return MakeError(COMMON_LOCATION, kNoGrammar);
  std::string all;
  Common::Error e = m_factory->ToString(m_entries.begin(), m_entries.end(), all);
  if (e.Failed()) return e;
  if (m_finalEndLine) all += m_factory->GetEndLine();
  text = std::move(all);
  return {};
}

std::shared_ptr<Config> Config::Create(GrubVersion version) {
  auto config = std::make_shared<ConfigImpl>();
  (void)config->ConvertTo(version);  // always succeeds; other versions leave no grammar
  return config;
}

// ---------------------------------------------------------------------------
// The tokeniser.

StrTok::StrTok(std::string text) : m_text(std::move(text)), m_position(0) { TrimLeft(" \t"); }

std::size_t StrTok::TrimLeft(const std::string& set) const {
  if (m_position == npos) return npos;
  m_position = m_text.find_first_not_of(set, m_position);
  return m_position;
}

bool StrTok::Exhausted(std::string& token) const {
  if (m_position != npos && m_position < m_text.size()) return false;
  token.clear();
  m_position = npos;
  return true;
}

Common::Error StrTok::TakeUntil(std::size_t found, std::string& token) const {
  if (found == npos) {
    token = m_text.substr(m_position);
    m_position = npos;
    return MakeError(COMMON_LOCATION, kNotFound);
  }
  token = m_text.substr(m_position, found - m_position);
  m_position = found + 1;
  return {};
}

Common::Error StrTok::NextOneOf(const std::string& set, std::string& token) const {
  if (Exhausted(token)) return MakeError(COMMON_LOCATION, kNotFound);
  Common::Error e = TakeUntil(m_text.find_first_of(set, m_position), token);
  if (e.IsSuccess()) TrimLeft(set);
  return e;
}

Common::Error StrTok::Next(const std::string& delimiter, std::string& token) const {
  if (Exhausted(token)) return MakeError(COMMON_LOCATION, kNotFound);
  return TakeUntil(m_text.find(delimiter, m_position), token);
}

Common::Error StrTok::GetRestOfString(std::string& rest) const {
  if (m_position == npos || m_position >= m_text.size()) return MakeError(COMMON_LOCATION, kNotFound);
  rest = m_text.substr(m_position);
  return {};
}

}  // namespace Grub
