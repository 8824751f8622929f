#include "processor/file/file_identifier.h"

#include <utility>

#include "file/file_error.h"
#include "file/unix/posix_dir.h"

namespace file_identifier_cpp { namespace {

const unsigned short kFileIdentifierDot[] = {'.', 0};

// The identifier's own copy of a directory.
std::unique_ptr<i_dir> FileIdentifierOwnDir(i_dir* dir) {
  return std::unique_ptr<i_dir>(dir != nullptr ? dir->OpenDir(kFileIdentifierDot) : nullptr);
}

std::unique_ptr<rio_dir> FileIdentifierOwnDir(rio_dir* dir) {
  return std::unique_ptr<rio_dir>(dir != nullptr ? dir->OpenDir(kFileIdentifierDot) : nullptr);
}

std::unique_ptr<file_identifier> FileIdentifierClone(const file_identifier* id) {
  return std::unique_ptr<file_identifier>(id != nullptr ? id->Clone() : nullptr);
}

Processor::String FileIdentifierEntryName(i_dir::iterator* entry) {
  const unsigned short* name = entry != nullptr ? entry->FileName() : nullptr;
  return name != nullptr ? Processor::String(name) : Processor::String();
}

} }  // namespace file_identifier_cpp

namespace Processor {

// ---------------------------------------------------------------------------
// The handle.

FileIdentifier::FileIdentifier(i_dir* dir, const String& name) : m_impl(new FileIdentifierI(dir, name)) {}

FileIdentifier::FileIdentifier(rio_dir* dir, const String& name) : m_impl(new FileIdentifierRIO(dir, name)) {}

FileIdentifier::FileIdentifier(i_dir* dir, file_identifier* id) : m_impl(new FileIdentifierI(dir, id)) {}

FileIdentifier::FileIdentifier(rio_dir* dir, file_identifier* id) : m_impl(new FileIdentifierRIO(dir, id)) {}

FileIdentifier::FileIdentifier(i_dir* dir, i_dir::iterator* entry) {
  std::unique_ptr<file_identifier> id(entry != nullptr ? entry->GetIdentifier() : nullptr);
  const int kind = id ? FileIdentifierI::kByIdentifier : FileIdentifierI::kByName;
  const String name = id ? String() : file_identifier_cpp::FileIdentifierEntryName(entry);
  m_impl.reset(new FileIdentifierI(file_identifier_cpp::FileIdentifierOwnDir(dir), kind, std::move(id), name));
}

FileIdentifier::FileIdentifier(rio_dir* dir, i_dir::iterator* entry) {
  std::unique_ptr<file_identifier> id(entry != nullptr ? entry->GetIdentifier() : nullptr);
  const int kind = id ? FileIdentifierI::kByIdentifier : FileIdentifierI::kByName;
  const String name = id ? String() : file_identifier_cpp::FileIdentifierEntryName(entry);
  m_impl.reset(new FileIdentifierRIO(file_identifier_cpp::FileIdentifierOwnDir(dir), kind, std::move(id), name));
}

FileIdentifier::FileIdentifier(const FileIdentifier& other)
    : m_impl(other.m_impl ? other.m_impl->Clone() : nullptr) {}

FileIdentifier& FileIdentifier::operator=(const FileIdentifier& other) {
  if (this != &other) m_impl.reset(other.m_impl ? other.m_impl->Clone() : nullptr);
  return *this;
}

FileIdentifier::~FileIdentifier() = default;

i_dir* FileIdentifier::GetDir() const { return m_impl ? m_impl->GetDir() : nullptr; }
rio_dir* FileIdentifier::GetRIODir() const { return m_impl ? m_impl->GetRIODir() : nullptr; }
i_dir::iterator* FileIdentifier::GetIterator() const { return m_impl ? m_impl->GetIterator() : nullptr; }
String FileIdentifier::GetFileName() const { return m_impl ? m_impl->GetFileName() : String(); }
i_file* FileIdentifier::OpenI() const { return m_impl ? m_impl->OpenI() : nullptr; }
o_file* FileIdentifier::OpenO() const { return m_impl ? m_impl->OpenO() : nullptr; }
o_file* FileIdentifier::Create() const { return m_impl ? m_impl->Create() : nullptr; }

// ---------------------------------------------------------------------------
// The read-only implementation.

FileIdentifierI::FileIdentifierI(i_dir* dir, const String& name)
    : FileIdentifierI(file_identifier_cpp::FileIdentifierOwnDir(dir), kByName, nullptr, name) {}

FileIdentifierI::FileIdentifierI(i_dir* dir, const file_identifier* id)
    : FileIdentifierI(file_identifier_cpp::FileIdentifierOwnDir(dir), kByIdentifier, file_identifier_cpp::FileIdentifierClone(id), String()) {}

FileIdentifierI::FileIdentifierI(std::unique_ptr<i_dir> dir, int kind, std::unique_ptr<file_identifier> id,
                                 const String& name)
    : m_kind(kind), m_dir(std::move(dir)), m_id(std::move(id)), m_name(name) {}

FileIdentifierI::~FileIdentifierI() = default;

const unsigned short* FileIdentifierI::Name() const {
  // The terminated buffer of a string the identifier keeps unchanged.
  return const_cast<String&>(m_name).GetTerminatedBuffer();
}

i_dir::iterator* FileIdentifierI::GetIterator() const {
  if (!m_dir) return nullptr;
  if (m_kind == kByIdentifier) return m_id ? m_dir->GetIterator(m_id.get()) : nullptr;
  const unsigned short* name = Name();
  return name != nullptr ? m_dir->GetIterator(name) : nullptr;
}

String FileIdentifierI::GetFileName() const {
  if (m_kind == kByName) return m_name;
  std::unique_ptr<i_dir::iterator> entry(m_dir && m_id ? m_dir->GetIterator(m_id.get()) : nullptr);
  if (!entry || entry->IsErrorPending()) return String();
  return file_identifier_cpp::FileIdentifierEntryName(entry.get());
}

i_file* FileIdentifierI::OpenI() const {
  if (!m_dir) return nullptr;
  if (m_kind == kByIdentifier) return m_id ? m_dir->OpenI(m_id.get(), false) : nullptr;
  const unsigned short* name = Name();
  return name != nullptr ? m_dir->OpenI(name, false) : nullptr;
}

FileIdentifierI* FileIdentifierI::Clone() const {
  return new FileIdentifierI(file_identifier_cpp::FileIdentifierOwnDir(m_dir.get()), m_kind, file_identifier_cpp::FileIdentifierClone(m_id.get()), m_name);
}

// ---------------------------------------------------------------------------
// The read-write implementation.

FileIdentifierRIO::FileIdentifierRIO(rio_dir* dir, const String& name)
    : FileIdentifierRIO(file_identifier_cpp::FileIdentifierOwnDir(dir), kByName, nullptr, name) {}

FileIdentifierRIO::FileIdentifierRIO(rio_dir* dir, const file_identifier* id)
    : FileIdentifierRIO(file_identifier_cpp::FileIdentifierOwnDir(dir), kByIdentifier, file_identifier_cpp::FileIdentifierClone(id), String()) {}

FileIdentifierRIO::FileIdentifierRIO(std::unique_ptr<rio_dir> dir, int kind, std::unique_ptr<file_identifier> id,
                                     const String& name)
    : FileIdentifierI(nullptr, kind, std::move(id), name), m_rio(dir.get()) {
  m_dir.reset(dir.release());
}

FileIdentifierRIO::~FileIdentifierRIO() = default;

o_file* FileIdentifierRIO::OpenO() const {
  if (m_rio == nullptr) return nullptr;
  if (m_kind == kByIdentifier) return m_id ? m_rio->OpenO(m_id.get(), false) : nullptr;
  const unsigned short* name = Name();
  return name != nullptr ? m_rio->OpenO(name, false) : nullptr;
}

o_file* FileIdentifierRIO::Create() const {
  if (m_rio == nullptr || m_kind != kByName) return nullptr;
  const unsigned short* name = Name();
  return name != nullptr ? m_rio->Create(name, false, nullptr) : nullptr;
}

FileIdentifierRIO* FileIdentifierRIO::Clone() const {
  return new FileIdentifierRIO(file_identifier_cpp::FileIdentifierOwnDir(m_rio), m_kind, file_identifier_cpp::FileIdentifierClone(m_id.get()), m_name);
}

// ---------------------------------------------------------------------------
// Free functions.

bool IsFileExists(const String& path) {
  String copy(path);
  const unsigned short* name = copy.GetTerminatedBuffer();
  if (name == nullptr || name[0] == 0) return false;
  rio_dir* root = OSFiles();
  std::unique_ptr<rio_dir> dir(root->OpenDirOfFile(name));
  if (!dir) {
    root->ClearError();  // the root is shared: no failure of ours stays in it
    return false;
  }
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(name));
  return entry && !entry->IsErrorPending();
}

bool CreateDirectory(rio_dir* dir, const String& name, const file_access_internals* access) {
  if (dir == nullptr) return false;
  String copy(name);
  const unsigned short* text = copy.GetTerminatedBuffer();
  if (text == nullptr) return false;
  dir->CreateDir(text, access);
  const Common::Error error = dir->GetError();
  if (error.IsSuccess()) return true;
  if (error.GetCode() != File::kAlreadyExist) return false;
  // "Already exists" is only a folder's success: a file at the name is not
  // one to create things in.
  std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(text));
  const bool usable = !entry || entry->IsErrorPending() || entry->FileType() >= FILE_TYPE_SYMLINK;
  dir->ClearError();
  return usable;
}

}  // namespace Processor
