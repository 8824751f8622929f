// The GRUB 2 grammar: "menuentry" headers with their blocks, "set"
// assignments and the GRUB 2 keywords. Everything else of a grub.cfg
// (comments, submenu, if/fi, function bodies, insmod, ...) is plain text,
// written back as read.

#include <vector>

#include "grub_parser/grub_error.h"
#include "grub_parser/grub_factory.h"

namespace Grub {

namespace grub2_factory_cpp { namespace {

const CommandTypeAndName kGrub2Keywords[] = {
    {CmdKernel, "linux"}, {CmdFind, "search"}, {CmdTitle, "menuentry"}, {CmdLinux16, "linux16"}, {CmdRoot, "root"},
};

const std::string kGrub2Blanks = " \t";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

enum class HeaderKind {
  NotHeader,   // not a menuentry line, or one read as a lone command
  Unmodelled,  // a valid line the model does not take apart: kept as text
  Header,
};

struct Grub2Header {
  HeaderKind kind = HeaderKind::NotHeader;
  Common::Error error;  // for NotHeader
  std::string title;
  std::string options;
};

// Reads one word of GRUB 2's shell quoting from `i`: single quotes keep
// everything up to the next one, in double quotes a backslash escapes "$",
// '"' and itself, outside quotes it escapes any character. False when a
// quote is left open.
bool ReadQuotedWord(const std::string& line, std::size_t& i, std::string& word) {
  const std::size_t n = line.size();
  while (i < n && !IsBlank(line[i])) {
    const char c = line[i];
    if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word.append(line, i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= n) return false;
        const char d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < n && (line[i + 1] == '$' || line[i + 1] == '"' || line[i + 1] == '\\')) {
          word.push_back(line[i + 1]);
          i += 2;
          continue;
        }
        word.push_back(d);
        ++i;
      }
    } else if (c == '\\' && i + 1 < n) {
      word.push_back(line[i + 1]);
      i += 2;
    } else {
      word.push_back(c);
      ++i;
    }
  }
  return true;
}

Grub2Header ParseHeader(const std::string& line) {
  Grub2Header h;
  StrTok tok(line);
  std::string word;
  Common::Error e = tok.NextOneOf(kGrub2Blanks, word);
  if (e.Failed()) {
    h.error = MakeError(COMMON_LOCATION, kWrongKind, e);
    return h;
  }
  if (word != "menuentry") {
    h.error = MakeError(COMMON_LOCATION, kWrongKind);
    return h;
  }
  std::size_t i = tok.Position();
  // An unquoted title is valid GRUB 2, but the model keeps only quoted
  // ones: the line stays text (and the parse goes on).
  if (i == StrTok::npos || (line[i] != '\'' && line[i] != '"')) {
    h.kind = HeaderKind::Unmodelled;
    return h;
  }
  if (!ReadQuotedWord(line, i, h.title) || h.title.empty()) {
    h.error = MakeError(COMMON_LOCATION, kWrongKind);
    return h;
  }
  const std::size_t brace = line.find('{', i);
  if (brace != std::string::npos) {
    h.options = line.substr(i, brace - i);
    // A block that goes on after "{" on the header line (a one-line entry)
    // is not taken apart: its end would be looked for on later lines.
    const std::size_t after = line.find_first_not_of(kGrub2Blanks, brace + 1);
    if (after != std::string::npos && line[after] != '#') {
      h.kind = HeaderKind::Unmodelled;
      return h;
    }
  }
  h.kind = HeaderKind::Header;
  return h;
}

std::shared_ptr<MenuEntryImpl> NewEntry(const std::string& line, const Grub2Header& h) {
  return std::make_shared<MenuEntryImpl>(
      std::make_shared<CommandImpl>(line, true, CmdTitle, std::vector<std::string>{h.title, "'", h.options}));
}

} }  // namespace grub2_factory_cpp

Common::Error Grub2Factory::NameToType(const std::string& name, CommandTypeInternal& type) const {
  if (LookUpName(grub2_factory_cpp::kGrub2Keywords, std::size(grub2_factory_cpp::kGrub2Keywords), name, type).IsSuccess()) return {};
  return CommonFactory::NameToType(name, type);
}

Common::Error Grub2Factory::TypeToName(CommandTypeInternal type, std::string& name) const {
  if (LookUpType(grub2_factory_cpp::kGrub2Keywords, std::size(grub2_factory_cpp::kGrub2Keywords), type, name).IsSuccess()) return {};
  if (type == CmdEntryEnd) {
    name = "}" + GetEndLine();
    return {};
  }
  return CommonFactory::TypeToName(type, name);
}

Common::Error Grub2Factory::CreateCommand(FileReader& reader, EntryPtr& out) {
  const std::string line = reader.GetString();
  StrTok tok(line);
  std::string word;
  Common::Error e = tok.NextOneOf(grub2_factory_cpp::kGrub2Blanks, word);
  if (e.Failed()) return MakeError(COMMON_LOCATION, kWrongKind, e);
  if (word != "set") return MakeCommand(line, out);
  std::string name;
  e = tok.Next("=", name);
  // "set x" without "=" is valid GRUB 2 (it shows the variable) but is no
  // assignment: the line stays text.
  if (e.Failed()) return MakeError(COMMON_LOCATION, kWrongKind, e);
  std::string value;
  (void)tok.GetRestOfString(value);  // nothing after "=": the empty value
  auto variable = CommandImpl::CreateVariable(line, true, name, value);
  out = variable;
  return ValidateCommand(*variable);
}

Common::Error Grub2Factory::ValidateCommand(const CommandImpl& command) {
  if (!command.IsVariable()) return CommonFactory::ValidateCommand(command);
  std::string name;
  Common::Error e = command.GetName(name);
  if (e.Failed()) return e;
  if (name == "root") return CommonFactory::ValidateCommand(command);
  return {};
}

Common::Error Grub2Factory::ToString(const CommandImpl& command, std::string& out) {
  if (!command.IsVariable()) return CommonFactory::ToString(command, out);
  std::string name = command.LiteralName();
  if (name.empty()) {
    Common::Error e = TypeToName(command.Type(), name);
    if (e.Failed()) return e;
  }
  if (command.Values().empty()) return MakeError(COMMON_LOCATION, kInvalidMenu);
  out = command.Indent() + "set " + name + "=" + command.Values().front();
  return {};
}

std::string Grub2Factory::QuoteTitle(const std::string& title) {
  std::string quoted = "'";
  for (char c : title) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

Common::Error Grub2Factory::CreateMenuEntity(FileReader& reader, EntryPtr& out) {
  const std::string line = reader.GetString();
  const grub2_factory_cpp::Grub2Header h = grub2_factory_cpp::ParseHeader(line);
  if (h.kind == grub2_factory_cpp::HeaderKind::NotHeader) return h.error;
  if (h.kind == grub2_factory_cpp::HeaderKind::Unmodelled) {
    out = StringEntry::Create(line);
    return {};
  }
  // The open entries, outermost first: nesting is read with this stack,
  // never by recursion, and is bounded.
  std::vector<std::shared_ptr<MenuEntryImpl>> open{grub2_factory_cpp::NewEntry(line, h)};
  out = open.front();
  while (reader.Next()) {
    const std::string next = reader.GetString();
    // A line whose first word is "}" closes the block, and is kept as read.
    if (FirstWord(next) == "}") {
      open.back()->AppendParsed(CommandImpl::CreateEndMarker(next, true));
      open.pop_back();
      if (open.empty()) return {};
      continue;
    }
    const grub2_factory_cpp::Grub2Header nested = grub2_factory_cpp::ParseHeader(next);
    if (nested.kind == grub2_factory_cpp::HeaderKind::Header) {
      if (open.size() >= kMaxNesting) return Common::Error(COMMON_LOCATION, kTooLarge, TEXT_GRUB_TOO_DEEP);
      auto child = grub2_factory_cpp::NewEntry(next, nested);
      open.back()->AppendParsed(child);
      open.push_back(std::move(child));
      continue;
    }
    EntryPtr entry;
    if (nested.kind == grub2_factory_cpp::HeaderKind::Unmodelled) {
      entry = StringEntry::Create(next);
    } else {
      Common::Error e = CreateCommand(reader, entry);
      if (!e.IsSuccess()) {
        if (e.GetCode() != kWrongKind && e.GetCode() != kNotACommand) return e;
        e = CreateString(reader, entry);
        if (e.Failed()) return e;
      }
    }
    open.back()->AppendParsed(std::move(entry));
  }
  // The file ended inside the block: the entry has no end marker (one is
  // written when it is rendered), unless the input failed.
  return reader.GetError();
}

Common::Error Grub2Factory::ToString(const MenuEntryImpl& entry, std::string& out) {
  const CommandImpl* header = nullptr;
  Common::Error e = FindHeader(entry, header);
  if (e.Failed()) return e;
  std::string text;
  if (header->HasLine()) {
    text = header->GetLine();
  } else {
    const std::vector<std::string>& v = header->Values();
    if (v.size() < 3) return MakeError(COMMON_LOCATION, kInvalidMenu);
    text = "menuentry " + QuoteTitle(v[0]);
    if (v[2].empty() || !grub2_factory_cpp::IsBlank(v[2].front())) text += " ";
    text += v[2];
    if (!grub2_factory_cpp::IsBlank(text.back())) text += " ";
    text += "{";
  }
  const EntryList& list = entry.Entries();
  if (list.size() > 1) {
    std::string body;
    e = CommonFactory::ToString(std::next(list.begin()), list.end(), body);
    if (e.Failed()) return e;
    text += GetEndLine() + body;
  }
  out = std::move(text);
  return {};
}

}  // namespace Grub
