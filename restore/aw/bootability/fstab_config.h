#pragma once

// The fstab editor of a restored Linux system, and the forms of an fstab
// record's first field.
//
// The editor keeps every line as it was read and replaces only the lines of
// the records its user changes; everything else is written back as it
// stands (lines end in LF on the way out). Fields are split at runs of blanks
// and tabs; lines of four to six fields are records, dump and pass being 0
// when absent. A line whose dump or pass is no number is kept as it is, with
// a warning event, and is no record.
//
// Commit never writes over the old file: the new text goes into a file of
// its own in the same directory, which then takes the old one's place, its
// mode and owner kept.

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/file.h"

namespace RestoreAnywhere {

constexpr long long kMaxFstabSize = 16ll << 20;
constexpr std::size_t kMaxFstabLine = 16u << 20;

// A line of an fstab that is no record for a reason worth telling: its dump
// or pass is no number (code 701, its cause 700).
class FstabInvalidFileFormatError : public Common::Error {
 public:
  explicit FstabInvalidFileFormatError(const Common::Error& error) : Common::Error(error) {}
};

class FstabConfig {
 public:
  struct Record {
    std::string spec;        // as written
    std::string mountPoint;  // "\040" read as a blank
    std::string type;
    std::string options;
    unsigned int dump = 0;
    unsigned int pass = 0;
  };

  virtual ~FstabConfig() = default;

  // Each record operation throws the error that kept the file from being
  // read whole, if there was one; a record number out of range throws
  // 0x1D0002.
  virtual unsigned int GetRecordsCount() = 0;
  virtual Record GetRecord(unsigned int i) = 0;
  // The record's line becomes the record's normalised line (six fields,
  // each followed by one blank); whatever else the old line held is gone.
  virtual void UpdateRecord(unsigned int i, const Record& record) = 0;
  virtual void AddRecord(const Record& record) = 0;
  // Writes the whole text; nothing at all when the file could not be read
  // whole (that error is answered).
  virtual Common::Error Commit() = 0;
  // Puts "# <line> # [auto saved line]" before record i's line.
  virtual void Remark(unsigned int i) = 0;
};

// The editor of the file `name` of `directory`, which must outlive it. The
// file is read at once, read-only, and closed; a failure to open or read it
// whole stays pending (see FstabConfig).
std::unique_ptr<FstabConfig> CreateFstabConfig(rio_dir& directory, const Common::WString& name);

// The working form of one line: where its fields are.
class FstabEntryHelper {
 public:
  FstabEntryHelper() = default;
  explicit FstabEntryHelper(std::string line) : m_line(std::move(line)) {}

  // Splits the line into fields; true when it is a record (four to six
  // fields). Does not read the numbers.
  bool Parse();
  std::size_t FieldCount() const { return m_count; }
  // The record of a parsed line; throws FstabInvalidFileFormatError (701
  // with cause 700) when dump or pass is no number.
  FstabConfig::Record Get();
  // Makes the line the normalised line of `record`: its fields one blank
  // apart (a record the file did not have).
  void Set(const FstabConfig::Record& record);
  // Puts `record` into the parsed line in place: a field that changed is
  // replaced where it stands, the separators, a comment after the record
  // and the fields that did not change are kept as they are, and a run of
  // two blanks or more after a field that grew or shrank gives or takes
  // what it needs (one blank at least) so that the fields after it stay in
  // their columns. Absent dump and pass fields stay absent while they are
  // 0.
  // False, with the line untouched, when it was no record.
  bool Update(const FstabConfig::Record& record);
  const std::string& Line() const { return m_line; }

 private:
  std::string Field(std::size_t i) const;

  std::string m_line;
  std::pair<std::size_t, std::size_t> m_fields[6] = {};
  std::size_t m_count = 0;
  bool m_parsed = false;
};

// The form of an fstab record's first field.
class FSSpecHelper {
 public:
  enum SpecType : unsigned int {
    SpecUnknown = 0,
    SpecName = 1,
    SpecDevicePath = 2,
    SpecDiskByLabel = 3,
    SpecDiskByUuid = 4,
    SpecDiskById = 5,
    SpecDiskByPath = 6,
    SpecLabel = 7,
    SpecUuid = 8,
    SpecNetwork = 9,
  };

  explicit FSSpecHelper(std::string spec);

  unsigned int GetType() const { return m_type; }
  const std::string& GetFSSpec() const { return m_spec; }
  // Forms 3 and 7; 4 and 8; 2, 3 and 4. Any other form throws 0x1D0002.
  std::string GetLabel() const;
  std::string GetUuid() const;
  std::string GetDevicePath() const;
  // The part that names the file system (forms 3 to 9), else empty.
  const std::string& GetValue() const { return m_value; }

 private:
  void Parse();

  std::string m_spec;
  unsigned int m_type = SpecUnknown;
  std::string m_value;
};

}  // namespace RestoreAnywhere
