#pragma once

// The place where the multi-volume writer creates, closes, renames and
// removes volume files, and its implementation over a directory.

#include <memory>

#include "backup/archive_params.h"
#include "backup/volume_ioctl.h"
#include "common/error.h"
#include "file/file.h"

namespace backupmedia {

// A volume name under which a file exists that the writer did not make for
// the archive: code kAlreadyExist, the file's path in the field "name".
inline constexpr const char* kVolumeNameTakenField = "name";
Common::Error VolumeNameTaken(unsigned long long location, const Common::WString& directory,
                              const unsigned short* name);

class ExtendedFileSpace : public virtual file_object {
 public:
  ~ExtendedFileSpace() override;

  virtual void OpenSession() {}
  virtual void CloseSession() {}
  virtual void Eject() { ClearError(); }
  virtual void Finalize() = 0;
  // A new volume file owned by the caller until given back to Close; null on
  // failure.
  virtual o_file* Create(const unsigned short* name, long long minimumSize,
                         long long maximumSize) = 0;
  // Deletes `file`; true when it ended exactly at its split size.
  virtual bool Close(o_file* file) = 0;
  virtual void Remove(const unsigned short* name) = 0;
  virtual void Rename(const unsigned short* from, const unsigned short* to) = 0;
  virtual unsigned int GetSectorSize() const = 0;
  virtual unsigned int GetBufferAlignment() const { return 1; }
  virtual bool NeedPadding() const { return false; }
  virtual unsigned int PaddingSize() { return 0; }
  virtual unsigned int PaddingSizeAtEOF(unsigned int) const { return 0; }
  virtual bool RenameBeforeClose() const { return false; }
  virtual bool RenameIsExpensive() const { return false; }
  virtual void FormatDisk();
  // Largest size the volume `name` may reach (`final`: it is the archive's
  // last one).
  virtual long long MaxFileSize(const unsigned short* name, bool final);
  virtual bool WriteErrorIsFatal() const { return true; }
  virtual void SetCredentials(set_password_ioctl& request);
  // Moves to the directory of `path` and advances it to the file name.
  virtual void OpenDirOfFile(const unsigned short*& path) { (void)path, ClearError(); }
  // The current directory relative to the base, ending in a separator.
  virtual const unsigned short* GetPath() const;
};

class FileSpaceWrapper : public ExtendedFileSpace {
 public:
  // Owns `baseDirectory`.
  FileSpaceWrapper(o_dir* baseDirectory, bool noCache);
  ~FileSpaceWrapper() override;

  void OpenDirOfFile(const unsigned short*& path) override;
  o_file* Create(const unsigned short* name, long long minimumSize, long long maximumSize) override;
  bool Close(o_file* file) override;
  void Finalize() override;
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void SetCredentials(set_password_ioctl& request) override;
  // "SPWD", "SPLT"; anything else goes to the current directory.
  void IOCTL(ioctl_argument& request) override;
  long long MaxFileSize(const unsigned short* name, bool final) override;
  unsigned int GetSectorSize() const override { return m_sectorSize; }
  unsigned int GetBufferAlignment() const override { return m_sectorSize; }
  bool WriteErrorIsFatal() const override { return m_noCacheDir == nullptr; }
  const unsigned short* GetPath() const override { return m_currentPath.c_str(); }
  // Bytes the current directory can still take; the plain space knows no
  // limit.
  virtual long long FreeSpace();

  void SetSplitSize(long long size) { m_splitSize = size; }
  void SetSpeedLimit(long long limit) { m_speedLimit = limit; }
  long long SplitSize() const { return m_splitSize; }
  long long SpeedLimit() const { return m_speedLimit; }

 protected:
  o_dir* CurrentDirectory() const { return m_current.get(); }

 private:
  std::unique_ptr<o_dir> m_base;
  bool m_noCache;
  std::unique_ptr<o_dir> m_current;
  Common::WString m_currentPath;
  nocache_dir* m_noCacheDir = nullptr;
  unsigned int m_sectorSize = 1;
  long long m_splitSize = kUnlimitedSize;
  long long m_speedLimit = 0;
};

// Keeps a fixed reserve of the target file system free.
class FileSpaceWrapperWithReserve : public FileSpaceWrapper {
 public:
  static constexpr long long kReserve = 0x80000;
  using FileSpaceWrapper::FileSpaceWrapper;
  ~FileSpaceWrapperWithReserve() override;
  long long FreeSpace() override;
};

}  // namespace backupmedia
