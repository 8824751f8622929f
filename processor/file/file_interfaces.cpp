#include "processor/file/file_interfaces.h"

namespace Processor {

const MetaClass* FolderRead::GetInterfaceClass() const { return InterfaceMetaClass<FolderRead>::GetInstance(); }
InterfaceResult FolderRead::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FolderRead, FileHolder, IfaceContainer>(this, id);
}

// No container id: a write-only folder is never handed out as a container.
const MetaClass* FolderWrite::GetInterfaceClass() const { return InterfaceMetaClass<FolderWrite>::GetInstance(); }
InterfaceResult FolderWrite::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FolderWrite, FileHolder>(this, id);
}

const MetaClass* FolderReadWrite::GetInterfaceClass() const {
  return InterfaceMetaClass<FolderReadWrite>::GetInstance();
}
InterfaceResult FolderReadWrite::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FolderReadWrite, FolderRead, FileHolder, FolderWrite, IfaceContainer>(this, id);
}

const MetaClass* FileRead::GetInterfaceClass() const { return InterfaceMetaClass<FileRead>::GetInstance(); }
InterfaceResult FileRead::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileRead, FileHolder>(this, id);
}

const MetaClass* FileWrite::GetInterfaceClass() const { return InterfaceMetaClass<FileWrite>::GetInstance(); }
InterfaceResult FileWrite::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileWrite, FileHolder>(this, id);
}

const MetaClass* FileDevice::GetInterfaceClass() const { return InterfaceMetaClass<FileDevice>::GetInstance(); }
InterfaceResult FileDevice::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileDevice, FileHolder>(this, id);
}

}  // namespace Processor
