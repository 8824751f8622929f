#pragma once

// boot.ini, the NT loader's boot database, as an nt_boot_parser: an editor
// of the 8-bit text file "boot.ini" in the root of a system partition.
// Every edit replaces only the characters it must (comments, blank lines,
// unknown sections and commands, line ends and the switches behind an
// entry's name stay byte for byte) and rewrites the whole file at once.
//
// The grammar: lines end at LF, a CR directly before it belongs to the line
// end, the last line may have none; blanks are space and tab; ";" first
// makes a comment, "[" a section header; any other line is a command, its
// value after an optional "=". Section and command names compare without
// regard to ASCII case, and only the first section of a name is used.
// "[boot loader]" holds "timeout", "default" and the saved copies
// "kestromtimeout" and "kestromdefault"; "[operating systems]" holds the
// entries, an ARC path or a DOS path = "name" switches.
//
// The file is read once, when the parser is made. A write goes to a new
// file beside it that then replaces boot.ini, so a failed write leaves the
// old file whole; its DOS attributes (read-only, hidden, system) come back
// on every path. An edit whose write failed is not kept in memory either.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "products/kiv/cfg_os/nt_boot.h"

class rio_dir;

namespace kiv {

// A larger boot.ini is no boot.ini the loader reads; it opens as an empty
// database instead of being read into memory.
constexpr long long kBootiniMaxSize = 1ll << 20;

// The name of the file a write goes to before it replaces boot.ini.
extern const unsigned short kBootiniTemporaryName[];

class bootini_entry_impl;

// Two offsets into the text, kept correct through every edit: the start of
// the line after an entry's line, and the start of the entry's line.
struct bootini_entry_struct {
  unsigned int nextLine = 0;
  unsigned int lineStart = 0;
};

class bootini_parser_impl : public nt_boot_parser {
 public:
  // `dir` holds boot.ini; the parser opens a handle of its own on it.
  explicit bootini_parser_impl(rio_dir* dir);
  ~bootini_parser_impl() override;
  bootini_parser_impl(const bootini_parser_impl&) = delete;
  bootini_parser_impl& operator=(const bootini_parser_impl&) = delete;

  std::shared_ptr<nt_boot_entry> GetDefault() override;
  std::shared_ptr<nt_boot_entry> GetBootmanagerEntry() override { return nullptr; }
  bool SetDefault(const nt_boot_entry* entry) override;
  bool SetDefaultRestorable(const nt_boot_entry* entry) override;
  bool SetDefaultOnce(const nt_boot_entry*) override { return false; }
  bool RestoreDefault() override;
  bool SetTimeout(unsigned int seconds) override;
  bool SetTimeoutRestorable(unsigned int seconds) override;
  bool RestoreTimeout() override;
  std::unique_ptr<nt_boot_iterator> GetIterator() override;
  Common::Error CreateNewBootEntry(const wstring& name, std::shared_ptr<nt_boot_entry>& entry) override;
  Common::Error FindEntry(const partition_info& partition, std::shared_ptr<nt_boot_entry>& entry) override;
  // By the version digit of the directory's "ntldr", read once.
  number_order GetNumberOrder() override;

  // ---- the primitives the operations above and the entries use ----
  // The "default" line names the entry's key (any letter case).
  bool IsDefault(const nt_boot_entry& entry) const;
  // The value of the first matching command of the first such section.
  bool GetCommand(const std::string& section, const std::string& command, std::string& value) const;
  // Each returns the number of lines changed; a line counts only once its
  // write succeeded, and the walk stops at a failed write. A line that
  // already holds the value is left alone and not counted.
  unsigned int SetCommand(const std::string& section, const std::string& command, const std::string& value,
                          bool once);
  unsigned int RenameCommand(const std::string& section, const std::string& command,
                             const std::string& newCommand, bool once);
  unsigned int RemoveCommand(const std::string& section, const std::string& command, bool once);
  // A copy of the first matching line, renamed, directly behind it; on a
  // last line without line end the file's own line end goes between.
  bool CloneCommand(const std::string& section, const std::string& command, const std::string& newCommand);
  // Rewrites the entry's line with the new key: key="name", whatever
  // followed the last double quote staying behind it.
  bool SetEntry(bootini_entry_impl& entry, const std::string& newKey);
  // Appends a positions record; its index.
  std::size_t AddEntry(unsigned int nextLine, unsigned int lineStart);
  const bootini_entry_struct* Position(std::size_t index) const;
  void SetPosition(std::size_t index, unsigned int nextLine, unsigned int lineStart);
  // Moves every offset above `at` by `delta`.
  void ChangePositions(unsigned int at, long long delta);

  const std::string& Text() const { return m_text; }

 private:
  // Writes the new text; on success it becomes the text and the offsets
  // move. Nothing changes on failure.
  bool Commit(std::string& text, unsigned int at, long long delta);
  bool WriteFile(const std::string& text);
  bool WriteWhole(const unsigned short* name, const std::string& text);

  std::unique_ptr<rio_dir> m_dir;
  std::string m_text;
  std::vector<bootini_entry_struct> m_positions;
  std::optional<number_order> m_order;
};

class bootini_entry_impl : public nt_boot_entry {
 public:
  // Reads the line at the record's line start.
  bootini_entry_impl(bootini_parser_impl& parser, std::size_t record);

  wstring GetName() const override { return m_name; }
  bool IsPartitionOnBoot(partition_data_type) const override { return false; }
  bool GetDiskBiosNumber(partition_data_type type, unsigned int& number) const override;
  bool SetDiskBiosNumber(partition_data_type type, unsigned int number) override;
  bool GetDiskNtSerial(partition_data_type type, unsigned int& serial) const override;
  bool SetDiskNtSerial(partition_data_type type, unsigned int serial) override;
  bool GetPartitionBegin(partition_data_type, unsigned long long&) const override { return false; }
  bool SetPartitionBegin(partition_data_type, unsigned long long) override { return false; }
  bool GetPartitionNumber(partition_data_type type, unsigned int& number) const override;
  bool SetPartitionNumber(partition_data_type type, unsigned int number) override;
  bool GetPartitionGuid(partition_data_type, GUID&) const override { return false; }
  bool SetPartitionGuid(partition_data_type, const GUID&) override { return false; }
  bool GetDiskGuid(partition_data_type, GUID&) const override { return false; }
  bool SetDiskGuid(partition_data_type, const GUID&) override { return false; }
  bool GetLoaderType(BootType&) const override { return false; }
  bool SetLoaderType(BootType) override { return false; }
  std::string GetSystemRootIdentifier() const override { return m_key; }
  wstring GetSystemRoot() const override;
  wstring GetBootsectorFile() const override;
  bool IsNtKernelEntry() const override;
  bool IsNtldrEntry() const override { return false; }
  bool IsBootsectorEntry() const override;
  // A blank line of the section is an entry that can start nothing.
  bool IsAnyPossibleBootEntry() const override { return !m_key.empty(); }
  Common::Error MergeEntry(std::shared_ptr<nt_boot_entry>& other) override;

  // The key as held: the line's command in lower case.
  const std::string& Key() const { return m_key; }
  std::size_t Record() const { return m_record; }
  // Characters of the line a rewrite replaces.
  unsigned int Length() const { return m_length; }
  // After a successful SetEntry.
  void Rewritten(const std::string& key, unsigned int length) {
    m_key = key;
    m_length = length;
  }

 private:
  bool SetComponent(partition_data_type type, const char* word, unsigned int radix, unsigned int value);

  bootini_parser_impl* m_parser;
  std::string m_key;
  wstring m_name;
  std::size_t m_record;
  unsigned int m_length = 0;
};

// A new parser over "boot.ini" of the directory; null when `dir` is null or
// the file cannot be opened for reading there.
std::unique_ptr<nt_boot_parser> OpenBootini(rio_dir* dir);

}  // namespace kiv
