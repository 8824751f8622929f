#pragma once

// Backing up one directory entry into a per-file backup stream. BackupFile
// first offers the whole job to the entry's directory ("BKUP"), so that a
// file-system driver streams it in its own richer form; a directory that
// answers 0x4000E leaves it to the common writer, which builds the stream
// from what the directory's iterator reports and from the file's data:
// chunk 1 (DOS attributes), 4 (data), 5 (times), 6 (POSIX attributes), each
// only when it applies.

#include <memory>

#include "common/error.h"
#include "file/file.h"
#include "file/file_backup_stream.h"
#include "file/per_file_backup.h"

// Backup flags read by the common writer (the whole word goes to "BKUP").
constexpr unsigned int kBackupFlagNoAttributes = 8;  // none of chunks 1, 5 and 6

// `id` null backs up the directory itself. Errors of the iterator, the file,
// the writer and the chunk streams come back as they were taken.
[[nodiscard]] Common::Error BackupFile(i_dir* dir, const file_identifier* id, const backup_file_params& params);

namespace BackupHelpers {

[[nodiscard]] Common::Error CommonBackupFile(i_dir* dir, const file_identifier* id,
                                             const backup_file_params& params);
// The same with the entry `id` names (the directory itself for null)
// already looked up in `dir`, for a caller that reads more of it.
// A non-null `flags` receives the inode flags of a regular file whose data
// was read, asked of the file already open for it ("GUFL"), with `flagsRead`
// set; where the file could not tell, or nothing was opened, `flagsRead`
// stays false and the caller asks by name if it wants them. A non-null
// `opened` receives the file opened for the data, still open, so that the
// caller reads the rest of that file's attributes through it rather than
// by a name that may by now stand for another file.
[[nodiscard]] Common::Error CommonBackupFile(i_dir* dir, const file_identifier* id, i_dir::iterator& entry,
                                             const backup_file_params& params, unsigned int* flags = nullptr,
                                             bool* flagsRead = nullptr, std::unique_ptr<i_file>* opened = nullptr);
// The entry `id` names in `dir` (the directory itself for null), or null
// with the error a backup of it ends in.
std::unique_ptr<i_dir::iterator> BackupEntry(i_dir* dir, const file_identifier* id, Common::Error& error);
// Copies `source` into `sink` in blocks of the sink's default size, asking
// the callback (only it is used of params) before each block is read and
// again before it is written. `copied`, when given, gets the bytes copied.
// `expected` (>= 0), the size a status gave: a block that comes short once
// that much is read ends the copy without a read that finds nothing more
// (a file that grew since shows in its status after the read).
[[nodiscard]] Common::Error BackupPlainStream(i_file* source, file_backup_stream* sink,
                                              const backup_file_params& params, long long* copied = nullptr,
                                              long long expected = -1);

}  // namespace BackupHelpers

// A POSIX attribute record for `type` with a link target of `linkUnits`
// UTF-16 units, its length and type filled, the rest zero; null when the
// memory cannot be had.
std::unique_ptr<file_backup_raw_data_factory::raw_data> CreateChunkPosixAttributes(file_type type,
                                                                                    std::size_t linkUnits);
