#pragma once

// A CD/DVD recorder as the place where the split-volume writer creates its
// volume files: each volume becomes the streamed special file of a disc
// session, written while the archive's bytes arrive; every session carries
// the whole tree of the earlier ones. A drive that cannot be written through
// the recording programs but whose volume is mounted gets plain files in
// that directory instead.

#include <atomic>
#include <cstdint>
#include <memory>

#include "backup/archive_callback.h"
#include "backup/archive_create.h"
#include "backup/cdimage/cd_image.h"
#include "backup/cdrecord/cdr_writer.h"
#include "backup/file_space.h"
#include "backup/multi_writer.h"

class MultiFileArchiveCallBack;

namespace backupmedia {

class MultiFileArchiveAppender;

// The caller's own files for each session's image.
class AddFilesToCDImageCallBack {
 public:
  virtual ~AddFilesToCDImageCallBack();
  // True: disc `disc` must be written from its start, never appended to.
  virtual bool IsFreshDiscRequired(std::uint32_t disc) = 0;
  // Adds the caller's files to the image of the session being prepared;
  // `firstSession` when it starts at sector 0.
  virtual Common::Error AddFiles(CDImageBuilderISO* builder, std::uint32_t disc, bool firstSession) = 0;
};

class CDRArchiveWriter;

// Passes the volume callback's requests on, noting each request's volume
// number as the disc writer's disc number first.
class ArchiveCallbackChainWrapper : public ArchiveCallback {
 public:
  ArchiveCallbackChainWrapper(std::uint32_t* discNumber, ArchiveCallback* next);
  ~ArchiveCallbackChainWrapper() override;
  void Process() override;

 private:
  std::uint32_t* m_discNumber;
  std::unique_ptr<ArchiveCallback> m_next;
};

class CDRArchiveWriter : public ExtendedFileSpace, private rio_file {
 public:
  enum State { kIdle = 0, kSessionOpen = 1, kWriting = 2, kDirectoryMode = 3 };
  static constexpr std::uint32_t kMinimumSession = 608;

  // Takes over `addFiles` (may be null).
  CDRArchiveWriter(const RecorderInfo& recorder, AddFilesToCDImageCallBack* addFiles);
  ~CDRArchiveWriter() override;

  void OpenSession() override;
  void CloseSession() override;
  void Eject() override;
  void Finalize() override;
  o_file* Create(const unsigned short* name, long long minimumSize, long long maximumSize) override;
  bool Close(o_file* file) override;
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  unsigned int GetSectorSize() const override { return kSectorSize; }
  unsigned int GetBufferAlignment() const override;
  bool NeedPadding() const override { return false; }
  unsigned int PaddingSize() override;
  unsigned int PaddingSizeAtEOF(unsigned int n) const override;
  bool RenameBeforeClose() const override;
  bool RenameIsExpensive() const override;
  void FormatDisk() override;
  long long MaxFileSize(const unsigned short* name, bool withFreeSpace) override;
  // "GTRI"; the file_object default otherwise.
  void IOCTL(ioctl_argument& request) override;

  // The volume callback chained to note the disc number.
  ArchiveCallback* GetCallback(ArchiveCallback* callback);
  ArchiveCallback* GetCallback(MultiFileArchiveCallBack* callback);

  State GetState() const { return m_state; }
  std::uint32_t SessionStart() const { return m_sessionStart; }
  std::uint32_t DiscNumber() const { return m_discNumber; }
  CDImageBuilderISO* Builder() const { return m_builder.get(); }
  CDRWriter& DiscDrive();
  ri_file& ReadingFace() { return *this; }
  // What the writing program's report said (normally the reader thread's).
  void ScanReportLine(const std::string& line);

  using file_object::ClearError;
  using file_object::GetError;
  using file_object::IsErrorPending;
  using file_object::PeekError;

 private:
  class WritingDrive;

  void DoOpenSession(bool format);
  void StartWriting();
  bool PrepareNextSession();
  void Fallback();
  // Takes over another object's error.
  void TakeErrorFrom(file_object& other) { SetError(other.GetError()); }
  // A directory-space error `code` replaced by what the disc says.
  void ReplaceError(unsigned int code);

  // The file face: the session's bytes into the program, the disc's sectors
  // read back through the drive.
  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using i_file::Read;
  void Write(const void* data, unsigned long size, unsigned long& done) override;
  void Flush() override;
  void Truncate(long long size) override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;

  std::unique_ptr<AddFilesToCDImageCallBack> m_addFiles;
  State m_state = kIdle;
  std::unique_ptr<ExtendedFileSpace> m_directorySpace;
  bool m_mediaPresent = false;
  // The disc being opened must be written from its start: no fallback.
  bool m_fallbackFresh = false;
  bool m_isDvd = false;
  std::uint32_t m_rewriteMode = kTrueMultisession;
  std::atomic<bool> m_burnFree{false};
  std::atomic<bool> m_fifoLow{false};
  std::uint32_t m_capacity = 0;
  std::unique_ptr<CDImageBuilderISO> m_builder;
  std::uint32_t m_sessionStart = 0;
  std::uint64_t m_discEnd = 0;
  std::uint32_t m_discNumber = 1;
  std::unique_ptr<WritingDrive> m_drive;
};

// A disc writer for `recorder` without files of the caller's own.
CDRArchiveWriter* CreateCDFileSpace(const RecorderInfo& recorder);

// The split-volume writer over a disc writer; null on failure (the volume
// writer that held the reason is gone).
MultiFileArchiveWriter* DoCreateCDROMArchive(CDRArchiveWriter* writer, const unsigned short* baseName,
                                             ArchiveCallback* callback, bool flag);

}  // namespace backupmedia

// A new archive onto the discs of `recorder`; every callback is taken over.
backupmedia::MultiFileArchiveWriter* CreateCDROMArchive(const RecorderInfo& recorder, const unsigned short* baseName,
                                                         ArchiveCallback* callback, bool flag,
                                                         backupmedia::AddFilesToCDImageCallBack* addFiles);
backupmedia::MultiFileArchiveWriter* CreateCDROMArchive(const RecorderInfo& recorder, const unsigned short* baseName,
                                                         MultiFileArchiveCallBack* callback, bool flag,
                                                         backupmedia::AddFilesToCDImageCallBack* addFiles);
// An archive on the disc continued; `error` tells why not.
backupmedia::MultiFileArchiveAppender* AppendCDROMArchive(const RecorderInfo& recorder, const unsigned short* baseName,
                                                           ArchiveCallback* readCallback, ArchiveCallback* writeCallback,
                                                           bool flag, Common::Error& error);
backupmedia::MultiFileArchiveAppender* AppendCDROMArchive(const RecorderInfo& recorder, const unsigned short* baseName,
                                                           MultiFileArchiveCallBack* readCallback,
                                                           MultiFileArchiveCallBack* writeCallback, bool flag,
                                                           Common::Error& error);
