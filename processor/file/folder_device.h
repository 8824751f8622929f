#pragma once

// Device folders: folders whose own entry is a drive. They behave as the
// folder of their directory type and also tell the drive's kind, read once
// from the folder's self entry when the folder is made.

#include "file/file.h"
#include "processor/file/folder_write.h"

namespace Processor {

// The first and last drive kinds of `file_type`.
constexpr int kFirstDriveKind = FILE_TYPE_FLOPPY_DRIVE;
constexpr int kLastDriveKind = FILE_TYPE_UNKNOWN_DRIVE;

inline bool IsDriveKind(long long kind) noexcept { return kind >= kFirstDriveKind && kind <= kLastDriveKind; }

template <class Dir>
class FolderReadDeviceImpl : public virtual FileDevice, public virtual FolderReadImpl<Dir> {
 public:
  explicit FolderReadDeviceImpl(Dir* dir) : FolderReadImpl<Dir>(dir), m_kind(SelfKind(dir)) {}
  FolderReadDeviceImpl(Dir* owner, Dir* dir) : FolderReadImpl<Dir>(owner, dir), m_kind(SelfKind(dir)) {}

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  bool IsFloppy() const override { return Is(FILE_TYPE_FLOPPY_DRIVE); }
  bool IsRemovable() const override { return Is(FILE_TYPE_REMOVABLE_DRIVE); }
  bool IsFixed() const override { return Is(FILE_TYPE_LOCAL_DRIVE); }
  bool IsRemote() const override { return Is(FILE_TYPE_PROXY_DRIVE); }
  bool IsCDROM() const override { return Is(FILE_TYPE_CDROM_DRIVE); }
  bool IsCDRW() const override { return Is(FILE_TYPE_CDRW_DRIVE); }
  bool IsTape() const override { return Is(FILE_TYPE_TAPE_DRIVE); }
  bool IsRamdisk() const override { return Is(FILE_TYPE_RAM_DRIVE); }
  bool IsUnknown() const override { return Is(FILE_TYPE_UNKNOWN_DRIVE); }

 protected:
  ~FolderReadDeviceImpl() override = default;

  // The kind of `dir`'s self entry; 0 without one.
  static int SelfKind(Dir* dir);

 private:
  bool Is(file_type kind) const { return m_kind == static_cast<int>(kind); }

  int m_kind;
};

// A read-write device folder. Made inside an owner it keeps that owner, so
// it can be renamed like any read-write folder.
class FolderReadWriteDeviceImpl : public FolderReadWriteImpl, public FolderReadDeviceImpl<rio_dir> {
 public:
  explicit FolderReadWriteDeviceImpl(rio_dir* dir)
      : FolderReadImpl<rio_dir>(dir), FolderReadWriteImpl(dir), FolderReadDeviceImpl<rio_dir>(dir) {}
  FolderReadWriteDeviceImpl(rio_dir* owner, rio_dir* dir)
      : FolderReadImpl<rio_dir>(owner, dir),
        FolderReadWriteImpl(owner, dir),
        FolderReadDeviceImpl<rio_dir>(owner, dir) {}

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

 protected:
  ~FolderReadWriteDeviceImpl() override = default;
};

extern template class FolderReadDeviceImpl<i_dir>;
extern template class FolderReadDeviceImpl<rio_dir>;

}  // namespace Processor
