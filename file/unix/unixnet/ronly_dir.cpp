#include "file/unix/unixnet/ronly_dir.h"

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/identifier.h"

void ronly_dir::Refuse(unsigned long long location) {
  SetError(Common::Error(location, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}

ri_file* ronly_dir::OpenI(const unsigned short*, bool) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

ri_file* ronly_dir::OpenI(iterator*, bool) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

ri_file* ronly_dir::OpenI(const file_identifier*, bool) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

rio_dir* ronly_dir::OpenDirOfFile(const unsigned short*&) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

bool ronly_dir::IsPathSeparator(unsigned short c) const { return c == u'/'; }

unsigned short ronly_dir::PathSeparator() const { return u'/'; }

ronly_dir::~ronly_dir() = default;

ro_file* ronly_dir::OpenO(const unsigned short*, bool) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

ro_file* ronly_dir::OpenO(iterator*, bool) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

ro_file* ronly_dir::OpenO(const file_identifier*, bool) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

rio_file* ronly_dir::OpenIO(const unsigned short*, bool) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

rio_file* ronly_dir::OpenIO(iterator*, bool) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

rio_file* ronly_dir::OpenIO(const file_identifier*, bool) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

rio_file* ronly_dir::Create(const unsigned short*, bool, const file_access_internals*) {
  Refuse(COMMON_LOCATION);
  return nullptr;
}

void ronly_dir::Remove(const unsigned short*) { Refuse(COMMON_LOCATION); }

void ronly_dir::Rename(const unsigned short*, const unsigned short*) { Refuse(COMMON_LOCATION); }

void ronly_dir::CreateDir(const unsigned short*, const file_access_internals*) {
  Refuse(COMMON_LOCATION);
}

void ronly_dir::RemoveDir(const unsigned short*) { Refuse(COMMON_LOCATION); }

// ---------------------------------------------------------------------------

namespace ronly_dir_cpp { namespace {

std::basic_string<unsigned short> CopyText(const unsigned short* text) {
  return text == nullptr ? std::basic_string<unsigned short>() : std::basic_string<unsigned short>(text);
}

} }  // namespace ronly_dir_cpp

self_iterator::self_iterator(const unsigned short* name, file_type kind,
                             const unsigned short* displayName)
    : m_name(ronly_dir_cpp::CopyText(name)), m_displayName(ronly_dir_cpp::CopyText(displayName)), m_type(kind) {}

self_iterator::~self_iterator() = default;

void self_iterator::Next() {
  SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
}

file_identifier* self_iterator::GetIdentifier() {
  const std::string narrow = ConvertFileNameToAscii(m_name.c_str());
  if (narrow.empty()) return nullptr;
  return new the_identifier(m_name.c_str(), narrow.c_str(),
                            static_cast<unsigned int>(narrow.size() + 1));
}

const unsigned short* self_iterator::FileName() { return m_name.c_str(); }

const unsigned short* self_iterator::DisplayName() {
  if (!m_displayName.empty()) return m_displayName.c_str();
  return FileName();
}

long long self_iterator::Size() { return 0; }

file_type self_iterator::FileType() { return m_type; }
