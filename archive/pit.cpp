#include "archive/pit.h"

#include <limits>

#include "archive/depository.h"
#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/pit_dir.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace pit_cpp { namespace {

Common::Error InvalidUsage(unsigned long long location) {
  return Common::Error(location, File::kInvalidUsage, File::ErrorText(File::kInvalidUsage));
}

} }  // namespace pit_cpp

PitInfo::~PitInfo() = default;
Pit::~Pit() = default;

PitImpl::PitImpl(std::unique_ptr<Header::Manager> header, Depository* depository)
    : m_header(std::move(header)), m_depository(depository) {}

PitImpl::~PitImpl() = default;

IncrementType PitImpl::GetIncrementType() const { return m_header->GetTitle()->GetBackupType(); }

Common::WString PitImpl::GetDescription() const { return m_header->GetDescription(); }

long long PitImpl::GetTime() const { return m_header->GetTime(); }

unsigned long long PitImpl::GetSize() const {
  const Header::Title* title = m_header->GetTitle();
  const unsigned long long unchanged = title->GetUnchangedDataSize();
  const unsigned long long backed = title->GetBackupedDataSize();
  if (unchanged > std::numeric_limits<unsigned long long>::max() - backed)
    return std::numeric_limits<unsigned long long>::max();
  return unchanged + backed;
}

unsigned long long PitImpl::GetDataSize() const { return m_header->GetTitle()->GetBackupedDataSize(); }

unsigned long long PitImpl::GetCompressedDataSize() const { return m_header->GetTitle()->GetCompressedDataSize(); }

PitInfo::Information PitImpl::GetAdditionalInformation() const {
  return m_header->GetTitle()->GetAdditionalInformation();
}

CompressionLevel PitImpl::GetCompressionLevel() const { return m_header->GetTitle()->GetCompressionLevel(); }

bool PitImpl::IsLinuxNative() const {
  bool known = false;
  const bool native = m_header->GetTitle()->IsLinuxNative(known);
  if (known) return native;
  std::unique_ptr<ri_dir> dir = GetDir(kInDir);
  if (!dir) {
    SetError(WrapError(COMMON_LOCATION, kArchiveCorrupted, TEXT_ARCHIVE_CORRUPTED, GetError()));
    return false;
  }
  std::unique_ptr<i_dir::iterator> first(dir->GetIterator());
  if (!first) {
    SetError(dir->GetError());
    return false;
  }
  if (first->IsErrorPending()) return false;
  const unsigned short* name = first->FileName();
  return name != nullptr && name[0] != 0 && dir->IsPathSeparator(name[0]);
}

std::unique_ptr<ri_dir> PitImpl::GetDir(IteratorType type) const {
  Common::Error error;
  std::shared_ptr<Header::Item> root = m_header->GetTree(error);
  if (error.Failed() || !root) {
    SetError(error.Failed() ? error : MakeError(COMMON_LOCATION, kArchiveCorrupted));
    return nullptr;
  }
  return std::make_unique<PitDir>(this, std::move(root), type);
}

bool PitImpl::EnsureExists() const {
  if (!m_depository) {
    SetError(pit_cpp::InvalidUsage(COMMON_LOCATION));
    return false;
  }
  bool exists = false;
  SetError(m_depository->EnsurePitExists(GetIndex(), exists));
  return exists;
}

Common::Error PitImpl::GetVolumeInfos(std::vector<VolumeInformation>& volumes) const {
  if (!m_depository) {
    volumes.clear();
    return pit_cpp::InvalidUsage(COMMON_LOCATION);
  }
  return m_depository->GetPitVolumeInfos(GetIndex(), volumes);
}

PitImpl* PitImpl::GetParentPit() const {
  const unsigned int parent = GetParentPitIndex(GetIndex(), GetIncrementType());
  if (parent == kNoParentPit) return nullptr;
  if (!m_depository) {
    SetError(pit_cpp::InvalidUsage(COMMON_LOCATION));
    return nullptr;
  }
  Common::Error error;
  PitImpl* found = m_depository->GetPit(parent, error);
  if (error.Failed()) SetError(error);
  return found;
}

unsigned int GetParentPitIndex(unsigned int number, IncrementType type) {
  if (type == kIncremental) return number == 0 ? kNoParentPit : number - 1;
  // A damaged first point that calls itself differential must not name
  // itself, or a walk up the parents never ends.
  if (type == kDifferential) return number == 0 ? kNoParentPit : 0;
  return kNoParentPit;
}

Header::Title::Guid GetParentPitID(unsigned int number, IncrementType type, const std::list<PitImpl*>* pits) {
  if (!pits) return {};
  const unsigned int parent = GetParentPitIndex(number, type);
  if (parent == kNoParentPit) return {};
  for (const PitImpl* pit : *pits) {
    if (!pit) continue;
    if (pit->GetNumber() == parent) return pit->GetID();
    if (pit->GetNumber() > parent) break;
  }
  return {};
}

}  // namespace Archive
