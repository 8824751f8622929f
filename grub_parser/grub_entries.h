#pragma once

// The implementations behind the interfaces of grub_config.h, shared by the
// grammars (grub_factory.h) and the parser (grub_parser.h).

#include <memory>
#include <string>
#include <vector>

#include "grub_parser/grub_config.h"

namespace Grub {

class CommonFactory;

// The kind of a command; the same numbers as Command::CommandType.
enum CommandTypeInternal : unsigned int {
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

// The grammar binding every entry carries, and the line the entry was read
// from. An entry that holds its line is unchanged and is written back as
// that line; SetChanged drops it, so the grammar renders the entry.
class FactorySetter {
 public:
  FactorySetter() = default;
  // `held`: the entry was read from `line` (which may be empty: a legacy
  // entry's closing blank line).
  FactorySetter(std::string line, bool held) : m_line(std::move(line)), m_hasLine(held) {}
  FactorySetter(const FactorySetter&) = default;
  FactorySetter& operator=(const FactorySetter&) = delete;
  virtual ~FactorySetter();

  // A deep copy of the entry, owned by the caller.
  virtual std::unique_ptr<StringEntry> Clone() const = 0;
  [[nodiscard]] virtual Common::Error SetFactory(std::shared_ptr<CommonFactory> factory);

  bool IsChanged() const { return !m_hasLine; }
  void SetChanged() {
    m_hasLine = false;
    m_line.clear();
  }
  bool HasLine() const { return m_hasLine; }
  const std::string& GetLine() const { return m_line; }
  const std::shared_ptr<CommonFactory>& GetFactory() const { return m_factory; }

 protected:
  std::shared_ptr<CommonFactory> m_factory;
  std::string m_line;
  bool m_hasLine = false;
};

class StringEntryImpl : public StringEntry, public FactorySetter {
 public:
  explicit StringEntryImpl(std::string text) : FactorySetter(std::move(text), true) {}
  [[nodiscard]] Common::Error ToString(std::string& out) const override;
  int GetType() const override { return kEntryText; }
  std::unique_ptr<StringEntry> Clone() const override;
  const std::string& Text() const { return m_line; }
};

class CommandImpl : public Command, public FactorySetter {
 public:
  // Typed by a keyword: no literal name.
  CommandImpl(std::string line, bool held, CommandTypeInternal type, std::vector<std::string> values);
  // Kept by its literal name (CmdNamed until validated).
  CommandImpl(std::string line, bool held, std::string name, std::vector<std::string> values);

  [[nodiscard]] Common::Error ToString(std::string& out) const override;
  int GetType() const override { return kEntryCommand; }
  [[nodiscard]] Common::Error GetName(std::string& name) const override;
  [[nodiscard]] Common::Error GetValues(std::vector<std::string>& values) const override;
  [[nodiscard]] Common::Error SetValues(const std::vector<std::string>& values) override;
  CommandType GetCommandType() const override { return static_cast<CommandType>(m_type); }
  std::unique_ptr<StringEntry> Clone() const override;

  // Types the command by `factory`'s keywords; on failure nothing changes.
  // Does not mark the command changed.
  [[nodiscard]] Common::Error NameToType(const CommonFactory& factory) const;
  [[nodiscard]] Common::Error Validate();

  // A variable ("set name=value") with its single value, kept even empty.
  static std::shared_ptr<CommandImpl> CreateVariable(std::string line, bool held, std::string name,
                                                     std::string value);
  // An end marker: `line` held as read ("}", or a legacy blank line).
  static std::shared_ptr<CommandImpl> CreateEndMarker(std::string line, bool held);
  // A legacy entry's end where the file has no line for it (the next title
  // or the end of the file followed): it is written as nothing.
  static std::shared_ptr<CommandImpl> CreateImplicitEnd();

  CommandTypeInternal Type() const { return m_type; }
  const std::string& LiteralName() const { return m_name; }
  bool IsVariable() const { return m_variable; }
  bool IsImplicitEnd() const { return m_implicitEnd; }
  const std::vector<std::string>& Values() const { return m_values; }
  // The blanks and tabs the line read began with; a regenerated line keeps
  // them.
  const std::string& Indent() const { return m_indent; }

 private:
  mutable std::string m_name;
  bool m_variable = false;
  bool m_implicitEnd = false;
  std::vector<std::string> m_values;
  mutable CommandTypeInternal m_type;
  std::string m_indent;
};

class MenuEntryImpl : public MenuEntry, public FactorySetter {
 public:
  // A menu entry with a new header command of the three values.
  MenuEntryImpl(const std::string& title, const std::string& quote, const std::string& options);
  // A menu entry read from a file: its header command holds the header line.
  explicit MenuEntryImpl(std::shared_ptr<CommandImpl> header);

  [[nodiscard]] Common::Error ToString(std::string& out) const override;
  int GetType() const override { return kEntryMenu; }
  EntryIterator Begin() override { return m_entries.begin(); }
  EntryIterator End() override { return m_entries.end(); }
  [[nodiscard]] Common::Error Erase(EntryIterator position) override;
  [[nodiscard]] Common::Error Add(EntryIterator position, const StringEntry& entry) override;
  [[nodiscard]] Common::Error FindCommand(Command::CommandType type, EntryIterator& found) override;
  [[nodiscard]] Common::Error FindCommand(const std::string& name, EntryIterator& found) override;
  std::unique_ptr<StringEntry> Clone() const override;
  [[nodiscard]] Common::Error SetFactory(std::shared_ptr<CommonFactory> factory) override;

  [[nodiscard]] Common::Error AddLast(const StringEntry& entry);
  [[nodiscard]] Common::Error FindCommand(CommandTypeInternal type, EntryConstIterator& found) const;
  [[nodiscard]] Common::Error FindCommand(CommandTypeInternal type, EntryIterator& found);
  [[nodiscard]] Common::Error Validate() const;

  // Appends an entry the parser made (stored as it is, not copied).
  void AppendParsed(EntryPtr entry) { m_entries.push_back(std::move(entry)); }
  const EntryList& Entries() const { return m_entries; }
  // 1 for an entry without nested menu entries. Trees are kept at most
  // kMaxNesting + 1 deep (Add refuses deeper ones), so this recursion and
  // the recursions of cloning, binding and rendering stay bounded.
  std::size_t Depth() const;

 private:
  mutable EntryList m_entries;
};

class ConfigImpl : public Config {
 public:
  ConfigImpl() = default;

  EntryIterator Begin() override { return m_entries.begin(); }
  EntryIterator End() override { return m_entries.end(); }
  [[nodiscard]] Common::Error Erase(EntryIterator position) override;
  [[nodiscard]] Common::Error Add(EntryIterator position, const StringEntry& entry) override;
  [[nodiscard]] Common::Error FindCommand(Command::CommandType type, EntryIterator& found) override;
  [[nodiscard]] Common::Error FindCommand(const std::string& name, EntryIterator& found) override;
  GrubVersion GetVersion() const override;
  [[nodiscard]] Common::Error ConvertTo(GrubVersion version) override;
  [[nodiscard]] Common::Error ToString(std::string& text) const override;

  [[nodiscard]] Common::Error AddLast(const StringEntry& entry);
  const std::shared_ptr<CommonFactory>& GetFactory() const { return m_factory; }
  // Whether the text ends with an end of line (the file's last line had
  // one); ToString then writes one after the last entry.
  void SetFinalEndLine(bool final_end_line) { m_finalEndLine = final_end_line; }
  bool FinalEndLine() const { return m_finalEndLine; }

 private:
  EntryList m_entries;
  std::shared_ptr<CommonFactory> m_factory;
  bool m_finalEndLine = false;
};

// Searches of a list (from its first entry, whatever `found` held).
[[nodiscard]] Common::Error GetCommandByType(EntryList& list, CommandTypeInternal type, EntryIterator& found);
[[nodiscard]] Common::Error GetCommandByName(EntryList& list, const std::string& name, EntryIterator& found);

}  // namespace Grub
