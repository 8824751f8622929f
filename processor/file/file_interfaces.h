#pragma once

// What a file holder can do beyond its names, times and size: a caller asks
// the holder for one of these interfaces and the answer tells what the item
// is. Each interface's own _QueryInterface answers only its listed ids; the
// implementations (folder_impl.h, file_impl.h) override them.

#include "processor/browser.h"
#include "processor/file/file_holder.h"

namespace Processor {

// A folder that can be browsed.
class FolderRead : public virtual FileHolder, public virtual IfaceContainer {
 public:
  PROCESSOR_INTERFACE("Processor::FolderRead", 0x8D081210, FileHolder, IfaceContainer);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  virtual bool HasSubitems() const = 0;
  // The item the relative path names below the folder; empty when none.
  virtual AutoRef<FileHolder> GetFileByPath(const String& path) const = 0;
  // The folder that holds the path's last component, as a root folder, with
  // `path` moved to that component; empty when it or the item is missing.
  virtual AutoRef<FileHolder> GetFolderForFile(const unsigned short*& path) const = 0;
  virtual bool IsDevice() const = 0;
  virtual bool IsNetRoot() const = 0;
  virtual bool IsNetHost() const = 0;
  virtual bool IsNetShare() const = 0;
  virtual bool IsDrivesRoot() const = 0;
  // Bytes of the drive that holds the folder; 0 when the directory cannot tell.
  virtual long long GetFreeSpace() const = 0;
  virtual long long GetTotalSize() const = 0;

 protected:
  ~FolderRead() override = default;
};

// A folder that can be changed. Its own query table leaves out the
// container id, so a write-only folder is never handed out as a container.
class FolderWrite : public virtual FileHolder, public virtual IfaceContainer {
 public:
  PROCESSOR_INTERFACE("Processor::FolderWrite", 0xA1581210, FileHolder, IfaceContainer);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  virtual void Rename(const String& name) = 0;
  // A write-only folder on the sub-folder `name`, created when missing.
  virtual AutoRef<FileHolder> CreateFolder(const String& name) const = 0;

 protected:
  ~FolderWrite() override = default;
};

class FolderReadWrite : public virtual FolderRead, public virtual FolderWrite {
 public:
  PROCESSOR_INTERFACE("Processor::FolderReadWrite", 0xAB081210, FolderRead, FolderWrite);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

 protected:
  ~FolderReadWrite() override = default;
};

// A file whose content can be read. The exact Read leaves a short read as
// the end-of-file error (0x40002) in the open file, where it stays and stops
// every later transfer until the next OpenRead.
class FileRead : public virtual FileHolder {
 public:
  PROCESSOR_INTERFACE("Processor::FileRead", 0x8D071210, FileHolder);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  // `shared` true: no lock; false: the file is locked while open.
  virtual void OpenRead(bool shared) = 0;
  virtual void Read(void* buffer, unsigned int size) = 0;
  virtual void Read(void* buffer, unsigned int size, unsigned int& done) = 0;

 protected:
  ~FileRead() override = default;
};

// A file whose content can be written; a short exact Write leaves the
// disk-full error (0x40004) in the open file.
class FileWrite : public virtual FileHolder {
 public:
  PROCESSOR_INTERFACE("Processor::FileWrite", 0xA1571210, FileHolder);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  virtual void Rename(const String& name) = 0;
  virtual void OpenWrite(bool shared) = 0;
  virtual void Write(const void* data, unsigned int size) = 0;
  virtual void Write(const void* data, unsigned int size, unsigned int& done) = 0;

 protected:
  ~FileWrite() override = default;
};

// A folder that is a drive; exactly one predicate is true.
class FileDevice : public virtual FileHolder {
 public:
  PROCESSOR_INTERFACE("Processor::FileDevice", 0xA8731210, FileHolder);

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  virtual bool IsFloppy() const = 0;
  virtual bool IsRemovable() const = 0;
  virtual bool IsFixed() const = 0;
  virtual bool IsRemote() const = 0;
  virtual bool IsCDROM() const = 0;
  virtual bool IsCDRW() const = 0;
  virtual bool IsTape() const = 0;
  virtual bool IsRamdisk() const = 0;
  virtual bool IsUnknown() const = 0;

 protected:
  ~FileDevice() override = default;
};

}  // namespace Processor
