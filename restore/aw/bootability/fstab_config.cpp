#include "restore/aw/bootability/fstab_config.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/numbers.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "grub_parser/file_utils.h"
#include "restore/aw/bootability/helpers.h"
#include "restore/aw/bootability/replace_file.h"

namespace RestoreAnywhere {

namespace fstab_config_cpp { namespace {

constexpr unsigned int kInvalidArguments = Code(2);
constexpr unsigned int kFstabInvalidEntry = Code(700);
constexpr unsigned int kFstabInvalidFile = Code(701);
constexpr unsigned int kFstabTooLarge = Code(702);
constexpr std::size_t kFirstLineBuffer = 1024;
const char kBlankEscape[] = "\\040";
const char kAutoSaved[] = " [auto saved line]";

Common::Error InvalidArguments(unsigned long long location, const char* what) {
  return MakeFormattedError(location, kInvalidArguments, TEXT_INVALID_ARGUMENTS_FOR, what);
}

bool IsFieldSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A file whose reads come short of its size without an error: a fstab read
// in part must never be written back, so the shortfall becomes an error.
class FstabReadFile final : public ri_file_delegate {
 public:
  explicit FstabReadFile(ri_file* wrapped, long long size) : ri_file_delegate(wrapped), m_size(size) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    ri_file_delegate::Read(buffer, size, done);
    if (IsErrorPending()) return;
    m_position += static_cast<long long>(done);
    if (done < size && m_position < m_size) {
      SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FSTAB_SHORT_READ));
    }
  }
  using i_file::Read;
  long long SeekRel(long long delta) override {
    m_position = ri_file_delegate::SeekRel(delta);
    return m_position;
  }
  long long Seek(long long position) override {
    m_position = ri_file_delegate::Seek(position);
    return m_position;
  }

 private:
  long long m_size;
  long long m_position = 0;
};

class FstabConfigImpl final : public FstabConfig {
 public:
  FstabConfigImpl(rio_dir& directory, Common::WString name) : m_directory(directory), m_name(std::move(name)) {}

  void Read();

  unsigned int GetRecordsCount() override {
    LazyInit();
    return static_cast<unsigned int>(m_recordLines.size());
  }
  Record GetRecord(unsigned int i) override {
    FstabEntryHelper entry(m_lines[LineOf(i)]);
    entry.Parse();
    return entry.Get();
  }
  void UpdateRecord(unsigned int i, const Record& record) override {
    const std::size_t line = LineOf(i);
    // A record is edited where it stands: its separators and alignment are
    // the file's author's.
    FstabEntryHelper entry(m_lines[line]);
    if (!entry.Update(record)) entry.Set(record);
    m_lines[line] = entry.Line();
  }
  void AddRecord(const Record& record) override {
    LazyInit();
    FstabEntryHelper entry;
    entry.Set(record);
    m_lines.push_back(entry.Line());
    m_recordLines.push_back(m_lines.size() - 1);
  }
  void Remark(unsigned int i) override {
    const std::size_t line = LineOf(i);
    std::string comment = "# " + m_lines[line] + " #" + kAutoSaved;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(line), std::move(comment));
    for (std::size_t r = i; r < m_recordLines.size(); ++r) ++m_recordLines[r];
  }
  Common::Error Commit() override;

 private:
  void LazyInit();
  std::size_t LineOf(unsigned int i) {
    LazyInit();
    if (i >= m_recordLines.size()) throw InvalidArguments(COMMON_LOCATION, "FstabConfig");
    return m_recordLines[i];
  }

  rio_dir& m_directory;
  Common::WString m_name;
  std::deque<std::string> m_lines;
  std::deque<unsigned long long> m_recordLines;
  bool m_initialised = false;
  // Why the file was not read whole; it answers every later call.
  Common::Error m_readError;
};

void FstabConfigImpl::Read() {
  std::unique_ptr<ri_file> opened(m_directory.OpenI(m_name.c_str(), true));
  if (!opened) {
    m_readError = m_directory.GetError();
    if (m_readError.IsSuccess()) m_readError = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    return;
  }
  const long long size = opened->Size();
  if (opened->IsErrorPending()) {
    m_readError = opened->GetError();
    return;
  }
  if (size > kMaxFstabSize) {
    m_readError = Common::Error(COMMON_LOCATION, kFstabTooLarge, TEXT_FSTAB_TOO_LARGE);
    return;
  }
  FstabReadFile file(opened.release(), size);
  std::unique_ptr<char[]> buffer(new char[kFirstLineBuffer]);
  unsigned capacity = kFirstLineBuffer;
  for (;;) {
    const unsigned length = read_line_buffer<char>(file, buffer, capacity, kMaxFstabLine);
    if (length == kNoLine) break;
    m_lines.emplace_back(buffer.get(), length);
  }
  if (file.IsErrorPending()) {
    Common::Error error = file.GetError();
    if (error.GetCode() == Grub::kTooLarge) {
      m_readError = Common::Error(COMMON_LOCATION, kFstabTooLarge, TEXT_FSTAB_TOO_LARGE);
      m_readError.AddSuberror(error);
    } else {
      m_readError = error;
    }
  }
}

void FstabConfigImpl::LazyInit() {
  if (m_readError.Failed()) throw m_readError;
  if (m_initialised) return;
  std::deque<unsigned long long> records;
  for (std::size_t i = 0; i < m_lines.size(); ++i) {
    FstabEntryHelper entry(m_lines[i]);
    if (!entry.Parse()) continue;
    try {
      (void)entry.Get();
    } catch (const FstabInvalidFileFormatError& error) {
      // libmount skips such a line too; the other records are still fixed.
      Common::Event(Common::kEventWarning, error);
      continue;
    }
    records.push_back(i);
  }
  m_recordLines = std::move(records);
  m_initialised = true;
}

Common::Error FstabConfigImpl::Commit() {
  if (m_readError.Failed()) return m_readError;
  std::string text;
  for (const std::string& line : m_lines) {
    text += line;
    text += '\n';
  }
  return ReplaceFile(m_directory, m_name, text);
}

} }  // namespace fstab_config_cpp

std::unique_ptr<FstabConfig> CreateFstabConfig(rio_dir& directory, const Common::WString& name) {
  auto config = std::make_unique<fstab_config_cpp::FstabConfigImpl>(directory, name);
  config->Read();
  return config;
}

bool FstabEntryHelper::Parse() {
  m_count = 0;
  m_parsed = false;
  std::size_t end = m_line.find('#');
  if (end == std::string::npos) end = m_line.size();
  std::size_t at = 0;
  for (;;) {
    while (at < end && fstab_config_cpp::IsFieldSpace(m_line[at])) ++at;
    if (at >= end) break;
    std::size_t stop = at;
    while (stop < end && !fstab_config_cpp::IsFieldSpace(m_line[stop])) ++stop;
    if (m_count == 6) {
      m_count = 7;  // more than six: no record
      break;
    }
    m_fields[m_count++] = {at, stop - at};
    at = stop;
  }
  m_parsed = m_count >= 4 && m_count <= 6;
  return m_parsed;
}

std::string FstabEntryHelper::Field(std::size_t i) const {
  if (i >= m_count) return {};
  return m_line.substr(m_fields[i].first, m_fields[i].second);
}

FstabConfig::Record FstabEntryHelper::Get() {
  if (!m_parsed && !Parse()) {
    FstabInvalidFileFormatError error(Common::Error(COMMON_LOCATION, fstab_config_cpp::kFstabInvalidFile,
                                                    TEXT_FSTAB_FILE_IS_INVALID_OR_INCORRECTLY_FORMATTED));
    throw error;
  }
  FstabConfig::Record record;
  record.spec = ReplaceAll(Field(0), " ", fstab_config_cpp::kBlankEscape);
  record.mountPoint = ReplaceAll(Field(1), fstab_config_cpp::kBlankEscape, " ");
  record.type = ReplaceAll(Field(2), " ", fstab_config_cpp::kBlankEscape);
  record.options = ReplaceAll(Field(3), " ", fstab_config_cpp::kBlankEscape);
  unsigned int* numbers[2] = {&record.dump, &record.pass};
  for (std::size_t i = 4; i < 6; ++i) {
    if (i >= m_count) continue;  // absent: 0
    unsigned long long value = 0;
    const std::string text = Field(i);
    if (!TextToNumber(value, text.c_str(), 10)) {
      Common::Error cause(COMMON_LOCATION, fstab_config_cpp::kFstabInvalidEntry, TEXT_FSTAB_INVALID_ENTRY);
      Common::Error error(COMMON_LOCATION, fstab_config_cpp::kFstabInvalidFile, TEXT_FSTAB_FILE_IS_INVALID_OR_INCORRECTLY_FORMATTED);
      error.AddSuberror(cause);
      throw FstabInvalidFileFormatError(error);
    }
    *numbers[i - 4] = static_cast<unsigned int>(value);
  }
  return record;
}

void FstabEntryHelper::Set(const FstabConfig::Record& record) {
  const std::string fields[6] = {record.spec, ReplaceAll(record.mountPoint, " ", fstab_config_cpp::kBlankEscape), record.type,
                                 record.options, std::to_string(record.dump), std::to_string(record.pass)};
  m_line.clear();
  for (std::size_t i = 0; i < 6; ++i) {
    if (i != 0) m_line += ' ';
    m_fields[i] = {m_line.size(), fields[i].size()};
    m_line += fields[i];
  }
  m_count = 6;
  m_parsed = true;
}

bool FstabEntryHelper::Update(const FstabConfig::Record& record) {
  if (!m_parsed && !Parse()) return false;
  const std::string fields[6] = {record.spec, ReplaceAll(record.mountPoint, " ", fstab_config_cpp::kBlankEscape), record.type,
                                 record.options, std::to_string(record.dump), std::to_string(record.pass)};
  // Dump and pass the line lacks are 0; one asked for that is not is
  // written after the last field, with a blank before it.
  std::size_t count = m_count;
  if (record.pass != 0)
    count = 6;
  else if (record.dump != 0)
    count = std::max<std::size_t>(count, 5);
  std::string line = m_line;
  // From the last field to the first, so that the places of those before
  // stay as they were parsed.
  for (std::size_t i = count; i-- > 0;) {
    if (i >= m_count) {
      // After the last field of the line (before a comment, if any).
      const std::size_t at = m_fields[m_count - 1].first + m_fields[m_count - 1].second;
      std::string added;
      for (std::size_t k = m_count; k < count; ++k) added += " " + fields[k];
      line.insert(at, added);
      i = m_count;
      continue;
    }
    const auto [at, length] = m_fields[i];
    if (line.compare(at, length, fields[i]) == 0) continue;
    line.replace(at, length, fields[i]);
    // A run of blanks after the field (a file laid out in columns) makes up
    // for its new length, so that the next field keeps its column; a single
    // blank, a tab, or the end of the record is left as it is.
    const std::size_t gap = at + fields[i].size();
    std::size_t blanks = 0;
    while (gap + blanks < line.size() && line[gap + blanks] == ' ') ++blanks;
    const bool followed = i + 1 < m_count && gap + blanks < line.size() && line[gap + blanks] != '\t';
    if (!followed || blanks < 2) continue;
    if (fields[i].size() > length) {
      line.erase(gap, std::min(blanks - 1, fields[i].size() - length));
    } else {
      line.insert(gap, length - fields[i].size(), ' ');
    }
  }
  m_line = std::move(line);
  return Parse();
}

FSSpecHelper::FSSpecHelper(std::string spec) : m_spec(std::move(spec)) { Parse(); }

void FSSpecHelper::Parse() {
  m_type = SpecUnknown;
  m_value.clear();
  if (m_spec.empty()) return;
  if (m_spec[0] == '/') {
    std::vector<std::string> pieces;
    Common::Split(m_spec, '/', pieces);
    if (pieces.size() <= 2 || pieces[1] != "dev") return;
    if (pieces[2] != "disk") {
      m_type = SpecDevicePath;
      return;
    }
    if (pieces.size() != 5) return;
    static const struct {
      const char* name;
      SpecType type;
    } kLinks[] = {{"by-label", SpecDiskByLabel}, {"by-uuid", SpecDiskByUuid}, {"by-path", SpecDiskByPath},
                  {"by-id", SpecDiskById}};
    for (const auto& link : kLinks) {
      if (pieces[3] == link.name) {
        m_type = link.type;
        m_value = pieces[4];
      }
    }
    return;
  }
  std::vector<std::string> pieces;
  Common::Split(m_spec, '=', pieces);
  if (pieces.size() == 2 && (pieces[0] == "LABEL" || pieces[0] == "UUID")) {
    m_type = pieces[0] == "LABEL" ? SpecLabel : SpecUuid;
    m_value = pieces[1];
    return;
  }
  const bool mayBeName = pieces.size() <= 2;
  pieces.clear();
  Common::Split(m_spec, ':', pieces);
  if (pieces.size() == 2) {
    m_type = SpecNetwork;
    m_value = pieces[1];
  } else if (pieces.size() == 1 && mayBeName) {
    m_type = SpecName;
  }
}

std::string FSSpecHelper::GetLabel() const {
  if (m_type != SpecDiskByLabel && m_type != SpecLabel) throw fstab_config_cpp::InvalidArguments(COMMON_LOCATION, "FSSpecHelper");
  return m_value;
}

std::string FSSpecHelper::GetUuid() const {
  if (m_type != SpecDiskByUuid && m_type != SpecUuid) throw fstab_config_cpp::InvalidArguments(COMMON_LOCATION, "FSSpecHelper");
  return m_value;
}

std::string FSSpecHelper::GetDevicePath() const {
  if (m_type != SpecDevicePath && m_type != SpecDiskByLabel && m_type != SpecDiskByUuid) {
    throw fstab_config_cpp::InvalidArguments(COMMON_LOCATION, "FSSpecHelper");
  }
  return m_spec;
}

}  // namespace RestoreAnywhere
