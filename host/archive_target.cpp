#include "host/archive_target.h"

#include <algorithm>
#include <memory>
#include <string>

#include "backup/archive_name.h"
#include "common/text.h"
#include "host/log.h"

namespace Host {

namespace {

// Volume numbers are probed one by one from the directory; this bounds the
// walk over a directory that answers every name.
constexpr unsigned int kMostVolumes = 100000;

// A volume name as the log shows it.
std::string Narrow(const unsigned short* name) {
  std::string out;
  if (name != nullptr) (void)Common::ConvertToUtf8(out, name, static_cast<unsigned long>(Common::WString(name).size()));
  return out;
}

}  // namespace

const unsigned short kTemporaryVolumeMark[] = {'~', 'k', 'e', 's', 't', 'r', 'o', 'm', '-', 'n', 'e', 'w', 0};

bool IsTemporaryVolumeName(const unsigned short* name) {
  if (name == nullptr) return false;
  const Common::WString text(name);
  return text.find(kTemporaryVolumeMark) != Common::WString::npos;
}

const unsigned short kDiscardedVolumeMark[] = {'~', 'k', 'e', 's', 't', 'r', 'o', 'm', '-',
                                               'f', 'a', 'i', 'l', 'e', 'd', 0};

// The name with the mark before its extension, so that volume numbers the
// name generator adds come after the mark as they would after the name.
static Common::WString MarkedName(const Common::WString& name, const unsigned short* mark) {
  std::size_t dot = name.size();
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') {
      dot = i;
      break;
    }
  }
  return name.substr(0, dot) + mark + name.substr(dot);
}

ArchiveTarget::ArchiveTarget(rio_dir* dir, const unsigned short* name, Kind kind)
    : m_dir(dir), m_name(name), m_append(kind == Kind::Append) {
  // Volumes are looked at, renamed and removed in their own directory, by
  // the names the archive writer creates them with there.
  const unsigned short* leaf = name;
  m_parent.reset(dir->OpenDirOfFile(leaf));
  dir->ClearError();
  if (m_parent == nullptr) leaf = name;
  m_leaf = leaf;
  if (m_append) {
    backupmedia::ArchiveNameGenerator names(m_leaf.c_str());
    m_before = Volumes(names);
    return;
  }
  // Every new archive is written under temporary names, also one whose
  // name nothing holds yet: a backup that fails, is cancelled or whose
  // process dies never leaves a half archive under the archive's name.
  // The mark goes before the extension, so that the volume numbers come
  // after it as the archive's own would.
  m_tempLeaf = MarkedName(m_leaf, kTemporaryVolumeMark);
  m_writeName = Common::WString(name, static_cast<std::size_t>(leaf - name)) + m_tempLeaf;
  m_temporary = true;
  // Volumes that a backup killed before it could discard them left under
  // the temporary names would be taken for this archive's own.
  RemoveTemporary();
}

rio_dir* ArchiveTarget::Dir() const { return m_parent ? m_parent.get() : m_dir; }

bool ArchiveTarget::Exists(const unsigned short* name) {
  if (name == nullptr) return false;
  std::unique_ptr<ri_file> file(Dir()->OpenI(name, true));
  Dir()->ClearError();
  return file != nullptr;
}

std::vector<unsigned int> ArchiveTarget::Volumes(backupmedia::ArchiveNameGenerator& names) {
  // The first volume has either name 0 or name 1; the others follow from 2.
  std::vector<unsigned int> found;
  for (unsigned int k = 0; k < kMostVolumes; ++k) {
    if (Exists(names.GetName(k)))
      found.push_back(k);
    else if (k >= 2)
      break;
  }
  return found;
}

Common::Error ArchiveTarget::Publish() {
  if (m_append || !m_temporary) return Common::Error();
  backupmedia::ArchiveNameGenerator fresh(m_tempLeaf.c_str()), final(m_leaf.c_str());
  const std::vector<unsigned int> written = Volumes(fresh), old = Volumes(final);
  // The old archive's volumes that the new one does not replace belong to
  // no archive once it has its name. They go first, the highest first: an
  // archive without its last volumes still opens, at the points its
  // remaining volumes hold, so a process that dies here leaves no archive
  // whose volumes belong to two backups.
  for (auto k = old.rbegin(); k != old.rend(); ++k) {
    if (std::find(written.begin(), written.end(), *k) != written.end()) continue;
    const Common::WString name(final.GetName(*k));
    Dir()->Remove(name.c_str());
    if (Common::Error error = Dir()->GetError(); error.Failed())
      VNT_LOG(1, "Can't remove the old volume %s: 0x%x", Narrow(name.c_str()).c_str(), error.GetCode());
  }
  for (unsigned int k : written) {
    const Common::WString source(fresh.GetName(k));
    const Common::WString target(final.GetName(k));
    // A rename over an old volume replaces it in one step.
    Dir()->Rename(source.c_str(), target.c_str());
    if (Common::Error error = Dir()->GetError(); error.Failed()) {
      VNT_LOG(0, "Can't rename volume %s: 0x%x", Narrow(source.c_str()).c_str(), error.GetCode());
      return error;
    }
  }
  m_temporary = false;
  return Common::Error();
}

void ArchiveTarget::RemoveTemporary() {
  backupmedia::ArchiveNameGenerator fresh(m_tempLeaf.c_str());
  for (unsigned int k : Volumes(fresh)) {
    const Common::WString name(fresh.GetName(k));
    Dir()->Remove(name.c_str());
    if (Common::Error error = Dir()->GetError(); error.Failed())
      VNT_LOG(0, "Can't remove the temporary volume %s: 0x%x", Narrow(name.c_str()).c_str(), error.GetCode());
  }
}

void ArchiveTarget::Discard() {
  if (m_append) {
    DiscardAppended();
    return;
  }
  if (!m_temporary) return;
  RemoveTemporary();
  m_temporary = false;
}

void ArchiveTarget::DiscardAppended() {
  backupmedia::ArchiveNameGenerator names(m_leaf.c_str());
  const std::vector<unsigned int> now = Volumes(names);
  // The highest first: the archive opens at every step, with the points of
  // the volumes still there.
  for (auto k = now.rbegin(); k != now.rend(); ++k) {
    if (std::find(m_before.begin(), m_before.end(), *k) != m_before.end()) continue;
    const Common::WString name(names.GetName(*k));
    Dir()->Remove(name.c_str());
    Common::Error error = Dir()->GetError();
    Dir()->ClearError();
    if (error.IsSuccess()) continue;
    // A directory that cannot remove files (a host's storage) can rename
    // them: the volume leaves the archive all the same.
    const Common::WString aside = MarkedName(name, kDiscardedVolumeMark);
    Dir()->Rename(name.c_str(), aside.c_str());
    if (Common::Error renamed = Dir()->GetError(); renamed.Failed()) {
      Dir()->ClearError();
      VNT_LOG(0, "Can't take the appended volume %s out of the archive: 0x%x", Narrow(name.c_str()).c_str(),
              renamed.GetCode());
    } else {
      VNT_LOG(1, "The appended volume %s is kept as %s", Narrow(name.c_str()).c_str(), Narrow(aside.c_str()).c_str());
    }
  }
}

}  // namespace Host
