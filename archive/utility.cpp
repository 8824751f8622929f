#include "archive/utility.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <typeinfo>

#include "backup/crypt/stream_hasher.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/backup/advanced_copy.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/unix/unix_tree.h"

namespace utility_cpp { namespace {

constexpr unsigned short kSlash = u'/';

bool StartsWith(const Common::WString& path, const char16_t* prefix, std::size_t& length) {
  std::size_t n = 0;
  while (prefix[n]) ++n;
  if (path.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (path[i] != prefix[i]) return false;
  length = n;
  return true;
}

} }  // namespace utility_cpp

std::size_t FullPathGetRootLength(const Common::WString& path) {
  std::size_t prefix = 0;
  if (utility_cpp::StartsWith(path, u"smb://", prefix) || utility_cpp::StartsWith(path, u"nfs://", prefix) ||
      utility_cpp::StartsWith(path, u"//", prefix)) {
    // The computer name and one folder name belong to the root.
    const std::size_t slash = path.find(utility_cpp::kSlash, prefix);
    if (slash == Common::WString::npos) return path.size();
    const std::size_t folder = slash + 1;
    if (folder >= path.size()) return path.size();
    const std::size_t next = path.find(utility_cpp::kSlash, folder);
    return next == Common::WString::npos ? path.size() : next;
  }
  const std::size_t colon = path.find(u':');
  if (colon != Common::WString::npos) {
    const std::size_t slash = path.find(utility_cpp::kSlash);
    if (slash == Common::WString::npos || slash > colon) return colon + 1;
  }
  return !path.empty() && path[0] == utility_cpp::kSlash ? 1 : 0;
}

namespace Archive {

namespace utility_cpp { namespace {

constexpr std::size_t kStep = 65536;

Common::Error ShortRead(unsigned long long location) {
  return Common::Error(location, File::kEof, TEXT_FILE_EOF);
}

// The bytes the file has left after its position, when it can tell without
// failing; -1 otherwise. A probe that fails leaves no error behind.
long long BytesLeft(i_file* file) {
  raccess_file* random = dynamic_cast<raccess_file*>(file);
  if (!random || file->IsErrorPending()) return -1;
  const long long position = random->SeekRel(0);
  const long long size = random->Size();
  if (file->IsErrorPending()) {
    file->ClearError();
    return -1;
  }
  if (position < 0 || size < position) return -1;
  return size - position;
}

// Reads `bytes` bytes in bounded steps into `out`; false with the error kept
// in the file (0x40002 for a short read).
bool ReadCounted(i_file* file, unsigned long long bytes, std::string& out) {
  const long long left = BytesLeft(file);
  if (left >= 0 && bytes > static_cast<unsigned long long>(left)) {
    file->SetError(ShortRead(COMMON_LOCATION));
    return false;
  }
  out.clear();
  while (out.size() < bytes) {
    const std::size_t piece = static_cast<std::size_t>(std::min<unsigned long long>(bytes - out.size(), kStep));
    const std::size_t at = out.size();
    out.resize(at + piece);
    unsigned long done = 0;
    file->Read(out.data() + at, static_cast<unsigned long>(piece), done);
    if (file->IsErrorPending()) return false;
    if (done < piece) {
      file->SetError(ShortRead(COMMON_LOCATION));
      return false;
    }
  }
  return true;
}

bool ReadCount(i_file* file, std::uint32_t& count) {
  unsigned char bytes[4] = {};
  unsigned long done = 0;
  file->Read(bytes, sizeof bytes, done);
  if (!file->IsErrorPending() && done < sizeof bytes) file->SetError(ShortRead(COMMON_LOCATION));
  if (file->IsErrorPending()) return false;
  count = Common::LoadLE32(bytes);
  return true;
}

bool StreamWrite(file_backup_stream* stream, const unsigned char* bytes, std::size_t size) {
  std::unique_ptr<file_backup_raw_data_factory::raw_data> block = stream->CreateRawData(size);
  if (!block || !block->Fits() || block->length < size) {
    stream->SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return false;
  }
  block->length = size;
  std::memcpy(block->Data(), bytes, size);
  stream->Write(std::move(block));
  return !stream->IsErrorPending();
}

bool FileWrite(o_file* file, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const unsigned long piece = static_cast<unsigned long>(std::min<std::size_t>(size, 1u << 30));
    unsigned long done = 0;
    file->Write(bytes, piece, done);
    if (file->IsErrorPending()) return false;
    if (done < piece) {
      file->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
      return false;
    }
    bytes += done;
    size -= done;
  }
  return true;
}

template <class Sink, class Put>
bool WriteCounted(Sink* sink, std::size_t units, std::size_t unitSize, Put put, bool (*write)(Sink*, const unsigned char*, std::size_t)) {
  if (!sink) return false;
  if (units > std::numeric_limits<std::uint32_t>::max()) {
    sink->SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
    return false;
  }
  // The count goes out even when an error is pending, as callers expect;
  // the text only when all is well.
  unsigned char count[4];
  Common::StoreLE32(count, static_cast<std::uint32_t>(units));
  const bool failedBefore = sink->IsErrorPending();
  write(sink, count, sizeof count);
  if (units == 0 || failedBefore || sink->IsErrorPending()) return !sink->IsErrorPending();
  std::string bytes(units * unitSize, '\0');
  put(reinterpret_cast<unsigned char*>(bytes.data()));
  write(sink, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return !sink->IsErrorPending();
}

void PutWide(const Common::WString& text, unsigned char* out) {
  for (std::size_t i = 0; i < text.size(); ++i) Common::StoreLE16(out + 2 * i, text[i]);
}

void DropNuls(Common::WString& piece) { piece.erase(std::remove(piece.begin(), piece.end(), 0), piece.end()); }

bool IsDotPiece(const Common::WString& piece) {
  return (piece.size() == 1 && piece[0] == u'.') || (piece.size() == 2 && piece[0] == u'.' && piece[1] == u'.');
}

void AppendPiece(Common::WString& out, const Common::WString& piece) {
  if (piece.empty()) return;
  if (!out.empty() && out.back() != ::utility_cpp::kSlash) out.push_back(::utility_cpp::kSlash);
  out += piece;
}

Common::WString Text(const unsigned short* text) { return text ? Common::WString(text) : Common::WString(); }

} }  // namespace utility_cpp

Common::Error CalculateHash(const SizedByteArray& data, Crypto::Hash& hash) {
  std::unique_ptr<StreamHasher> hasher = Crypto::CreateHasher(Crypto::kHashMD5);
  if (!hasher) return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  if (!utility_cpp::FileWrite(hasher.get(), data.Data(), data.Size())) return hasher->GetError();
  hasher->Finish(hash);
  if (hasher->IsErrorPending()) return hasher->GetError();
  return Common::Error();
}

namespace Utility {

Common::WString FullPathGetName(const Common::WString& path) {
  if (FullPathGetRootLength(path) == path.size()) return path;
  const std::size_t slash = path.rfind(::utility_cpp::kSlash);
  if (slash == Common::WString::npos) return path;
  return path.substr(slash + 1);
}

Common::WString FullPathGetParent(const Common::WString& path) {
  if (FullPathGetRootLength(path) == path.size()) return Common::WString();
  const std::size_t slash = path.rfind(::utility_cpp::kSlash);
  if (slash == Common::WString::npos) return path;
  if (slash == 0) return Common::WString(1, ::utility_cpp::kSlash);
  return path.substr(0, slash);
}

unsigned int GetRelativePathLevel(const Common::WString& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == ::utility_cpp::kSlash) --end;
  return static_cast<unsigned int>(std::count(path.begin(), path.begin() + static_cast<long>(end), ::utility_cpp::kSlash));
}

void NormalizeSlashes(Common::WString& path, unsigned short from, unsigned short to) {
  if (from == to) return;
  std::replace(path.begin(), path.end(), from, to);
}

void NormalizeFileForNonOriginalLocationRestore(Common::WString& name, bool keepColonAndBackslash) {
  for (unsigned short& c : name) {
    if (c == ::utility_cpp::kSlash || (!keepColonAndBackslash && (c == u':' || c == u'\\'))) c = u'_';
  }
}

Common::WString NormalizeRootForNonOriginalLocationRestore(const Common::WString& root) {
  return CreateNameForDrive(nullptr, root.c_str(), root.c_str(), nullptr);
}

Common::WString NormalizePathForNonOriginalLocationRestore(const Common::WString& path, bool hasRoot,
                                                           bool keepColonAndBackslash) {
  Common::WString out;
  std::size_t at = 0;
  if (hasRoot) {
    const std::size_t rootLength = FullPathGetRootLength(path);
    Common::WString root = path.substr(0, rootLength);
    utility_cpp::DropNuls(root);
    if (rootLength > 1 && !root.empty()) {
      // The drive name keeps dots: a root of dots alone must not climb.
      const Common::WString folder = NormalizeRootForNonOriginalLocationRestore(root);
      if (!utility_cpp::IsDotPiece(folder)) utility_cpp::AppendPiece(out, folder);
    }
    at = rootLength;
  }
  while (at <= path.size()) {
    std::size_t end = path.find(::utility_cpp::kSlash, at);
    if (end == Common::WString::npos) end = path.size();
    Common::WString piece = path.substr(at, end - at);
    utility_cpp::DropNuls(piece);
    if (!utility_cpp::IsDotPiece(piece)) {
      NormalizeFileForNonOriginalLocationRestore(piece, keepColonAndBackslash);
      utility_cpp::AppendPiece(out, piece);
    }
    at = end + 1;
  }
  return out;
}

bool AboveIncludes(const Common::WString& folder, const std::vector<Common::WString>* includes) {
  if (!includes || folder.empty()) return false;
  std::size_t length = folder.size();
  while (length > 1 && folder[length - 1] == u'/') --length;
  for (const Common::WString& include : *includes) {
    std::size_t end = include.size();
    while (end > 1 && include[end - 1] == u'/') --end;
    if (end <= length || include.compare(0, length, folder, 0, length) != 0) continue;
    if (length == 1 || include[length] == u'/') return true;
  }
  return false;
}

void SearchPathInIncludesAndMounts(const Common::WString& path, const std::vector<Common::WString>* includePaths,
                                   const std::vector<Common::WString>* mountPoints,
                                   const std::vector<Common::WString>* noDescendPaths, bool& underInclude,
                                   bool& isMountPoint, bool& isNoDescend) {
  underInclude = false;
  isMountPoint = false;
  isNoDescend = false;
  if (includePaths) {
    for (const Common::WString& include : *includePaths) {
      if (include.compare(0, path.size(), path) == 0 && include.size() >= path.size()) {
        underInclude = true;
        break;
      }
    }
  }
  if (mountPoints)
    isMountPoint = std::find(mountPoints->begin(), mountPoints->end(), path) != mountPoints->end();
  if (noDescendPaths)
    isNoDescend = std::find(noDescendPaths->begin(), noDescendPaths->end(), path) != noDescendPaths->end();
}

Common::WString GetFullName(i_dir* dir, i_dir::iterator* entry) {
  if (!dir) return entry ? utility_cpp::Text(entry->FileName()) : Common::WString();
  Common::WString out;
  if (!entry || !FileTypeIsFolder(entry->FileType()) || FileTypeIsLink(entry->FileType())) {
    out = utility_cpp::Text(dir->FullPath());
  } else {
    // A special entry names a directory of its own: its path is that one's.
    std::unique_ptr<i_dir> sub(dir->OpenDir(entry));
    if (sub) out = utility_cpp::Text(sub->FullPath());
    entry = nullptr;
  }
  const unsigned short separator = dir->PathSeparator();
  if (entry) {
    if (out.empty() || out.back() != separator) out.push_back(separator);
    out += utility_cpp::Text(entry->FileName());
  } else {
    while (out.size() > 1 && out.back() == separator) out.pop_back();
  }
  return out;
}

ri_dir* GetOriginDirCaseSensitive(ri_dir* dir) {
  if (!dir) return nullptr;
  static const unsigned short kSelf[] = {u'.', 0};
  static const unsigned short kParent[] = {u'.', u'.', 0};
  // A bound on the climb guards against a directory whose ".." never ends.
  constexpr std::size_t kMaxDepth = 4096;
  // A local directory goes up and back down by the names its path is made
  // of, so the climb would only spell the same path again: a link target
  // is resolved this way for every link of a walk.
  if (typeid(*dir) == typeid(RootDir)) return dir->OpenDir(kSelf);
  std::vector<std::unique_ptr<ri_dir>> chain;
  std::vector<std::unique_ptr<i_dir::iterator>> selves;
  ri_dir* current = dir;
  std::unique_ptr<ri_dir> result;
  for (;;) {
    std::unique_ptr<i_dir::iterator> self(current->GetSelfIterator());
    if (!self || FileTypeIsTopmost(self->FileType()) || selves.size() >= kMaxDepth) {
      result.reset(current->OpenDir(kSelf));
      break;
    }
    std::unique_ptr<ri_dir> parent(current->OpenDir(kParent));
    if (!parent) {
      result.reset(current->OpenDir(kSelf));
      break;
    }
    if (parent->CompareDir(current) == DIR_COMPARE_SAME) {
      result = std::move(parent);
      break;
    }
    selves.push_back(std::move(self));
    current = parent.get();
    chain.push_back(std::move(parent));
  }
  // Down again, each step by the entry as its parent lists it.
  while (result && !selves.empty()) {
    std::unique_ptr<ri_dir> next(result->OpenDir(selves.back().get()));
    selves.pop_back();
    result = std::move(next);
  }
  return result.release();
}

Common::WString GetRealCaseForFilename(const Common::WString& path) {
  rio_dir* tree = GUIFiles();
  if (!tree || path.empty()) return path;
  const unsigned short* name = path.c_str();
  std::unique_ptr<ri_dir> dir(tree->OpenDirOfFile(name));
  if (!dir) return path;
  std::unique_ptr<ri_dir> origin(GetOriginDirCaseSensitive(dir.get()));
  if (!origin) return path;
  Common::WString out = utility_cpp::Text(origin->FullPath());
  if (*name == 0) return out;
  std::unique_ptr<i_dir::iterator> entry(origin->GetIterator(name));
  if (!entry || entry->IsErrorPending()) return path;
  const unsigned short separator = origin->PathSeparator();
  if (!out.empty() && out.back() != separator && out.back() != u'/') out.push_back(separator);
  return out + utility_cpp::Text(entry->FileName());
}

bool WriteStringToFile(file_backup_stream* stream, const Common::WString& text) {
  return utility_cpp::WriteCounted<file_backup_stream>(
      stream, text.size(), 2, [&](unsigned char* out) { utility_cpp::PutWide(text, out); }, &utility_cpp::StreamWrite);
}

bool WriteStringToFile(file_backup_stream* stream, const std::string& text) {
  return utility_cpp::WriteCounted<file_backup_stream>(
      stream, text.size(), 1, [&](unsigned char* out) { std::memcpy(out, text.data(), text.size()); },
      &utility_cpp::StreamWrite);
}

bool WriteStringToFile(o_file* file, const Common::WString& text) {
  return utility_cpp::WriteCounted<o_file>(
      file, text.size(), 2, [&](unsigned char* out) { utility_cpp::PutWide(text, out); }, &utility_cpp::FileWrite);
}

bool WriteStringToFile(o_file* file, const std::string& text) {
  return utility_cpp::WriteCounted<o_file>(
      file, text.size(), 1, [&](unsigned char* out) { std::memcpy(out, text.data(), text.size()); },
      &utility_cpp::FileWrite);
}

bool ReadStringFromFile(i_file* file, Common::WString& text) {
  text.clear();
  if (!file) return false;
  std::uint32_t count = 0;
  if (!utility_cpp::ReadCount(file, count)) return false;
  if (count == 0) return true;
  std::string bytes;
  if (!utility_cpp::ReadCounted(file, 2ull * count, bytes)) return false;
  text.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    text[i] = Common::LoadLE16(reinterpret_cast<const unsigned char*>(bytes.data()) + 2 * i);
  return true;
}

bool ReadStringFromFile(i_file* file, std::string& text) {
  text.clear();
  if (!file) return false;
  std::uint32_t count = 0;
  if (!utility_cpp::ReadCount(file, count)) return false;
  if (count == 0) return true;
  return utility_cpp::ReadCounted(file, count, text) || (text.clear(), false);
}

bool FileTypeIsTopmost(file_type type) { return type >= FILE_TYPE_FLOPPY_DRIVE && type <= FILE_TYPE_COMMON_APPDATA; }

bool FileTypeIsLink(file_type type) {
  return type == FILE_TYPE_OPAQUE_DIR || type == FILE_TYPE_OPAQUE_DIR_2 || type == FILE_TYPE_REPARSE_LINK ||
         type == FILE_TYPE_MOUNT_POINT;
}

}  // namespace Utility

}  // namespace Archive
