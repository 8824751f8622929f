#pragma once

// The volume files of one archive read as a single random-access file: the
// concatenation of every volume's stream data, in volume order. The last
// volume's footer tells every volume's length, so each byte's place is known
// once the archive is open; volumes are opened only when a read reaches them,
// and a missing one is asked for through the caller's ArchiveCallback.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive_callback.h"
#include "backup/archive_name.h"
#include "backup/volume_format.h"
#include "backup/volume_ioctl.h"
#include "common/export.h"
#include "common/text.h"
#include "file/file.h"

namespace backupmedia {

// The directories volumes are opened from: the root the archive was opened
// in, and the directory of the current volume names.
class ReaderFileSpace : public virtual file_object {
 public:
  // Owns `root`.
  explicit ReaderFileSpace(ri_dir* root);
  ~ReaderFileSpace() override;

  // Makes the directory of `name` current (unless it is the current one
  // already) and advances `name` to its file-name part.
  void OpenDirOfFile(const unsigned short*& name);

  ri_dir* Root() const { return m_root.get(); }
  ri_dir* Current() const { return m_current.get(); }
  unsigned int CurrentDriveType() const { return m_driveType; }

 private:
  std::unique_ptr<ri_dir> m_root;
  std::unique_ptr<ri_dir> m_current;
  unsigned int m_driveType = FILE_TYPE_UNKNOWN_DRIVE;
};

class MultiFileArchiveReader : public ri_file, private ArchiveNameGenerator {
 public:
  struct VolumeData {
    TapeBackupVolumeHeader header{};
    std::unique_ptr<ri_file> file;
    // Opened from removable storage: closed whenever a volume fails, so the
    // medium can be changed.
    bool removable = false;
    unsigned int driveType = 0;  // the file_type of the folder it was opened from
    Common::WString name;        // its file's name, as opened
  };

  // Owns `space` and `callback` (may be null).
  MultiFileArchiveReader(ReaderFileSpace* space, const unsigned short* baseName,
                         ArchiveCallback* callback);
  ~MultiFileArchiveReader() override;

  // Finds the volumes and their places; the outcome is the reader's error.
  virtual void InitArchive(bool findLast);
  // Before InitArchive: a damaged, cut or foreign volume past the last whole
  // point does not fail the reader, which then holds the whole points only
  // (for a caller that asks for one of them by number); TailDamage() tells.
  void AcceptDamagedTail(bool accept) { m_acceptDamagedTail = accept; }
  const Common::Error& TailDamage() const { return m_tailDamage; }
  // For a reader that accepts a damaged tail, when what the archive layer
  // found in the stream cannot be read (`why`): the reader falls back to
  // the volumes before the newest, as their own footer ends them, and
  // records the newest as damaged, with `why`. Whether it did.
  bool DropNewestVolume(const Common::Error& why);

  void Read(void* buffer, unsigned long size, unsigned long& got) override;
  long long Size() override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  // "GVCN", "GVIN", "GVBN", "VNTD", "GFTM", "DMNT"; anything else 0x4000E.
  void IOCTL(ioctl_argument& request) override;
  // The archive's files that are there (lock file, volumes), by device and
  // inode; none where its folder is no local one.
  void ArchiveFiles(std::vector<archive_file_identity>& files);
  // The volume file `name` in the current directory, or null with the
  // reader's error set.
  virtual std::unique_ptr<ri_file> OpenVolumeFile(const unsigned short* name);

  // Index of the volume that holds stream position p (the volume count at or
  // beyond the end).
  unsigned int FindVolume(unsigned long long p) const;
  void OpenVolume(unsigned int index);
  void CloseVolume(unsigned int index);
  void CloseVolumes();
  void CloseRemovableVolumes();

  // After InitArchive: the first volume before the newest whose file is
  // shorter than the data its link in the list gives, as damage naming the
  // volume and the byte where it ends (what a read of it would find). Only
  // sizes are compared, no data is read, so a changed byte inside a volume
  // is not found here. A volume that cannot be opened is left to the reads
  // that ask for it. Success when every one is long enough.
  Common::Error OlderVolumeCut();

  // What the writer needs to continue the archive.
  unsigned long long ArchiveId() const { return m_archiveId; }
  unsigned int VolumeCount() const { return m_volumeCount; }
  const std::vector<unsigned long long>& VolumeStarts() const { return m_volumeStarts; }
  const std::vector<unsigned int>& VolumeIds() const { return m_volumeIds; }
  const std::map<unsigned int, VolumeData>& OpenVolumes() const { return m_volumes; }
  const ArchiveNameGenerator& Names() const { return *this; }

 private:
  enum class OpenResult { kOpened, kHeaderError, kMissing };

  bool OpenInitialVolume(const unsigned short* name, TapeBackupVolumeHeader& header);
  bool InitGeneration1(unsigned int index, std::vector<BackupVolumeLink>& links);
  void OpenAndCheckLastVolume(unsigned int index, std::vector<BackupVolumeLink>* links);
  void FindLastVolume(std::vector<BackupVolumeLink>& links);
  // Turns "not the last volume" after the search stopped past volume `k`
  // (1-based) into damage that names where the archive is cut, unless the
  // volume lies on removable media.
  void NameCut(unsigned int k);
  // `error`, the plain "corrupted" of volume `index`'s footer check, as
  // damage named by the footer's byte; any other error as it is.
  Common::Error NamedFooterDamage(unsigned int index, const Common::Error& error);
  // Fails the reader when a volume follows `last`, the highest volume with
  // a valid footer, that is no other archive and no unfinished append's.
  void CheckTail(unsigned int last);
  // Whether the first volume, of archive id `m_archiveId`, cannot be read
  // on because the later volumes' names hold another archive: the lock
  // file names the archive of the later volumes, or, when it names
  // neither, two or more later volumes agree with each other on an archive
  // and none with it. The highest number of the run of those volumes from
  // 2 on; 0 when the first volume is read on. `theirFirst`: that archive's
  // own first volume lies beside under the first volume's other name (x1
  // beside x), so the first volume is a whole archive of its own and the
  // others are the strangers.
  unsigned int ForeignVolumesBeside(ri_dir* dir, bool& theirFirst);
  // The archive's points past the last whole volume cannot be read: an
  // error, or the tail damage of a reader that accepts it.
  void TailBroken(const Common::Error& error);
  // Whether the volume `number`, which is not there, was one of the
  // archive's: the lock file says the archive had it, or a volume of the
  // archive follows it.
  bool VolumeWentMissing(ri_dir* dir, unsigned int number);
  void CalculateVolumesPositions(const std::vector<BackupVolumeLink>& links);
  // The volumes before `newest` (0-based), ended by their own footer, in
  // place of the chain `newest` ends, which cannot be read (`why`).
  bool FallBackBefore(unsigned int newest, const Common::Error& why);
  // The reason the newest volume's own link, `link`, is wrong, when the
  // bytes between the end it gives and the footer show it (else empty).
  std::string OwnSizeMismatch(unsigned int newest, const BackupVolumeLink& link, std::size_t count);
  // Whether `link`, the last volume's own, gives it more data than its
  // file holds before the footer of `count` links.
  static bool DataEndsPastFooter(ri_file& file, const TapeBackupVolumeHeader& header, const BackupVolumeLink& link,
                                 std::size_t count);
  OpenResult TryOpenVolume(unsigned int index, unsigned int nameNumber);
  // The volume `number` of this archive under another spelling of `name`
  // in `dir` (with its header and that spelling), or null: see
  // TryOpenVolume.
  std::unique_ptr<ri_file> OwnVolumeSpelledOtherwise(ri_dir* dir, const Common::WString& name, unsigned int number,
                                                     TapeBackupVolumeHeader& header, Common::WString& spelled);
  bool VolumeOpenErrorCallback(unsigned int index);
  unsigned long long DoRead(unsigned char* buffer, unsigned int index, unsigned long long p,
                            unsigned long long n);
  bool EnterVolume(unsigned int index, const TapeBackupVolumeHeader& header, std::unique_ptr<ri_file> file,
                   const unsigned short* name);
  bool IsOpen(unsigned int index) const { return m_volumes.count(index) != 0; }
  void TakeErrorFrom(file_object* other) { SetError(other->GetError()); }

  std::unique_ptr<ReaderFileSpace> m_space;
  unsigned long long m_archiveId = 0;
  long long m_position = 0;
  unsigned long long m_sequentialMark = 0;
  unsigned int m_volumeCount = 0;
  unsigned int m_readCount = 0;
  std::vector<unsigned long long> m_volumeStarts;
  std::vector<unsigned int> m_volumeIds;
  std::map<unsigned int, VolumeData> m_volumes;
  unsigned long long m_archiveTime = 0;
  bool m_generation1 = false;
  unsigned int m_lastWhole = 0;  // the volume whose footer the forward search took
  bool m_acceptDamagedTail = false;
  Common::Error m_tailDamage;
  std::unique_ptr<ArchiveCallback> m_callback;
};

// Damage the reader found in one volume: code 0x4000D with the volume's
// 1-based number (0: the unnumbered last volume of an old archive) and the
// byte offset in its file as number fields, `reason` what was found there
// ("The file is corrupted: volume 2: its header at byte 0 does not decode").
inline constexpr const char* kVolumeDamageVolumeField = "volume";
inline constexpr const char* kVolumeDamageOffsetField = "offset";
Common::Error VolumeDamage(unsigned long long location, unsigned int volumeNumber, unsigned long long offset,
                           std::string_view reason);

// A volume past the archive's last whole point that is cut, emptied,
// damaged or foreign: code 0x4000D, its file name ("name") and 1-based
// number ("volume") as fields.
inline constexpr const char* kLastVolumeNameField = "name";
Common::Error LastVolumeDamaged(unsigned long long location, const Common::WString& name, unsigned int volumeNumber);
// The volume `name` belongs to another archive: nothing is read from it.
Common::Error VolumeForeign(unsigned long long location, const Common::WString& name, unsigned int volumeNumber);
// The volumes `first` to `last` (numbers `firstNumber` on) beside the
// volume `named` are another archive's, under its volumes' names: nothing
// is read from `named` while they lie there. Its fields name the first.
Common::Error VolumesForeign(unsigned long long location, const Common::WString& first, const Common::WString& last,
                             const Common::WString& named, unsigned int firstNumber);
// The volume `name`, the highest of the archive there, ends at byte `size`
// of its file without the trailer that closes the archive: the archive was
// cut there. A VolumeDamage record at that offset.
Common::Error VolumeCut(unsigned long long location, const Common::WString& name, unsigned int volumeNumber,
                        unsigned long long size);
// The same volume, whose trailer ends at byte `trailerEnd` of its `size`:
// bytes were written after it. A VolumeDamage record at the trailer's end.
Common::Error VolumeTrailerNotAtEnd(unsigned long long location, const Common::WString& name, unsigned int volumeNumber,
                                    unsigned long long trailerEnd, unsigned long long size);
// The volume `name` of the archive is not there, though the archive had it.
Common::Error VolumeMissing(unsigned long long location, const Common::WString& name, unsigned int volumeNumber);
// The header at the start of the volume file `name` (its first 32 bytes)
// does not decode: the volume is named, the archive cannot be opened there.
Common::Error VolumeHeaderDamaged(unsigned long long location, const Common::WString& name);

// Opens the archive one of whose volume files is `name` in `dir` (never
// null). Takes ownership of `callback` in every case. With `findLast` false
// the named volume must carry the footer. Null with `error` set on failure.
// With `acceptDamagedTail`, see MultiFileArchiveReader::AcceptDamagedTail.
KESTROM_EXPORT MultiFileArchiveReader* OpenMultiFileArchive(ri_dir* dir, const unsigned short* name,
                                             ArchiveCallback* callback, Common::Error& error,
                                             bool findLast, bool acceptDamagedTail = false);

// A reader file space over a new handle on `dir`, moved to the directory of
// `name` (advanced to its file-name part). Null with `error` set on failure.
ReaderFileSpace* CreateReaderFileSpace(ri_dir* dir, const unsigned short*& name,
                                       Common::Error& error);

}  // namespace backupmedia
