#include "processor/file/file_holder.h"

#include "common/text_table.h"
#include "processor/file/file_creation.h"
#include "processor/file/file_interfaces.h"

namespace Processor {

namespace file_holder_cpp { namespace {

const unsigned short kHolderDot[] = {'.', 0};

String HolderText(const unsigned short* text) { return text != nullptr ? String(text) : String(); }

} }  // namespace file_holder_cpp

void RaiseFileHolderUnsupported(unsigned long long location) {
  throw FileHolderError(Common::Error(location, kFileHolderUnsupportedCode, TEXT_PROCESSOR_FILE_NOT_SUPPORTED));
}

void RaiseFileHolderNotExist(unsigned long long location) {
  throw FileHolderError(Common::Error(location, kFileHolderNotExistCode, TEXT_PROCESSOR_FILE_NOT_EXIST));
}

// ---------------------------------------------------------------------------
// The interfaces' own tables.

const MetaClass* FileHolder::GetInterfaceClass() const { return InterfaceMetaClass<FileHolder>::GetInstance(); }
InterfaceResult FileHolder::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileHolder>(this, id);
}

const MetaClass* FileHolderImplBase::GetInterfaceClass() const {
  return InterfaceMetaClass<FileHolderImplBase>::GetInstance();
}
InterfaceResult FileHolderImplBase::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileHolderImplBase>(this, id);
}

const MetaClass* FileHolderImplIBase::GetInterfaceClass() const {
  return InterfaceMetaClass<FileHolderImplIBase>::GetInstance();
}
InterfaceResult FileHolderImplIBase::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileHolderImplIBase, FileHolderImplBase, FileHolder>(this, id);
}

const MetaClass* FileHolderImplOBase::GetInterfaceClass() const {
  return InterfaceMetaClass<FileHolderImplOBase>::GetInstance();
}
InterfaceResult FileHolderImplOBase::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileHolderImplOBase, FileHolderImplBase, FileHolder>(this, id);
}

// ---------------------------------------------------------------------------
// Input holders.

template <class Dir>
FileHolderImplI<Dir>::FileHolderImplI(Dir* owner) : m_owner(owner != nullptr ? owner->OpenDir(file_holder_cpp::kHolderDot) : nullptr) {}

template <class Dir>
FileHolderImplI<Dir>::~FileHolderImplI() = default;

template <class Dir>
const MetaClass* FileHolderImplI<Dir>::GetInterfaceClass() const {
  return InterfaceMetaClass<FileHolderImplIBase>::GetInstance();
}

template <class Dir>
InterfaceResult FileHolderImplI<Dir>::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileHolderImplIBase, FileHolderImplBase, FileHolder, CompareTree, Processor::Compare>(
      this, id);
}

template <class Dir>
std::unique_ptr<i_dir::iterator> FileHolderImplI<Dir>::GetSafeDirIterator() const {
  std::unique_ptr<i_dir::iterator> entry(GetDirIterator());
  if (!entry) RaiseFileHolderNotExist(COMMON_LOCATION);
  return entry;
}

template <class Dir>
String FileHolderImplI<Dir>::GetName() const {
  return file_holder_cpp::HolderText(GetSafeDirIterator()->FileName());
}

template <class Dir>
String FileHolderImplI<Dir>::GetDisplayName() const {
  return file_holder_cpp::HolderText(GetSafeDirIterator()->DisplayName());
}

template <class Dir>
bool FileHolderImplI<Dir>::IsExist() const {
  return std::unique_ptr<i_dir::iterator>(GetDirIterator()) != nullptr;
}

template <class Dir>
bool FileHolderImplI<Dir>::IsLink() const {
  const unsigned int kind = GetSafeDirIterator()->FileType();
  return kind == FILE_TYPE_SYMLINK || kind == FILE_TYPE_SYMLINK_2;
}

template <class Dir>
bool FileHolderImplI<Dir>::IsHidden() const {
  return GetSafeDirIterator()->IsHidden();
}

// The entries count milliseconds, as the date does.
template <class Dir>
Date FileHolderImplI<Dir>::CreationTime() const {
  return Date(static_cast<double>(GetSafeDirIterator()->CreationTime()));
}

template <class Dir>
Date FileHolderImplI<Dir>::ModificationTime() const {
  return Date(static_cast<double>(GetSafeDirIterator()->ModificationTime()));
}

template <class Dir>
Date FileHolderImplI<Dir>::AccessTime() const {
  return Date(static_cast<double>(GetSafeDirIterator()->AccessTime()));
}

template <class Dir>
long long FileHolderImplI<Dir>::GetSize() const {
  return GetSafeDirIterator()->Size();
}

template <class Dir>
AutoRef<FileHolder> FileHolderImplI<Dir>::GetOwner() const {
  if (!m_owner) return AutoRef<FileHolder>();
  return CreateFileRoot(static_cast<const Dir*>(m_owner.get()));
}

template <class Dir>
bool FileHolderImplI<Dir>::Equal(FileHolder* other) const {
  return EqualCompareFileHolders(this, other);
}

template <class Dir>
bool FileHolderImplI<Dir>::Less(FileHolder* other) const {
  return LessThanCompareFileHolders(this, other);
}

template <class Dir>
int FileHolderImplI<Dir>::Compare(Interface* other) const {
  return TreeCompareFileHolders(static_cast<const FileHolderImplIBase*>(this), other);
}

template class FileHolderImplI<i_dir>;
template class FileHolderImplI<rio_dir>;

// ---------------------------------------------------------------------------
// The output holder.

FileHolderImplO<o_dir>::FileHolderImplO(o_dir* owner)
    : m_owner(owner != nullptr ? owner->OpenDirO(file_holder_cpp::kHolderDot) : nullptr) {}

FileHolderImplO<o_dir>::~FileHolderImplO() = default;

const MetaClass* FileHolderImplO<o_dir>::GetInterfaceClass() const {
  return InterfaceMetaClass<FileHolderImplOBase>::GetInstance();
}

InterfaceResult FileHolderImplO<o_dir>::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileHolderImplOBase, FileHolderImplBase, FileHolder>(this, id);
}

String FileHolderImplO<o_dir>::GetName() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }
String FileHolderImplO<o_dir>::GetDisplayName() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }
String FileHolderImplO<o_dir>::GetFullPath() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }
bool FileHolderImplO<o_dir>::IsExist() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }
bool FileHolderImplO<o_dir>::IsLink() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }
bool FileHolderImplO<o_dir>::IsHidden() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }
Date FileHolderImplO<o_dir>::CreationTime() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }
Date FileHolderImplO<o_dir>::ModificationTime() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }
Date FileHolderImplO<o_dir>::AccessTime() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }
long long FileHolderImplO<o_dir>::GetSize() const { RaiseFileHolderUnsupported(COMMON_LOCATION); }

AutoRef<FileHolder> FileHolderImplO<o_dir>::GetOwner() const {
  if (!m_owner) return AutoRef<FileHolder>();
  return CreateFileRoot(static_cast<const o_dir*>(m_owner.get()));
}

bool FileHolderImplO<o_dir>::Equal(FileHolder* other) const { return EqualCompareFileHolders(this, other); }
bool FileHolderImplO<o_dir>::Less(FileHolder* other) const { return LessThanCompareFileHolders(this, other); }

// ---------------------------------------------------------------------------
// Comparisons.

bool EqualCompareFileHolders(const FileHolder* a, const FileHolder* b) {
  if (a == nullptr || b == nullptr) return false;
  const bool inputs = InterfaceCast<FileHolderImplIBase>(a) && InterfaceCast<FileHolderImplIBase>(b);
  if (!inputs) return a == b;
  return TreeCompareFileHolders(a, b) == CompareTree::kEqual;
}

int TreeCompareFileHolders(const Interface* a, const Interface* b) {
  AutoRef<FileHolderImplIBase> first = InterfaceCast<FileHolderImplIBase>(a);
  if (!first) RaiseNullReferenceException();
  file_identifier* firstId = first->GetIdentifier();
  AutoRef<FileHolderImplIBase> second = InterfaceCast<FileHolderImplIBase>(b);
  if (!second) RaiseNullReferenceException();
  file_identifier* secondId = second->GetIdentifier();

  if (firstId == nullptr) {
    i_dir* folder = first->GetDir();
    if (folder == nullptr) return 0;
    if (secondId == nullptr) {
      i_dir* other = second->GetDir();
      if (other == nullptr) return 0;
      const dir_compare r = folder->CompareDir(other);
      return r == DIR_COMPARE_SAME ? CompareTree::kEqual : r == DIR_COMPARE_INSIDE ? CompareTree::kBefore : 0;
    }
    i_dir* otherOwner = second->GetOwnerDir();
    if (otherOwner == nullptr) return 0;
    const dir_compare r = folder->CompareDir(otherOwner);
    return r == DIR_COMPARE_SAME || r == DIR_COMPARE_INSIDE ? CompareTree::kBefore : 0;
  }
  if (secondId == nullptr) return 0;
  i_dir* owner = first->GetOwnerDir();
  i_dir* otherOwner = second->GetOwnerDir();
  if (owner == nullptr || otherOwner == nullptr) return 0;
  const dir_compare r = owner->CompareDir(otherOwner);
  if (r == DIR_COMPARE_INSIDE) return CompareTree::kBefore;
  if (r != DIR_COMPARE_SAME) return 0;
  return owner->CompareIDs(firstId, secondId) == 0 ? CompareTree::kEqual : 0;
}

namespace file_holder_cpp { namespace {

bool HolderIsFile(const FileHolder* h) {
  return static_cast<bool>(InterfaceCast<FileRead>(h)) || static_cast<bool>(InterfaceCast<FileWrite>(h));
}

bool HolderIsDevice(const FileHolder* h) {
  AutoRef<FolderRead> folder = InterfaceCast<FolderRead>(h);
  return folder && folder->IsDevice();
}

bool NameBefore(const String& a, const String& b) { return a.caseCompare(b, 0) < 0; }

} }  // namespace file_holder_cpp

bool LessThanCompareFileHolders(const FileHolder* a, const FileHolder* b) {
  if (a == nullptr || b == nullptr) RaiseNullReferenceException();
  const bool aFile = file_holder_cpp::HolderIsFile(a);
  const bool bFile = file_holder_cpp::HolderIsFile(b);
  if (aFile) return bFile && file_holder_cpp::NameBefore(a->GetDisplayName(), b->GetDisplayName());
  if (bFile) return true;
  const bool aDevice = file_holder_cpp::HolderIsDevice(a);
  const bool bDevice = file_holder_cpp::HolderIsDevice(b);
  if (aDevice && bDevice) return file_holder_cpp::NameBefore(a->GetName(), b->GetName());
  if (aDevice != bDevice) return aDevice;
  return file_holder_cpp::NameBefore(a->GetDisplayName(), b->GetDisplayName());
}

}  // namespace Processor
