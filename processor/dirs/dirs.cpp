#include "processor/dirs/dirs.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/random.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"
#include "file/unix/union_dir.h"
#include "processor/guid.h"
#include "processor/message.h"

namespace Processor {

namespace dirs_cpp { namespace {

constexpr unsigned int kDirMessageModule = 1;
constexpr unsigned int kOpenDirWriteCode = 102;
constexpr unsigned int kCreateDirectoryCode = 103;

const unsigned short kDot[] = {'.', 0};
const unsigned short kData[] = {'d', 'a', 't', 'a', 0};

// --- the tests' remaps -----------------------------------------------------------

std::mutex g_remapLock;
std::map<unsigned int, std::string>& RemapsLocked() {
  static auto* remaps = new std::map<unsigned int, std::string>;
  return *remaps;
}

// The random parts the tests have set for the next temporary names.
std::deque<unsigned long long>& DrawsLocked() {
  static auto* draws = new std::deque<unsigned long long>;
  return *draws;
}

bool FindRemap(file_type kind, std::string& path) {
  std::lock_guard<std::mutex> lock(g_remapLock);
  const auto& remaps = RemapsLocked();
  const auto it = remaps.find(kind);
  if (it == remaps.end()) return false;
  path = it->second;
  return true;
}

// --- small steps -------------------------------------------------------------------

String Text(const unsigned short* text) { return String(text); }

// One name that stays inside the directory it is used in.
bool IsPlainLevel(const String& name) {
  if (name.isEmpty()) return false;
  if (name == String(kDot) || name == String(icu::UnicodeString(u".."))) return false;
  return name.indexOf(static_cast<UChar>('/')) < 0 && name.indexOf(static_cast<UChar>(0)) < 0;
}

// HOME names the home directory only as an absolute path made of plain
// components: "." and ".." would let the value lead somewhere else.
bool IsAcceptableHome(const char* home) {
  if (home == nullptr || home[0] != '/') return false;
  const std::string path(home);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// True when the directory object stands on an existing directory (or a
// link, which the next operation follows).
bool Exists(i_dir* dir) {
  if (dir == nullptr) return false;
  std::unique_ptr<i_dir::iterator> self(dir->GetSelfIterator());
  (void)dir->GetError();
  if (!self || self->IsErrorPending()) return false;
  const file_type kind = self->FileType();
  return kind >= FILE_TYPE_DIRECTORY || kind == FILE_TYPE_SYMLINK;
}

// OpenDir of an existing directory, or null.
rio_dir* OpenExisting(rio_dir* parent, const String& name) {
  if (parent == nullptr) return nullptr;
  String copy(name);
  std::unique_ptr<rio_dir> dir(parent->OpenDir(copy.GetTerminatedBuffer()));
  (void)parent->GetError();
  if (!Exists(dir.get())) return nullptr;
  return dir.release();
}

// An existing directory is fine.
void CreateDirectory(rio_dir* parent, const String& name, const file_access_internals* access) {
  String copy(name);
  parent->CreateDir(copy.GetTerminatedBuffer(), access);
  (void)parent->GetError();
}

String FullPathOf(i_dir* dir) {
  const unsigned short* path = dir ? dir->FullPath() : nullptr;
  return path ? String(path) : String();
}

void PostOpenDirWrite(const String& name) {
  Message(Common::kEventError, kDirMessageModule, kOpenDirWriteCode, nullptr, Text(TEXT_ERROR_OPEN_DIR_WRITE),
          name);
}

// The special directory of a root; `local` roots honour the tests' remaps.
rio_dir* OpenSpecial(i_dir* root, file_type kind, bool local) {
  if (root == nullptr) return nullptr;
  if (local) {
    std::string remap;
    if (FindRemap(kind, remap)) return new posix_dir(remap);
    if (kind == FILE_TYPE_USER_APPDATA && !IsAcceptableHome(std::getenv("HOME"))) return nullptr;
  }
  std::unique_ptr<i_dir> special(root->OpenSpecialDir(kind));
  (void)root->GetError();
  if (!special) return nullptr;
  rio_dir* writable = dynamic_cast<rio_dir*>(special.get());
  if (writable) {
    (void)special.release();
    return writable;
  }
  rio_dir* opened = special->OpenRIODir();
  (void)special->GetError();
  return opened;
}

// The prefix, 20 random decimal digits, ".tmp": a name no other run has
// taken, so that what killed runs left costs no tries; empty without
// random bytes.
String TempName(const char* prefix) {
  unsigned long long draw = 0;
  bool drawn = false;
  {
    std::lock_guard<std::mutex> lock(g_remapLock);
    auto& draws = DrawsLocked();
    if (!draws.empty()) {
      draw = draws.front();
      draws.pop_front();
      drawn = true;
    }
  }
  if (!drawn && !Randomize(&draw, sizeof(draw), false)) return String();
  // Digits only, as the names of earlier releases were: whatever looks
  // for the list the engine reads by its name's form still finds it.
  char digits[21];
  std::snprintf(digits, sizeof(digits), "%020llu", draw);
  return String::FromUtf8(std::string(prefix) + digits + ".tmp");
}

} }  // namespace dirs_cpp

void DrawTempNamesForTests(const std::vector<unsigned long long>& draws) {
  std::lock_guard<std::mutex> lock(dirs_cpp::g_remapLock);
  dirs_cpp::DrawsLocked().assign(draws.begin(), draws.end());
}

void RemapDirectoryForTests(file_type kind, const std::string& path) {
  std::lock_guard<std::mutex> lock(dirs_cpp::g_remapLock);
  if (path.empty()) {
    dirs_cpp::RemapsLocked().erase(kind);
  } else {
    dirs_cpp::RemapsLocked()[kind] = path;
  }
}

// --- fixed places ----------------------------------------------------------------

rio_dir* GetApplicationExecDir() {
  std::string remap;
  if (dirs_cpp::FindRemap(kExecDirRemap, remap)) return new posix_dir(remap);
  const unsigned short* exe = GetExeFullPath();
  if (exe == nullptr) return nullptr;
  posix_dir* root = OSFiles();
  rio_dir* dir = root->OpenDirOfFile(exe);
  (void)root->GetError();
  return dir;
}

rio_dir* GetUserTempDir() {
  std::string remap;
  if (dirs_cpp::FindRemap(FILE_TYPE_TEMP, remap)) return new posix_dir(remap);
  posix_dir* root = OSFiles();
  const unsigned short kTmp[] = {'/', 't', 'm', 'p', 0};
  rio_dir* dir = root->OpenDir(kTmp);
  (void)root->GetError();
  return dir;
}

rio_file* CreateUserTempFile(String& path) {
  std::unique_ptr<rio_dir> temp(GetUserTempDir());
  if (!temp) return nullptr;
  // Exclusive creation: a name that exists, as a file or as a link planted
  // by someone else, is skipped and never opened or emptied.
  const file_access_internals access{kFileAccessCreateNew, 0600};
  for (unsigned int n = 0; n < kTempNameTries; ++n) {
    String name = dirs_cpp::TempName("tmp");
    if (name.isEmpty()) return nullptr;
    rio_file* file = temp->Create(name.GetTerminatedBuffer(), false, &access);
    const Common::Error error = temp->GetError();
    if (file != nullptr) {
      String full = dirs_cpp::FullPathOf(temp.get());
      full.append(name);
      path = std::move(full);
      return file;
    }
    if (error.GetCode() != File::kAlreadyExist) return nullptr;
  }
  return nullptr;
}

rio_dir* GetUserTempDirSubDir() {
  std::unique_ptr<rio_dir> temp(GetUserTempDir());
  if (!temp) return nullptr;
  const file_access_internals access{0, 0700};
  for (unsigned int n = 0; n < kTempNameTries; ++n) {
    String name = dirs_cpp::TempName("tmpd");
    if (name.isEmpty()) return nullptr;
    temp->CreateDir(name.GetTerminatedBuffer(), &access);
    const Common::Error error = temp->GetError();
    if (error.Failed() && error.GetCode() != 0) {
      if (error.GetCode() == File::kAlreadyExist) continue;
      return nullptr;
    }
    rio_dir* dir = temp->OpenDir(name.GetTerminatedBuffer());
    (void)temp->GetError();
    return dir;
  }
  return nullptr;
}

// --- data directories ------------------------------------------------------------

bool TestDirectoryForWriteAccess(rio_dir* dir) {
  if (dir == nullptr) return false;
  String name;
  if (!CreateGUID(name)) return false;
  const file_access_internals access{kFileAccessCreateNew, 0600};
  std::unique_ptr<rio_file> file(dir->Create(name.GetTerminatedBuffer(), false, &access));
  const Common::Error error = dir->GetError();
  if (file && (!error.Failed() || error.GetCode() == 0)) {
    file.reset();
    dir->Remove(name.GetTerminatedBuffer());
    (void)dir->GetError();
    return true;
  }
  return false;
}

rio_dir* GetUserApplicationDataDir(i_dir* base, const String& a, const String& b, const String& c,
                                   bool noCreate, const file_access_internals* access) {
  if (base == nullptr) return nullptr;
  std::unique_ptr<rio_dir> writable(base->OpenRIODir());
  (void)base->GetError();
  if (!writable || !dirs_cpp::Exists(writable.get())) {
    dirs_cpp::PostOpenDirWrite(dirs_cpp::FullPathOf(base));
    return nullptr;
  }
  if (!dirs_cpp::IsPlainLevel(a) || !dirs_cpp::IsPlainLevel(b) || (!c.isEmpty() && !dirs_cpp::IsPlainLevel(c))) {
    dirs_cpp::PostOpenDirWrite(a);
    return nullptr;
  }
  if (!noCreate) dirs_cpp::CreateDirectory(writable.get(), a, nullptr);
  std::unique_ptr<rio_dir> first(dirs_cpp::OpenExisting(writable.get(), a));
  if (!first) {
    dirs_cpp::PostOpenDirWrite(a);
    return nullptr;
  }
  if (!noCreate) dirs_cpp::CreateDirectory(first.get(), b, nullptr);
  if (c.isEmpty()) return dirs_cpp::OpenExisting(first.get(), b);
  std::unique_ptr<rio_dir> second(dirs_cpp::OpenExisting(first.get(), b));
  if (!second) {
    dirs_cpp::PostOpenDirWrite(b);
    return nullptr;
  }
  if (!noCreate) dirs_cpp::CreateDirectory(second.get(), c, access);
  return dirs_cpp::OpenExisting(second.get(), c);
}

rio_dir* GetFallbackDataDir(const String& sub) {
  std::unique_ptr<rio_dir> exec(GetApplicationExecDir());
  std::unique_ptr<rio_dir> data;
  if (exec && dirs_cpp::Exists(exec.get())) {
    exec->CreateDir(dirs_cpp::kData, nullptr);
    const Common::Error error = exec->GetError();
    if (error.Failed() && error.GetCode() != 0 && error.GetCode() != File::kAlreadyExist) {
      Message(Common::kEventWarning, dirs_cpp::kDirMessageModule, dirs_cpp::kCreateDirectoryCode, nullptr,
              dirs_cpp::Text(TEXT_ERROR_CREATE_DIRECTORY), dirs_cpp::Text(dirs_cpp::kData), dirs_cpp::FullPathOf(exec.get()), error.GetCode());
    }
    data.reset(dirs_cpp::OpenExisting(exec.get(), dirs_cpp::Text(dirs_cpp::kData)));
  }
  if (!data) {
    const unsigned short* exe = GetExeFullPath();
    dirs_cpp::PostOpenDirWrite(exec ? dirs_cpp::FullPathOf(exec.get()) : (exe ? String(exe) : String()));
    return nullptr;
  }
  if (sub.isEmpty()) return data.release();
  if (!dirs_cpp::IsPlainLevel(sub)) return nullptr;
  dirs_cpp::CreateDirectory(data.get(), sub, nullptr);
  return dirs_cpp::OpenExisting(data.get(), sub);
}

rio_dir* GetCommonApplicationDataDir(const String& a, const String& b, const String& c) {
  std::unique_ptr<rio_dir> common(dirs_cpp::OpenSpecial(OSFiles(), FILE_TYPE_COMMON_APPDATA, true));
  rio_dir* dir = common ? GetUserApplicationDataDir(common.get(), a, b, c, false, nullptr) : nullptr;
  return dir ? dir : GetFallbackDataDir(c);
}

rio_dir* GetUserApplicationDataDir(const String& a, const String& b, const String& c) {
  std::unique_ptr<rio_dir> home(dirs_cpp::OpenSpecial(OSFiles(), FILE_TYPE_USER_APPDATA, true));
  rio_dir* dir = nullptr;
  if (home) {
    String hidden(dirs_cpp::kDot);
    hidden.append(a);
    dir = GetUserApplicationDataDir(home.get(), hidden, b, c, false, nullptr);
  }
  return dir ? dir : GetFallbackDataDir(c);
}

namespace dirs_cpp { namespace {

// The root the storage functions start from; `local` tells whether the
// local special directories (and their remaps) apply.
std::unique_ptr<rio_dir> OpenStorageRoot(const ComputerIdentifier* computer, bool& local) {
  local = computer == nullptr;
  if (computer != nullptr) return std::unique_ptr<rio_dir>(OpenRemoteFiles(computer));
  posix_dir* root = OSFiles();
  if (root == nullptr) return nullptr;
  std::unique_ptr<rio_dir> here(root->OpenDir(kDot));
  (void)root->GetError();
  return here;
}

} }  // namespace dirs_cpp

rio_dir* GetUserApplicationStorageDir(const ComputerIdentifier* computer, const String& a, const String& b,
                                      const String& c, const file_access_internals* access) {
  bool local = false;
  std::unique_ptr<rio_dir> root(dirs_cpp::OpenStorageRoot(computer, local));
  rio_dir* dir = nullptr;
  if (root) {
    std::unique_ptr<rio_dir> home(dirs_cpp::OpenSpecial(root.get(), FILE_TYPE_USER_APPDATA, local));
    if (home) dir = GetUserApplicationDataDir(home.get(), a, b, c, false, access);
  }
  if (dir != nullptr || computer != nullptr) return dir;
  return GetFallbackDataDir(c);
}

rio_dir* GetApplicationStorageDir(const ComputerIdentifier* computer, const String& a, const String& b,
                                  const String& c, const file_access_internals* access) {
  bool local = false;
  std::unique_ptr<rio_dir> root(dirs_cpp::OpenStorageRoot(computer, local));
  rio_dir* result = nullptr;
  if (root) {
    std::unique_ptr<rio_dir> common(dirs_cpp::OpenSpecial(root.get(), FILE_TYPE_COMMON_APPDATA, local));
    std::unique_ptr<rio_dir> home(dirs_cpp::OpenSpecial(root.get(), FILE_TYPE_USER_APPDATA, local));
    const bool distinct = common && home && home->CompareDir(common.get()) != DIR_COMPARE_SAME;
    (void)(home ? home->GetError() : Common::Error());
    if (distinct) {
      std::unique_ptr<rio_dir> shared(GetUserApplicationDataDir(common.get(), a, b, c, false, access));
      const bool writable = TestDirectoryForWriteAccess(shared.get());
      std::unique_ptr<rio_dir> own(
          GetUserApplicationDataDir(home.get(), a, b, c, shared && writable, nullptr));
      // Changes land in the first member: the machine-wide directory when
      // it can be written, else the user's own; reads fall back to the other.
      const bool sharedFirst = shared && writable;
      rio_dir* members[2] = {own.release(), shared.release()};
      if (sharedFirst) std::swap(members[0], members[1]);
      auto* list = new for_union_dir_list;
      for (rio_dir* member : members) {
        if (member != nullptr) list->AddLast(member);
      }
      list->AddRef();
      if (list->First() != nullptr) result = new list_union_dir(list, nullptr, nullptr);
      list->Release();
    } else if (common) {
      result = GetUserApplicationDataDir(common.get(), a, b, c, false, access);
    }
  }
  if (result != nullptr || computer != nullptr) return result;
  return GetFallbackDataDir(c);
}

}  // namespace Processor
