#pragma once

// Decorators of the file and directory interfaces. Each owns the object it
// wraps (given at construction, never null, destroyed with the delegate),
// forwards every operation to it unchanged and then takes the wrapped
// object's error over into its own slot, so its error always tells the
// outcome of the last forwarded call and the wrapped object's slot is clear
// whenever control is back with the caller. Results are handed out as the
// wrapped object returned them. Subclasses override what they change.
//
// File and iterator delegates refuse every operation while an error is
// pending in them (the wrapped object is not called; the error stays for the
// caller to take). Directory delegates always forward.

#include "file/file.h"

// Forwards one call as the file and iterator delegates do: refused (answering
// `refused`, `wrapped` not called) while `self` holds an error, else made on
// `wrapped`, whose error then moves into `self`.
template <class R, class Wrapped, class Call>
R ForwardUnlessFailed(file_object& self, Wrapped& wrapped, R refused, Call call) {
  if (self.IsErrorPending()) return refused;
  R result = call(wrapped);
  self.SetError(wrapped.GetError());
  return result;
}

template <class Wrapped, class Call>
void ForwardUnlessFailed(file_object& self, Wrapped& wrapped, Call call) {
  if (self.IsErrorPending()) return;
  call(wrapped);
  self.SetError(wrapped.GetError());
}

// The reading half every directory delegate shares: `Dir` is ri_dir or
// rio_dir, and what it opens comes back as the wrapped directory's own kind.
template <class Dir>
class basic_dir_delegate : public Dir {
 public:
  using iterator = i_dir::iterator;
  using notification = i_dir::notification;
  explicit basic_dir_delegate(Dir* wrapped) noexcept : m_wrapped(wrapped) {}
  ~basic_dir_delegate() override;

  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  Dir* OpenDir(const unsigned short* name) override;
  Dir* OpenDir(iterator* entry) override;
  Dir* OpenDir(const file_identifier* id) override;
  Dir* OpenDirOfFile(const unsigned short*& name) override;
  Dir* OpenSpecialDir(file_type kind) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  file_type DriveType() override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  // These three leave both error slots alone.
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short PathSeparator() const override;
  bool IsNativePath() const override;
  void IOCTL(ioctl_argument& request) override;
  void EnableNotification(notification* sink) override;
  void ResumeNotification() override;
  std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id,
                                                      unsigned int flags) override;
  void* GetShellIDLIST(const file_identifier* id, bool flag) override;
  std::pair<void*, void*> ResolveShellIDLIST(const void* list) override;
  void* GetShellObject() override;

 protected:
  Dir* Wrapped() const noexcept { return m_wrapped; }
  template <class R>
  R Take(R result) {
    this->SetError(m_wrapped->GetError());
    return result;
  }
  void Take() { this->SetError(m_wrapped->GetError()); }

 private:
  Dir* m_wrapped;
};

class rio_dir_delegate : public basic_dir_delegate<rio_dir> {
 public:
  using basic_dir_delegate<rio_dir>::basic_dir_delegate;

  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared,
                   const file_access_internals* access) override;

  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override;
  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  void SetAccessRights(const unsigned short* name, const file_access_internals* access) override;
  void SetDOSAttributes(const unsigned short* name, unsigned int attributes) override;
  void SetUnixPermissions(const unsigned short* name, unsigned int mode) override;
  void SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) override;
  void CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode,
                        unsigned int major, unsigned int minor) override;
};

class ri_dir_delegate : public basic_dir_delegate<ri_dir> {
 public:
  using basic_dir_delegate<ri_dir>::basic_dir_delegate;
};

class idir_iterator_delegate : public i_dir::iterator {
 public:
  explicit idir_iterator_delegate(i_dir::iterator* wrapped) noexcept : m_wrapped(wrapped) {}
  ~idir_iterator_delegate() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  const unsigned short* ShortName() override;
  const unsigned short* DisplayName() override;
  const unsigned short* PrincipalName() override;
  long long Size() override;
  long long SizeOnDisk() override;
  // FILE_TYPE_UNKNOWN_DRIVE (137) when refused.
  file_type FileType() override;
  long long ModificationTime() override;
  long long StatusChangeTime() override;
  long long CreationTime() override;
  long long AccessTime() override;
  unsigned int DOSAttributes() override;
  unsigned int UnixPermissions() override;
  bool IsHidden() override;
  unsigned int OwnerID() override;
  unsigned int GroupID() override;
  const void* OwnerSID() override;
  unsigned int HardLinkCount() override;
  unsigned int DeviceMajor() override;
  unsigned int DeviceMinor() override;
  bool HasSubdirectories() override;
  unsigned long long InodeId() override;
  const unsigned short* SymbolicLinkTarget() override;
  void IOCTL(ioctl_argument& request) override;

 private:
  i_dir::iterator* m_wrapped;
};

// The reading half both file delegates share; `File` is ri_file or rio_file.
template <class File>
class basic_file_delegate : public File {
 public:
  explicit basic_file_delegate(File* wrapped) noexcept : m_wrapped(wrapped) {}
  ~basic_file_delegate() override;

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using i_file::Read;
  void LockShared(long long start, long long length, bool wait) override;
  long long Rewind() override;
  long long Size() override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  void Unlock(long long start, long long length) override;
  void IOCTL(ioctl_argument& request) override;

 protected:
  File* Wrapped() const noexcept { return m_wrapped; }

 private:
  File* m_wrapped;
};

class rio_file_delegate : public basic_file_delegate<rio_file> {
 public:
  using basic_file_delegate<rio_file>::basic_file_delegate;

  void Write(const void* data, unsigned long size, unsigned long& done) override;
  void Flush() override;
  void Truncate(long long size) override;
  void LockExclusive(long long start, long long length, bool wait) override;
};

class ri_file_delegate : public basic_file_delegate<ri_file> {
 public:
  using basic_file_delegate<ri_file>::basic_file_delegate;
};
