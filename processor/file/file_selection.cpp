#include "processor/file/file_selection.h"

#include "processor/file/file_creation.h"

namespace Processor {

const MetaClass* FileSelection::GetInterfaceClass() const { return InterfaceMetaClass<FileSelection>::GetInstance(); }

InterfaceResult FileSelection::_QueryInterface(unsigned long id) const {
  InterfaceResult out;
  if (id == FileSelection::InterfaceId) out = Detail::MakeView<FileSelection>(this);
  return out;
}

namespace file_selection_cpp { namespace {

const unsigned short kSelectionDot[] = {'.', 0};

i_dir* SelectionDirCopy(i_dir* dir) {
  if (dir == nullptr) return nullptr;
  i_dir* copy = dir->OpenDir(kSelectionDot);
  // Without a copy the item simply has no directory; the caller's
  // directory is left without a pending error.
  if (copy == nullptr) (void)dir->GetError();
  return copy;
}

} }  // namespace file_selection_cpp

FileSelectionItem::FileSelectionItem(i_dir* dir, const file_identifier* id, const String& userName,
                                     const String& password)
    : m_dir(file_selection_cpp::SelectionDirCopy(dir)),
      m_id(id != nullptr ? id->Clone() : nullptr),
      m_userName(userName),
      m_password(password) {}

FileSelectionItem::~FileSelectionItem() {
  m_dir.reset();
  m_id.reset();
}

const MetaClass* FileSelectionItem::GetInterfaceClass() const {
  return InterfaceMetaClass<Credential>::GetInstance();
}

InterfaceResult FileSelectionItem::_QueryInterface(unsigned long id) const {
  if (id == Credential::InterfaceId) return Detail::MakeView<Credential>(this);
  AutoRef<FileHolder> holder = m_id ? CreateFileHolder(static_cast<const i_dir*>(m_dir.get()), *m_id)
                                    : CreateFileRoot(static_cast<const i_dir*>(m_dir.get()));
  if (!holder) RaiseNullReferenceException();
  return holder->_QueryInterface(id);
}

bool FileSelectionItem::SetUserName(const String& name) {
  m_userName = name;
  return true;
}

bool FileSelectionItem::SetPassword(const String& password) {
  m_password = password;
  return true;
}

void FileSelectionItem::Clear() {
  m_userName.remove();
  m_password.remove();
}

FileIterator::operator AutoRef<Interface>() const {
  if (!valid()) return AutoRef<Interface>();
  return AutoRef<Interface>(static_cast<Interface*>(Current()->get()));
}

AutoRef<FileSelection> CreateSelection(const std::list<FileSelection::Initializer>& included,
                                       const std::list<FileSelection::Initializer>& excluded) {
  AutoRef<FileSelectionImpl> selection(new FileSelectionImpl());
  for (const FileSelection::Initializer& entry : included)
    selection->AddIncluded(AutoRef<FileSelectionItem>(
        new FileSelectionItem(entry.dir, entry.id, entry.userName, entry.password)));
  for (const FileSelection::Initializer& entry : excluded)
    selection->AddExcluded(AutoRef<FileSelectionItem>(
        new FileSelectionItem(entry.dir, entry.id, entry.userName, entry.password)));
  return AutoRef<FileSelection>(selection);
}

AutoRef<FileSelection> CreateSelection(const std::list<i_dir::dir_and_ident>& included,
                                       const std::list<i_dir::dir_and_ident>& excluded) {
  AutoRef<FileSelectionImpl> selection(new FileSelectionImpl());
  const String none;
  for (const i_dir::dir_and_ident& entry : included)
    selection->AddIncluded(AutoRef<FileSelectionItem>(new FileSelectionItem(entry.dir, entry.id, none, none)));
  for (const i_dir::dir_and_ident& entry : excluded)
    selection->AddExcluded(AutoRef<FileSelectionItem>(new FileSelectionItem(entry.dir, entry.id, none, none)));
  return AutoRef<FileSelection>(selection);
}

}  // namespace Processor
