#pragma once

// Names of new archives, one generator per kind of medium, and the tests
// that recognise generated names and the archive extension "kaf".
//
// Archive types: 0 a file-level archive, 1 a disk-image archive, 2 a type
// not known yet, 3 a fourth kind. A folder name is the cleaned base name,
// the local date and time and the type's letter: Daily_2024_01_31_12_05_09_123F.KAF.

#include <functional>
#include <memory>

#include "common/time.h"
#include "common/uri/uri.h"
#include "file/file.h"

namespace Backup::Impl {

using ArchiveType = unsigned int;
constexpr ArchiveType kFileArchive = 0;
constexpr ArchiveType kImageArchive = 1;
constexpr ArchiveType kUnknownArchive = 2;
constexpr ArchiveType kFourthArchive = 3;

class NameGenerator {
 public:
  virtual ~NameGenerator();
  virtual Common::WString Generate(ArchiveType type) = 0;
};

class NameParser {
 public:
  virtual ~NameParser();
  // Whether the name is one the folder generator made (a volume number
  // before the extension allowed).
  virtual bool HasSuffix() const = 0;
};

// The local time the folder generator reads; tests hand in a fixed one.
using NameClock = std::function<Common::DateTime()>;

// The base name is cleaned (FixFileName). With `addDate` false and a
// non-empty base name, the name is the base name and ".KAF"; otherwise the
// dated form. A null clock reads Common::DateTime::Now.
std::unique_ptr<NameGenerator> CreateFolderNameGenerator(const Common::WString& baseName, bool addDate,
                                                         NameClock clock = nullptr);
// Always the file name; the flag has no effect.
std::unique_ptr<NameGenerator> CreateFileNameGenerator(const Common::WString& fileName, bool addDate);
// The first name of the type's letter sequence (FAAA.KAF, AAA.KAF, UAAA.KAF,
// PAAA.KAF) that `dir` does not hold. When every name is taken, Generate
// throws 0x40013 rather than hand out one that exists.
std::unique_ptr<NameGenerator> CreateNookNameGenerator(std::unique_ptr<i_dir> dir);
// A random decimal number and the type's letter, without an extension.
std::unique_ptr<NameGenerator> CreateTapeNameGenerator();
// Always empty: the bsp location keeps the name it is given.
std::unique_ptr<NameGenerator> CreateBspNameGenerator();
std::unique_ptr<NameParser> CreateFolderNameParser(const Common::WString& name);

// The eleven characters a file name may not hold (" * / : < > ? \ { | })
// become "_", then the name is cut before the last ".KAF" in any case.
Common::WString FixFileName(const Common::WString& name);
Common::WString RemoveSuffixFromFileName(const Common::WString& name);

// Advances the letter at `position` - 1 of the letter counter in `name`,
// carrying to the left; false when the carry passes the first letter.
bool IncName(Common::WString& name, std::size_t position);

}  // namespace Backup::Impl

namespace Backup::VolumeID {

// The extension without its dot is "kaf" in any case. Case is folded on
// ASCII letters only, so the answer does not depend on the locale.
bool IsStandardExtension(const Common::WString& extension);

}  // namespace Backup::VolumeID
