#include "da_api/merge_split/mover_list.h"

#include <algorithm>

#include "file/file_error.h"
#include "file/filesys/driver_ioctl.h"

namespace parter_operation {

namespace mover_list_cpp { namespace {

void MoverListDrop(file_object& object) { (void)object.GetError(); }  // a dropped object's error is cleared

bool MoverListFailed(file_object* object) { return !object || object->IsErrorPending(); }

const unsigned short kMoverListRestore[] = {'_', 'R', 'E', 'S', 'T', 'O', 'R', 'E', 0};
const unsigned short kMoverListSvi[] = {'S', 'y', 's', 't', 'e', 'm', ' ', 'V', 'o', 'l', 'u', 'm', 'e', ' ',
                                        'I', 'n', 'f', 'o', 'r', 'm', 'a', 't', 'i', 'o', 'n', 0};

// The names of a folder's entries, read at once so that no listing stays
// open while the walk goes deeper.
std::vector<Common::WString> MoverListChildren(rio_dir& folder) {
  std::vector<Common::WString> names;
  std::unique_ptr<i_dir::iterator> it(folder.GetIterator());
  MoverListDrop(folder);
  for (; it && !it->IsErrorPending(); it->Next()) {
    const unsigned short* name = it->FileName();
    if (name && *name) names.emplace_back(name);
  }
  return names;
}

} }  // namespace mover_list_cpp

// --- SimpleMoverList ------------------------------------------------------------

SimpleMoverList::SimpleMoverList(Mounter& source, Mounter& target)
    : m_source(source), m_target(target), m_sourceOnOwnDriver(source.IsOurDriver()) {}

SimpleMoverList::~SimpleMoverList() { FreeAll(); }

void SimpleMoverList::FreeAll() {
  m_current.reset();
  m_mover.reset();
}

void SimpleMoverList::AddObject(const Common::WString& sourceFolder, const Common::WString& name,
                                const Common::WString& targetFolder, const Common::WString& targetName) {
  MoverObject::ObjectInfo info;
  unsigned int state = MoverObject::kStateQueued;
  std::unique_ptr<rio_dir> folder = m_source.OpenDir(sourceFolder);
  std::unique_ptr<i_dir::iterator> entry;
  if (!mover_list_cpp::MoverListFailed(folder.get())) entry.reset(folder->GetIterator(name.c_str()));
  if (mover_list_cpp::MoverListFailed(folder.get()) || mover_list_cpp::MoverListFailed(entry.get())) {
    state = MoverObject::kStateSourceUnreadable;
    m_container.AddObject(sourceFolder, name, targetFolder, targetName, info, state);
    return;
  }

  // Errors the entry reports while being read do not change the outcome.
  const unsigned int type = entry->FileType();
  info.linkCount = entry->HardLinkCount();
  info.inodeId = entry->InodeId();
  const unsigned int dos = entry->DOSAttributes();
  mover_list_cpp::MoverListDrop(*entry);
  const bool dosKnown = dos != 0xFFFFFFFFu;
  const bool reparse = dosKnown && (dos & 0x400) != 0;

  unsigned int attributes = 0;
  if (dosKnown) {
    attributes = dos & (MoverObject::kAttribEncrypted | MoverObject::kAttribCompressed | MoverObject::kAttribSparse);
  } else if (type == FILE_TYPE_REGULAR) {
    // No attributes from the file system: ask where the file has data.
    std::unique_ptr<rio_file> file(folder->OpenIO(entry.get(), false));
    mover_list_cpp::MoverListDrop(*folder);
    if (mover_list_cpp::MoverListFailed(file.get())) {
      attributes = MoverObject::kAttribUnaccessible;
    } else {
      ioctl_allocation_runs runs;
      ioctl_allocation_map request{};
      request.code = kIoctlAllocationMap;
      request.start = 0;
      request.length = entry->Size();
      request.result = &runs;
      file->IOCTL(request);
      const bool failed = file->GetError().Failed();
      if (failed || runs.count == 0 ||
          (runs.count == 1 && runs.firstOffset == 0 && runs.firstLength >= request.length)) {
        attributes = 0;
      } else {
        attributes = MoverObject::kAttribSparse;
      }
    }
    mover_list_cpp::MoverListDrop(*entry);
  }

  if (type >= FILE_TYPE_DIRECTORY && !reparse) {
    info.kind = MoverObject::kTypeDirectory;
    if (!m_sourceOnOwnDriver) {
      std::unique_ptr<rio_dir> dir(folder->OpenDir(entry.get()));
      mover_list_cpp::MoverListDrop(*folder);
      if (mover_list_cpp::MoverListFailed(dir.get())) {
        attributes |= MoverObject::kAttribUnaccessible;
      } else {
        std::unique_ptr<i_dir::iterator> listing(dir->GetIterator());
        if (dir->GetError().GetCode() == File::kAccessDenied) attributes |= MoverObject::kAttribUnaccessible;
      }
    }
  } else if (type == FILE_TYPE_SYMLINK || reparse) {
    info.kind = MoverObject::kTypeSymlink;
  } else if (type == FILE_TYPE_CHAR_DEVICE) {
    info.kind = MoverObject::kTypeCharDevice;
  } else if (type == FILE_TYPE_BLOCK_DEVICE) {
    info.kind = MoverObject::kTypeBlockDevice;
  } else if (type == FILE_TYPE_REGULAR || type == 6) {
    info.kind = MoverObject::kTypeFile;
    if (!m_sourceOnOwnDriver) {
      const bool readOnly = dosKnown && (dos & 1) != 0;
      if (readOnly) {
        folder->SetDOSAttributes(name.c_str(), dos & ~1u);
        mover_list_cpp::MoverListDrop(*folder);
      }
      std::unique_ptr<rio_file> file(folder->OpenIO(entry.get(), false));
      if (mover_list_cpp::MoverListFailed(file.get())) attributes |= MoverObject::kAttribUnaccessible;
      mover_list_cpp::MoverListDrop(*folder);
      file.reset();
      if (readOnly) {
        folder->SetDOSAttributes(name.c_str(), dos);
        mover_list_cpp::MoverListDrop(*folder);
      }
    }
  } else {
    info.kind = MoverObject::kTypeOther;
  }

  const long long onDisk = entry->SizeOnDisk();
  const long long size = entry->Size();
  mover_list_cpp::MoverListDrop(*entry);
  info.sizeOnDisk = onDisk > 0 ? static_cast<unsigned long long>(onDisk) : 0;
  info.usedAsSize = info.sizeOnDisk;
  if (IsLooseCompress() || (attributes & MoverObject::kAttribSparse)) {
    info.usedAsSize = std::max(info.sizeOnDisk, size > 0 ? static_cast<unsigned long long>(size) : 0);
  }
  m_totalFileSize += info.sizeOnDisk;
  info.attributes = attributes | MoverObject::kAttribRead;
  entry.reset();
  m_container.AddObject(sourceFolder, name, targetFolder, targetName, info, state);
}

std::unique_ptr<SimpleMoverList::Handle> SimpleMoverList::GetQueuedMover() {
  const unsigned long long available = m_target.GetAvailableBytes();
  while (!m_mover) {
    m_current = m_container.GetQueuedObject(available);
    if (!m_current) {
      const bool someLeft = m_container.GetBadObjectCount() != 0 ||
                            m_container.GetFinishObjectCount() < m_container.GetTotalObjectCount();
      SetState(someLeft ? kStateSomeNotMoved : kStateAllMoved, false);
      return nullptr;
    }
    m_mover = CreateMover(*m_current->Get());
    if (!m_mover) {
      m_current->Get()->SetState(MoverObject::kStateGone);
      FreeAll();
      continue;
    }
    m_mover->MoveSecurity(IsMoveSecurityAttribute());
    m_current->Get()->SetState(MoverObject::kStateMoving);
  }
  m_moverAnswer = m_mover->Error();
  return std::make_unique<Handle>(*this, m_mover.get());
}

void SimpleMoverList::UpdaterCall(MoverObjectBase& mover) {
  m_currentBytes = mover.ProgressCurrentBytes();
  SetState(kStateReady, true);
  if (!m_current) return;
  MoverObject& object = *m_current->Get();
  bool finished = true;
  switch (static_cast<unsigned int>(mover.Error())) {
    case kMoverRoomNeeded:
      SetState(kStateRoomNeeded, true);
      finished = false;
      break;
    case kMoverMoved:
      object.SetStateDone();
      break;
    case kMoverNoRoom:
      object.SetState(MoverObject::kStateObjectNoRoom);
      SetState(kStateNoRoom, true);
      finished = false;
      break;
    case kMoverTargetAttributes:
      object.SetStateCant();
      break;
    case kMoverSourceError:
    case kMoverSourceFolder:
      object.SetState(MoverObject::kStateSourceUnreadable);
      break;
    case kMoverTargetError:
    case kMoverTargetFolder:
      object.SetState(MoverObject::kStateTargetUnwritable);
      break;
    case 26:
    case 27:
    case 28:
    case kMoverNoLinks:
      object.SetState(MoverObject::kStateTargetCannotHold);
      break;
    case kMoverShortIO:
      object.SetState(MoverObject::kStateCopyFailed);
      break;
    case kMoverFileSplit:
      // Both parts are kept; nothing else may be moved over them.
      object.SetState(MoverObject::kStateCopyFailed);
      m_error = mover.FatalError();
      SetState(kStateFileSplit, false);
      break;
    default:
      finished = false;
      break;
  }
  if (finished) {
    m_finishedBytes += m_currentBytes;
    m_currentBytes = 0;
    FreeAll();
    return;
  }
  m_container.UpdaterCall(object);
  m_currentBytes = mover.ProgressCurrentBytes();
}

// --- the two lists ---------------------------------------------------------------

unsigned long long SimpleMoverListWithoutHardLink::GetTotalFileSizeOnDisk() {
  return m_container.GetSizeAll().onDisk;
}

unsigned long long SimpleMoverListWithoutHardLink::GetTotalFileUsedAsSizeOnDisk() {
  return m_container.GetSizeAll().usedAs;
}

unsigned long long SimpleMoverListWithoutHardLink::GetSizeNotFree() {
  // The extra copies the target will hold.
  return m_container.GetSizeAll().onDisk - m_container.GetSizeSingle().onDisk - m_container.GetSizePerInode().onDisk;
}

unsigned long long SimpleMoverListWithoutHardLink::GetUsedAsSizeNotFree() {
  return m_container.GetSizeAll().usedAs - m_container.GetSizeSingle().usedAs - m_container.GetSizePerInode().usedAs;
}

std::unique_ptr<MoverObjectBase> SimpleMoverListWithoutHardLink::CreateMover(MoverObject& object) {
  return CreateMoverSimple(m_source, m_target, object.SourceFolder(), object.SourceName(), object.TargetFolder(),
                           object.TargetName());
}

unsigned long long SimpleMoverListWithHardLink::GetTotalFileSizeOnDisk() {
  return m_container.GetSizeSingle().onDisk + m_container.GetSizePerInode().onDisk;
}

unsigned long long SimpleMoverListWithHardLink::GetTotalFileUsedAsSizeOnDisk() {
  return m_container.GetSizeSingle().usedAs + m_container.GetSizePerInode().usedAs;
}

unsigned long long SimpleMoverListWithHardLink::GetSizeNotFree() {
  // What the source keeps: names outside the list hold their data there.
  return m_container.GetSizeLinkedWithoutInode().onDisk + m_container.GetSizeIncompleteInodes().onDisk;
}

unsigned long long SimpleMoverListWithHardLink::GetUsedAsSizeNotFree() {
  return m_container.GetSizeLinkedWithoutInode().usedAs + m_container.GetSizeIncompleteInodes().usedAs;
}

std::unique_ptr<MoverObjectBase> SimpleMoverListWithHardLink::CreateMover(MoverObject& object) {
  const MoverObject::ObjectInfo& info = object.Info();
  auto found = m_firstTargetPaths.find(info.inodeId);
  if (info.inodeId != 0 && found != m_firstTargetPaths.end()) {
    return CreateMoverHard(m_source, m_target, object.SourceFolder(), object.SourceName(), object.TargetFolder(),
                           object.TargetName(), found->second);
  }
  std::unique_ptr<MoverObjectBase> mover = CreateMoverSimple(m_source, m_target, object.SourceFolder(),
                                                             object.SourceName(), object.TargetFolder(),
                                                             object.TargetName());
  if (mover && info.linkCount != 1 && info.inodeId != 0) {
    m_firstTargetPaths.emplace(info.inodeId, object.TargetFolder() + object.TargetName());
  }
  return mover;
}

// --- MoverListImpl ----------------------------------------------------------------

MoverListImpl::~MoverListImpl() = default;

void MoverListImpl::ReloadList() {
  m_list.reset();
  if (m_attributes.hardLinks) {
    m_list = std::make_unique<SimpleMoverListWithHardLink>(*m_source, *m_target, m_attributes);
  } else {
    m_list = std::make_unique<SimpleMoverListWithoutHardLink>(*m_source, *m_target, m_attributes);
  }
}

void MoverListImpl::UmountAll() {
  m_source->Umount();
  m_target->Umount();
}

unsigned int MoverListImpl::ProgressTotal() {
  return m_list ? static_cast<unsigned int>(m_list->GetTotalFileSizeOnDisk() / 512) : 0;
}

unsigned int MoverListImpl::ProgressCurrent() {
  return m_list ? static_cast<unsigned int>(m_list->GetFinishFileSizeOnDisk() / 512) : 0;
}

bool MoverListImpl::IsExcluded(const Common::WString& sourcePath) const {
  return std::binary_search(m_excluded.begin(), m_excluded.end(), sourcePath);
}

bool MoverListImpl::Prepare() {
  const bool accepted = m_state == kStateNew || m_state == kStatePrepareFailed ||
                        (m_state >= kStateFreeShortHalf && m_state <= kStateNoRoomAtAll);
  if (!accepted) {
    m_state = kStatePrepareFailed;
    return false;
  }
  ReloadList();
  m_excluded.emplace_back(mover_list_cpp::kMoverListRestore);
  m_excluded.emplace_back(mover_list_cpp::kMoverListSvi);
  for (Common::WString& path : m_excluded) m_source->AddPathSeparator(path);
  std::sort(m_excluded.begin(), m_excluded.end());

  const unsigned short separator = m_source->GetPathSeparator();
  if (IsAllPartition()) {
    FillRecursivelyRoot();
  } else {
    for (Common::WString path : m_added) {
      if (path.empty() || (path.size() == 1 && (path[0] == '\\' || path[0] == '/'))) {
        FillRecursivelyRoot();
        continue;
      }
      if (!m_source->IsValid(path)) continue;  // not there: nothing to move
      if (path.back() != separator) path.push_back(separator);
      Common::WString folder;
      Common::WString name;
      m_source->GetFileNameAndPath(path, folder, name);
      FillRecursively(path, m_targetFolder + folder);
    }
  }
  m_added.clear();
  m_excluded.clear();
  return true;
}

void MoverListImpl::FillRecursivelyRoot() {
  std::unique_ptr<rio_dir> root = m_source->OpenDir(Common::WString());
  if (mover_list_cpp::MoverListFailed(root.get())) return;
  const unsigned short separator = m_source->GetPathSeparator();
  for (const Common::WString& name : mover_list_cpp::MoverListChildren(*root)) FillRecursively(name + separator, m_targetFolder);
}

void MoverListImpl::FillRecursively(const Common::WString& sourcePath, const Common::WString& targetFolder) {
  // A directory is entered after its children: each frame waits on the
  // stack until every child has been handled.
  struct Frame {
    Common::WString sourcePath;
    Common::WString targetFolder;
    Common::WString folder;
    Common::WString name;
    std::vector<Common::WString> children;
    std::size_t next = 0;
    bool isDirectory = false;
  };
  const unsigned short separator = m_source->GetPathSeparator();
  std::vector<Frame> stack;

  // Classifies one path: a plain object is entered at once, a directory
  // gets a frame. False when nothing is to be done with it.
  auto visit = [&](const Common::WString& path, const Common::WString& target) {
    if (IsExcluded(path) || !m_source->IsValid(path)) return;
    std::unique_ptr<i_dir::iterator> entry = m_source->GetIterator(path);
    if (mover_list_cpp::MoverListFailed(entry.get())) return;
    const unsigned int type = entry->FileType();
    const unsigned int dos = entry->DOSAttributes();
    entry.reset();
    Frame frame;
    m_source->GetFileNameAndPath(path, frame.folder, frame.name);
    const bool reparse = dos != 0xFFFFFFFFu && (dos & 0x400) != 0;
    if (type < FILE_TYPE_DIRECTORY || reparse) {
      m_list->AddObject(frame.folder, frame.name, target, frame.name);
      return;
    }
    std::unique_ptr<rio_dir> dir = m_source->OpenDir(path);
    if (mover_list_cpp::MoverListFailed(dir.get())) return;  // the directory itself stays out too
    frame.children = mover_list_cpp::MoverListChildren(*dir);
    frame.sourcePath = path;
    frame.targetFolder = target;
    frame.isDirectory = true;
    stack.push_back(std::move(frame));
  };

  visit(sourcePath, targetFolder);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const Common::WString child = top.sourcePath + top.children[top.next++] + separator;
      const Common::WString childTarget = top.targetFolder + top.name + separator;
      visit(child, childTarget);  // may grow the stack: `top` is not used after
      continue;
    }
    m_list->AddObject(top.folder, top.name, top.targetFolder, top.name);
    stack.pop_back();
  }
}

bool MoverListImpl::Execute() {
  if (m_state != kStateReady && m_state != kStateRoomNeeded && m_state != kStateFreeShortHalf &&
      m_state != kStateFreeShortQuarter) {
    return false;
  }
  if (!m_list) return false;
  if (std::unique_ptr<SimpleMoverList::Handle> handle = m_list->GetQueuedMover()) {
    if ((*handle)->Error() <= 9) (*handle)->Execute();
  }
  m_state = m_list->RecomendedState();
  return m_list->NeedCall();
}

}  // namespace parter_operation
