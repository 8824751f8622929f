#pragma once

// The storage kinds the selections of an image archive make: volume files
// in a directory (ArchiveFile; ArchiveOnFtpOrSftp when the directory is on
// an FTP or SFTP server), the Safenook (ArchiveHidden), a tape drive
// (ArchiveTape) and a CD/DVD recorder (ArchiveCDRecorder). Each one only
// finds, creates, appends and opens the volume files on its medium; the
// image stream base builds the writers and readers over them.
//
// Every failure to make a writer or reader posts one message and answers
// none, the volume layer's error left in the error argument.

#include <memory>

#include "backup/archive_params.h"
#include "backup/deviceid.h"
#include "file/file.h"
#include "processor/backup/image_stream.h"

namespace backupmedia {
class AddFilesToCDImageCallBack;
class ArchiveWriterLock;
}

namespace DaProcessor {

class ArchiveFile : public ImageStream {
 public:
  // Owns `dir`, the directory of the volume files; `name` is the archive's
  // file name in it.
  ArchiveFile(ImageArchive* owner, rio_dir* dir, const Processor::String& name);
  ~ArchiveFile() override;

  bool GetPath(Processor::String& path) const override;
  bool GetArchiveUri(Processor::String& uri, Processor::String& name) const override;
  // A network directory (132) or one that does not tell (137) gets "SPWD"
  // with the credentials; refusal of the request itself (0x4000E) or
  // credentials already set (0x40013) still count as logged on.
  bool Logon(const Processor::String& user, const Processor::String& password) override;
  bool GetLoginInfo(get_login_info_ioctl& info) override;
  bool IsFixed() const override { return DriveType() == FILE_TYPE_LOCAL_DRIVE; }
  bool IsRemovable() const override { return DriveType() == FILE_TYPE_FLOPPY_DRIVE || DriveType() == FILE_TYPE_REMOVABLE_DRIVE; }
  bool IsNetwork() const override { return DriveType() == FILE_TYPE_PROXY_DRIVE; }
  bool IsCDRecorder() const override { return DriveType() == FILE_TYPE_CDROM_DRIVE || DriveType() == FILE_TYPE_CDRW_DRIVE; }
  bool IsTape() const override { return DriveType() == FILE_TYPE_TAPE_DRIVE; }
  bool IsUnknown() const override { return DriveType() == FILE_TYPE_UNKNOWN_DRIVE; }
  bool IsDevice() const override { return GetDeviceInfo() != nullptr; }
  bool IsHidden() const override { return false; }
  bool IsOSFiles() const override { return true; }
  long long GetWriteSpeed() override;
  // Also lets the writer's lock go.
  void Close() override;

  rio_dir* GetDirectory() const { return m_dir.get(); }
  // The volume layer's settings for this directory and split size.
  MultiFileArchiveParameters MakeParameters(long long volumeSize);

 protected:
  std::unique_ptr<o_file> _CreateWriter(bool& append, long long volumeSize, Common::Error& error) override;
  std::unique_ptr<ri_file> _CreateReader(const Guid& pit, Common::Error& error) override;

 private:
  unsigned int DriveType() const;

  std::unique_ptr<rio_dir> m_dir;
  long long m_writeSpeed = 0;
  // Held while a writer is made and lives: one writer per archive.
  std::unique_ptr<backupmedia::ArchiveWriterLock> m_lock;
};

// Volume files on an FTP or SFTP server: the directory answers "LGNI" with
// one of those schemes. Its URI is the server's.
class ArchiveOnFtpOrSftp : public ArchiveFile {
 public:
  using ArchiveFile::ArchiveFile;
  bool GetArchiveUri(Processor::String& uri, Processor::String& name) const override;
};

class ArchiveHidden : public ImageStream {
 public:
  // `place` (may be null) is referenced; without one the first use of the
  // place (a writer, a reader, the points, the backup's walk) looks for the
  // computer's.
  ArchiveHidden(ImageArchive* owner, BackupPlace* place, bool reference);
  ~ArchiveHidden() override;

  bool GetPath(Processor::String& path) const override;
  bool GetArchiveUri(Processor::String& uri, Processor::String& name) const override;
  bool IsFixed() const override { return false; }
  bool IsRemovable() const override { return false; }
  bool IsNetwork() const override { return false; }
  bool IsDevice() const override { return false; }
  bool IsTape() const override { return false; }
  bool IsCDRecorder() const override { return false; }
  bool IsHidden() const override { return true; }
  bool IsReference() const override { return m_reference; }
  bool CanProtected() const override { return false; }
  Processor::AutoRef<BackupPlace> GetPlace() const override;
  // Leaves the place's partition out of the backup.
  void RemoveFromBackup() override;
  void Close() override;

 protected:
  std::unique_ptr<o_file> _CreateWriter(bool& append, long long volumeSize, Common::Error& error) override;
  std::unique_ptr<ri_file> _CreateReader(const Guid& pit, Common::Error& error) override;

 private:
  void EnsurePlace() const;

  mutable Processor::AutoRef<BackupPlace> m_place;
  bool m_reference;
};

class ArchiveTape : public ImageStream {
 public:
  ArchiveTape(ImageArchive* owner, const RecorderInfo& recorder);

  // The recorder id text.
  bool GetPath(Processor::String& path) const override;
  bool GetArchiveUri(Processor::String& uri, Processor::String& name) const override;
  const RecorderInfo* GetDeviceInfo() const override { return &m_recorder; }
  bool IsFixed() const override { return false; }
  bool IsRemovable() const override { return false; }
  bool IsNetwork() const override { return false; }
  bool IsDevice() const override { return true; }
  bool IsTape() const override { return true; }
  bool IsCDRecorder() const override { return false; }
  bool IsHidden() const override { return false; }

 protected:
  // The split size is not used: a tape's volumes are its tapes.
  std::unique_ptr<o_file> _CreateWriter(bool& append, long long volumeSize, Common::Error& error) override;
  std::unique_ptr<ri_file> _CreateReader(const Guid& pit, Common::Error& error) override;

 private:
  RecorderInfo m_recorder;
};

class ArchiveCDRecorder : public ImageStream {
 public:
  ArchiveCDRecorder(ImageArchive* owner, const RecorderInfo& recorder, const Processor::String& name);

  // The recorder id text followed by the archive's name.
  bool GetPath(Processor::String& path) const override;
  bool GetArchiveUri(Processor::String& uri, Processor::String& name) const override;
  const RecorderInfo* GetDeviceInfo() const override { return &m_recorder; }
  bool IsFixed() const override { return false; }
  bool IsRemovable() const override { return false; }
  bool IsNetwork() const override { return false; }
  bool IsDevice() const override { return true; }
  bool IsTape() const override { return false; }
  bool IsCDRecorder() const override { return true; }
  bool IsHidden() const override { return false; }

 protected:
  std::unique_ptr<o_file> _CreateWriter(bool& append, long long volumeSize, Common::Error& error) override;
  // A recorder is written, never read: 0x4000E.
  std::unique_ptr<ri_file> _CreateReader(const Guid& pit, Common::Error& error) override;

 private:
  RecorderInfo m_recorder;
};

// Whether the directory answers "LGNI" with the scheme "ftp" or "sftp".
bool IsFtpOrSftp(rio_dir* dir);
// scheme://host/path.
Processor::String AssembleUri(const Processor::String& scheme, const Processor::String& host,
                              const Processor::String& path);
// The position of the last "\" or "/"; -1 when there is none.
int FindLastSep(const Processor::String& text);
// The callback (owned) that adds files to the next new disc; one kept
// before is deleted. GetMediaRecorder hands it over once.
void SetMediaRecorder(backupmedia::AddFilesToCDImageCallBack* callback);
backupmedia::AddFilesToCDImageCallBack* GetMediaRecorder();

}  // namespace DaProcessor
