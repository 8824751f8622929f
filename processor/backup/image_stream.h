#pragma once

// The one road from an image archive to its storage. A storage kind (a
// directory, the Safenook, a tape, a CD/DVD recorder, a location named by
// URI) derives from ImageStream and only opens its medium: _CreateWriter
// and _CreateReader hand back a raw volume file. This base turns that file
// into the sector-image or file-archive writer or reader, keeps them, and
// drops them when the archive closes.
//
// Ownership: the stream owns the raw target file of a write and every
// writer or reader it made, except a sector-image builder or reader handed
// over with CatchBuilder or CatchReader, whose destruction is the taker's
// from then on; such a builder holds a share of the target file, which so
// lives until the builder is gone. The owner is the image archive that holds this stream; it
// is not counted (the archive owns the stream), and the archive clears it
// before it goes.

#include <memory>

#include "common/error.h"
#include "common/guid.h"
#include "file/file.h"
#include "processor/refs.h"
#include "processor/string.h"

class BackupImageBuilder;
struct RecorderInfo;
struct get_login_info_ioctl;

namespace resizer {
class BackupImageReader;
}
namespace Deduplication {
class FileRestoreDedupCallback;
}
namespace RaderidaVedavid {
class RemoteDedupFactory;
}

namespace DaProcessor {

class BackupPlace;
class FileBackupBuilder;
class FileBackupReader;
class ImageArchive;

// An error code as the messages show it: "0x40011".
Processor::String ErrorCodeText(unsigned int code);
// An error as the messages show it: its own text and each cause's, the
// file or volume it names included; its code only when none has a text.
Processor::String ErrorWords(const Common::Error& error);

class ImageStream {
 public:
  using Guid = Common::GuidTemplate<Common::LittleEndian>;

  // GetStatus.
  static constexpr unsigned int kReading = 0;
  static constexpr unsigned int kWriting = 1;
  static constexpr unsigned int kClosed = 2;

  explicit ImageStream(ImageArchive* owner);
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;
  virtual ~ImageStream();

  // Medium-specific answers; the defaults are those most kinds share.
  virtual bool Logon(const Processor::String& user, const Processor::String& password);
  virtual bool GetPath(Processor::String& path) const;
  // The recorder record of a tape or recorder; null elsewhere.
  virtual const RecorderInfo* GetDeviceInfo() const;
  virtual Processor::AutoRef<BackupPlace> GetPlace() const;
  virtual bool GetLoginInfo(get_login_info_ioctl& info);
  // GetPath into `uri`, then GetName into `name`; false when either fails.
  virtual bool GetArchiveUri(Processor::String& uri, Processor::String& name) const;
  virtual bool IsFixed() const = 0;
  virtual bool IsRemovable() const = 0;
  virtual bool IsNetwork() const = 0;
  virtual bool IsFtp() const { return false; }
  virtual bool IsDevice() const = 0;
  virtual bool IsTape() const = 0;
  virtual bool IsCDRecorder() const = 0;
  virtual bool IsHidden() const = 0;
  virtual bool IsUnknown() const { return false; }
  virtual bool IsReference() const { return false; }
  virtual bool IsStorserv() const { return false; }
  virtual bool IsOnlineStorage() const { return false; }
  virtual bool IsLSRArchive() const { return false; }
  virtual bool IsISArchive() const { return false; }
  virtual void PrepareLocation() {}
  virtual bool IsLocation() const { return false; }
  virtual bool IsOSFiles() const { return false; }
  // Whether the archive may carry a password of its own.
  virtual bool CanProtected() const { return true; }
  virtual void RemoveFromBackup() {}
  // Drops every writer and reader (those handed over are only forgotten)
  // and the target file.
  virtual void Close();
  virtual bool GetUsername(Processor::String& user) const;
  virtual bool GetPassword(Processor::String& password) const;
  // Bytes per second (negative: a percentage of full speed; 0: no limit).
  virtual long long GetWriteSpeed() { return 0; }
  virtual Deduplication::FileRestoreDedupCallback* GetFileRestoreDedupCallback() { return nullptr; }
  virtual RaderidaVedavid::RemoteDedupFactory* GetRemoteDedupFactory() { return nullptr; }
  // Sends "EJCT" to the target file, when there is one.
  virtual void DismountMedia();

  // The archive's name within its storage.
  bool GetName(Processor::String& name) const;
  void SetName(const Processor::String& name) { m_name = name; }
  // The image archive this stream serves; null once it is gone.
  ImageArchive* _GetOwner() const { return m_owner; }
  void _ForgetOwner() { m_owner = nullptr; }

  // Lets go of the target file (gone once no builder holds it) and keeps
  // `file` (may be null) instead.
  void ResetTargetFile(std::shared_ptr<o_file> file);
  // The writers and the target file; a handed-over image builder is left.
  void DestroyBuilder();
  // DestroyBuilder, then the readers; a handed-over image reader is left.
  void Destroy();
  // The caller takes over the destruction of the image builder or reader
  // (the stream still answers them until the next Close).
  BackupImageBuilder* CatchBuilder();
  resizer::BackupImageReader* CatchReader();
  // kWriting with a writer, else kReading with a reader, else kClosed.
  unsigned int GetStatus() const;
  // "SPLT" to the target: the new volume size with the owner's silent-media
  // flag and this stream's write speed. False without a target or when the
  // target refuses.
  bool SetSplitOptions(long long volumeSize);
  // The owner's stored place parameters with `sliceKind` set; empty ones
  // stay empty.
  void UpdatePlaceParameters(unsigned int sliceKind);

  // Opens the storage for a backup of `incrementType` (0 full, 1
  // incremental, 2 differential; set to 0 when the storage makes a new
  // archive instead) and builds the writer the owner's archive type asks
  // for. False with `error` set by the storage when nothing was made.
  bool CreateBuilder(unsigned int& incrementType, long long volumeSize, Common::Error& error);
  // Opens the storage for reading; the owner's DisplayOpenMessage decides
  // whether a failed open is tried again. A file archive becomes the file
  // reader, anything else is offered as a sector image.
  bool CreateReader(const Guid& pit, Common::Error& error);

  // The stream's name with every "[date]" (any case) replaced by today's
  // date; with a placeholder, every "/" becomes ".".
  Processor::String _GetBackupName() const;

  BackupImageBuilder* GetImageBuilder() const { return m_imageBuilder; }
  resizer::BackupImageReader* GetImageReader() const { return m_imageReader; }
  FileBackupBuilder* GetFileBuilder() const { return m_fileBuilder.get(); }
  FileBackupReader* GetFileReader() const { return m_fileReader.get(); }
  o_file* GetTargetFile() const { return m_target.get(); }
  bool IsHandedOver() const { return m_handedOver; }

 protected:
  // Opens the medium for writing: the raw volume file, or null with
  // `error` set. Clears `append` when a new archive is made instead.
  virtual std::unique_ptr<o_file> _CreateWriter(bool& append, long long volumeSize, Common::Error& error) = 0;
  // Opens the medium for reading the point `pit`: the raw file, or null
  // with `error` set.
  virtual std::unique_ptr<ri_file> _CreateReader(const Guid& pit, Common::Error& error) = 0;
  // A sector-image builder over `file`, which it owns in every case (a
  // read-write file when appending); null after the message.
  virtual BackupImageBuilder* _CreateBuilder(o_file* file, bool append);
  // A file-archive builder over `file` (taken only when one is made); null
  // when the archive in it cannot be appended to, with the reason in
  // `openError` when given.
  virtual std::unique_ptr<FileBackupBuilder> _CreateFileBackupBuilder(std::unique_ptr<o_file>& file,
                                                                      unsigned int incrementType,
                                                                      Common::Error* openError = nullptr);

 private:
  void DestroyReaders();

  ImageArchive* m_owner;
  BackupImageBuilder* m_imageBuilder = nullptr;
  resizer::BackupImageReader* m_imageReader = nullptr;
  std::unique_ptr<FileBackupBuilder> m_fileBuilder;
  std::unique_ptr<FileBackupReader> m_fileReader;
  // Shared with the delegates the builders write through.
  std::shared_ptr<o_file> m_target;
  Processor::String m_name;
  bool m_handedOver = false;
};

}  // namespace DaProcessor
