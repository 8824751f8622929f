#include <random>

#include "common/text_table.h"
#include "common/latin_text.h"
#include "enterprise/backup/impl/name_generator.h"
#include "file/file_error.h"

namespace Backup::Impl {

namespace name_generator_impl_cpp { namespace {

// Case folding of ASCII letters only: positions stay where they are and the
// locale (a Turkish one, say) changes nothing.
unsigned short AsciiUpper(unsigned short c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned short>(c - 32) : c; }
unsigned short AsciiLower(unsigned short c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned short>(c + 32) : c; }

bool IsDigit(unsigned short c) { return c >= '0' && c <= '9'; }

bool WrongSymbolsChecker(unsigned short c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>':
    case '?': case '\\': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

const char* FolderSuffix(ArchiveType type) {
  switch (type) {
    case kFileArchive: return "F.KAF";
    case kImageArchive: return "D.KAF";
    case kUnknownArchive: return "U.KAF";
    case kFourthArchive: return "A.KAF";
    default: return ".KAF";
  }
}

const char* NookFirstName(ArchiveType type) {
  switch (type) {
    case kFileArchive: return "FAAA.KAF";
    case kImageArchive: return "AAA.KAF";
    case kUnknownArchive: return "UAAA.KAF";
    case kFourthArchive: return "PAAA.KAF";
    default: return "UAAA.KAF";
  }
}

char TapeLetter(ArchiveType type) {
  switch (type) {
    case kFileArchive: return 'F';
    case kImageArchive: return 'D';
    case kFourthArchive: return 'A';
    default: return 'U';
  }
}

class FolderNameGeneratorImpl : public NameGenerator {
 public:
  FolderNameGeneratorImpl(Common::WString baseName, bool addDate, NameClock clock)
      : m_baseName(std::move(baseName)), m_addDate(addDate), m_clock(std::move(clock)) {}

  Common::WString Generate(ArchiveType type) override {
    if (!m_baseName.empty() && !m_addDate) return m_baseName + Common::LatinToWString(".KAF");
    m_name = m_baseName.empty() ? Common::WString() : m_baseName + Common::LatinToWString("_");
    const Common::DateTime now = m_clock ? m_clock() : Common::DateTime::Now();
    Append(static_cast<unsigned int>(now.GetYear()), 4, Common::LatinToWString("_"));
    Append(static_cast<unsigned int>(now.GetMonth()), 2, Common::LatinToWString("_"));
    Append(static_cast<unsigned int>(now.GetDay()), 2, Common::LatinToWString("_"));
    Append(static_cast<unsigned int>(now.GetHour()), 2, Common::LatinToWString("_"));
    Append(static_cast<unsigned int>(now.GetMinute()), 2, Common::LatinToWString("_"));
    Append(static_cast<unsigned int>(now.GetSecond()), 2, Common::LatinToWString("_"));
    Append(static_cast<unsigned int>(now.GetMillisecond()) % 1000, 3, Common::LatinToWString(FolderSuffix(type)));
    return m_name;
  }

 private:
  // Digits are always ASCII: a name must not change with the user's locale.
  void Append(unsigned int value, std::size_t digits, const Common::WString& separator) {
    Common::WString text;
    do {
      text.insert(text.begin(), static_cast<unsigned short>('0' + value % 10));
      value /= 10;
    } while (value);
    if (text.size() < digits) text.insert(text.begin(), digits - text.size(), '0');
    m_name += text;
    m_name += separator;
  }

  Common::WString m_baseName;
  Common::WString m_name;
  bool m_addDate;
  NameClock m_clock;
};

class FileNameGeneratorImpl : public NameGenerator {
 public:
  explicit FileNameGeneratorImpl(Common::WString name) : m_name(std::move(name)) {}
  Common::WString Generate(ArchiveType) override { return m_name; }

 private:
  Common::WString m_name;
};

class NookNameGeneratorImpl : public NameGenerator {
 public:
  explicit NookNameGeneratorImpl(std::unique_ptr<i_dir> dir) : m_dir(std::move(dir)) {}

  Common::WString Generate(ArchiveType type) override {
    Common::WString candidate = Common::LatinToWString(NookFirstName(type));
    const std::size_t letters = candidate.size() - 4;  // before ".KAF"
    for (;;) {
      if (!Holds(candidate)) return candidate;
      if (!IncName(candidate, letters)) break;
    }
    const Common::Error error(COMMON_LOCATION, File::kAlreadyExist, TEXT_FILE_ALREADY_EXIST);
    throw error;
  }

 private:
  // A directory that cannot list the name counts as not holding it.
  bool Holds(const Common::WString& name) {
    if (!m_dir) return false;
    std::unique_ptr<i_dir::iterator> entry(m_dir->GetIterator(name.c_str()));
    m_dir->ClearError();
    if (!entry) return false;
    return !entry->IsErrorPending();
  }

  std::unique_ptr<i_dir> m_dir;
};

class TapeNameGeneratorImpl : public NameGenerator {
 public:
  Common::WString Generate(ArchiveType type) override {
    std::random_device device;
    const unsigned long long value =
        (static_cast<unsigned long long>(device()) << 32) | static_cast<unsigned long long>(device());
    const std::string text = std::to_string(value);
    Common::WString name(text.begin(), text.end());
    name.push_back(static_cast<unsigned short>(TapeLetter(type)));
    return name;
  }
};

class BspNameGeneratorImpl : public NameGenerator {
 public:
  Common::WString Generate(ArchiveType) override { return Common::WString(); }
};

class FolderNameParserImpl : public NameParser {
 public:
  explicit FolderNameParserImpl(Common::WString name) : m_name(std::move(name)) {}

  bool HasSuffix() const override {
    if (m_name.empty()) return false;
    const auto dot = m_name.rfind('.');
    const Common::WString extension = dot == Common::WString::npos ? Common::WString() : m_name.substr(dot + 1);
    if (!VolumeID::IsStandardExtension(extension)) return false;
    Common::WString stem = m_name.substr(0, dot);
    while (!stem.empty() && IsDigit(stem.back())) stem.pop_back();
    if (stem.empty()) return false;
    // "_" yyyy "_" mm "_" dd "_" hh "_" mm "_" ss "_" mmm and the type letter.
    static const char kPattern[] = "_9999_99_99_99_99_99_999L";
    constexpr std::size_t kLength = sizeof(kPattern) - 1;
    if (stem.size() < kLength) return false;
    const unsigned short* tail = stem.data() + stem.size() - kLength;
    for (std::size_t i = 0; i < kLength; ++i) {
      const unsigned short c = tail[i];
      switch (kPattern[i]) {
        case '_':
          if (c != '_') return false;
          break;
        case '9':
          if (!IsDigit(c)) return false;
          break;
        default:
          if (c != 'D' && c != 'F' && c != 'U') return false;
      }
    }
    return true;
  }

 private:
  Common::WString m_name;
};

} }  // namespace name_generator_impl_cpp

NameGenerator::~NameGenerator() = default;
NameParser::~NameParser() = default;

Common::WString RemoveSuffixFromFileName(const Common::WString& name) {
  Common::WString upper = name;
  for (unsigned short& c : upper) c = name_generator_impl_cpp::AsciiUpper(c);
  const auto position = upper.rfind(Common::LatinToWString(".KAF"));
  if (position == Common::WString::npos) return name;
  return name.substr(0, position);
}

Common::WString FixFileName(const Common::WString& name) {
  Common::WString cleaned = name;
  for (unsigned short& c : cleaned)
    if (name_generator_impl_cpp::WrongSymbolsChecker(c)) c = '_';
  return RemoveSuffixFromFileName(cleaned);
}

bool IncName(Common::WString& name, std::size_t position) {
  while (position > 0) {
    unsigned short& letter = name[position - 1];
    if (letter < 'Z') {
      ++letter;
      return true;
    }
    letter = 'A';
    --position;
  }
  return false;
}

std::unique_ptr<NameGenerator> CreateFolderNameGenerator(const Common::WString& baseName, bool addDate,
                                                         NameClock clock) {
  return std::make_unique<name_generator_impl_cpp::FolderNameGeneratorImpl>(FixFileName(baseName), addDate, std::move(clock));
}

std::unique_ptr<NameGenerator> CreateFileNameGenerator(const Common::WString& fileName, bool) {
  return std::make_unique<name_generator_impl_cpp::FileNameGeneratorImpl>(fileName);
}

std::unique_ptr<NameGenerator> CreateNookNameGenerator(std::unique_ptr<i_dir> dir) {
  return std::make_unique<name_generator_impl_cpp::NookNameGeneratorImpl>(std::move(dir));
}

std::unique_ptr<NameGenerator> CreateTapeNameGenerator() { return std::make_unique<name_generator_impl_cpp::TapeNameGeneratorImpl>(); }

std::unique_ptr<NameGenerator> CreateBspNameGenerator() { return std::make_unique<name_generator_impl_cpp::BspNameGeneratorImpl>(); }

std::unique_ptr<NameParser> CreateFolderNameParser(const Common::WString& name) {
  return std::make_unique<name_generator_impl_cpp::FolderNameParserImpl>(name);
}

}  // namespace Backup::Impl

namespace Backup::VolumeID {

bool IsStandardExtension(const Common::WString& extension) {
  if (extension.size() != 3) return false;
  return Impl::name_generator_impl_cpp::AsciiLower(extension[0]) == 'k' && Impl::name_generator_impl_cpp::AsciiLower(extension[1]) == 'a' &&
         Impl::name_generator_impl_cpp::AsciiLower(extension[2]) == 'f';
}

}  // namespace Backup::VolumeID
