#include "processor/backup/file_sources.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "enterprise/file_manager/vfs/vfs.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "linex/system.h"
#include "processor/file/file_holder.h"
#include "processor/file/file_selection.h"
#include "processor/file/folder_device.h"
#include "processor/message.h"
#include "processor/message_format.h"
#include "processor/variant.h"
#include "resizer/text_helpers.h"

namespace DaProcessor {

namespace file_sources_cpp { namespace {

// tmpfs and the kernel's own views. A view's files tell the kernel's state,
// not data: most say size 0 and hold text, and some block a reader until
// the kernel has more to say (tracefs's trace_pipe, which no cancel ends).
// A devpts holds only device nodes, which the walk stores and never reads.
constexpr const char* kSpecialFileSystems[] = {"tmpfs", "proc", "sysfs", "devfs", "devtmpfs", "debugfs",
                                               "tracefs", "cgroup", "cgroup2", "securityfs", "configfs", "bpf",
                                               "mqueue", "binfmt_misc", "fusectl", "rpc_pipefs", "nsfs"};
constexpr std::size_t kMountTableBlock = 1024;
const char16_t kMountTable[] = u"/proc/mounts";

const unsigned short* W(const char16_t* text) { return reinterpret_cast<const unsigned short*>(text); }

// What a path looks like in a message: an authority's password masked.
String Shown(const String& path) {
  return String(FileManagement::UriTextWithoutPassword(path.ToWString()));
}

// The log-on template filled with the path, the user name and the error.
String LogonText(const String& path, const String& user, const Common::Error& error) {
  const Processor::Variant args[] = {Processor::Variant(Shown(path)), Processor::Variant(user),
                                     Processor::Variant(error)};
  return Processor::FormatMessageText(String(TEXT_ERROR_FAILED_TO_LOGON_TO_LOCATION), args, 3);
}

// `chosen`: a path the user picked to back up, whose tree's root stands as
// the folder itself; the archive's path and the mount points the backup
// leaves out never name a root to take away.
Common::Error Resolve(const String& path, const Common::Credentials& credentials, DirAndIdent& out,
                      bool chosen = false) {
  i_dir::dir_and_ident pair{nullptr, nullptr};
  const Common::Error error = chosen ? ResolveChosenPathInVFS(path.ToWString(), credentials, pair)
                                     : ResolvePathInVFS(path.ToWString(), credentials, pair);
  if (error.Failed()) {
    delete pair.dir;
    delete pair.id;
    return error;
  }
  out.dir.reset(pair.dir);
  out.ident.reset(const_cast<file_identifier*>(pair.id));
  return Common::Error();
}

// The directory a pair names: its own directory opened for the identifier,
// or null (the holding directory's error taken).
std::unique_ptr<i_dir> OpenNamed(const DirAndIdent& pair) {
  if (!pair.dir) return nullptr;
  if (!pair.ident) return std::unique_ptr<i_dir>(pair.dir->OpenDir(W(u".")));
  std::unique_ptr<i_dir> dir(pair.dir->OpenDir(pair.ident.get()));
  if (!dir) (void)pair.dir->GetError();
  return dir;
}

// Whether two local folders lie on one file system (one device), by
// their full paths: a mount and the chosen folder around it.
bool OnOneFileSystem(i_dir& one, i_dir& other) {
  const unsigned short* first = one.FullPath();
  const unsigned short* second = other.FullPath();
  if (first == nullptr || second == nullptr || first[0] != '/' || second[0] != '/') return false;
  struct stat a {}, b {};
  if (::stat(Common::WStringToUtf8(Common::WString(first)).c_str(), &a) != 0) return false;
  if (::stat(Common::WStringToUtf8(Common::WString(second)).c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev;
}

// The whole table, read in blocks; empty when it cannot be opened.
bool ReadMountTable(const unsigned short* path, std::string& text) {
  std::unique_ptr<i_file> file(OSFiles()->OpenI(path, true));
  if (!file) {
    (void)OSFiles()->GetError();
    return false;
  }
  std::vector<char> buffer;
  for (;;) {
    const std::size_t start = buffer.size();
    buffer.resize(start + kMountTableBlock);
    unsigned long done = 0;
    file->Read(buffer.data() + start, kMountTableBlock, done);
    buffer.resize(start + done);
    if (file->IsErrorPending() || done < kMountTableBlock) break;
  }
  (void)file->GetError();
  text.assign(buffer.begin(), buffer.end());
  return true;
}

} }  // namespace file_sources_cpp

bool ParseMountLine(const std::string& line, String& mountPoint, std::string& type) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  if (fields.size() <= 2) return false;
  mountPoint = String(Common::Utf8ToWString(LinuxEx::UnescapeMountField(fields[1])));
  type = fields[2];
  return true;
}

Common::Error GetSourcesForFileBackup(Processor::FileSelection* selection, const String& archivePath,
                                      std::list<DirAndIdent>& included, std::list<DirAndIdent>& excluded) {
  if (selection != nullptr) {
    const Common::Error error = ExtractFileIds(selection, included, excluded);
    if (error.Failed()) return error;
  }
  if (!archivePath.isEmpty()) ResolveFileName(archivePath, excluded);
  ExcludeSpecialFS(included, excluded);
  ExcludePageFiles(included);
  // A source made only of what the adjustments took out is no source: the
  // backup must not report success for storing nothing.
  if (selection != nullptr && included.empty())
    return Common::Error(COMMON_LOCATION, kNothingToBackupCode, TEXT_ERROR_NOTHING_TO_BACKUP);
  return Common::Error();
}

Common::Error ExtractFileIds(Processor::FileSelection* selection, std::list<DirAndIdent>& included,
                             std::list<DirAndIdent>& excluded) {
  Common::Error error;
  if (selection == nullptr)
    return Common::Error(COMMON_LOCATION, kNothingToBackupCode, TEXT_ERROR_NOTHING_TO_BACKUP);
  {
    std::unique_ptr<Processor::InterfaceIterator> items(selection->GetIncluded());
    const bool handled = items && ResolveFileNames(items.get(), included, error);
    if (!handled && included.empty()) {
      if (!error.Failed())
        error = Common::Error(COMMON_LOCATION, kNothingToBackupCode, TEXT_ERROR_NOTHING_TO_BACKUP);
      return error;
    }
  }
  std::unique_ptr<Processor::InterfaceIterator> items(selection->GetExcluded());
  if (!items) return error;
  (void)ResolveExcludedNames(items.get(), excluded);
  return error;
}

namespace file_sources_cpp { namespace {
// `error` null: the excluded items, which never stop the walk nor warn.
bool ResolveItems(Processor::InterfaceIterator* items, std::list<DirAndIdent>& list, Common::Error* error);
} }  // namespace file_sources_cpp

bool ResolveFileNames(Processor::InterfaceIterator* items, std::list<DirAndIdent>& list, Common::Error& error) {
  return file_sources_cpp::ResolveItems(items, list, &error);
}

bool ResolveExcludedNames(Processor::InterfaceIterator* items, std::list<DirAndIdent>& list) {
  return file_sources_cpp::ResolveItems(items, list, nullptr);
}

namespace file_sources_cpp { namespace {

bool ResolveItems(Processor::InterfaceIterator* items, std::list<DirAndIdent>& list, Common::Error* error) {
  bool handled = false;
  for (; items->valid(); items->next()) {
    Processor::AutoRef<Processor::Interface> item = *items;
    if (!item) continue;
    Processor::AutoRef<Processor::FileHolder> holder;
    try {
      holder = Processor::InterfaceCast<Processor::FileHolder>(item.get());
    } catch (const Common::Error&) {
      continue;  // an item that cannot stand for a file is passed over
    }
    if (!holder) continue;
    String path;
    try {
      path = holder->GetFullPath();
    } catch (const Common::Error&) {
      continue;
    }
    Common::Credentials credentials;
    String user;
    if (Processor::AutoRef<Processor::Credential> login = Processor::InterfaceCast<Processor::Credential>(item.get())) {
      String password;
      login->GetUserName(user);
      login->GetPassword(password);
      credentials.user = user.ToWString();
      credentials.password = password.ToWString();
    }
    DirAndIdent pair;
    // Only a chosen root stands as the folder itself: an excluded one
    // stays unresolved: taken, it would leave nothing of the rest.
    const Common::Error failure = Resolve(path, credentials, pair, error != nullptr);
    if (failure.IsSuccess()) {
      // A folder chosen with everything in it stays the folder itself, not
      // an entry of its parent: a restore elsewhere puts its contents, not
      // the folder, into the target.
      const auto* chosen = dynamic_cast<const Processor::FileSelectionItem*>(item.get());
      if (chosen != nullptr && chosen->IsFolderItself() && pair.ident) {
        std::unique_ptr<i_dir> folder(OpenNamed(pair));
        if (folder) {
          pair.dir = std::move(folder);
          pair.ident.reset();
        }
      }
      list.push_back(std::move(pair));
      handled = true;
      continue;
    }
    // An exclusion that cannot be resolved is left out in silence, and the
    // rest are still resolved: stopping here would back up what the user
    // excluded further down the list.
    if (error == nullptr) continue;
    if (!user.isEmpty()) {
      const String text = LogonText(path, user, failure);
      const Common::WString wide = text.ToWString();
      *error = Common::MakeFieldError(COMMON_LOCATION, kLogonFailedCode, wide, "", nullptr, 0);
      error->AddSuberror(failure);
      return false;
    }
    // Without a user name the item is left out, but never in silence: a
    // chosen entry that goes missing from the backup is named, whatever
    // the reason, "not supported" included.
    Processor::Message(Common::kEventWarning, kFileSourcesMessageModule, 0, nullptr,
                       String(TEXT_ERROR_FAILED_TO_LOGON_TO_LOCATION), Shown(path), user, failure);
    handled = true;
  }
  return handled;
}

} }  // namespace file_sources_cpp

void ResolveFileName(const String& path, std::list<DirAndIdent>& list) {
  DirAndIdent pair;
  if (file_sources_cpp::Resolve(path, Common::Credentials(), pair).IsSuccess()) list.push_back(std::move(pair));
}

void ExcludeSpecialFS(std::list<DirAndIdent>& included, std::list<DirAndIdent>& excluded) {
  ExcludeSpecialFS(included, excluded, file_sources_cpp::W(file_sources_cpp::kMountTable));
}

void ExcludeSpecialFS(std::list<DirAndIdent>& included, std::list<DirAndIdent>& excluded,
                      const unsigned short* mountTable) {
  std::string text;
  if (!file_sources_cpp::ReadMountTable(mountTable, text)) return;
  std::vector<std::pair<String, bool>> points;  // mount point, special
  std::vector<bool> kernelViews;                 // special and no tmpfs
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    String mountPoint;
    std::string type;
    if (!ParseMountLine(line, mountPoint, type)) continue;
    bool special = false;
    for (const char* name : file_sources_cpp::kSpecialFileSystems) special = special || type == name;
    points.emplace_back(mountPoint, special);
    kernelViews.push_back(special && type != "tmpfs");
  }
  std::list<DirAndIdent> specials;
  // Only the kernel's own views drop an entry chosen inside them; a folder
  // chosen on tmpfs (/dev/shm, a container's /run, a scratch mount) holds
  // data and backs up, while a tmpfs inside a chosen folder is still left
  // out (the excluded list).
  std::vector<bool> dropsChosen;
  for (std::size_t i = 0; i < points.size(); ++i)
    if (points[i].second) {
      const std::size_t before = specials.size();
      ResolveFileName(points[i].first, specials);
      if (specials.size() != before) dropsChosen.push_back(kernelViews[i]);
    }
  // Other file systems mounted below a special one (a USB drive under
  // /run/media, a disk image mounted in /dev/shm, /dev/shm itself below
  // /dev) are no part of it: what they hold stays in the backup.
  std::vector<std::unique_ptr<i_dir>> below;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& [point, special] = points[i];
    if (kernelViews[i]) continue;
    const Common::WString wide = point.ToWString();
    bool under = false;
    for (const auto& [outer, outerSpecial] : points) {
      if (!outerSpecial) continue;
      Common::WString prefix = outer.ToWString();
      if (prefix.empty() || prefix.size() >= wide.size()) continue;
      if (prefix.back() != '/') prefix.push_back('/');
      under = under || wide.compare(0, prefix.size(), prefix) == 0;
    }
    if (!under) continue;
    std::list<DirAndIdent> found;
    ResolveFileName(point, found);
    if (found.empty()) continue;
    if (std::unique_ptr<i_dir> dir = file_sources_cpp::OpenNamed(found.front())) below.push_back(std::move(dir));
  }
  const auto holds = [](i_dir& mount, i_dir* where) {
    const dir_compare relation = where != nullptr ? mount.CompareDir(where) : DIR_COMPARE_UNRELATED;
    return relation == DIR_COMPARE_SAME || relation == DIR_COMPARE_INSIDE;
  };
  // A kernel view mounted inside a chosen folder (a bind mount of /proc or
  // of one of its files, a chroot's /sys) is left out of the backup: the
  // user who put it there is told, by its mount point. One inside another
  // kernel view goes with that one and is not named.
  {
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!kernelViews[i]) continue;
      const Common::WString wide = points[i].first.ToWString();
      bool nested = false;
      for (std::size_t k = 0; k < points.size() && !nested; ++k) {
        if (k == i || !kernelViews[k]) continue;
        Common::WString prefix = points[k].first.ToWString();
        if (prefix.empty() || prefix.size() >= wide.size()) continue;
        if (prefix.back() != '/') prefix.push_back('/');
        nested = wide.compare(0, prefix.size(), prefix) == 0;
      }
      if (nested) continue;
      // The system's own views at their own places go unsaid: every backup
      // of the root would warn of them, and no user expects them stored.
      if (const std::string own = Common::WStringToUtf8(wide); own == "/proc" || own == "/sys" || own == "/dev") continue;
      std::list<DirAndIdent> found;
      ResolveFileName(points[i].first, found);
      if (found.empty()) continue;
      std::unique_ptr<i_dir> mount = file_sources_cpp::OpenNamed(found.front());
      i_dir* parent = found.front().ident ? found.front().dir.get() : nullptr;
      bool inside = false;
      for (const DirAndIdent& entry : included) {
        if (inside) break;
        std::unique_ptr<i_dir> place = file_sources_cpp::OpenNamed(entry);
        if (!place) continue;
        if (mount) {
          inside = place->CompareDir(mount.get()) == DIR_COMPARE_INSIDE;
        } else if (parent != nullptr) {
          // A file mounted over a file: inside when its folder is.
          inside = holds(*place, parent);
        }
        place->ClearError();
      }
      if (mount) mount->ClearError();
      if (inside)
        Processor::Message(Common::kEventWarning, kFileSourcesMessageModule, 0, nullptr,
                           String(TEXT_KERNEL_VIEW_NOT_BACKED_UP), file_sources_cpp::Shown(points[i].first));
    }
  }
  std::size_t index = 0;
  for (const DirAndIdent& special : specials) {
    if (!dropsChosen[index++]) continue;
    std::unique_ptr<i_dir> mount = file_sources_cpp::OpenNamed(special);
    if (!mount) continue;
    for (auto it = included.begin(); it != included.end();) {
      std::unique_ptr<i_dir> place = file_sources_cpp::OpenNamed(*it);
      i_dir* where = place ? place.get() : it->dir.get();
      bool drop = holds(*mount, where);
      // Kept when a file system mounted below this one holds it; a special
      // one mounted deeper still takes it out in its own turn.
      for (const std::unique_ptr<i_dir>& other : below)
        if (drop && holds(*other, where) && holds(*mount, other.get())) drop = false;
      if (drop)
        it = included.erase(it);
      else
        ++it;
    }
  }
  // A tmpfs that is itself a chosen folder is what the user asked for: on
  // the excluded list it would take the choice out with all it holds. So
  // is a bind mount inside a chosen folder of the very tmpfs that folder
  // lies on (its own file system shown once more, a loop back to it
  // among them): no scratch space of its own, but what was chosen, which
  // the walk takes as it takes any bind mount.
  for (auto it = specials.begin(); it != specials.end();) {
    std::unique_ptr<i_dir> mount = file_sources_cpp::OpenNamed(*it);
    bool chosen = false;
    for (const DirAndIdent& entry : included) {
      if (!mount || chosen) break;
      std::unique_ptr<i_dir> place = file_sources_cpp::OpenNamed(entry);
      chosen = place && (mount->CompareDir(place.get()) == DIR_COMPARE_SAME ||
                         (place->CompareDir(mount.get()) == DIR_COMPARE_INSIDE &&
                          file_sources_cpp::OnOneFileSystem(*place, *mount)));
      if (place) place->ClearError();
    }
    if (mount) mount->ClearError();
    if (chosen)
      it = specials.erase(it);
    else
      ++it;
  }
  excluded.splice(excluded.end(), specials);
}

void ExcludePageFiles(std::list<DirAndIdent>& included) {
  for (auto it = included.begin(); it != included.end();) {
    bool drop = false;
    if (it->dir && it->ident) {
      std::unique_ptr<i_dir::iterator> entry(it->dir->GetIterator(it->ident.get()));
      std::unique_ptr<i_dir::iterator> self(it->dir->GetSelfIterator());
      if (entry && self && entry->FileName() != nullptr)
        drop = resizer::IsPageFile(entry->FileName(),
                                   Processor::IsDriveKind(static_cast<long long>(self->FileType())));
      if (!entry || !self) (void)it->dir->GetError();
    }
    if (drop)
      it = included.erase(it);
    else
      ++it;
  }
}

}  // namespace DaProcessor
