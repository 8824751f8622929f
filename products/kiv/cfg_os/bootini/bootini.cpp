#include "products/kiv/cfg_os/bootini/bootini.h"

#include <cctype>

#include "common/numbers.h"
#include "common/text.h"
#include "file/file.h"
#include "file/file_error.h"
#include "products/kiv/cfg_os/nt_version.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv {

const unsigned short kBootiniTemporaryName[] = {u'b', u'o', u'o', u't', u'i', u'n', u'i', u'.', u'k', u't', u'm', 0};

namespace bootini_cpp { namespace {

const unsigned short kBootiniName[] = {u'b', u'o', u'o', u't', u'.', u'i', u'n', u'i', 0};
const unsigned short kBootiniSelf[] = {u'.', 0};
const char kBootLoaderSection[] = "boot loader";
const char kOperatingSystemsSection[] = "operating systems";
const char kDefaultCommand[] = "default";
const char kTimeoutCommand[] = "timeout";
const char kSavedDefaultCommand[] = "kestromdefault";
const char kSavedTimeoutCommand[] = "kestromtimeout";
constexpr unsigned int kBootiniFirstBiosDisk = 0x80;
// The attributes that keep the loader's file from being replaced.
constexpr unsigned int kBootiniProtectingAttributes = 0x01 | 0x02 | 0x04;

// One line of the text: [start, end) without its line end; next is where
// the following line starts.
struct BootiniLine {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

bool BootiniGetLine(const std::string& text, std::size_t& pos, BootiniLine& line) {
  if (pos >= text.size()) return false;
  line.start = pos;
  const std::size_t lf = text.find('\n', pos);
  if (lf == std::string::npos) {
    line.end = line.next = text.size();
  } else {
    line.end = lf;
    line.next = lf + 1;
    if (line.end > line.start && text[line.end - 1] == '\r') --line.end;
  }
  pos = line.next;
  return true;
}

bool BootiniIsBlank(char c) { return c == ' ' || c == '\t'; }

std::size_t BootiniSkipBlanks(const std::string& text, std::size_t at, std::size_t end) {
  while (at < end && BootiniIsBlank(text[at])) ++at;
  return at;
}

std::size_t BootiniSkipBlanksBack(const std::string& text, std::size_t start, std::size_t end) {
  while (end > start && BootiniIsBlank(text[end - 1])) --end;
  return end;
}

char BootiniFirst(const std::string& text, const BootiniLine& line) {
  const std::size_t at = BootiniSkipBlanks(text, line.start, line.end);
  return at < line.end ? text[at] : '\0';
}

bool BootiniIsComment(const std::string& text, const BootiniLine& line) { return BootiniFirst(text, line) == ';'; }
bool BootiniIsSection(const std::string& text, const BootiniLine& line) { return BootiniFirst(text, line) == '['; }

std::string BootiniSectionName(const std::string& text, const BootiniLine& line) {
  std::size_t at = BootiniSkipBlanks(text, line.start, line.end) + 1;
  std::size_t close = text.find(']', at);
  if (close == std::string::npos || close > line.end) close = line.end;
  at = BootiniSkipBlanks(text, at, close);
  close = BootiniSkipBlanksBack(text, at, close);
  return text.substr(at, close - at);
}

// The command and value parts of a command line.
struct BootiniCommand {
  std::size_t commandStart = 0, commandEnd = 0;
  std::size_t valueStart = 0, valueEnd = 0;
};

BootiniCommand BootiniCommandOf(const std::string& text, const BootiniLine& line) {
  BootiniCommand c;
  c.commandStart = BootiniSkipBlanks(text, line.start, line.end);
  c.commandEnd = c.commandStart;
  while (c.commandEnd < line.end && !BootiniIsBlank(text[c.commandEnd]) && text[c.commandEnd] != '=') ++c.commandEnd;
  std::size_t at = BootiniSkipBlanks(text, c.commandEnd, line.end);
  if (at < line.end && text[at] == '=') at = BootiniSkipBlanks(text, at + 1, line.end);
  c.valueStart = at;
  c.valueEnd = BootiniSkipBlanksBack(text, at, line.end);
  return c;
}

std::string BootiniCommandName(const std::string& text, const BootiniLine& line) {
  const BootiniCommand c = BootiniCommandOf(text, line);
  return text.substr(c.commandStart, c.commandEnd - c.commandStart);
}

// The offset of the line after the section's header.
bool BootiniFindSection(const std::string& text, const std::string& name, std::size_t& pos) {
  std::size_t at = 0;
  BootiniLine line;
  while (BootiniGetLine(text, at, line)) {
    if (BootiniIsComment(text, line) || !BootiniIsSection(text, line)) continue;
    if (CompareIgnoreCase(BootiniSectionName(text, line), name)) {
      pos = line.next;
      return true;
    }
  }
  return false;
}

// The next command line of a section from `pos` (comments skipped); false
// at the next header or the end of the text.
bool BootiniNextCommandLine(const std::string& text, std::size_t& pos, BootiniLine& line) {
  while (BootiniGetLine(text, pos, line)) {
    if (BootiniIsComment(text, line)) continue;
    return !BootiniIsSection(text, line);
  }
  return false;
}

// The line end the file uses, for lines it gains.
std::string BootiniLineEnd(const std::string& text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string::npos) return "\r\n";  // a DOS file, as the loader writes it
  return lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

std::string BootiniLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class bootini_iterator_impl : public nt_boot_iterator {
 public:
  explicit bootini_iterator_impl(bootini_parser_impl& parser) : m_parser(parser) {
    std::size_t pos = 0;
    // The walk's place is a positions record, so edits of the entries it
    // hands out move it along.
    m_record = m_parser.AddEntry(0, 0);
    if (BootiniFindSection(m_parser.Text(), kOperatingSystemsSection, pos)) Read(pos);
  }
  void Prev() override {}
  void Next() override {
    if (!m_valid) return;
    Read(m_parser.Position(m_record)->nextLine);
    if (m_valid) ++m_steps;
  }
  bool Valid() const override { return m_valid; }
  std::unique_ptr<nt_boot_entry> GetEntry() override {
    if (!m_valid) return nullptr;
    const bootini_entry_struct* at = m_parser.Position(m_record);
    return std::make_unique<bootini_entry_impl>(m_parser, m_parser.AddEntry(at->nextLine, at->lineStart));
  }

 private:
  void Read(std::size_t pos) {
    BootiniLine line;
    m_valid = BootiniNextCommandLine(m_parser.Text(), pos, line);
    if (!m_valid) return;
    m_parser.SetPosition(m_record, static_cast<unsigned int>(line.next), static_cast<unsigned int>(line.start));
  }

  bootini_parser_impl& m_parser;
  std::size_t m_record = 0;
  bool m_valid = false;
  unsigned int m_steps = 0;
};

} }  // namespace bootini_cpp

// ---- parser ----

bootini_parser_impl::bootini_parser_impl(rio_dir* dir) {
  if (!dir) return;
  m_dir.reset(dir->OpenDir(bootini_cpp::kBootiniSelf));
  if (!m_dir) {
    (void)dir->GetError();  // no handle: an empty database
    return;
  }
  std::unique_ptr<ri_file> file(m_dir->OpenI(bootini_cpp::kBootiniName, false));
  if (!file) {
    (void)m_dir->GetError();  // unreadable: an empty database
    return;
  }
  const long long size = file->SeekEnd(0);
  if (file->IsErrorPending() || size <= 0) return;
  if (size > kBootiniMaxSize) {
    DebugTrace("boot.ini holds %lld bytes, more than a loader reads; it is taken as empty", size);
    return;
  }
  file->Seek(0);
  std::string text(static_cast<std::size_t>(size), '\0');
  unsigned long done = 0;
  file->Read(text.data(), static_cast<unsigned long>(size), done);
  if (!file->IsErrorPending() && done != static_cast<unsigned long>(size))
    file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  if (file->IsErrorPending()) {
    DebugTrace("boot.ini could not be read (0x%X); it is taken as empty", file->PeekError().GetCode());
    return;
  }
  m_text = std::move(text);
}

bootini_parser_impl::~bootini_parser_impl() = default;

std::shared_ptr<nt_boot_entry> bootini_parser_impl::GetDefault() {
  std::unique_ptr<nt_boot_iterator> it = GetIterator();
  for (; it && it->Valid(); it->Next()) {
    std::unique_ptr<nt_boot_entry> entry = it->GetEntry();
    if (entry && IsDefault(*entry)) return std::shared_ptr<nt_boot_entry>(std::move(entry));
  }
  return nullptr;
}

bool bootini_parser_impl::SetDefault(const nt_boot_entry* entry) {
  if (!entry) return false;
  return SetCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kDefaultCommand, entry->GetSystemRootIdentifier(), false) > 0;
}

bool bootini_parser_impl::SetDefaultRestorable(const nt_boot_entry* entry) {
  (void)RemoveCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kSavedDefaultCommand, false);  // none is fine
  if (!CloneCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kDefaultCommand, bootini_cpp::kSavedDefaultCommand)) return false;
  return SetDefault(entry);
}

bool bootini_parser_impl::RestoreDefault() {
  std::string saved;
  if (!GetCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kSavedDefaultCommand, saved)) return false;
  (void)RemoveCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kDefaultCommand, false);  // the saved line takes its place
  return RenameCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kSavedDefaultCommand, bootini_cpp::kDefaultCommand, false) > 0;
}

bool bootini_parser_impl::SetTimeout(unsigned int seconds) {
  char digits[24] = {};
  NumberToText(digits, seconds, kNumberTerminate);
  return SetCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kTimeoutCommand, digits, false) > 0;
}

bool bootini_parser_impl::SetTimeoutRestorable(unsigned int seconds) {
  (void)RemoveCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kSavedTimeoutCommand, false);  // none is fine
  if (!CloneCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kTimeoutCommand, bootini_cpp::kSavedTimeoutCommand)) return false;
  return SetTimeout(seconds);
}

bool bootini_parser_impl::RestoreTimeout() {
  std::string saved;
  if (!GetCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kSavedTimeoutCommand, saved)) return false;
  (void)RemoveCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kTimeoutCommand, false);  // the saved line takes its place
  return RenameCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kSavedTimeoutCommand, bootini_cpp::kTimeoutCommand, false) > 0;
}

std::unique_ptr<nt_boot_iterator> bootini_parser_impl::GetIterator() {
  return std::make_unique<bootini_cpp::bootini_iterator_impl>(*this);
}

Common::Error bootini_parser_impl::CreateNewBootEntry(const wstring&, std::shared_ptr<nt_boot_entry>&) {
  return MakeNtBootError(COMMON_LOCATION, kKivNtBootUnsupported);
}

Common::Error bootini_parser_impl::FindEntry(const partition_info&, std::shared_ptr<nt_boot_entry>&) {
  return MakeNtBootError(COMMON_LOCATION, kKivNtBootUnsupported);
}

number_order bootini_parser_impl::GetNumberOrder() {
  if (!m_order) m_order = kiv_api::GetNumberOrderByNtldrVersion(GetNtldrVersion(m_dir.get()));
  return *m_order;
}

bool bootini_parser_impl::IsDefault(const nt_boot_entry& entry) const {
  std::string value;
  return GetCommand(bootini_cpp::kBootLoaderSection, bootini_cpp::kDefaultCommand, value) &&
         CompareIgnoreCase(value, entry.GetSystemRootIdentifier());
}

bool bootini_parser_impl::GetCommand(const std::string& section, const std::string& command,
                                     std::string& value) const {
  std::size_t pos = 0;
  if (!bootini_cpp::BootiniFindSection(m_text, section, pos)) return false;
  bootini_cpp::BootiniLine line;
  while (bootini_cpp::BootiniNextCommandLine(m_text, pos, line)) {
    if (!CompareIgnoreCase(bootini_cpp::BootiniCommandName(m_text, line), command)) continue;
    const bootini_cpp::BootiniCommand c = BootiniCommandOf(m_text, line);
    value = m_text.substr(c.valueStart, c.valueEnd - c.valueStart);
    return true;
  }
  return false;
}

unsigned int bootini_parser_impl::SetCommand(const std::string& section, const std::string& command,
                                             const std::string& value, bool once) {
  unsigned int changed = 0;
  std::size_t pos = 0;
  if (!bootini_cpp::BootiniFindSection(m_text, section, pos)) return 0;
  bootini_cpp::BootiniLine line;
  while (bootini_cpp::BootiniNextCommandLine(m_text, pos, line)) {
    if (!CompareIgnoreCase(bootini_cpp::BootiniCommandName(m_text, line), command)) continue;
    const std::size_t equals = m_text.find('=', line.start);
    if (equals == std::string::npos || equals >= line.end) continue;  // no "=": left alone
    const bootini_cpp::BootiniCommand c = BootiniCommandOf(m_text, line);
    // The value follows the "=" and its blanks; an empty one is inserted
    // directly behind the "=".
    const std::size_t start = c.valueEnd > c.valueStart ? c.valueStart : equals + 1;
    const std::size_t end = c.valueEnd > c.valueStart ? c.valueEnd : equals + 1;
    if (m_text.compare(start, end - start, value) == 0) continue;
    std::string text = m_text.substr(0, start) + value + m_text.substr(end);
    const long long delta = static_cast<long long>(value.size()) - static_cast<long long>(end - start);
    if (!Commit(text, static_cast<unsigned int>(start), delta)) break;
    ++changed;
    if (once) break;
    pos = static_cast<std::size_t>(static_cast<long long>(line.next) + delta);
  }
  return changed;
}

unsigned int bootini_parser_impl::RenameCommand(const std::string& section, const std::string& command,
                                                const std::string& newCommand, bool once) {
  unsigned int changed = 0;
  std::size_t pos = 0;
  if (!bootini_cpp::BootiniFindSection(m_text, section, pos)) return 0;
  bootini_cpp::BootiniLine line;
  while (bootini_cpp::BootiniNextCommandLine(m_text, pos, line)) {
    const bootini_cpp::BootiniCommand c = BootiniCommandOf(m_text, line);
    if (!CompareIgnoreCase(m_text.substr(c.commandStart, c.commandEnd - c.commandStart), command)) continue;
    std::string text = m_text.substr(0, c.commandStart) + newCommand + m_text.substr(c.commandEnd);
    const long long delta =
        static_cast<long long>(newCommand.size()) - static_cast<long long>(c.commandEnd - c.commandStart);
    if (!Commit(text, static_cast<unsigned int>(c.commandStart), delta)) break;
    ++changed;
    if (once) break;
    pos = static_cast<std::size_t>(static_cast<long long>(line.next) + delta);
  }
  return changed;
}

unsigned int bootini_parser_impl::RemoveCommand(const std::string& section, const std::string& command, bool once) {
  unsigned int removed = 0;
  std::size_t pos = 0;
  if (!bootini_cpp::BootiniFindSection(m_text, section, pos)) return 0;
  bootini_cpp::BootiniLine line;
  while (bootini_cpp::BootiniNextCommandLine(m_text, pos, line)) {
    if (!CompareIgnoreCase(bootini_cpp::BootiniCommandName(m_text, line), command)) continue;
    std::string text = m_text.substr(0, line.start) + m_text.substr(line.next);
    const long long delta = -static_cast<long long>(line.next - line.start);
    if (!Commit(text, static_cast<unsigned int>(line.start), delta)) break;
    ++removed;
    if (once) break;
    pos = line.start;  // the line that followed
  }
  return removed;
}

bool bootini_parser_impl::CloneCommand(const std::string& section, const std::string& command,
                                       const std::string& newCommand) {
  std::size_t pos = 0;
  if (!bootini_cpp::BootiniFindSection(m_text, section, pos)) return false;
  bootini_cpp::BootiniLine line;
  while (bootini_cpp::BootiniNextCommandLine(m_text, pos, line)) {
    const bootini_cpp::BootiniCommand c = BootiniCommandOf(m_text, line);
    if (!CompareIgnoreCase(m_text.substr(c.commandStart, c.commandEnd - c.commandStart), command)) continue;
    // The copy keeps the line's blanks, value and line end. Behind a last
    // line without one it starts a line of its own with the file's line
    // end, so two commands never share a line.
    std::string copy = m_text.substr(line.start, c.commandStart - line.start) + newCommand +
                       m_text.substr(c.commandEnd, line.next - c.commandEnd);
    if (line.next == line.end) copy = bootini_cpp::BootiniLineEnd(m_text) + copy;
    std::string text = m_text.substr(0, line.next) + copy + m_text.substr(line.next);
    // Offsets at the insertion point belong to what is pushed down.
    const unsigned int at = static_cast<unsigned int>(line.next);
    if (at == 0) return false;
    return Commit(text, at - 1, static_cast<long long>(copy.size()));
  }
  return false;
}

bool bootini_parser_impl::SetEntry(bootini_entry_impl& entry, const std::string& newKey) {
  const bootini_entry_struct* record = Position(entry.Record());
  if (!record) return false;
  const std::size_t start = record->lineStart;
  if (start > m_text.size() || entry.Length() > m_text.size() - start) return false;
  const std::string written = newKey + "=\"" + GetAnsiByFileString(entry.GetName()) + "\"";
  std::string text = m_text.substr(0, start) + written + m_text.substr(start + entry.Length());
  const long long delta = static_cast<long long>(written.size()) - static_cast<long long>(entry.Length());
  if (!Commit(text, static_cast<unsigned int>(start), delta)) return false;
  entry.Rewritten(newKey, static_cast<unsigned int>(written.size()));
  return true;
}

std::size_t bootini_parser_impl::AddEntry(unsigned int nextLine, unsigned int lineStart) {
  m_positions.push_back(bootini_entry_struct{nextLine, lineStart});
  return m_positions.size() - 1;
}

const bootini_entry_struct* bootini_parser_impl::Position(std::size_t index) const {
  return index < m_positions.size() ? &m_positions[index] : nullptr;
}

void bootini_parser_impl::SetPosition(std::size_t index, unsigned int nextLine, unsigned int lineStart) {
  if (index < m_positions.size()) m_positions[index] = bootini_entry_struct{nextLine, lineStart};
}

void bootini_parser_impl::ChangePositions(unsigned int at, long long delta) {
  if (delta == 0) return;
  for (bootini_entry_struct& record : m_positions) {
    if (record.nextLine > at) record.nextLine = static_cast<unsigned int>(record.nextLine + delta);
    if (record.lineStart > at) record.lineStart = static_cast<unsigned int>(record.lineStart + delta);
  }
}

bool bootini_parser_impl::Commit(std::string& text, unsigned int at, long long delta) {
  if (static_cast<long long>(text.size()) > kBootiniMaxSize || !WriteFile(text)) return false;
  m_text.swap(text);
  ChangePositions(at, delta);
  return true;
}

bool bootini_parser_impl::WriteWhole(const unsigned short* name, const std::string& text) {
  std::unique_ptr<rio_file> file(m_dir->Create(name, false, nullptr));
  if (!file) {
    DebugTrace("boot.ini: a file could not be created (0x%X)", m_dir->PeekError().GetCode());
    (void)m_dir->GetError();  // answered as false
    return false;
  }
  unsigned long done = 0;
  file->Write(text.data(), static_cast<unsigned long>(text.size()), done);
  if (!file->IsErrorPending() && done != text.size())
    file->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  if (!file->IsErrorPending()) file->Flush();
  if (file->IsErrorPending()) {
    DebugTrace("boot.ini: the new text could not be written (0x%X)", file->PeekError().GetCode());
    return false;
  }
  return true;
}

bool bootini_parser_impl::WriteFile(const std::string& text) {
  if (!m_dir) return false;
  unsigned int attributes = 0;
  {
    std::unique_ptr<i_dir::iterator> entry(m_dir->GetIterator(bootini_cpp::kBootiniName));
    if (!entry) {
      (void)m_dir->GetError();  // the file is gone: nothing to replace
      return false;
    }
    attributes = entry->DOSAttributes();
  }
  // The new text goes beside the old file first: a full volume or a failed
  // write leaves boot.ini as it was.
  if (!WriteWhole(kBootiniTemporaryName, text)) {
    m_dir->Remove(kBootiniTemporaryName);
    (void)m_dir->GetError();  // the half-written copy may not even exist
    return false;
  }
  const bool protectedFile = (attributes & bootini_cpp::kBootiniProtectingAttributes) != 0;
  if (protectedFile) m_dir->SetDOSAttributes(bootini_cpp::kBootiniName, 0);
  (void)m_dir->GetError();  // a refusal shows in the removal below
  // The drivers' Rename refuses an existing target, so the old file goes
  // first.
  m_dir->Remove(bootini_cpp::kBootiniName);
  if (m_dir->IsErrorPending()) {
    DebugTrace("boot.ini could not be replaced (0x%X)", m_dir->PeekError().GetCode());
    (void)m_dir->GetError();
    if (protectedFile) m_dir->SetDOSAttributes(bootini_cpp::kBootiniName, attributes);
    m_dir->Remove(kBootiniTemporaryName);
    (void)m_dir->GetError();  // the old file stands; the copy is only litter
    return false;
  }
  m_dir->Rename(kBootiniTemporaryName, bootini_cpp::kBootiniName);
  bool written = true;
  if (m_dir->IsErrorPending()) {
    // The old file is gone and the copy would not take its name: write
    // boot.ini itself, and keep the copy unless that worked.
    DebugTrace("boot.ini: the new file could not be renamed (0x%X)", m_dir->PeekError().GetCode());
    (void)m_dir->GetError();
    written = WriteWhole(bootini_cpp::kBootiniName, text);
    if (written) m_dir->Remove(kBootiniTemporaryName);
    (void)m_dir->GetError();  // litter at worst
  }
  if (attributes != 0) {
    m_dir->SetDOSAttributes(bootini_cpp::kBootiniName, attributes);
    if (m_dir->IsErrorPending()) {
      DebugTrace("boot.ini: its attributes could not be set again (0x%X)", m_dir->PeekError().GetCode());
      (void)m_dir->GetError();
    }
  }
  return written;
}

// ---- entry ----

bootini_entry_impl::bootini_entry_impl(bootini_parser_impl& parser, std::size_t record)
    : m_parser(&parser), m_record(record) {
  const bootini_entry_struct* at = parser.Position(record);
  if (!at) return;
  const std::string& text = parser.Text();
  std::size_t pos = at->lineStart;
  bootini_cpp::BootiniLine line;
  if (!bootini_cpp::BootiniGetLine(text, pos, line)) return;
  const bootini_cpp::BootiniCommand c = BootiniCommandOf(text, line);
  m_key = bootini_cpp::BootiniLower(text.substr(c.commandStart, c.commandEnd - c.commandStart));
  std::string name = text.substr(c.valueStart, c.valueEnd - c.valueStart);
  GetStringBetweenChars(name, '"');
  m_name = GetFileStringByAnsi(name);
  const std::size_t lastQuote = text.rfind('"', line.end == 0 ? 0 : line.end - 1);
  if (lastQuote != std::string::npos && lastQuote >= line.start && lastQuote < line.end)
    m_length = static_cast<unsigned int>(lastQuote + 1 - line.start);
  else
    m_length = static_cast<unsigned int>(line.end - line.start);
}

bool bootini_entry_impl::GetDiskBiosNumber(partition_data_type type, unsigned int& number) const {
  // Under signature() the disk is named by its signature; its rdisk is no
  // BIOS number.
  if (type != os_device || ParseMulti(m_key, "signature") >= 0) return false;
  unsigned int rdisk = 0;
  if (!GetMultiNum(m_key, "rdisk", 10, rdisk) || rdisk > 0xFFFFFFFFu - bootini_cpp::kBootiniFirstBiosDisk) return false;
  number = rdisk + bootini_cpp::kBootiniFirstBiosDisk;
  return true;
}

bool bootini_entry_impl::SetDiskBiosNumber(partition_data_type type, unsigned int number) {
  if (number < bootini_cpp::kBootiniFirstBiosDisk) return false;
  return SetComponent(type, "rdisk", 10, number - bootini_cpp::kBootiniFirstBiosDisk);
}

bool bootini_entry_impl::GetDiskNtSerial(partition_data_type type, unsigned int& serial) const {
  return type == os_device && GetMultiNum(m_key, "signature", 16, serial);
}

bool bootini_entry_impl::SetDiskNtSerial(partition_data_type type, unsigned int serial) {
  return SetComponent(type, "signature", 16, serial);
}

bool bootini_entry_impl::GetPartitionNumber(partition_data_type type, unsigned int& number) const {
  return type == os_device && GetMultiNum(m_key, "partition", 10, number);
}

bool bootini_entry_impl::SetPartitionNumber(partition_data_type type, unsigned int number) {
  return SetComponent(type, "partition", 10, number);
}

bool bootini_entry_impl::SetComponent(partition_data_type type, const char* word, unsigned int radix,
                                      unsigned int value) {
  if (type != os_device) return false;
  std::string key = m_key;
  if (!SetMultiNum(key, word, radix, value)) return false;
  if (key == m_key) return true;  // it names that already
  const bool wasDefault = m_parser->IsDefault(*this);
  if (!m_parser->SetEntry(*this, key)) return false;
  // The "default" line follows the key; an entry whose default no longer
  // names it was not changed as asked.
  if (wasDefault && !m_parser->SetDefault(this) && !m_parser->IsDefault(*this)) return false;
  return true;
}

wstring bootini_entry_impl::GetSystemRoot() const {
  if (!IsNtKernelEntry()) return GetFileStringByAnsi(m_key);
  const std::size_t slash = m_key.find('\\');
  if (slash == std::string::npos) return wstring();
  return GetFileStringByAnsi(m_key.substr(slash + 1));
}

wstring bootini_entry_impl::GetBootsectorFile() const {
  if (!IsBootsectorEntry()) return wstring();
  std::string file = m_key;
  if (!file.empty() && file.back() == '\\') file += "bootsect.dos";
  return GetFileStringByAnsi(file);
}

bool bootini_entry_impl::IsNtKernelEntry() const {
  if (ParseMulti(m_key, "multi") >= 0) return true;
  return ParseMulti(m_key, "signature") >= 0 && ParseMulti(m_key, "disk") >= 0 && ParseMulti(m_key, "rdisk") >= 0 &&
         ParseMulti(m_key, "partition") >= 0;
}

bool bootini_entry_impl::IsBootsectorEntry() const {
  return m_key.size() > 2 && m_key[1] == ':' && m_key[2] == '\\';
}

Common::Error bootini_entry_impl::MergeEntry(std::shared_ptr<nt_boot_entry>&) {
  return MakeNtBootError(COMMON_LOCATION, kKivNtBootUnsupported);
}

std::unique_ptr<nt_boot_parser> OpenBootini(rio_dir* dir) {
  if (!dir) return nullptr;
  std::unique_ptr<ri_file> probe(dir->OpenI(bootini_cpp::kBootiniName, false));
  if (!probe) {
    (void)dir->GetError();  // no boot.ini here
    return nullptr;
  }
  probe.reset();
  return std::make_unique<bootini_parser_impl>(dir);
}

}  // namespace kiv
