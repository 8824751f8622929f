#pragma once

// Directories and files whose bytes live on the host's side, reached through
// the host's IBackupProxyClient: the volume files, the sector-image writer
// and reader and everything else that writes or reads an archive work over
// them unchanged. Every host call is followed by a translation of the
// client's status into the object's error, and the code of every failure is
// also kept in proxy_error, which wins over other errors in a call's result.

#include "common/export.h"
#include "file/file.h"

namespace backupmedia {
struct write_padding_ioctl;
struct volume_ioctl;
}  // namespace backupmedia

// Implemented by the host; the layout of its fields and the order of its
// operations are the contract. The host sets the three fields on every call.
class IBackupProxyClient {
 public:
  // Never called by the library.
  virtual ~IBackupProxyClient() = default;

  virtual void HandleWPAD(int handle, backupmedia::write_padding_ioctl& request) = 0;
  // The directory passes -1, a file its own handle.
  virtual void Dismount(int handle) = 0;
  virtual void HandleGVBN(int handle, backupmedia::volume_ioctl& request) = 0;
  virtual void HandleVNTD(int handle, backupmedia::volume_ioctl& request) = 0;
  virtual void Rename(const unsigned short* from, const unsigned short* to) = 0;
  // 0 when the directory part of the path is usable.
  virtual int OpenDirOfFile(const unsigned short* name) = 0;
  // Bytes per sector of the host's storage, 0 when unknown.
  virtual int GetSectorSize() = 0;
  // A handle, -1 on failure; `create` 1 creates (or truncates) the file.
  virtual int Open(const unsigned short* name, int create) = 0;
  virtual int OpenPath(const char* path, int flag) = 0;
  virtual void Read(int handle, void* buffer, unsigned int length, unsigned int& done) = 0;
  virtual void Write(int handle, const void* buffer, unsigned int length, unsigned int& done) = 0;
  virtual void Flush(int handle) = 0;
  virtual void Rewind(int handle) = 0;
  virtual long long Size(int handle) = 0;
  virtual long long Seek(int handle, long long position) = 0;
  virtual long long SeekRel(int handle, long long offset) = 0;
  virtual long long SeekEnd(int handle, long long offset) = 0;
  virtual void Truncate(int handle, long long length) = 0;
  virtual void Close(int handle) = 0;

  // 0: the last call succeeded; -1: it failed and errorData holds a
  // serialised error record of errorLength bytes (owned by the host); any
  // other value: it failed for a network reason.
  int status = 0;
  unsigned int errorLength = 0;
  const char* errorData = nullptr;
};

// The code of the last error a host-proxy directory or file raised; reset
// when a proxy directory is created.
extern "C" KESTROM_EXPORT int proxy_error;

// The host's storage as one flat directory: every name is a name of the
// host's, every subdirectory is the same storage.
class KESTROM_EXPORT KBackupProxyDir : public rio_dir, public nocache_dir {
 public:
  // Resets proxy_error. The client stays the host's.
  explicit KBackupProxyDir(IBackupProxyClient* client);
  ~KBackupProxyDir() override;

  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  // The name is not advanced: the host resolves whole paths.
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;

  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  file_type DriveType() override;  // FILE_TYPE_PROXY_DRIVE
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short PathSeparator() const override;
  bool IsNativePath() const override;
  // "DMNT" goes to the host, "NCDR" answers this directory; anything else
  // is unsupported (0x4000E).
  void IOCTL(ioctl_argument& request) override;
  void EnableNotification(notification* sink) override;
  void ResumeNotification() override;
  void* GetShellIDLIST(const file_identifier* id, bool flag) override;
  KESTROM_HIDDEN std::pair<void*, void*> ResolveShellIDLIST(const void* list) override;
  void* GetShellObject() override;

  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override;
  // The host offers no removal: unsupported (0x4000E), which senders of
  // optional clean-ups take as done.
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  void SetAccessRights(const unsigned short* name, const file_access_internals* access) override;

  // Mode 1 opens an existing file, every other mode creates one.
  rio_file* OpenNoCache(const unsigned short* name, OpenMode mode, bool shared) override;
  // The host's sector size; 512 when it does not know.
  unsigned int GetSectorSize() override;

 private:
  rio_file* OpenHostFile(const unsigned short* name, int create);
  // A file the host does not hold yet; kAlreadyExist when it does.
  rio_file* CreateNewHostFile(const unsigned short* name);
  void SetUnsupported();
  void TranslateStatus();

  IBackupProxyClient* m_client;
};

// One open handle of the host's.
class KESTROM_EXPORT KBackupProxyRIOFile : public rio_file {
 public:
  // Takes over `handle` (-1: none); the client stays the host's.
  KBackupProxyRIOFile(int handle, IBackupProxyClient* client);
  // Closes the handle.
  ~KBackupProxyRIOFile() override;

  // Opens `path` through the host's OpenPath. A handle held already is
  // closed first. 0 on success; -1 (the object then holds no handle) on
  // failure.
  int Open(const char* path, int flag);

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using ri_file::Read;
  void Write(const void* data, unsigned long size, unsigned long& done) override;
  void Flush() override;
  long long Rewind() override;
  long long Size() override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  void Truncate(long long size) override;
  // "WPAD", "DMNT", "GVBN" and "VNTD" go to the host; anything else is
  // unsupported (0x4000E).
  void IOCTL(ioctl_argument& request) override;

  int Handle() const noexcept { return m_id; }

 private:
  void TranslateStatus();

  int m_id;
  IBackupProxyClient* m_client;
};

// A new proxy directory over `client` (owned by the caller).
KESTROM_EXPORT KBackupProxyDir* CreateProxyDir(IBackupProxyClient* client);
