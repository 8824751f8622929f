#include "processor/file/file_impl.h"

#include "common/text_table.h"
#include "file/file_error.h"

namespace Processor {

template <class Dir, class Content>
FileImplI<Dir, Content>::FileImplI(Dir* owner, const file_identifier* id)
    : FileHolderImplI<Dir>(owner), m_id(id != nullptr ? id->Clone() : nullptr) {}

template <class Dir, class Content>
FileImplI<Dir, Content>::~FileImplI() {
  m_writer = nullptr;
  m_file.reset();
  m_id.reset();
}

template <class Dir, class Content>
i_dir::iterator* FileImplI<Dir, Content>::GetDirIterator() const {
  Dir* owner = this->OwnerDir();
  if (owner == nullptr || !m_id) return nullptr;
  return owner->GetIterator(m_id.get());
}

template <class Dir, class Content>
String FileImplI<Dir, Content>::GetFullPath() const {
  const String name = this->GetName();
  const unsigned short* path = this->OwnerDir()->FullPath();
  if (path == nullptr) RaiseFileHolderNotExist(COMMON_LOCATION);
  return String(path) + name;
}

template <class Dir, class Content>
const MetaClass* FileReadImpl<Dir, Content>::GetInterfaceClass() const {
  return InterfaceMetaClass<FileRead>::GetInstance();
}

template <class Dir, class Content>
InterfaceResult FileReadImpl<Dir, Content>::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileRead, FileHolder, FileHolderImplIBase, FileHolderImplBase, CompareTree,
                               Processor::Compare>(this, id);
}

template <class Dir, class Content>
void FileReadImpl<Dir, Content>::Replace(i_file* file, o_file* writer) {
  if (file != nullptr && file == this->m_file.get()) return;
  this->m_writer = nullptr;
  this->m_file.reset(file);
  this->m_writer = writer;
}

template <class Dir, class Content>
void FileReadImpl<Dir, Content>::OpenRead(bool shared) {
  Dir* owner = this->OwnerDir();
  i_file* file = owner != nullptr && this->m_id ? owner->OpenI(this->m_id.get(), shared) : nullptr;
  Replace(file, nullptr);
}

template <class Dir, class Content>
void FileReadImpl<Dir, Content>::Read(void* buffer, unsigned int size) {
  i_file* file = this->m_file.get();
  if (file == nullptr) return;
  unsigned long done = 0;
  file->Read(buffer, size, done);
  if (file->IsErrorPending()) return;
  if (done < size) file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
}

template <class Dir, class Content>
void FileReadImpl<Dir, Content>::Read(void* buffer, unsigned int size, unsigned int& done) {
  done = 0;
  i_file* file = this->m_file.get();
  if (file == nullptr) return;
  unsigned long got = 0;
  file->Read(buffer, size, got);
  done = static_cast<unsigned int>(got);
}

template class FileImplI<i_dir, i_file>;
template class FileImplI<rio_dir, rio_file>;
template class FileReadImpl<i_dir, i_file>;
template class FileReadImpl<rio_dir, rio_file>;

// ---------------------------------------------------------------------------

const MetaClass* FileReadWriteImpl::GetInterfaceClass() const { return InterfaceMetaClass<FileRead>::GetInstance(); }

InterfaceResult FileReadWriteImpl::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FileRead, FileHolder, FileHolderImplIBase, FileHolderImplBase, FileWrite, CompareTree,
                               Processor::Compare>(this, id);
}

void FileReadWriteImpl::OpenWrite(bool shared) {
  rio_dir* owner = OwnerDir();
  rio_file* file = owner != nullptr && m_id ? owner->OpenIO(m_id.get(), shared) : nullptr;
  Replace(file, file);
}

void FileReadWriteImpl::Write(const void* data, unsigned int size) {
  o_file* file = m_writer;
  if (file == nullptr) return;
  unsigned long done = 0;
  file->Write(data, size, done);
  if (file->IsErrorPending()) return;
  if (done < size) file->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
}

void FileReadWriteImpl::Write(const void* data, unsigned int size, unsigned int& done) {
  done = 0;
  o_file* file = m_writer;
  if (file == nullptr) return;
  unsigned long put = 0;
  file->Write(data, size, put);
  done = static_cast<unsigned int>(put);
}

void FileReadWriteImpl::Rename(const String& name) {
  String current = GetName();
  String target(name);
  rio_dir* owner = OwnerDir();
  const unsigned short* to = target.GetTerminatedBuffer();
  if (to == nullptr) RaiseFileHolderUnsupported(COMMON_LOCATION);
  owner->Rename(current.GetTerminatedBuffer(), to);
  const Common::Error failure = owner->GetError();
  if (failure.Failed()) {
    Common::Error error(COMMON_LOCATION, File::kRenameError, TEXT_PROCESSOR_FILE_RENAME_ERROR);
    error.AddSuberror(failure);
    throw FileHolderError(error);
  }
  std::unique_ptr<i_dir::iterator> entry(owner->GetIterator(to));
  if (!entry) {
    (void)owner->GetError();
    return;
  }
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  if (id && id.get() != m_id.get()) m_id = std::move(id);
}

}  // namespace Processor
