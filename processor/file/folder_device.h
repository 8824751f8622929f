#pragma once

// Device folders: folders whose own entry is a drive. They behave as the
// folder of their directory type and also tell the drive's kind, read once
// from the folder's self entry when the folder is made.

#include "processor/file/folder_write.h"

namespace Processor {

// The first and last drive kinds of `file_type`.
constexpr int kFirstDriveKind = 129;
constexpr int kLastDriveKind = 137;

inline bool IsDriveKind(long long kind) noexcept { return kind >= kFirstDriveKind && kind <= kLastDriveKind; }

template <class Dir>
class FolderReadDeviceImpl : public virtual FileDevice, public virtual FolderReadImpl<Dir> {
 public:
  explicit FolderReadDeviceImpl(Dir* dir) : FolderReadImpl<Dir>(dir), m_kind(SelfKind(dir)) {}
  FolderReadDeviceImpl(Dir* owner, Dir* dir) : FolderReadImpl<Dir>(owner, dir), m_kind(SelfKind(dir)) {}

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  bool IsFloppy() const override { return m_kind == 129; }
  bool IsRemovable() const override { return m_kind == 130; }
  bool IsFixed() const override { return m_kind == 131; }
  bool IsRemote() const override { return m_kind == 132; }
  bool IsCDROM() const override { return m_kind == 133; }
  bool IsCDRW() const override { return m_kind == 134; }
  bool IsTape() const override { return m_kind == 135; }
  bool IsRamdisk() const override { return m_kind == 136; }
  bool IsUnknown() const override { return m_kind == 137; }

 protected:
  ~FolderReadDeviceImpl() override = default;

  // The kind of `dir`'s self entry; 0 without one.
  static int SelfKind(Dir* dir);

 private:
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
