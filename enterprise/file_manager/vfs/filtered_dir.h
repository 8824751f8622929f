#pragma once

// Filtered directories: a directory tree shown without its network entries.
// Every directory and iterator reached through a filtered directory is
// filtered again, and iterators skip remote drives (mounted network shares,
// kind 132) and the network root (kind 139). The filtered root adds a
// virtual root on top: it has no path, answers "." and ".." with a fresh
// root, and every directory below it keeps a handle on the real root from
// which it can make that root again.

#include <memory>

#include "enterprise/file_manager/vfs/dir_delegate.h"

namespace FileManagement {

// The entry kinds the filter hides.
constexpr file_type kRemoteDriveKind = FILE_TYPE_PROXY_DRIVE;
constexpr file_type kNetworkRootKind = FILE_TYPE_NETWORK_ROOT;

class FilteredDir : public DirDelegateBase {
 public:
  explicit FilteredDir(std::unique_ptr<i_dir> dir);
  ~FilteredDir() override;

  std::unique_ptr<i_dir::iterator> WrapIter(std::unique_ptr<i_dir::iterator> it) override;
  std::unique_ptr<i_dir> WrapIDir(std::unique_ptr<i_dir> dir) override;
  // A new filtered directory on the same wrapped directory; null (0x4000E)
  // over nothing, where opening "." would ask for the root again.
  std::unique_ptr<i_dir> CreateRoot() override;
};

template <class Base>
class RootDir;

// A filtered directory whose pathless results count as the root.
template <>
class RootDir<FilteredDir> : public FilteredDir {
 public:
  explicit RootDir(std::unique_ptr<i_dir> dir);
  ~RootDir() override;

  using FilteredDir::OpenDir;
  // A result that holds an error gives null (that error dropped); one
  // without a path gives a new root.
  i_dir* OpenDir(const unsigned short* name) override;
  const unsigned short* FullPath() override;
  // 2 for null; a pathless root holds every directory with a path (1) and
  // equals another pathless one (0).
  dir_compare CompareDir(i_dir* other) override;
  std::unique_ptr<i_dir> WrapIDir(std::unique_ptr<i_dir> dir) override;
  std::unique_ptr<i_dir> CreateRoot() override;
};

// An iterator that never stands on a hidden entry.
class FilteredIterator : public IteratorDelegate {
 public:
  explicit FilteredIterator(std::unique_ptr<i_dir::iterator> it);
  ~FilteredIterator() override;

  void Next() override;
  // False for the hidden kinds.
  bool IsItemSupported();
};

// A filtered directory over `dir`; null for null.
std::unique_ptr<i_dir> CreateFilteredDir(std::unique_ptr<i_dir> dir);
// The pathless filtered root over `root` (which may be null: a root over
// nothing, whose operations answer 0x4000E).
std::unique_ptr<i_dir> CreateFilteredRootDir(std::unique_ptr<i_dir> root);

}  // namespace FileManagement
