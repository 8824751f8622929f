#pragma once

// Restoring one directory entry from a per-file backup stream. RestoreFile
// first offers the whole job to the destination ("RSTR"); a directory that
// answers 0x4000E leaves it to the common chunk processor, which reads the
// chunks one by one, makes the entry through EasyFileRestorer, writes its
// data and applies its attributes at the end. The five-argument form
// restores under a fresh temporary name and renames it over the target, so
// an existing file is replaced only by a complete one.
//
// Names from a stream never reach below the destination: an empty name,
// ".", ".." or one holding a separator is refused before anything is sent
// or made, and an existing link or special file at the name is never
// followed. What the destination cannot hold (owners, modes, DOS
// attributes, times) does not stop the restore, but each entry that lost
// some gives one warning event naming it and what it lost.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "file/file.h"
#include "file/file_backup_stream.h"
#include "file/file_ioctl.h"
#include "file/per_file_backup.h"

// Restore flags read by the common processor (the whole word goes to "RSTR").
constexpr unsigned int kRestoreFlagNoSecurity = 1;
constexpr unsigned int kRestoreFlagNoTimes = 2;
// The entry is a mount point kept as a link: a driver restores its reparse
// data and nothing below it.
constexpr unsigned int kRestoreFlagMountPoint = 4;
// The caller makes the file system's writes durable in one step before any
// restored file takes its final name: the flush after each data chunk is
// left out.
constexpr unsigned int kRestoreFlagFlushDeferred = 0x100;
// The caller sets the immutable and append-only inode flags itself once the
// entry has its final name and everything else is in place (they would stop
// the rename, the hard links and the times): the restore sets the other
// flags only.
constexpr unsigned int kRestoreFlagLateFlagsDeferred = 0x200;
// The name is the entry's own in a folder the caller made: nothing may
// stand there, and a name that is taken fails with File::kAlreadyExist,
// nothing at it opened or changed. The inode flags are left to the caller
// as under a temporary name, when the immutable or append-only one is among
// them (they would stop what the caller does to the entry later).
constexpr unsigned int kRestoreFlagFreshName = 0x400;
// Set by the restore on the word it hands on: the name was looked up in the
// folder already, and what stands under another name there (a folder that
// compares names without case) has been told of once; a driver's restore
// that hands the entry back to the common one does not tell it again.
constexpr unsigned int kRestoreFlagNameLookedAt = 0x800;

[[nodiscard]] Common::Error RestoreFile(ro_dir* dir, const unsigned short* name, const restore_file_params& params);
// `renamePending` becomes true only when the final rename was left to the
// directory ("PDRN"); it is never cleared.
[[nodiscard]] Common::Error RestoreFile(ro_dir* dir, const unsigned short* name, const restore_file_params& params,
                                        bool useTemporary, bool& renamePending);

namespace RestoreHelpers {

class EasyFileRestorer {
 public:
  EasyFileRestorer(ro_dir* dir, const unsigned short* name) : m_dir(dir), m_name(name) {}
  // Closes the file; after a failure removes what it made, unless that is a
  // directory (which may hold what others restored into it).
  ~EasyFileRestorer();
  EasyFileRestorer(const EasyFileRestorer&) = delete;
  EasyFileRestorer& operator=(const EasyFileRestorer&) = delete;

  bool CreateFile();
  bool CreateFileIfNot();
  bool CreateDirectory();
  bool CreateSymLink(const unsigned short* target, file_type kind, const file_access_internals* access);
  bool CreateDeviceNode(file_type kind, unsigned int mode, unsigned int major, unsigned int minor);
  // `stored`: the times come from the stream, a modification time of 0
  // included (else 0 takes the creation time).
  void SetTimes(long long modification, long long creation, long long access, bool stored = false);
  bool SetDOSAttributes(unsigned int bits);
  bool SetUnixOwner(unsigned int owner, unsigned int group);
  bool SetUnixPermissions(unsigned int bits);

  // Made only where nothing stands at the name (a temporary name).
  void SetFreshOnly(bool fresh) noexcept { m_freshOnly = fresh; }
  bool FreshOnly() const noexcept { return m_freshOnly; }
  // The name messages give the entry (a temporary name's final one).
  void SetShownName(const unsigned short* name) noexcept { m_shown = name; }
  const unsigned short* ShownName() const noexcept { return m_shown != nullptr ? m_shown : m_name; }
  // Something was lost without failing the restore ("owner", "times", ...).
  void NoteLost(const char* what);
  // A file's modification time outside the range every file system holds,
  // read back: one the target set to another is noted as lost.
  void CheckTimeKept(long long modification);
  bool Lost(const char* what) const { return m_lost.find(what) != std::string::npos; }
  // Something the destination refused (not permitted, an immutable entry)
  // was lost without failing the restore; `cause` says why.
  void NoteRefused(const char* what, const Common::Error& cause);
  // One warning event naming the entry, all it lost and why; none when
  // nothing was.
  void ReportLost();

  // The owner, group, mode and file system of what was made: through the
  // open file, or for a folder, which has none, through its entry and the
  // folder that holds it. False where neither tells.
  bool MadeStatus(ioctl_get_file_status& status);

  int CreatedKind() const noexcept { return m_kind; }
  ro_file* OpenFile() const noexcept { return m_file.get(); }
  const unsigned short* Name() const noexcept { return m_name; }
  Common::Error& Error() noexcept { return m_error; }

 private:
  // The kind of what stands at the name without following a link: -1 when
  // nothing does, -2 when the directory cannot tell.
  int StandingKind();
  bool Record(Common::Error error);

  int m_kind = -1;
  ro_dir* m_dir;
  const unsigned short* m_name;
  std::unique_ptr<ro_file> m_file;
  Common::Error m_error;
  bool m_freshOnly = false;
  const unsigned short* m_shown = nullptr;
  std::string m_lost;
  // What of m_lost the destination could hold but refused, and the first
  // refusal's cause.
  std::string m_refused;
  Common::Error m_refusal;
};

class RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor();
  virtual Common::Error ProcessChunk(char kind, std::unique_ptr<ri_file>& chunk, const restore_file_params& params) = 0;
  virtual Common::Error DoRestore(const restore_file_params& params) = 0;
};

class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  CommonRestoreChunkProcessor(ro_dir* dir, const unsigned short* name) : m_restorer(new EasyFileRestorer(dir, name)) {}
  ~CommonRestoreChunkProcessor() override;

  Common::Error ProcessChunk(char kind, std::unique_ptr<ri_file>& chunk, const restore_file_params& params) override;
  Common::Error DoRestore(const restore_file_params& params) override;
  int Ask4SecurityWriting(const restore_file_params& params) const;

  EasyFileRestorer& Restorer() noexcept { return *m_restorer; }

 protected:
  long long m_modification = 0;
  long long m_creation = 0;
  bool m_haveTimes = false;  // a times chunk was read
  unsigned int m_dosAttributes = 0xFFFFFFFF;
  struct {
    std::uint32_t length = 0, type = 0, owner = 0, group = 0, mode = 0;
  } m_posix;
  std::unique_ptr<EasyFileRestorer> m_restorer;

 private:
  Common::Error Fail(Common::Error error);
  Common::Error Damaged(const char* what);
};

// Copies `source` to `target` until the source ends or `limit` bytes went.
[[nodiscard]] Common::Error RestorePlainStream(i_file* source, ro_file* target, long long limit,
                                               backup_callback* callback);
[[nodiscard]] Common::Error RestorePlainStream(i_file* source, ro_file* target, backup_callback* callback);

}  // namespace RestoreHelpers

// Writes the unnamed data of a Win32 backup stream (data records and sparse
// blocks) to `target`, leaving holes where the stream has none; every other
// record is skipped whole. The stream stays the caller's, to close or let
// go.
[[nodiscard]] Common::Error RestoreWindowsStream(ri_file& source, ro_file* target, backup_callback* callback);

// Eight characters of "0-9A-V" from random bytes, then ".TMP"; false (the
// buffer untouched) when no random bytes can be had.
[[nodiscard]] bool GenerateTempName(unsigned short (&buffer)[13]);
// False when KESTROM_NO_FILE_FLUSH is set (to anything); read once.
bool NeedFlushFile();
