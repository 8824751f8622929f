#pragma once

// The local directory's own per-file backup and restore, behind its "BKUP"
// and "RSTR" requests (file/per_file_backup.h): the common chunks of
// file/backup/, then chunk 7 with the entry's extended attributes (the
// entry's own, never a link's target) and chunk 8 with its inode flags.
//
// A restore reads chunk 7 whole and checks every record before it sets
// any attribute, and sets them, then the flags, only once the entry, its
// data, owner, permissions and times are in place: a change of owner
// would drop a file capability set earlier, and an immutable or
// append-only entry takes no further change. Attributes and flags the
// destination cannot hold do not fail the restore: each entry that lost
// some gives one warning naming it. The backup flag kBackupFlagNoAttributes
// leaves chunks 7 and 8 out along with the common attribute chunks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/backup/restore_file.h"
#include "file/file.h"
#include "file/file_backup_stream.h"
#include "file/per_file_backup.h"

// Appends the record of the attribute `name` of `path` to an open chunk 7:
// the header and name in one block, the value, read whole, in blocks of
// the stream's default size. An attribute that vanished since it was
// listed is left out. Errors: the value's read error (0x40001 with the
// errno), the stream's error, cancellation (0x4000F). `fd`, when not -1,
// is the file at `path` already open, whose value is read through it.
[[nodiscard]] Common::Error WriteXAttr(const char* path, const char* name, file_backup_stream* stream,
                                       const backup_file_params& params, int fd = -1);

class PosixRestoreChunkProcessor : public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  struct XAttrRecord {
    std::string name;
    std::vector<unsigned char> value;
    bool tooLong = false;  // longer than any Linux file system keeps: not kept
  };

  // Asks `dir` for its path ("GSYP"); without one, a chunk 7 that holds a
  // record fails with 0x40001.
  PosixRestoreChunkProcessor(ro_dir* dir, const unsigned short* name);
  ~PosixRestoreChunkProcessor() override;

  Common::Error ProcessChunk(char kind, std::unique_ptr<ri_file>& chunk, const restore_file_params& params) override;
  Common::Error DoRestore(const restore_file_params& params) override;

  // Reads the records of one chunk 7 to its end. Damage (a record cut
  // short, a name of length 0, with a NUL inside or without its final NUL,
  // a value running past the chunk, more name bytes than a list of names
  // can hold) is 0x4000D naming `shown`.
  [[nodiscard]] static Common::Error ReadXAttrChunk(ri_file& chunk, std::vector<XAttrRecord>& records,
                                                    backup_callback* callback, const unsigned short* shown);

  const Common::WString& DirectoryPath() const noexcept { return m_dirPath; }
  // Under a temporary name: a flags word with append-only or immutable is
  // not set but left in `*flags` for after the final rename (0 otherwise).
  void DeferFlags(unsigned int* flags) noexcept { m_deferredFlags = flags; }
  // An open descriptor of the folder itself (-1: none; its path is used).
  void SetFolderDescriptor(int folder) noexcept { m_folder = folder; }
  // Where the folder's answer about a default access list is kept between
  // entries (null: asked for each).
  void SetFolderAclMemory(int* known) noexcept { m_folderAcl = known; }

 private:
  Common::Error ApplyXAttrs(const std::string& path, backup_callback* callback);
  void ApplyFlags(const restore_file_params& params);
  void DropInheritedAcls();

  ro_dir* m_dir;
  Common::WString m_dirPath;  // ends with "/"; empty when the directory did not tell
  Common::WString m_name;
  std::vector<XAttrRecord> m_xattrs;
  bool m_haveFlags = false;
  std::uint32_t m_flags = 0;
  unsigned int* m_deferredFlags = nullptr;
  int m_folder = -1;
  int* m_folderAcl = nullptr;
};
