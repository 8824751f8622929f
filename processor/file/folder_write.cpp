#include "processor/file/folder_write.h"

#include "common/text_table.h"
#include "file/file_error.h"

namespace Processor {

namespace folder_write_cpp { namespace {

const unsigned short kWriteDot[] = {'.', 0};

o_dir* OutputCopy(o_dir* dir) { return dir != nullptr ? dir->OpenDirO(kWriteDot) : nullptr; }

[[noreturn]] void RaiseWithCause(unsigned long long location, unsigned int code, const unsigned short* text,
                                 const Common::Error& cause) {
  Common::Error error(location, code, text);
  if (cause.Failed()) error.AddSuberror(cause);
  throw FileHolderError(error);
}

// Whether what stands at `name` can be a folder: a folder or a link (to
// one, as far as the listing tells). A directory that cannot be listed is
// trusted.
bool FolderStandsAt(o_dir* dir, const unsigned short* name) {
  i_dir* listing = dynamic_cast<i_dir*>(dir);
  if (listing == nullptr) return true;
  std::unique_ptr<i_dir::iterator> entry(listing->GetIterator(name));
  const bool folder = entry && !entry->IsErrorPending() &&
                      (entry->FileType() >= FILE_TYPE_DIRECTORY || entry->FileType() == FILE_TYPE_SYMLINK);
  listing->ClearError();
  return folder;
}

} }  // namespace folder_write_cpp

FolderImplO<o_dir>::FolderImplO(o_dir* dir) : FileHolderImplO<o_dir>(nullptr), m_self(folder_write_cpp::OutputCopy(dir)) {}

FolderImplO<o_dir>::FolderImplO(o_dir* owner, o_dir* dir)
    : FileHolderImplO<o_dir>(owner), m_self(folder_write_cpp::OutputCopy(dir)) {}

FolderImplO<o_dir>::~FolderImplO() = default;

const MetaClass* FolderWriteImpl<o_dir>::GetInterfaceClass() const {
  return InterfaceMetaClass<FolderWrite>::GetInstance();
}

InterfaceResult FolderWriteImpl<o_dir>::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FolderWrite, FileHolder, FileHolderImplOBase, FileHolderImplBase>(this, id);
}

void FolderWriteImpl<o_dir>::Rename(const String&) { RaiseFileHolderUnsupported(COMMON_LOCATION); }

AutoRef<FileHolder> FolderWriteImpl<o_dir>::CreateFolder(const String& name) const {
  return CreateWriteOnlyFolder(GetDir(), name);
}

InterfaceIterator* FolderWriteImpl<o_dir>::GetIterator(const Interface*) {
  RaiseFileHolderUnsupported(COMMON_LOCATION);
}

const MetaClass* FolderReadWriteImpl::GetInterfaceClass() const {
  return InterfaceMetaClass<FolderReadWrite>::GetInstance();
}

InterfaceResult FolderReadWriteImpl::_QueryInterface(unsigned long id) const {
  return QueryListedInterfaces<FolderReadWrite, FolderRead, FileHolder, FolderWrite, IfaceContainer>(this, id);
}

void FolderReadWriteImpl::Rename(const String& name) {
  rio_dir* owner = OwnerDir();
  if (owner == nullptr) return;
  String current = GetName();
  String target(name);
  const unsigned short* to = target.GetTerminatedBuffer();
  const unsigned short* from = current.GetTerminatedBuffer();
  if (to == nullptr || from == nullptr) RaiseFileHolderUnsupported(COMMON_LOCATION);
  owner->Rename(from, to);
  const Common::Error failure = owner->GetError();
  if (failure.Failed()) folder_write_cpp::RaiseWithCause(COMMON_LOCATION, File::kRenameError, TEXT_PROCESSOR_FILE_RENAME_ERROR, failure);
  std::unique_ptr<rio_dir> renamed(owner->OpenDir(to));
  if (!renamed) {
    (void)owner->GetError();
    return;
  }
  // The new directory object is kept as it is (it is already our own copy).
  if (renamed.get() != OwnDir()) ReplaceOwnDir(renamed.release());
}

AutoRef<FileHolder> FolderReadWriteImpl::CreateFolder(const String& name) const {
  rio_dir* self = OwnDir();
  return CreateWriteOnlyFolder(self != nullptr ? static_cast<o_dir*>(self) : nullptr, name);
}

AutoRef<FileHolder> CreateWriteOnlyFolder(o_dir* dir, const String& name) {
  if (dir == nullptr) RaiseFileHolderNotExist(COMMON_LOCATION);
  String copy(name);
  const unsigned short* text = copy.GetTerminatedBuffer();
  if (text == nullptr || text[0] == 0) RaiseFileHolderUnsupported(COMMON_LOCATION);
  dir->CreateDir(text, nullptr);
  const Common::Error made = dir->GetError();
  // A folder already standing at the name is what the caller asked for.
  if (made.Failed() && made.GetCode() != File::kAlreadyExist)
    folder_write_cpp::RaiseWithCause(COMMON_LOCATION, File::kCreateError, TEXT_PROCESSOR_FILE_CREATE_ERROR, made);
  if (made.Failed() && !folder_write_cpp::FolderStandsAt(dir, text))
    folder_write_cpp::RaiseWithCause(COMMON_LOCATION, File::kCreateError, TEXT_PROCESSOR_FILE_CREATE_ERROR, made);
  std::unique_ptr<o_dir> folder(dir->OpenDirO(text));
  if (!folder) {
    const Common::Error opened = dir->GetError();
    folder_write_cpp::RaiseWithCause(COMMON_LOCATION, File::kCreateError, TEXT_PROCESSOR_FILE_CREATE_ERROR,
                   opened.Failed() ? opened : made);
  }
  return AutoRef<FileHolder>(new FolderWriteImpl<o_dir>(folder.get()));
}

}  // namespace Processor
