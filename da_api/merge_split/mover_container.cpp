#include "da_api/merge_split/mover_container.h"

#include <algorithm>

#include "common/endian.h"
#include "common/md5.h"

namespace parter_operation {

// --- MoverObject -------------------------------------------------------------

void MoverObject::SetStateDone() noexcept {
  if (m_state == 11 || m_state == 12) {
    m_state = kStateMoved;
  } else if (m_state == 10) {
    m_state = 3;
  }
}

void MoverObject::SetStateCant() noexcept {
  if (m_state == 11 || m_state == 12) {
    m_state = kStateTargetUnwritable;
  } else if (m_state == 10) {
    m_state = kStateCopyFailed;
  }
}

// --- ObjectsList -------------------------------------------------------------

ObjectsList::~ObjectsList() = default;

namespace mover_container_cpp { namespace {

unsigned int MoverFilterKey(const MoverContainer::Object& object) {
  return static_cast<unsigned int>(object.info.kind) << 16 | object.info.attributes;
}

// Devices, other objects and symbolic links are listed by kind alone.
constexpr unsigned int kMoverKindOnlyBits = 0x1E0000;

} }  // namespace mover_container_cpp

void MoverContainerObjectsList::SetFilter(FilterList filter) {
  if (filter == m_filter) return;
  m_filter = filter;
  m_index.clear();
  const unsigned int end = m_container.GetMaximalIndex();
  for (unsigned int p = 0; p < end; ++p) {
    const unsigned int d = filter & mover_container_cpp::MoverFilterKey(*m_container.GetObjectByIndex(p));
    if (((d & 0xFFFF) != 0 && (d & 0xFFFF0000) != 0) || (d & mover_container_cpp::kMoverKindOnlyBits) != 0) m_index.push_back(p);
  }
}

unsigned int MoverContainerObjectsList::GetNumObjects() { return static_cast<unsigned int>(m_index.size()); }

Common::WString MoverContainerObjectsList::GetPath(unsigned int index) {
  if (index >= m_index.size()) return {};
  const MoverContainer::Object* object = m_container.GetObjectByIndex(m_index[index]);
  return object ? m_container.GetDirectoryStringByIndex(object->sourceFolder) : Common::WString();
}

Common::WString MoverContainerObjectsList::GetName(unsigned int index) {
  if (index >= m_index.size()) return {};
  const MoverContainer::Object* object = m_container.GetObjectByIndex(m_index[index]);
  return object ? object->name : Common::WString();
}

Common::WString MoverContainerObjectsList::GetFullPath(unsigned int index) { return GetPath(index) + GetName(index); }

unsigned int MoverContainerObjectsList::GetAttributes(unsigned int index) {
  if (index >= m_index.size()) return 0;
  const MoverContainer::Object* object = m_container.GetObjectByIndex(m_index[index]);
  return object ? mover_container_cpp::MoverFilterKey(*object) : 0;
}

// --- MoverContainer ----------------------------------------------------------

MoverContainer::~MoverContainer() = default;

void MoverContainer::AddObject(const Common::WString& sourceFolder, const Common::WString& name,
                               const Common::WString& targetFolder, const Common::WString& /*targetName*/,
                               const MoverObject::ObjectInfo& info, unsigned int state) {
  if (info.linkCount != 1 && info.inodeId == 0) m_linkedWithoutInode.Add(info);

  const bool hardLinked = IsHardLinked(info);
  std::vector<Object>* array = &m_plainObjects;
  if (info.kind == MoverObject::kTypeDirectory) {
    array = &m_directoryObjects;
  } else if (hardLinked) {
    array = &m_hardLinkedObjects;
  } else if (info.attributes & MoverObject::kAttribCompressed) {
    array = &m_compressedObjects;
  }

  Object object;
  object.targetFolder = GetIndexDirectoryString(targetFolder);
  object.sourceFolder = GetIndexDirectoryString(sourceFolder);
  object.name = name;
  object.info = info;
  object.state = state;
  array->push_back(std::move(object));

  if (info.kind == MoverObject::kTypeSymlink) ++m_symlinks;
  if (info.attributes & MoverObject::kAttribSparse) ++m_sparse;
  if (info.attributes & MoverObject::kAttribCompressed) ++m_compressedCount;
  if (info.attributes & MoverObject::kAttribEncrypted) ++m_encrypted;
  if (info.attributes & MoverObject::kAttribUnaccessible) ++m_unaccessible;

  if (hardLinked) {
    auto found = m_inodes.find(info.inodeId);
    if (found != m_inodes.end()) {
      ++found->second.namesListed;
    } else {
      m_inodes.emplace(info.inodeId, AccumulateInodeId{1, info.linkCount});
    }
  } else {
    m_single.Add(info);
  }

  m_all.Add(info);
  if (MoverObject::IsBadState(state)) ++m_bad;
  ++m_total;
  m_dirty = true;
}

bool MoverContainer::IsInodeComplete(unsigned long long inodeId) const {
  auto found = m_inodes.find(inodeId);
  // More names than the count said (a link made while listing) still means
  // that no name lies outside the list.
  return found != m_inodes.end() && found->second.namesListed >= found->second.linkCount;
}

void MoverContainer::PrepareList() {
  if (!m_dirty) return;
  m_perInode = Sizes();
  m_incompleteInodes = Sizes();
  std::stable_sort(m_hardLinkedObjects.begin(), m_hardLinkedObjects.end(),
                   [this](const Object& a, const Object& b) {
                     const bool completeA = IsInodeComplete(a.info.inodeId);
                     const bool completeB = IsInodeComplete(b.info.inodeId);
                     if (completeA != completeB) return completeA;
                     return a.info.inodeId < b.info.inodeId;
                   });
  // One group per inode: its names lie next to each other after the sort.
  for (std::size_t i = 0; i < m_hardLinkedObjects.size();) {
    const Object& first = m_hardLinkedObjects[i];
    m_perInode.Add(first.info);
    if (!IsInodeComplete(first.info.inodeId)) m_incompleteInodes.Add(first.info);
    std::size_t next = i + 1;
    while (next < m_hardLinkedObjects.size() && m_hardLinkedObjects[next].info.inodeId == first.info.inodeId) ++next;
    i = next;
  }
  m_dirty = false;
}

const MoverContainer::Sizes& MoverContainer::GetSizePerInode() {
  PrepareList();
  return m_perInode;
}

const MoverContainer::Sizes& MoverContainer::GetSizeIncompleteInodes() {
  PrepareList();
  return m_incompleteInodes;
}

unsigned int MoverContainer::GetMaximalIndex() const noexcept {
  return static_cast<unsigned int>(m_compressedObjects.size() + m_plainObjects.size() + m_hardLinkedObjects.size() +
                                   m_directoryObjects.size());
}

const MoverContainer::Object* MoverContainer::GetObjectByIndex(unsigned int position) const noexcept {
  return const_cast<MoverContainer*>(this)->MutableObjectByIndex(position);
}

MoverContainer::Object* MoverContainer::MutableObjectByIndex(unsigned int position) noexcept {
  std::size_t p = position;
  for (std::vector<Object>* array : {&m_compressedObjects, &m_plainObjects, &m_hardLinkedObjects, &m_directoryObjects}) {
    if (p < array->size()) return &(*array)[p];
    p -= array->size();
  }
  return nullptr;
}

std::unique_ptr<MoverContainer::Handle> MoverContainer::GetQueuedObject(unsigned long long /*availableBytes*/) {
  PrepareList();
  const unsigned int end = GetMaximalIndex();
  while (m_cursor < end && !MoverObject::IsQueueableState(MutableObjectByIndex(m_cursor)->state)) ++m_cursor;
  if (m_cursor >= end) return nullptr;
  const Object& object = *MutableObjectByIndex(m_cursor);
  SetWorkedObject(std::make_unique<MoverObject>(GetDirectoryStringByIndex(object.sourceFolder), object.name,
                                                GetDirectoryStringByIndex(object.targetFolder), object.name,
                                                object.info, object.state));
  return std::make_unique<Handle>(*this, m_worked.get());
}

void MoverContainer::UpdaterCall(MoverObject& object) {
  Object* stored = MutableObjectByIndex(m_cursor);
  if (!stored) return;
  const unsigned int s = stored->state;
  const unsigned int t = object.GetState();
  m_bad = m_bad + (MoverObject::IsBadState(t) ? 1u : 0u) - (MoverObject::IsBadState(s) ? 1u : 0u);
  m_finished = m_finished + (MoverObject::IsFinishState(t) ? 1u : 0u) - (MoverObject::IsFinishState(s) ? 1u : 0u);
  stored->state = t;
}

ObjectsList* MoverContainer::GetObjectsList() {
  if (!m_objectsList) m_objectsList = std::make_unique<MoverContainerObjectsList>(*this);
  return m_objectsList.get();
}

const Common::WString& MoverContainer::GetDirectoryStringByIndex(unsigned int index) const {
  static const Common::WString kNone;
  return index < m_folders.size() ? m_folders[index] : kNone;
}

unsigned int MoverContainer::GetIndexDirectoryString(const Common::WString& text) {
  const unsigned int h = m_hash(text);
  // The hash only narrows the search: two texts may share it, and each must
  // keep an index of its own.
  auto range = m_folderMap.equal_range(h);
  for (auto it = range.first; it != range.second; ++it) {
    if (m_folders[it->second] == text) return it->second;
  }
  const auto index = static_cast<unsigned int>(m_folders.size());
  m_folders.push_back(text);
  m_folderMap.emplace(h, index);
  return index;
}

unsigned int MoverContainer::ComputeHash(const Common::WString& text) {
  std::vector<unsigned char> bytes(text.size() * 2);
  for (std::size_t i = 0; i < text.size(); ++i) Common::StoreLE16(&bytes[2 * i], text[i]);
  MD5Context md5;
  md5.Update(bytes.data(), static_cast<unsigned int>(bytes.size()));
  unsigned char digest[16];
  md5.Final(digest);
  return Common::LoadLE32(digest) ^ Common::LoadLE32(digest + 4) ^ Common::LoadLE32(digest + 8) ^
         Common::LoadLE32(digest + 12);
}

}  // namespace parter_operation
