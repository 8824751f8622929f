#pragma once

// confined_dir: a local read-write directory that cannot be led outside its
// root. The root is opened once, by the caller's path (links on the way to
// it are the caller's choice); below it every name is resolved beneath the
// root's descriptor with no link followed (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), files open O_NOFOLLOW, and every change goes through
// the parent folder's descriptor (renameat, linkat, unlinkat, mkdirat,
// symlinkat, mknodat; fchownat, fchmodat and utimensat on the entry itself,
// never on what a link at its name points to). A restore writes into such
// folders only, so an archive's names ('/', "..", links planted in the
// target) cannot make it touch anything else.
//
// An entry name is one component: empty names, ".", ".." and names holding
// '/' are refused with 0x40014 naming the path, as is any resolution that
// meets a link or would leave the root. OpenDir and OpenDirOfFile take
// relative paths of such components; every operation also takes an
// absolute path that begins with the root's own FullPath() (the full paths
// a restore's records carry), resolved beneath the root the same way.
//
// Like posix_dir, an object may stand for a folder that does not exist yet;
// its descriptor is opened on first use. Each operation leaves its own
// result in the error slot. Answers "STME", "SEFL", "GSYP" (whose path is
// /proc/self/fd/N of the folder's own descriptor, so attributes set by path
// reach exactly this folder) and "RSTR" (the local per-file restore, over
// this folder); other requests answer 0x4000E.

#include <sys/stat.h>

#include <memory>
#include <string>

#include "file/file.h"

class confined_dir : public rio_dir {
 public:
  class iterator;
  struct Root;

  // The confinement root at `path` (absolute). Null when it cannot be opened
  // as a folder, with the reason in `error`.
  static confined_dir* Open(const std::string& path, Common::Error& error);
  ~confined_dir() override;

  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(i_dir::iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(i_dir::iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;

  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const unsigned short* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;

  const unsigned short* FullPath() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  file_type DriveType() override;
  void GetDriveSize(long long& total, long long& free, long long& available) override;
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short PathSeparator() const override;
  bool IsNativePath() const override;

  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(i_dir::iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(i_dir::iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override;

  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override;
  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;
  void SetAccessRights(const unsigned short* name, const file_access_internals* access) override;
  void SetUnixPermissions(const unsigned short* name, unsigned int mode) override;
  void SetUnixOwner(const unsigned short* name, unsigned int uid, unsigned int gid) override;
  void CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int mode, unsigned int major,
                        unsigned int minor) override;
  void IOCTL(ioctl_argument& request) override;

  // Where the folder lies below the root ("" for the root itself).
  const std::string& Relative() const noexcept { return m_relative; }

  // The root opened again at its path where the folder it was opened on is
  // no longer the one there (taken away and made again): the root of every
  // folder opened from it, and this one, stand for the new folder. Folders
  // that have opened their own descriptor already keep the old one. False
  // when the root still stands, or the path holds no folder.
  bool ReopenRoot();

 private:
  confined_dir(std::shared_ptr<Root> root, std::string relative);

  // The folder's own descriptor (O_RDONLY | O_DIRECTORY), opened beneath the
  // root on first use; -1 with the error stored.
  int Descriptor();
  // The folder's own descriptor with its `fstat` in `st`; -1 with the
  // error set when either fails.
  int StatOwn(struct stat& st);
  // The folder's own descriptor and the file system it lies on, which
  // cannot change while the descriptor is open: looked up once.
  int OwnDevice(dev_t& device);
  // The folder that holds the entry `name` and the entry's name in it, -1
  // with the error stored. `owned`: the descriptor is the caller's to close;
  // otherwise it is this folder's own, lent for the one call.
  int Parent(const unsigned short* name, std::string& leaf, bool& owned);
  // Opens the entry `name` with `flags` (O_NOFOLLOW always added); -1 with
  // the error stored.
  int OpenEntry(const unsigned short* name, int flags, int mode);
  rio_dir* OpenRelative(const std::string& relative);

  std::shared_ptr<Root> m_root;
  std::string m_relative;
  int m_descriptor = -1;
  bool m_deviceKnown = false;
  dev_t m_device = 0;
  // Until the descriptor is opened: the folder this one was opened from
  // (its own descriptor, duplicated) and the path below it, or -1.
  int m_start = -1;
  std::string m_fromStart;
  // Whether the folder has a default access list, as the first entry
  // restored into it found (-1: not asked yet).
  int m_defaultAcl = -1;
  std::unique_ptr<unsigned short[]> m_fullPath;
  std::unique_ptr<unsigned short[]> m_checkedPath;
};
