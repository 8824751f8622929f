// The GRUB legacy grammar (menu.lst, grub.conf): an entry starts at a
// "title" line and takes the lines up to an empty line, the next title line
// or the end of the file.

#include "grub_parser/grub_error.h"
#include "grub_parser/grub_factory.h"

namespace Grub {

namespace grub_legacy_factory_cpp { namespace {

const CommandTypeAndName kLegacyKeywords[] = {
    {CmdKernel, "kernel"}, {CmdFind, "find"}, {CmdTitle, "title"},
    {CmdEntryEnd, ""},     {CmdRoot, "root"}, {CmdRoot, "rootnoverify"},
};

const std::string kLegacyBlanks = " \t";

// The title of a title line; false for any other line. "title" followed
// only by blanks has no title: the line stays text.
bool ReadTitle(const std::string& line, std::string& title) {
  StrTok tok(line);
  std::string word;
  if (tok.NextOneOf(kLegacyBlanks, word).Failed() || word != "title") return false;
  return tok.GetRestOfString(title).IsSuccess();
}

} }  // namespace grub_legacy_factory_cpp

Common::Error GrubLegacyFactory::NameToType(const std::string& name, CommandTypeInternal& type) const {
  if (LookUpName(grub_legacy_factory_cpp::kLegacyKeywords, std::size(grub_legacy_factory_cpp::kLegacyKeywords), name, type).IsSuccess()) return {};
  return CommonFactory::NameToType(name, type);
}

Common::Error GrubLegacyFactory::TypeToName(CommandTypeInternal type, std::string& name) const {
  if (LookUpType(grub_legacy_factory_cpp::kLegacyKeywords, std::size(grub_legacy_factory_cpp::kLegacyKeywords), type, name).IsSuccess()) return {};
  return CommonFactory::TypeToName(type, name);
}

Common::Error GrubLegacyFactory::CreateMenuEntity(FileReader& reader, EntryPtr& out) {
  const std::string line = reader.GetString();
  {
    StrTok tok(line);
    std::string word;
    Common::Error e = tok.NextOneOf(grub_legacy_factory_cpp::kLegacyBlanks, word);
    if (e.Failed()) return MakeError(COMMON_LOCATION, kWrongKind, e);
    if (word != "title") return MakeError(COMMON_LOCATION, kWrongKind);
  }
  std::string title;
  if (!grub_legacy_factory_cpp::ReadTitle(line, title)) {
    out = StringEntry::Create(line);
    return {};
  }
  auto entry = std::make_shared<MenuEntryImpl>(
      std::make_shared<CommandImpl>(line, true, CmdTitle, std::vector<std::string>{title, "\"", std::string()}));
  out = entry;
  while (reader.Next()) {
    const std::string next = reader.GetString();
    if (next.empty()) {
      entry->AppendParsed(CommandImpl::CreateEndMarker(std::string(), true));
      return {};
    }
    // The next entry is known by its first line alone; the caller reads it
    // again.
    std::string nextTitle;
    if (grub_legacy_factory_cpp::ReadTitle(next, nextTitle)) {
      reader.SetPosition(reader.SavePosition());
      entry->AppendParsed(CommandImpl::CreateImplicitEnd());
      return reader.GetError();
    }
    EntryPtr item;
    Common::Error e = CreateCommand(reader, item);
    if (!e.IsSuccess()) {
      if (e.GetCode() != kWrongKind && e.GetCode() != kNotACommand) return e;
      e = CreateString(reader, item);
      if (e.Failed()) return e;
    }
    entry->AppendParsed(std::move(item));
  }
  if (reader.Failed()) return reader.GetError();
  entry->AppendParsed(CommandImpl::CreateImplicitEnd());
  return {};
}

Common::Error GrubLegacyFactory::ToString(const MenuEntryImpl& entry, std::string& out) {
  const CommandImpl* header = nullptr;
  Common::Error e = FindHeader(entry, header);
  if (e.Failed()) return e;
  std::string text;
  if (header->HasLine()) {
    text = header->GetLine();
  } else {
    if (header->Values().empty()) return MakeError(COMMON_LOCATION, kInvalidMenu);
    text = "title " + header->Values().front();
  }
  const EntryList& list = entry.Entries();
  auto last = list.end();
  // An end that stands for no line of the file is written as nothing.
  if (list.size() > 1) {
    const auto* end = dynamic_cast<const CommandImpl*>(list.back().get());
    if (end && end->IsImplicitEnd()) --last;
  }
  auto first = list.begin();
  if (first != last) ++first;
  if (first != last) {
    std::string body;
    e = CommonFactory::ToString(first, last, body);
    if (e.Failed()) return e;
    text += GetEndLine() + body;
  }
  out = std::move(text);
  return {};
}

}  // namespace Grub
