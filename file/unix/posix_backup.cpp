#include "file/unix/posix_backup.h"

#include <errno.h>
#include <sys/xattr.h>

#include <cstring>
#include <list>

#include "common/endian.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/backup/backup_file.h"
#include "file/backup/chunk_records.h"
#include "file/dir_helpers.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "file/unix/posix_xattr.h"

namespace posix_backup_cpp { namespace {

constexpr unsigned long kPosixBackupPiece = 16384;

Common::WString PosixBackupText(const unsigned short* text) {
  return text != nullptr ? Common::WString(text) : Common::WString();
}

// The message with {0}, {1} and {2} replaced.
Common::WString PosixBackupFormat(const unsigned short* text, const Common::WString& first,
                                  const Common::WString& second = Common::WString(),
                                  const Common::WString& third = Common::WString()) {
  Common::WString out(text);
  const Common::WString marks[3] = {Common::ToWString(u"{0}"), Common::ToWString(u"{1}"), Common::ToWString(u"{2}")};
  const Common::WString* values[3] = {&first, &second, &third};
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = out.find(marks[i]);
    if (at != Common::WString::npos) out.replace(at, marks[i].size(), *values[i]);
  }
  return out;
}

Common::Error PosixBackupDamaged(unsigned long long location, const unsigned short* shown, const char* what) {
  const Common::WString text =
      PosixBackupFormat(TEXT_FILE_RESTORE_RECORD_DAMAGED, PosixBackupText(shown), Common::Utf8ToWString(what));
  return Common::Error(location, File::kCorrupted, text.c_str());
}

// The errno an error carries in its cause chain, or 0.
int PosixBackupErrno(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kPosixErrorCode) return static_cast<int>(at.GetNumber("errno"));
  return 0;
}

bool PosixBackupCanceled(const backup_callback* callback) { return callback != nullptr && callback->GetCanceled(); }

Common::Error PosixBackupCanceledError() { return Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED); }

// Reads up to `size` bytes, as many as the chunk still has; `got` tells.
Common::Error PosixBackupReadSome(ri_file& chunk, unsigned char* buffer, unsigned long size, unsigned long& got) {
  got = 0;
  while (got < size) {
    unsigned long step = 0;
    chunk.Read(buffer + got, size - got, step);
    if (chunk.IsErrorPending()) return chunk.GetError();
    if (step == 0) break;
    got += step;
  }
  return Common::Error();
}

// A UTF-16 name as the bytes of a local path; false when it has none.
bool PosixBackupNarrow(const unsigned short* name, std::string& out) {
  if (name == nullptr) return false;
  if (name[0] == 0) {
    out.clear();
    return true;
  }
  return ConvertFileNameToAscii(name, out);
}

} }  // namespace posix_backup_cpp

// ---------------------------------------------------------------------------
// Backup.

Common::Error WriteXAttr(const char* path, const char* name, file_backup_stream* stream,
                         const backup_file_params& params, int fd) {
  if (stream == nullptr || path == nullptr || name == nullptr)
    return Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  const std::size_t nameBytes = std::strlen(name);
  if (nameBytes == 0 || nameBytes + 1 > 0xFFFF) return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);

  XAttrStream value(path, name, fd);
  Common::Error loaded = value.Load();
  if (loaded.Failed()) {
    // Removed since the names were listed: there is nothing to keep.
    if (value.Errno() == ENODATA) return Common::Error();
    return loaded;
  }

  FileBackup::XAttrRecordHead head;
  head.nameLength = static_cast<std::uint16_t>(nameBytes + 1);
  head.valueLength = static_cast<std::uint64_t>(value.Value().size());
  std::vector<unsigned char> block(FileBackup::kXAttrRecordHeadSize + nameBytes + 1);
  unsigned char encoded[FileBackup::kXAttrRecordHeadSize];
  head.EncodeTo(encoded);
  std::memcpy(block.data(), encoded, sizeof encoded);
  std::memcpy(block.data() + sizeof encoded, name, nameBytes + 1);

  std::unique_ptr<file_backup_raw_data_factory::raw_data> raw = stream->CreateRawDataCopy(block.data(), block.size());
  if (!raw) {
    Common::Error failed = stream->GetError();
    return failed.Failed() ? failed : Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  }
  stream->Write(std::move(raw));
  if (stream->IsErrorPending()) return stream->GetError();
  return BackupHelpers::BackupPlainStream(&value, stream, params);
}

Common::Error PosixBackupFile(rio_dir* dir, const file_identifier* id, const backup_file_params& params) {
  if (dir == nullptr || params.writer == nullptr) return BackupHelpers::CommonBackupFile(dir, id, params);
  // One look-up of the entry serves the common chunks and these.
  Common::Error unreadable;
  // The walk's status serves as the one before the read: the status after
  // it still tells a file that changed meanwhile.
  std::unique_ptr<i_dir::iterator> entry;
  if (auto* posix = dynamic_cast<posix_dir*>(dir); posix != nullptr && params.found != nullptr && id != nullptr) {
    entry.reset(posix->GetIteratorAsFound(params.found, id));
    dir->ClearError();
  }
  if (!entry) entry = BackupHelpers::BackupEntry(dir, id, unreadable);
  if (!entry) return unreadable;
  unsigned int flags = 0;
  bool flagsRead = false;
  std::unique_ptr<i_file> opened;
  Common::Error common = BackupHelpers::CommonBackupFile(dir, id, *entry, params, &flags, &flagsRead, &opened);
  if (common.Failed()) return common;
  // Who asked for none of the attribute chunks gets none of these either.
  if ((params.flags & kBackupFlagNoAttributes) != 0) return Common::Error();

  std::string path;
  if (!posix_backup_cpp::PosixBackupNarrow(dir->FullPath(), path))
    return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  if (id != nullptr) {
    std::string name;
    if (!posix_backup_cpp::PosixBackupNarrow(entry->FileName(), name) || name.empty())
      return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
    path += name;
  } else if (path.size() > 1 && path.back() == '/') {
    // The directory itself: without the separator, which would follow a
    // link at its name.
    path.pop_back();
  }

  std::unique_ptr<file_backup_stream> chunk = params.writer->CreateChunk(FileBackup::kChunkExtendedAttributes);
  if (!chunk) {
    Common::Error failed = params.writer->GetError();
    return failed.Failed() ? failed : Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  }
  // A file whose entry was gone after its data was read (removed, or
  // renamed away and its name perhaps given to a new file) keeps what was
  // read, and the warning of a file that changed while it was read names
  // it; its name has no attributes of that file left to give.
  // The file whose data was read lists its own names through its
  // descriptor, with no walk of its path; the file stays the same one
  // whatever happened to its name meanwhile.
  const auto* read = dynamic_cast<const posix_file*>(opened.get());
  const int fd = read != nullptr ? read->Descriptor() : -1;
  const bool goneAfterRead = fd < 0 && params.read != nullptr && params.read->read && params.read->sizeAfter < 0;
  std::list<std::string> names;
  Common::Error listed = goneAfterRead ? Common::Error() : GetXAttrNameList(path.c_str(), fd, names);
  if (listed.Failed()) {
    const int error = posix_backup_cpp::PosixBackupErrno(listed);
    // A file system without extended attributes: the chunk stays empty.
    // Any other failure would drop the attributes without a word.
    if (error != ENOTSUP && error != EOPNOTSUPP) return listed;
    names.clear();
  }
  for (const std::string& name : names) {
    Common::Error written = WriteXAttr(path.c_str(), name.c_str(), chunk.get(), params, fd);
    if (written.Failed()) return written;
  }
  chunk.reset();
  if (params.writer->IsErrorPending()) return params.writer->GetError();

  const file_type type = entry->FileType();
  if (type != FILE_TYPE_REGULAR && type != FILE_TYPE_DIRECTORY) return Common::Error();
  const unsigned short self[] = {'.', 0};
  const unsigned short* entryName = id != nullptr ? entry->FileName() : self;
  // Flags are a bonus: an entry whose flags cannot be read is kept without.
  if (!flagsRead && (entryName == nullptr || GetExt2Flags(dir, entryName, flags).Failed())) return Common::Error();
  if (flags == 0) return Common::Error();
  std::unique_ptr<file_backup_stream> flagsChunk = params.writer->CreateChunk(FileBackup::kChunkInodeFlags);
  if (!flagsChunk) {
    params.writer->ClearError();
    return Common::Error();
  }
  unsigned char word[FileBackup::kInodeFlagsSize];
  Common::StoreLE32(word, flags);
  std::unique_ptr<file_backup_raw_data_factory::raw_data> raw = flagsChunk->CreateRawDataCopy(word, sizeof word);
  if (raw) flagsChunk->Write(std::move(raw));
  flagsChunk->ClearError();
  return Common::Error();
}

// ---------------------------------------------------------------------------
// Restore.

PosixRestoreChunkProcessor::PosixRestoreChunkProcessor(ro_dir* dir, const unsigned short* name)
    : CommonRestoreChunkProcessor(dir, name), m_dir(dir), m_name(posix_backup_cpp::PosixBackupText(name)) {
  if (dir == nullptr) return;
  ioctl_get_system_partition request{};
  request.code = kIoctlGetSystemPartition;
  dir->IOCTL(request);
  const Common::Error answer = dir->GetError();
  if (answer.IsSuccess() && request.path != nullptr && request.path[0] != 0) m_dirPath = request.path;
  if (!m_dirPath.empty() && m_dirPath.back() != '/') m_dirPath.push_back('/');
}

PosixRestoreChunkProcessor::~PosixRestoreChunkProcessor() = default;

Common::Error PosixRestoreChunkProcessor::ReadXAttrChunk(ri_file& chunk, std::vector<XAttrRecord>& records,
                                                         backup_callback* callback, const unsigned short* shown) {
  std::vector<unsigned char> drain;
  // No file system lists more name bytes than this, so no writer records
  // more: it bounds what one chunk can make the restore hold.
  std::size_t nameBytes = 0;
  for (;;) {
    if (posix_backup_cpp::PosixBackupCanceled(callback)) return posix_backup_cpp::PosixBackupCanceledError();
    unsigned char encoded[FileBackup::kXAttrRecordHeadSize];
    unsigned long got = 0;
    Common::Error read = posix_backup_cpp::PosixBackupReadSome(chunk, encoded, sizeof encoded, got);
    if (read.Failed()) return read;
    if (got == 0) return Common::Error();
    if (got < sizeof encoded) return posix_backup_cpp::PosixBackupDamaged(COMMON_LOCATION, shown, "an extended-attribute record is cut short");
    const FileBackup::XAttrRecordHead head = FileBackup::XAttrRecordHead::DecodeFrom(encoded);
    if (head.nameLength == 0) return posix_backup_cpp::PosixBackupDamaged(COMMON_LOCATION, shown, "an extended-attribute name has the length 0");

    nameBytes += head.nameLength;
    if (nameBytes > PosixXAttr::kMaxListSize)
      return posix_backup_cpp::PosixBackupDamaged(COMMON_LOCATION, shown, "its extended-attribute names are more than any list holds");
    XAttrRecord record;
    std::vector<unsigned char> name(head.nameLength);
    read = posix_backup_cpp::PosixBackupReadSome(chunk, name.data(), static_cast<unsigned long>(name.size()), got);
    if (read.Failed()) return read;
    if (got < name.size()) return posix_backup_cpp::PosixBackupDamaged(COMMON_LOCATION, shown, "an extended-attribute name is cut short");
    if (name.back() != 0) return posix_backup_cpp::PosixBackupDamaged(COMMON_LOCATION, shown, "an extended-attribute name does not end with its NUL");
    if (name.size() == 1 || std::memchr(name.data(), 0, name.size() - 1) != nullptr)
      return posix_backup_cpp::PosixBackupDamaged(COMMON_LOCATION, shown, "an extended-attribute name is empty or holds a NUL");
    record.name.assign(reinterpret_cast<const char*>(name.data()), name.size() - 1);

    // The stated length comes from outside: memory grows only with the
    // bytes that really arrive, and no more than one value can hold.
    record.tooLong = head.valueLength > PosixXAttr::kMaxValueSize;
    std::uint64_t left = head.valueLength;
    while (left != 0) {
      if (posix_backup_cpp::PosixBackupCanceled(callback)) return posix_backup_cpp::PosixBackupCanceledError();
      const unsigned long piece = left < posix_backup_cpp::kPosixBackupPiece ? static_cast<unsigned long>(left) : posix_backup_cpp::kPosixBackupPiece;
      unsigned char* into = nullptr;
      if (record.tooLong) {
        drain.resize(piece);
        into = drain.data();
      } else {
        record.value.resize(record.value.size() + piece);
        into = record.value.data() + record.value.size() - piece;
      }
      read = posix_backup_cpp::PosixBackupReadSome(chunk, into, piece, got);
      if (read.Failed()) return read;
      if (got < piece)
        return posix_backup_cpp::PosixBackupDamaged(COMMON_LOCATION, shown, "an extended-attribute value runs past the end of its chunk");
      left -= piece;
    }
    records.push_back(std::move(record));
  }
}

Common::Error PosixRestoreChunkProcessor::ProcessChunk(char kind, std::unique_ptr<ri_file>& chunk,
                                                       const restore_file_params& params) {
  Common::Error common = CommonRestoreChunkProcessor::ProcessChunk(kind, chunk, params);
  if (common.Failed()) return common;
  if (kind == FileBackup::kChunkInodeFlags) {
    unsigned char word[FileBackup::kInodeFlagsSize + 1];
    unsigned long got = 0;
    Common::Error read = posix_backup_cpp::PosixBackupReadSome(*chunk, word, sizeof word, got);
    if (read.Failed()) return read;
    if (got != FileBackup::kInodeFlagsSize)
      return posix_backup_cpp::PosixBackupDamaged(COMMON_LOCATION, m_restorer->ShownName(), "its inode flags are not one 32-bit word");
    m_flags = Common::LoadLE32(word);
    m_haveFlags = true;
    return Common::Error();
  }
  if (kind != FileBackup::kChunkExtendedAttributes) return Common::Error();
  std::vector<XAttrRecord> records;
  Common::Error read = ReadXAttrChunk(*chunk, records, params.callback, m_restorer->ShownName());
  if (read.Failed()) return read;
  if (!records.empty() && m_dirPath.empty())
    return Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  for (XAttrRecord& record : records) m_xattrs.push_back(std::move(record));
  return Common::Error();
}

Common::Error PosixRestoreChunkProcessor::ApplyXAttrs(const std::string& path, backup_callback* callback) {
  std::string lost;
  // Of those lost, the ones the system would not let this process set
  // (trusted.* and most security.* need root): a file system that holds
  // them all the same is not said to be unable to.
  std::string refused;
  std::string held;  // lost, but not refused
  Common::Error refusal;
  for (const XAttrRecord& record : m_xattrs) {
    Common::Error set;
    if (record.tooLong) {
      set = Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
    } else {
      XAttrStream stream(path.c_str(), record.name.c_str());
      unsigned long done = 0;
      if (!record.value.empty())
        stream.Write(record.value.data(), static_cast<unsigned long>(record.value.size()), done);
      stream.Flush();
      set = stream.GetError();
    }
    if (set.IsSuccess()) continue;
    // Refused by the destination (not supported, not permitted): kept out
    // and named in the warning. Anything else fails the entry.
    if (set.GetCode() != File::kUnsupported) return set;
    if (!lost.empty()) lost += ", ";
    lost += record.name;
    const int error = posix_backup_cpp::PosixBackupErrno(set);
    const bool byRights = error == EPERM || error == EACCES;
    std::string& list = byRights ? refused : held;
    if (!list.empty()) list += ", ";
    list += record.name;
    if (byRights && refusal.IsSuccess()) refusal = set;
  }
  if (!lost.empty()) {
    const Common::WString shown = posix_backup_cpp::PosixBackupText(m_restorer->ShownName());
    Common::WString text;
    if (refused.empty()) {
      text = posix_backup_cpp::PosixBackupFormat(TEXT_FILE_RESTORE_ATTRIBUTES_LOST, shown,
                                                 Common::Utf8ToWString("extended attributes " + lost));
    } else {
      // The innermost cause is the system's own word for the refusal.
      Common::Error cause = refusal;
      while (cause.GetSuberror().Failed()) cause = cause.GetSuberror();
      Common::WString why;
      if (!held.empty())
        why = posix_backup_cpp::PosixBackupFormat(TEXT_FILE_RESTORE_CANNOT_HOLD, Common::Utf8ToWString("extended attributes " + held)) +
              Common::ToWString(u"; ");
      why += posix_backup_cpp::PosixBackupFormat(TEXT_FILE_RESTORE_REFUSED, Common::Utf8ToWString("extended attributes " + refused),
                                                 cause.GetText());
      text = posix_backup_cpp::PosixBackupFormat(TEXT_FILE_RESTORE_ATTRIBUTES_NOT_KEPT, shown,
                                                 Common::Utf8ToWString("extended attributes " + lost), why);
    }
    const Common::Error lostError(COMMON_LOCATION, File::kUnsupported, text.c_str());
    // A restore counts what it could not give back.
    if (callback != nullptr)
      callback->OnAttributeLost(lostError, m_restorer->ShownName());
    else
      Common::Event(Common::kEventWarning, lostError);
  }
  return Common::Error();
}

void PosixRestoreChunkProcessor::ApplyFlags(const restore_file_params& params) {
  const unsigned int wanted = m_flags & kRestorableInodeFlags;
  if (!m_haveFlags || wanted == 0) return;
  // An append-only or immutable entry cannot be renamed: under a temporary
  // name the whole word waits for the final one.
  if (m_deferredFlags != nullptr && (wanted & (kInodeFlagImmutable | kInodeFlagAppend)) != 0) {
    *m_deferredFlags = wanted;
    return;
  }
  if ((params.flags & kRestoreFlagLateFlagsDeferred) != 0) {
    const unsigned int early = wanted & ~(kInodeFlagImmutable | kInodeFlagAppend);
    if (early != 0) RestoreEntryFlags(m_dir, m_name.c_str(), m_restorer->ShownName(), early, params.callback);
    return;
  }
  RestoreEntryFlags(m_dir, m_name.c_str(), m_restorer->ShownName(), wanted, params.callback);
}

// An entry made in a folder with a default access list inherits it; one
// stored without access lists must not keep what it inherited in the
// target. Only a stream that carried the entry's attributes tells.
void PosixRestoreChunkProcessor::DropInheritedAcls() {
  if (m_posix.length < FileBackup::kPosixHeadSize || m_dirPath.empty()) return;
  // A folder may have stood at its name with access lists of its own: those
  // it was not stored with go, as its mode and owner become the stored ones
  // (tar --acls gives such a folder the list of its mode alone). A list
  // left there would grant what the stored folder did not. Only folders
  // are restored into what stands; every other entry, and a folder made
  // under a name nothing held, is made anew and can hold only what it
  // inherited.
  const bool folder = FileTypeIsFolder(static_cast<file_type>(m_posix.type)) && !m_restorer->FreshOnly();
  // Only a folder's default list is inherited: where the folder has none
  // (or its file system keeps no lists) there is nothing to drop, and one
  // look at the folder spares two removals per entry. The look goes through
  // the folder's descriptor where there is one: the same folder, without a
  // walk through /proc for each entry.
  // The folder's answer holds for every entry restored into it after the
  // folder itself: a restore of small files asked it once per file, and
  // made the entry's narrow path for it each time.
  if (!folder && m_folderAcl != nullptr && *m_folderAcl == 0) return;
  std::string dirPath, name;
  if (!posix_backup_cpp::PosixBackupNarrow(m_dirPath.c_str(), dirPath) ||
      !posix_backup_cpp::PosixBackupNarrow(m_name.c_str(), name))
    return;
  if (!folder && (m_folderAcl == nullptr || *m_folderAcl < 0)) {
    ssize_t found = m_folder >= 0 ? ::fgetxattr(m_folder, "system.posix_acl_default", nullptr, 0) : -1;
    if (m_folder < 0 || (found < 0 && errno == EBADF))
      found = ::lgetxattr(dirPath.c_str(), "system.posix_acl_default", nullptr, 0);
    const bool none = found < 0 && (errno == ENODATA || errno == ENOTSUP);
    if (m_folderAcl != nullptr && m_folder >= 0) *m_folderAcl = none ? 0 : 1;
    if (none) return;
  }
  const std::string path = dirPath + name;
  const char* const lists[] = {"system.posix_acl_access", "system.posix_acl_default"};
  // No listing of the folder's names spares the two removals: a share's
  // FUSE mount (smbnetfs) answers llistxattr with EIO and every call on it
  // after that too.
  for (const char* acl : lists) {
    bool stored = false;
    for (const XAttrRecord& record : m_xattrs) stored = stored || record.name == acl;
    // Nothing there, or a file system without them: nothing to drop.
    if (!stored) (void)::lremovexattr(path.c_str(), acl);
  }
}

Common::Error PosixRestoreChunkProcessor::DoRestore(const restore_file_params& params) {
  Common::Error restored = CommonRestoreChunkProcessor::DoRestore(params);
  if (restored.Failed()) return restored;
  DropInheritedAcls();
  if (!m_xattrs.empty()) {
    std::string path;
    std::string dirPath;
    if (!posix_backup_cpp::PosixBackupNarrow(m_dirPath.c_str(), dirPath) || !posix_backup_cpp::PosixBackupNarrow(m_name.c_str(), path)) {
      m_restorer->Error() = Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
      return m_restorer->Error();
    }
    Common::Error applied = ApplyXAttrs(dirPath + path, params.callback);
    if (applied.Failed()) {
      // The restorer takes away what it made.
      m_restorer->Error() = applied;
      return applied;
    }
  }
  ApplyFlags(params);
  return Common::Error();
}

Common::Error PosixRestoreFile(ro_dir* dir, const unsigned short* name, const restore_file_params& params,
                               const unsigned short* shown, bool freshOnly, unsigned int* deferredFlags, int folder,
                               int* folderAcl) {
  if (deferredFlags != nullptr) *deferredFlags = 0;
  if (dir == nullptr || name == nullptr || name[0] == 0)
    return Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  // The attributes are set by path: a name must stay one entry of `dir`.
  bool dots = name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
  for (const unsigned short* at = name; *at != 0 && !dots; ++at)
    if (*at == '/') dots = true;
  if (dots) {
    const Common::WString text = posix_backup_cpp::PosixBackupFormat(TEXT_FILE_RESTORE_BAD_NAME, posix_backup_cpp::PosixBackupText(name));
    return Common::Error(COMMON_LOCATION, File::kCreateError, text.c_str());
  }
  PosixRestoreChunkProcessor processor(dir, name);
  processor.Restorer().SetFreshOnly(freshOnly);
  if (shown != nullptr) processor.Restorer().SetShownName(shown);
  processor.DeferFlags(deferredFlags);
  processor.SetFolderDescriptor(folder);
  processor.SetFolderAclMemory(folderAcl);
  return processor.DoRestore(params);
}
