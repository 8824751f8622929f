#include "host/archive_target.h"

#include <algorithm>
#include <memory>
#include <string>

#include <deque>

#include "backup/archive_name.h"
#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "file/delegate.h"
#include "file/file_error.h"
#include "host/log.h"
#include "host/proxy_client.h"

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

const unsigned short kAppendedVolumeMark[] = {'~', 'k', 'e', 's', 't', 'r', 'o', 'm', '-', 'n', 'e',
                                              'w', '-', 'a', 'p', 'p', 'e', 'n', 'd', 0};

// The volumes an append creates: each new volume's name and the temporary
// name it is written under, in the order they were created.
class AppendVolumes {
 public:
  AppendVolumes(const Common::WString& leaf, unsigned int firstNew) : m_names(leaf.c_str()), m_firstNew(firstNew) {}

  struct Volume {
    Common::WString name, temporary;
  };

  // The name to use for `name`: the temporary one of a new volume.
  // `create`: a volume after the archive's last that is being created gets
  // its temporary name from here on.
  const unsigned short* Map(const unsigned short* name, bool create) {
    if (name == nullptr) return name;
    for (const Volume& v : m_volumes)
      if (v.name == name) return v.temporary.c_str();
    if (!create || !IsNewVolume(name)) return name;
    m_volumes.push_back({Common::WString(name), MarkedName(Common::WString(name), kAppendedVolumeMark)});
    return m_volumes.back().temporary.c_str();
  }

  const std::deque<Volume>& Volumes() const { return m_volumes; }
  void Clear() { m_volumes.clear(); }

  static Common::WString MarkedName(const Common::WString& name, const unsigned short* mark) {
    return Host::MarkedName(name, mark);
  }

 private:
  // Volume numbers are looked for this far past the archive's last.
  static constexpr unsigned int kLookahead = 4096;

  bool IsNewVolume(const unsigned short* name) {
    const Common::WString text(name);
    for (unsigned int k = m_firstNew; k < m_firstNew + kLookahead; ++k) {
      const unsigned short* candidate = m_names.GetName(k);
      if (candidate != nullptr && text == candidate) return true;
    }
    return false;
  }

  backupmedia::ArchiveNameGenerator m_names;
  unsigned int m_firstNew;
  std::deque<Volume> m_volumes;  // stable: names handed out stay valid
};

namespace {

// The volumes' directory as an append's writer sees it: new volumes go to
// their temporary names. Every directory opened through it for a file of
// the archive redirects the same way.
class AppendVolumesDir : public rio_dir_delegate {
 public:
  AppendVolumesDir(rio_dir* owned, std::shared_ptr<AppendVolumes> volumes)
      : rio_dir_delegate(owned), m_volumes(std::move(volumes)) {}

  using rio_dir_delegate::Create;
  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenI;
  using rio_dir_delegate::OpenIO;
  using rio_dir_delegate::OpenDir;
  using rio_dir_delegate::OpenO;

  ri_file* OpenI(const unsigned short* name, bool shared) override {
    return rio_dir_delegate::OpenI(m_volumes->Map(name, false), shared);
  }
  ro_file* OpenO(const unsigned short* name, bool shared) override {
    return rio_dir_delegate::OpenO(m_volumes->Map(name, true), shared);
  }
  rio_file* OpenIO(const unsigned short* name, bool shared) override {
    return rio_dir_delegate::OpenIO(m_volumes->Map(name, true), shared);
  }
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override {
    return rio_dir_delegate::Create(m_volumes->Map(name, true), shared, access);
  }
  iterator* GetIterator(const unsigned short* name) override {
    return rio_dir_delegate::GetIterator(m_volumes->Map(name, false));
  }
  void Remove(const unsigned short* name) override { rio_dir_delegate::Remove(m_volumes->Map(name, false)); }
  void Rename(const unsigned short* from, const unsigned short* to) override {
    rio_dir_delegate::Rename(m_volumes->Map(from, false), m_volumes->Map(to, true));
  }
  rio_dir* OpenDir(const unsigned short* name) override {
    rio_dir* dir = rio_dir_delegate::OpenDir(name);
    if (dir == nullptr || name == nullptr || Common::WString(name) != Common::WString{'.'}) return dir;
    return new AppendVolumesDir(dir, m_volumes);
  }
  rio_dir* OpenDirOfFile(const unsigned short*& name) override {
    const unsigned short* start = name;
    rio_dir* dir = rio_dir_delegate::OpenDirOfFile(name);
    if (dir == nullptr) return nullptr;
    // A name with a folder part lies elsewhere: no volume of this archive.
    if (name != start) return dir;
    return new AppendVolumesDir(dir, m_volumes);
  }
  void IOCTL(ioctl_argument& request) override {
    // A directory that bypasses the page cache opens files by their own
    // names: volumes go the usual way, through the names given here.
    if (request.code == backupmedia::kIoctlNoCacheDir) {
      SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, File::ErrorText(File::kUnsupported)));
      return;
    }
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::shared_ptr<AppendVolumes> m_volumes;
};

}  // namespace

ArchiveTarget::~ArchiveTarget() = default;

const unsigned short* ArchiveTarget::WriteName() const {
  if (m_appendDir) return m_leaf.c_str();
  return m_temporary ? m_writeName.c_str() : m_name;
}

rio_dir* ArchiveTarget::WriteDir() const { return m_appendDir ? m_appendDir.get() : m_dir; }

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
    const unsigned int firstNew = m_before.empty() ? 2 : std::max(2u, m_before.back() + 1);
    m_appended = std::make_shared<AppendVolumes>(m_leaf, firstNew);
    RemoveAppendLeftovers();
    // The writer gets a directory of its own over the volumes' folder.
    const unsigned short* again = name;
    std::unique_ptr<rio_dir> own(dir->OpenDirOfFile(again));
    dir->ClearError();
    if (own != nullptr && Common::WString(again) == m_leaf)
      m_appendDir = std::make_unique<AppendVolumesDir>(own.release(), m_appended);
    return;
  }
  // Every new archive is written under temporary names, also one whose
  // name nothing holds yet: a backup that fails, is cancelled or whose
  // process dies never leaves a half archive under the archive's name.
  // The mark goes before the extension, so that the volume numbers come
  // after it as the archive's own would.
  m_tempLeaf = AppendVolumes::MarkedName(m_leaf, kTemporaryVolumeMark);
  m_writeName = Common::WString(name, static_cast<std::size_t>(leaf - name)) + m_tempLeaf;
  m_temporary = true;
  // Volumes that a backup killed before it could discard them left under
  // the temporary names would be taken for this archive's own.
  RemoveTemporary();
}

rio_dir* ArchiveTarget::Dir() const { return m_parent ? m_parent.get() : m_dir; }

bool ArchiveTarget::Exists(const unsigned short* name) {
  if (name == nullptr) return false;
  // A volume that is not there is an answer, not a failure of the call: a
  // host proxy's last error stays as it was.
  const int kept = proxy_error;
  std::unique_ptr<ri_file> file(Dir()->OpenI(name, true));
  Dir()->ClearError();
  proxy_error = kept;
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
  if (m_append) {
    if (!m_appended) return Common::Error();
    // The highest first: until the lowest new volume has its name, the
    // archive ends where it ended before.
    const auto& written = m_appended->Volumes();
    for (auto v = written.rbegin(); v != written.rend(); ++v) {
      if (!Exists(v->temporary.c_str())) continue;
      Dir()->Rename(v->temporary.c_str(), v->name.c_str());
      if (Common::Error error = Dir()->GetError(); error.Failed()) {
        Dir()->ClearError();
        VNT_LOG(0, "Can't rename volume %s: 0x%x", Narrow(v->temporary.c_str()).c_str(), error.GetCode());
        return error;
      }
    }
    m_appended->Clear();
    return Common::Error();
  }
  if (!m_temporary) return Common::Error();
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

void ArchiveTarget::RemoveAppendLeftovers() {
  backupmedia::ArchiveNameGenerator names(m_leaf.c_str());
  const unsigned int first = m_before.empty() ? 2 : std::max(2u, m_before.back() + 1);
  for (unsigned int k = first; k < first + kMostVolumes; ++k) {
    const unsigned short* volume = names.GetName(k);
    if (volume == nullptr) break;
    const Common::WString name = AppendVolumes::MarkedName(Common::WString(volume), kAppendedVolumeMark);
    if (!Exists(name.c_str())) break;
    Dir()->Remove(name.c_str());
    if (Common::Error error = Dir()->GetError(); error.Failed()) {
      Dir()->ClearError();
      VNT_LOG(0, "Can't remove the temporary volume %s: 0x%x", Narrow(name.c_str()).c_str(), error.GetCode());
    }
  }
}

void ArchiveTarget::DiscardAppended() {
  // What the append wrote under temporary names never joined the archive.
  if (m_appended) {
    for (const AppendVolumes::Volume& v : m_appended->Volumes()) {
      if (!Exists(v.temporary.c_str())) continue;
      Dir()->Remove(v.temporary.c_str());
      if (Common::Error error = Dir()->GetError(); error.Failed()) {
        Dir()->ClearError();
        VNT_LOG(0, "Can't remove the temporary volume %s: 0x%x", Narrow(v.temporary.c_str()).c_str(),
                error.GetCode());
      }
    }
    m_appended->Clear();
  }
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
    const Common::WString aside = AppendVolumes::MarkedName(name, kDiscardedVolumeMark);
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
