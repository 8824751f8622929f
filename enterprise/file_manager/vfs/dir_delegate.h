#pragma once

// The delegating layers of the virtual file system: objects that wrap another
// object of the same interface, forward every operation to it and carry its
// error back to the caller. They keep their own rules, apart from the plain
// decorators of file/delegate.h:
//
// - After every guarded call the delegate holds exactly the error of that
//   call and the wrapped object holds none; an empty error is moved too, so
//   a success clears what the caller had not yet fetched.
// - A delegate that wraps nothing answers 0x4000E (and empty results).
// - Directories and iterators that come back from a forwarded open pass
//   through the subclass's Wrap operations, so a tree stays delegated below
//   the first delegate; iterator and directory arguments are unwrapped one
//   level before they reach the wrapped directory.
// - Delegates throw nothing of their own; exceptions of the wrapped object
//   pass through with its error still moved.

#include <memory>
#include <utility>

#include "file/file.h"
#include "file/file_error.h"

namespace FileManagement {

// The unsupported error of a delegate without a wrapped object.
Common::Error DelegateUnsupported(unsigned long long location) noexcept;

// The base of every delegate over an interface T. GetImpl() answers the
// wrapped object (none here); IOCTL is forwarded under the guard.
template <class T>
class FileObjDelegate : public T {
 public:
  // Moves the wrapped object's error into the delegate when the guarded
  // operation ends, by return or by exception.
  class GetErrorHelper {
   public:
    explicit GetErrorHelper(FileObjDelegate* delegate) noexcept : m_delegate(delegate) {}
    ~GetErrorHelper() {
      if (T* impl = m_delegate->GetImpl()) {
        m_delegate->SetError(impl->GetError());
      } else {
        m_delegate->SetError(DelegateUnsupported(COMMON_LOCATION));
      }
    }
    GetErrorHelper(const GetErrorHelper&) = delete;
    GetErrorHelper& operator=(const GetErrorHelper&) = delete;

   private:
    FileObjDelegate* m_delegate;
  };

  virtual T* GetImpl() const { return nullptr; }

  void IOCTL(ioctl_argument& request) override {
    GetErrorHelper guard(this);
    if (T* impl = GetImpl()) impl->IOCTL(request);
  }
};

// Forwards every directory operation and wraps what comes back.
template <class Dir>
class IDirImpl;

template <>
class IDirImpl<i_dir> : public FileObjDelegate<i_dir> {
 public:
  ~IDirImpl() override;

  i_file* OpenI(const unsigned short* name, bool shared) override;
  i_file* OpenI(iterator* entry, bool shared) override;
  i_file* OpenI(const file_identifier* id, bool shared) override;
  i_dir* OpenDir(const unsigned short* name) override;
  i_dir* OpenDir(iterator* entry) override;
  i_dir* OpenDir(const file_identifier* id) override;
  i_dir* OpenDirOfFile(const unsigned short*& name) override;
  rio_dir* OpenRIODir() override;
  i_dir* OpenSpecialDir(file_type kind) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  // Owned by the wrapped directory; null without one (error untouched).
  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  file_type DriveType() override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  // These three move no error; without a wrapped directory they answer the
  // interface defaults (backslash, both slashes, false).
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short PathSeparator() const override;
  bool IsNativePath() const override;
  void EnableNotification(notification* sink) override;
  void ResumeNotification() override;
  // The directory in the result is the wrapped directory's own kind.
  std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id, unsigned int flags) override;
  void* GetShellIDLIST(const file_identifier* id, bool flag) override;
  std::pair<void*, void*> ResolveShellIDLIST(const void* list) override;
  void* GetShellObject() override;

  // Each takes over the object and returns what the caller receives.
  virtual std::unique_ptr<i_file> WrapIFile(std::unique_ptr<i_file> file);
  virtual std::unique_ptr<i_dir::iterator> WrapIter(std::unique_ptr<i_dir::iterator> it);
  virtual std::unique_ptr<i_dir> WrapIDir(std::unique_ptr<i_dir> dir) = 0;
  virtual std::unique_ptr<rio_dir> WrapRioDir(std::unique_ptr<rio_dir> dir) = 0;

 private:
  template <class R, class Wrap, class Call>
  R* ForwardOpen(unsigned long long location, Wrap wrap, Call call);
};

// Holds the wrapped directory (owned, may be null). The second argument is
// the ownership: 0, exclusive, is the only one there is.
template <class Base, int Ownership>
class XDirDelegate;

template <>
class XDirDelegate<IDirImpl<i_dir>, 0> : public IDirImpl<i_dir> {
 public:
  ~XDirDelegate() override;
  i_dir* GetImpl() const override { return m_impl.get(); }

 protected:
  // Takes the directory and the error it holds.
  explicit XDirDelegate(std::unique_ptr<i_dir> dir);

 private:
  std::unique_ptr<i_dir> m_impl;
};

// A delegating directory that presents a root of its own: ".." at the top of
// the wrapped tree and "." on a delegate over nothing give CreateRoot().
class DirDelegateBase : public XDirDelegate<IDirImpl<i_dir>, 0> {
 public:
  ~DirDelegateBase() override;

  using IDirImpl<i_dir>::OpenDir;
  i_dir* OpenDir(const unsigned short* name) override;
  i_dir* OpenDir(iterator* entry) override;
  std::unique_ptr<rio_dir> WrapRioDir(std::unique_ptr<rio_dir> dir) override;

  // Nothing wrapped, no path, or a path of one separator character.
  virtual bool IsPathRoot() const;
  // Nothing wrapped.
  virtual bool IsRoot() const;
  // A new directory standing for the root of the tree.
  virtual std::unique_ptr<i_dir> CreateRoot() = 0;

 protected:
  explicit DirDelegateBase(std::unique_ptr<i_dir> dir);
};

// Forwards every iterator operation; owns the wrapped iterator (may be null).
class IteratorDelegate : public FileObjDelegate<i_dir::iterator> {
 public:
  ~IteratorDelegate() override;
  i_dir::iterator* GetImpl() const override { return m_impl.get(); }

  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  const unsigned short* ShortName() override;
  const unsigned short* DisplayName() override;
  const unsigned short* PrincipalName() override;
  long long Size() override;
  long long SizeOnDisk() override;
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

 protected:
  // Takes the iterator and the error it holds.
  explicit IteratorDelegate(std::unique_ptr<i_dir::iterator> it);

 private:
  std::unique_ptr<i_dir::iterator> m_impl;
};

// The wrapped iterator of a delegating iterator, else the iterator itself
// (one level only).
i_dir::iterator* UnwrapIterator(i_dir::iterator* it);

}  // namespace FileManagement
