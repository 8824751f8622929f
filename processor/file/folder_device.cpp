#include "processor/file/folder_device.h"

#include <memory>

namespace Processor {

template <class Dir>
int FolderReadDeviceImpl<Dir>::SelfKind(Dir* dir) {
  if (dir == nullptr) return 0;
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  if (!self) {
    (void)dir->GetError();
    return 0;
  }
  return static_cast<int>(self->FileType());
}

template <class Dir>
const MetaClass* FolderReadDeviceImpl<Dir>::GetInterfaceClass() const {
  return InterfaceMetaClass<FolderRead>::GetInstance();
}

template <class Dir>
InterfaceResult FolderReadDeviceImpl<Dir>::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FolderRead, FileHolder, IfaceContainer, FileHolderImplIBase, FileHolderImplBase,
                               FileDevice, CompareTree, Processor::Compare>(this, id);
}

template class FolderReadDeviceImpl<i_dir>;
template class FolderReadDeviceImpl<rio_dir>;

const MetaClass* FolderReadWriteDeviceImpl::GetInterfaceClass() const {
  return InterfaceMetaClass<FolderReadWrite>::GetInstance();
}

InterfaceResult FolderReadWriteDeviceImpl::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FolderReadWrite, FolderRead, FileHolder, FileDevice, FolderWrite, IfaceContainer>(
      this, id);
}

}  // namespace Processor
