#pragma once

// A local directory that behaves towards the rest of the system like the
// host-proxy directory, and keeps a list of every file it creates: each
// name, in UTF-8 exactly as passed to Create, once, on a line of its own in
// the list file, on disk before Create returns. A name it removes leaves the
// list; the temporary volumes of an archive written beside an existing one
// are listed only under the final names a rename gives them.

#include <memory>
#include <string>

#include "common/export.h"
#include "file/file.h"

class KESTROM_EXPORT KBackupProxyLocal : public rio_dir, public nocache_dir {
 public:
  // Over the process root (the working directory); `listPath` (8-bit, null
  // or empty: no list) names the list file.
  explicit KBackupProxyLocal(const char* listPath);
  // Over `inner` (owned); used for the subdirectories the wrapper opens.
  KBackupProxyLocal(rio_dir* inner, const char* listPath);
  ~KBackupProxyLocal() override;

  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetSelfIterator() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  // "NCDR" answers this wrapper; every other request goes to the inner
  // directory.
  void IOCTL(ioctl_argument& request) override;

  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  // Lists the name, then creates the file in the inner directory.
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override;
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;

  // Mode 1 opens an existing file (OpenIO); every other mode creates one
  // through Create, so that it is listed too.
  rio_file* OpenNoCache(const unsigned short* name, OpenMode mode, bool shared) override;
  // The inner directory's no-cache sector size; 512 when it has none.
  unsigned int GetSectorSize() override;

  const char* ListPath() const noexcept { return m_listPath.c_str(); }

 private:
  void TakeInnerError();
  void AppendToList(const unsigned short* name);
  void DropFromList(const unsigned short* name);
  rio_dir* Wrap(rio_dir* inner);

  std::unique_ptr<rio_dir> m_inner;
  std::string m_listPath;
};

// A new local proxy directory over the process root, listing into `path`.
KESTROM_EXPORT KBackupProxyLocal* CreateLocalProxyDir(const char* path);
// A new directory object for the process root; the caller owns it.
KESTROM_EXPORT rio_dir* Wrap_OSFiles();
