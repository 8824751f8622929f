#pragma once

// The grammar of one GRUB version: the command factory. It turns the
// reader's current line into an entry (with the lines that follow, for a
// menu entry), names command types, and renders entries that no longer
// hold the line they were read from. CommonFactory holds what both
// grammars share; Grub2Factory reads grub.cfg, GrubLegacyFactory menu.lst.

#include <memory>
#include <string>

#include "grub_parser/file_utils.h"
#include "grub_parser/grub_entries.h"

namespace Grub {

struct CommandTypeAndName {
  CommandTypeInternal type;
  const char* name;
};

class CommonFactory {
 public:
  CommonFactory() = default;
  CommonFactory(const CommonFactory&) = delete;
  CommonFactory& operator=(const CommonFactory&) = delete;
  virtual ~CommonFactory();

  // A plain-text entry of the current line; always succeeds.
  [[nodiscard]] virtual Common::Error CreateString(FileReader& reader, EntryPtr& out);
  // A command of the current line: the first word (followed by a blank or a
  // tab) names it, the further words are its values. kWrongKind when no
  // blank follows the first word, kNotACommand for a comment or a name that
  // is no keyword (`out` then still holds the untyped command).
  [[nodiscard]] virtual Common::Error CreateCommand(FileReader& reader, EntryPtr& out);
  // A menu entry starting at the current line, with its lines.
  [[nodiscard]] virtual Common::Error CreateMenuEntity(FileReader& reader, EntryPtr& out) = 0;
  // A command that no longer holds its line.
  [[nodiscard]] virtual Common::Error ToString(const CommandImpl& command, std::string& out);
  [[nodiscard]] virtual Common::Error ToString(const MenuEntryImpl& entry, std::string& out) = 0;
  // Types a CmdNamed command whose name is a keyword; kNotACommand else.
  [[nodiscard]] virtual Common::Error ValidateCommand(const CommandImpl& command);
  virtual GrubVersion GetVersion() const = 0;
  [[nodiscard]] virtual Common::Error NameToType(const std::string& name, CommandTypeInternal& type) const;
  [[nodiscard]] virtual Common::Error TypeToName(CommandTypeInternal type, std::string& name) const;

  // "\n" or "\r\n" by the style.
  std::string GetEndLine() const;
  EndLineStyle GetEndLineStyle() const { return m_endLine; }
  void SetEndLineStyle(EndLineStyle style) { m_endLine = style; }
  [[nodiscard]] Common::Error SetEndline(FileReader& reader);
  // Whether the entry can boot something: a header command and one of
  // chainloader, kernel (linux) and linux16 in its own list. For the
  // detectors; rendering does not ask it.
  [[nodiscard]] static Common::Error ValidateMenu(const MenuEntryImpl& entry);
  // The entries' texts joined by the end of line (none after the last). On
  // a failure `out` is left empty and the first failure is returned.
  [[nodiscard]] Common::Error ToString(EntryConstIterator first, EntryConstIterator last, std::string& out);

 protected:
  // Lookups in one table, then in the common table.
  static Common::Error LookUpName(const CommandTypeAndName* table, std::size_t count, const std::string& name,
                                  CommandTypeInternal& type);
  static Common::Error LookUpType(const CommandTypeAndName* table, std::size_t count, CommandTypeInternal type,
                                  std::string& name);
  // The common rules of CreateCommand over `line`.
  Common::Error MakeCommand(const std::string& line, EntryPtr& out);
  // The header line of `entry`: the line read while the header is
  // unchanged; kInvalidMenu without a header.
  static Common::Error FindHeader(const MenuEntryImpl& entry, const CommandImpl*& header);

 private:
  EndLineStyle m_endLine = EndLineLf;
};

class Grub2Factory : public CommonFactory {
 public:
  [[nodiscard]] Common::Error CreateCommand(FileReader& reader, EntryPtr& out) override;
  [[nodiscard]] Common::Error CreateMenuEntity(FileReader& reader, EntryPtr& out) override;
  [[nodiscard]] Common::Error ToString(const CommandImpl& command, std::string& out) override;
  [[nodiscard]] Common::Error ToString(const MenuEntryImpl& entry, std::string& out) override;
  using CommonFactory::ToString;
  [[nodiscard]] Common::Error ValidateCommand(const CommandImpl& command) override;
  GrubVersion GetVersion() const override { return Grub2; }
  [[nodiscard]] Common::Error NameToType(const std::string& name, CommandTypeInternal& type) const override;
  [[nodiscard]] Common::Error TypeToName(CommandTypeInternal type, std::string& name) const override;

  // The title as GRUB 2 writes it in a regenerated header: in single
  // quotes, an apostrophe as '\''.
  static std::string QuoteTitle(const std::string& title);
};

class GrubLegacyFactory : public CommonFactory {
 public:
  [[nodiscard]] Common::Error CreateMenuEntity(FileReader& reader, EntryPtr& out) override;
  [[nodiscard]] Common::Error ToString(const MenuEntryImpl& entry, std::string& out) override;
  using CommonFactory::ToString;
  GrubVersion GetVersion() const override { return GrubLegacy; }
  [[nodiscard]] Common::Error NameToType(const std::string& name, CommandTypeInternal& type) const override;
  [[nodiscard]] Common::Error TypeToName(CommandTypeInternal type, std::string& name) const override;
};

// A new grammar of `version` (legacy for 0, GRUB 2 for anything else).
std::shared_ptr<CommonFactory> MakeFactory(GrubVersion version);

// One entry (a menu entry, a command or plain text, tried in this order) of
// the reader's current line.
[[nodiscard]] Common::Error CreateEntry(FileReader& reader, CommonFactory& factory, EntryPtr& out);
// `out` becomes a copy of `entry` bound to `factory` (possibly none).
[[nodiscard]] Common::Error DoClone(const StringEntry& entry, const std::shared_ptr<CommonFactory>& factory,
                                    EntryPtr& out);

// The first word of `line` (after blanks and tabs, up to the next blank or
// tab) and whether a blank or tab follows it.
std::string FirstWord(const std::string& line, bool* followed = nullptr);

}  // namespace Grub
