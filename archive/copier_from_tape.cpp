// The copier in source-medium order: collect every entry with the position
// of its data, make the target folders, then restore in position order.

#include <new>

#include "archive/copier.h"
#include "archive/errors.h"
#include "archive/restorer.h"
#include "archive/utility.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace copier_from_tape_cpp { namespace {

Common::Error Wrapped(const Common::Error& cause) {
  return WrapError(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_RESTORE_ERROR, cause);
}

[[noreturn]] void ThrowWrapped(const Common::Error& cause) { throw Wrapped(cause); }

Common::Error TakeError(file_object* object) {
  Common::Error error = object ? object->GetError() : Common::Error();
  if (error.IsSuccess()) error = Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  return error;
}

Common::WString Text(const unsigned short* text) { return text ? Common::WString(text) : Common::WString(); }

bool IsFile(file_type type) { return static_cast<unsigned int>(type) < FILE_TYPE_DIRECTORY; }
bool IsDrive(file_type type) { return static_cast<unsigned int>(type) > FILE_TYPE_DIRECTORY; }

const Common::WString kSelf{u'.'};

// A filed entry: a flags unit (bit 0: a folder the collection made), then
// each piece of its path as the source name and the target name (empty when
// the same), each ended by NUL. The path rule keeps NUL out of every name.
constexpr unsigned short kMadeFolder = 1;

Common::WString EncodeRecord(const std::vector<std::pair<Common::WString, Common::WString>>& pieces, bool made) {
  Common::WString out;
  out.push_back(made ? kMadeFolder : 0);
  for (const auto& [source, target] : pieces) {
    out += source;
    out.push_back(0);
    out += target;
    out.push_back(0);
  }
  return out;
}

bool DecodeRecord(const Common::WString& record, std::vector<std::pair<Common::WString, Common::WString>>& pieces,
                  bool& made) {
  pieces.clear();
  if (record.empty() || record.back() != 0) return false;
  made = (record[0] & kMadeFolder) != 0;
  std::vector<Common::WString> parts;
  std::size_t at = 1;
  while (at < record.size()) {
    const std::size_t end = record.find(static_cast<unsigned short>(0), at);
    parts.push_back(record.substr(at, end - at));
    at = end + 1;
  }
  if (parts.empty() || parts.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < parts.size(); i += 2) pieces.emplace_back(parts[i], parts[i + 1]);
  return true;
}

} }  // namespace copier_from_tape_cpp

// The source and target folders of the last restored record, kept for the
// next record in the same folder.
struct CopierFromTape::OpenPair {
  std::vector<std::pair<Common::WString, Common::WString>> folder;
  std::vector<std::unique_ptr<i_dir>> sources;
  std::vector<std::unique_ptr<rio_dir>> targets;
  i_dir* source = nullptr;
  rio_dir* target = nullptr;
};

CopierFromTape::CopierFromTape(i_dir* source, rio_dir* target, unsigned int options, const FileFilterer* filterer,
                               RestoreCallback* callback, unsigned int backupFlags)
    : CopierBase(source, target, options, filterer, callback, backupFlags) {}

CopierFromTape::~CopierFromTape() = default;

std::unique_ptr<CopierFromTape::Database> CopierFromTape::CreateItzamDatabase() {
  return std::make_unique<Database>();
}

Common::Error CopierFromTape::Execute() {
  if (!m_source || !m_target) return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  std::unique_ptr<DirSizeCalculator> sizer = InitializeOperation();
  if (!GetContext()) return copier_from_tape_cpp::Wrapped(copier_from_tape_cpp::TakeError(m_target));
  m_targetIsDrive = IsDriveTarget(m_target);
  m_sequence = 0;
  Common::Error error;
  try {
    m_database.reset();
    m_database = CreateItzamDatabase();
    m_databasePath = m_database->Path();
    std::unique_ptr<i_dir::iterator> listing(m_source->GetIterator());
    if (!listing && m_source->IsErrorPending()) copier_from_tape_cpp::ThrowWrapped(m_source->GetError());
    if (listing) CollectRestoreItems(m_source, listing.get(), m_target);
    listing.reset();
    RestoreItemsFromTheDatabase();
  } catch (const std::bad_alloc&) {
    error = copier_from_tape_cpp::Wrapped(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  } catch (const Common::Error& thrown) {
    error = thrown;
  }
  m_open.reset();
  m_database.reset();
  Common::Error result = Complete(std::move(error));
  sizer.reset();
  return result;
}

void CopierFromTape::CollectRestoreItems(i_dir* dir, i_dir::iterator* listing, rio_dir* targetDir) {
  using Pieces = std::vector<std::pair<Common::WString, Common::WString>>;
  struct Level {
    std::unique_ptr<i_dir> ownedSource;
    i_dir* source;
    std::unique_ptr<rio_dir> ownedTarget;
    rio_dir* target;
    std::unique_ptr<i_dir::iterator> ownedListing;
    i_dir::iterator* listing;
    Pieces pieces;
  };
  EnteredFolders entered;
  std::vector<Level> levels;
  levels.push_back(Level{nullptr, dir, nullptr, targetDir, nullptr, listing, {}});
  unsigned long long scopes = 0;
  std::vector<unsigned long long> scopeOf{0};
  while (!levels.empty()) {
    Level& level = levels.back();
    i_dir::iterator* entry = level.listing;
    if (!entry || entry->IsErrorPending()) {
      if (entry && entry->PeekError().GetCode() != File::kEof) throw ListingError(level.source, entry->GetError());
      levels.pop_back();
      scopeOf.pop_back();
      continue;
    }
    const unsigned long long scope = levels.size() == 1 ? ++scopes : scopeOf.back();
    const file_type type = entry->FileType();
    Common::WString name;
    Common::Error refusal;
    if (!TargetNameOf(level.source, entry, level.target, name, refusal)) {
      Common::Error error;
      if (Refuse(level.target, ShownPath(level.source, entry), std::move(refusal), error) ==
          Outcome::kFailed)
        throw error;
      entry->Next();
      continue;
    }
    unsigned long long position = 0;
    if (!copier_from_tape_cpp::IsDrive(type)) {
      Common::Error asked;
      position = EntryDataPosition(level.source, entry, asked);
      if (asked.Failed()) copier_from_tape_cpp::ThrowWrapped(asked);
    }
    Pieces pieces = level.pieces;
    const Common::WString sourceName = copier_from_tape_cpp::Text(entry->FileName());
    if (copier_from_tape_cpp::IsFile(type)) {
      if (position == 0) {
        // No data on the medium (an empty file): such entries come first in
        // the order, as they are met, so they are restored now, while the
        // listing stands on them, instead of being looked up again by name.
        Common::WString finalName = name;
        Common::WString restoredName;
        std::unique_ptr<i_dir::iterator> existing;
        Common::Error error;
        if (RestoreSingleItem(level.source, entry, level.target, m_options, true, finalName, restoredName, existing,
                              false, error) == Outcome::kFailed)
          throw error.GetCode() == File::kRestoreError ? error : copier_from_tape_cpp::Wrapped(error);
      } else {
        pieces.emplace_back(sourceName, name == sourceName ? Common::WString() : name);
        CollectFilePathToDatabase(position, pieces, false);
      }
      entry->Next();
      continue;
    }
    const Common::WString path = Utility::GetFullName(level.source, entry);
    if (levels.size() >= kMaxCopierDepth)
      copier_from_tape_cpp::ThrowWrapped(MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_COPY_TOO_DEEP, path));
    if (!entered.Enter(level.source, entry, scope))
      copier_from_tape_cpp::ThrowWrapped(MakeErrorWithMessageAndPath(COMMON_LOCATION, File::kRestoreError, TEXT_FILE_COPY_LOOP, path));

    // The target folder, made now so that every file can go under a
    // temporary name beside whatever stands there.
    std::unique_ptr<rio_dir> subTarget;
    bool made = false;
    Common::WString targetName = name;
    if (copier_from_tape_cpp::IsDrive(type) && m_targetIsDrive) {
      targetName = copier_from_tape_cpp::kSelf;
      subTarget.reset(level.target->OpenRIODir());
    } else {
      std::unique_ptr<i_dir::iterator> standing(level.target->GetIterator(name.c_str()));
      const bool there = standing && !standing->IsErrorPending();
      standing.reset();
      level.target->ClearError();
      if (!there) {
        level.target->CreateDir(name.c_str(), nullptr);
        if (level.target->IsErrorPending()) copier_from_tape_cpp::ThrowWrapped(level.target->GetError());
        GetContext()->NoteFolderCreated(level.target, name);
        made = true;
      }
      subTarget.reset(level.target->OpenDir(name.c_str()));
    }
    if (!subTarget || level.target->IsErrorPending()) copier_from_tape_cpp::ThrowWrapped(copier_from_tape_cpp::TakeError(level.target));
    std::unique_ptr<i_dir> sub(level.source->OpenDir(entry));
    if (!sub || level.source->IsErrorPending()) copier_from_tape_cpp::ThrowWrapped(copier_from_tape_cpp::TakeError(level.source));
    std::unique_ptr<i_dir::iterator> subListing(sub->GetIterator());
    if (!subListing && sub->IsErrorPending()) copier_from_tape_cpp::ThrowWrapped(sub->GetError());

    pieces.emplace_back(sourceName, targetName == sourceName ? Common::WString() : targetName);
    // A drive itself has nothing to copy; its folder is made.
    if (!copier_from_tape_cpp::IsDrive(type)) CollectFilePathToDatabase(position, pieces, made);
    entry->Next();
    i_dir* rawSource = sub.get();
    rio_dir* rawTarget = subTarget.get();
    i_dir::iterator* rawListing = subListing.get();
    levels.push_back(Level{std::move(sub), rawSource, std::move(subTarget), rawTarget, std::move(subListing),
                           rawListing, std::move(pieces)});
    scopeOf.push_back(scope);
  }
}

void CopierFromTape::CollectFilePathToDatabase(unsigned long long position,
                                               const std::vector<std::pair<Common::WString, Common::WString>>& pieces,
                                               bool madeFolder) {
  // One rising sequence keeps apart every entry at one position (empty
  // files, the first level of a drive) in the order they were met.
  m_database->Add(SectorKey{position, m_sequence++}, copier_from_tape_cpp::EncodeRecord(pieces, madeFolder));
}

void CopierFromTape::RestoreItemsFromTheDatabase() {
  std::unique_ptr<Dictionary::Iterator<Common::WString>> walk = m_database->GetForwardIterator();
  for (; walk->IsValid() && !IsCanceled(); walk->Move()) RestoreFiles(walk->GetValue());
}

void CopierFromTape::RestoreFiles(const Common::WString& record) {
  std::vector<std::pair<Common::WString, Common::WString>> pieces;
  bool made = false;
  if (!copier_from_tape_cpp::DecodeRecord(record, pieces, made))
    copier_from_tape_cpp::ThrowWrapped(Damage(COMMON_LOCATION, "tape record", "it does not decode into a path"));
  const std::pair<Common::WString, Common::WString> leaf = pieces.back();
  pieces.pop_back();

  // Open the record's folders piece by piece on both sides, from the roots,
  // unless the last record stood in the same folder.
  if (!m_open || m_open->folder != pieces) {
    auto open = std::make_unique<OpenPair>();
    open->source = m_source;
    open->target = m_target;
    for (const auto& [sourceName, targetName] : pieces) {
      std::unique_ptr<i_dir> sub(open->source->OpenDir(sourceName.c_str()));
      if (!sub || open->source->IsErrorPending()) copier_from_tape_cpp::ThrowWrapped(copier_from_tape_cpp::TakeError(open->source));
      std::unique_ptr<rio_dir> subTarget;
      if (targetName == copier_from_tape_cpp::kSelf)
        subTarget.reset(open->target->OpenRIODir());
      else
        subTarget.reset(open->target->OpenDir((targetName.empty() ? sourceName : targetName).c_str()));
      if (!subTarget || open->target->IsErrorPending()) copier_from_tape_cpp::ThrowWrapped(copier_from_tape_cpp::TakeError(open->target));
      open->source = sub.get();
      open->target = subTarget.get();
      open->sources.push_back(std::move(sub));
      open->targets.push_back(std::move(subTarget));
    }
    open->folder = pieces;
    m_open = std::move(open);
  }
  i_dir* source = m_open->source;
  rio_dir* target = m_open->target;

  std::unique_ptr<i_dir::iterator> entry(source->GetIterator(leaf.first.c_str()));
  if (!entry || source->IsErrorPending()) copier_from_tape_cpp::ThrowWrapped(copier_from_tape_cpp::TakeError(source));
  {
    std::unique_ptr<file_identifier> id(entry->GetIdentifier());
    if (!id || entry->IsErrorPending()) copier_from_tape_cpp::ThrowWrapped(copier_from_tape_cpp::TakeError(entry.get()));
  }
  Common::WString name = leaf.second.empty() ? leaf.first : leaf.second;
  Common::WString restoredName;
  std::unique_ptr<i_dir::iterator> existing;
  Common::Error error;
  if (RestoreSingleItem(source, entry.get(), target, m_options, true, name, restoredName, existing, made, error) ==
      Outcome::kFailed)
    throw error.GetCode() == File::kRestoreError ? error : copier_from_tape_cpp::Wrapped(error);
}

}  // namespace Archive
