#pragma once

// A GRUB configuration in memory: a GRUB legacy menu file (menu.lst,
// grub.conf) or a GRUB 2 grub.cfg as an ordered list of top-level entries.
//
// Three kinds of entries: plain text (a line kept as read: comments, blank
// lines, lines that are no known command), commands (a keyword or a literal
// name with values) and menu entries (a header command followed by the
// entry's own entries). The model knows no syntax: every entry is bound to a
// grammar (grub_factory.h) that names command types and renders entries. An
// entry that still holds the line it was read from is written back exactly
// as read; one changed or made in memory is rendered by its grammar. A menu
// entry keeps its header line in its header command, so an entry whose
// header was not changed keeps it too.
//
// Nothing here throws: every fallible operation returns a Common::Error
// (grub_error.h), empty for success.

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

class ri_file;

namespace Grub {

enum GrubVersion { GrubLegacy = 0, Grub2 = 1 };

// Entry kinds, as GetType answers them.
constexpr int kEntryCommand = 0;
constexpr int kEntryText = 1;
constexpr int kEntryMenu = 2;

class StringEntry;
using EntryPtr = std::shared_ptr<StringEntry>;
using EntryList = std::list<EntryPtr>;
using EntryIterator = EntryList::iterator;
using EntryConstIterator = EntryList::const_iterator;

class StringEntry {
 public:
  virtual ~StringEntry();
  [[nodiscard]] virtual Common::Error ToString(std::string& out) const = 0;
  virtual int GetType() const = 0;

  // A plain-text entry holding `text`, bound to no grammar.
  static std::shared_ptr<StringEntry> Create(const std::string& text);
};

class Command : public StringEntry {
 public:
  // The numbers of CommandTypeInternal (grub_factory.h).
  enum CommandType {
    CmdKernel = 0,
    CmdInitrd = 1,
    CmdChainloader = 2,
    CmdFind = 3,
    CmdTitle = 4,
    CmdRoot = 5,
    CmdNamed = 6,
    CmdDefault = 7,
    CmdEntryEnd = 8,
    CmdTimeout = 9,
    CmdLinux16 = 10,
  };

  [[nodiscard]] virtual Common::Error GetName(std::string& name) const = 0;
  [[nodiscard]] virtual Common::Error GetValues(std::vector<std::string>& values) const = 0;
  // Replaces the values. A command read from a line that shows each old
  // value as a word keeps that line with the changed words replaced (or
  // taken out) where they stand; any other is marked changed and rendered
  // by its grammar.
  [[nodiscard]] virtual Common::Error SetValues(const std::vector<std::string>& values) = 0;
  virtual CommandType GetCommandType() const = 0;

  // A command made in memory. Its values are `first`, `second`, `third`,
  // each taken only while it and every value before it are non-empty.
  static std::shared_ptr<Command> Create(CommandType type, const std::string& first, const std::string& second,
                                         const std::string& third);
  static std::shared_ptr<Command> Create(const std::string& name, const std::string& first,
                                         const std::string& second, const std::string& third);
  // A GRUB 2 variable assignment ("set name=value").
  static std::shared_ptr<Command> CreateVariable(const std::string& name, const std::string& value);
};

class MenuEntry : public StringEntry {
 public:
  virtual EntryIterator Begin() = 0;
  virtual EntryIterator End() = 0;
  [[nodiscard]] virtual Common::Error Erase(EntryIterator position) = 0;
  // Stores a copy of `entry` bound to this entry's grammar before
  // `position`; at the end, a closing end marker stays last.
  [[nodiscard]] virtual Common::Error Add(EntryIterator position, const StringEntry& entry) = 0;
  // The first command of this entry's own list (not of nested entries) of
  // the type, or of the name; kNotFound with `found` at End().
  [[nodiscard]] virtual Common::Error FindCommand(Command::CommandType type, EntryIterator& found) = 0;
  [[nodiscard]] virtual Common::Error FindCommand(const std::string& name, EntryIterator& found) = 0;

  // A menu entry titled `title` (header values: the title, a double quote
  // and empty options).
  static std::shared_ptr<MenuEntry> Create(const std::string& title);
};

class Config {
 public:
  virtual ~Config();
  virtual EntryIterator Begin() = 0;
  virtual EntryIterator End() = 0;
  [[nodiscard]] virtual Common::Error Erase(EntryIterator position) = 0;
  [[nodiscard]] virtual Common::Error Add(EntryIterator position, const StringEntry& entry) = 0;
  // Top-level searches only; commands of menu entries are found through the
  // menu entry.
  [[nodiscard]] virtual Common::Error FindCommand(Command::CommandType type, EntryIterator& found) = 0;
  [[nodiscard]] virtual Common::Error FindCommand(const std::string& name, EntryIterator& found) = 0;
  // The grammar's version; GrubLegacy while no grammar is bound.
  virtual GrubVersion GetVersion() const = 0;
  // Binds the configuration to a new grammar of `version` (0 or 1; other
  // values change nothing). Entries already stored keep their grammar.
  [[nodiscard]] virtual Common::Error ConvertTo(GrubVersion version) = 0;
  // The whole text. On any failure `text` is left empty: a configuration
  // that cannot be rendered whole is never handed out in part.
  [[nodiscard]] virtual Common::Error ToString(std::string& text) const = 0;

  // Reads a configuration (the version chosen from the content, or given).
  // `out` is replaced by the new configuration at once; on failure it holds
  // what was read before the failing line.
  [[nodiscard]] static Common::Error Parse(ri_file& file, std::shared_ptr<Config>& out);
  [[nodiscard]] static Common::Error Parse(ri_file& file, GrubVersion version, std::shared_ptr<Config>& out);
  [[nodiscard]] static Common::Error Parse(const std::string& text, std::shared_ptr<Config>& out);
  [[nodiscard]] static Common::Error Parse(const std::string& text, GrubVersion version,
                                           std::shared_ptr<Config>& out);
  // An empty configuration of `version`.
  static std::shared_ptr<Config> Create(GrubVersion version);
};

// The one-line tokeniser of the grammars. Knows no quoting or escaping.
// Every operation moves the position, also the const ones.
class StrTok {
 public:
  static constexpr std::size_t npos = std::string::npos;

  // Starts after the leading blanks and tabs.
  explicit StrTok(std::string text);

  // Moves to the first character at or after the position that is not in
  // `set`; returns the new position (npos when there is none).
  std::size_t TrimLeft(const std::string& set) const;
  // The text up to the next character of `set`; the position moves past the
  // whole run of delimiters. No delimiter: the rest of the text (empty at
  // the end) with kNotFound.
  [[nodiscard]] Common::Error NextOneOf(const std::string& set, std::string& token) const;
  // The text up to the next occurrence of `delimiter`; the position moves one
  // character past its start. No delimiter: as NextOneOf.
  [[nodiscard]] Common::Error Next(const std::string& delimiter, std::string& token) const;
  // The rest of the text from the position (which does not move); kNotFound
  // when nothing is left.
  [[nodiscard]] Common::Error GetRestOfString(std::string& rest) const;

  std::size_t Position() const { return m_position; }
  const std::string& Text() const { return m_text; }

 private:
  // At or past the end: clears `token`, parks the position at npos.
  bool Exhausted(std::string& token) const;
  // The token from the position up to `found` (npos: the rest, with
  // kNotFound); the position moves one past `found`.
  Common::Error TakeUntil(std::size_t found, std::string& token) const;

  std::string m_text;
  mutable std::size_t m_position;
};

}  // namespace Grub
