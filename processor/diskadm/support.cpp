#include "processor/diskadm/support.h"

#include <exception>
#include <string_view>

#include "da_api/da_callbacks.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"
#include "processor/backup/image_archive.h"
#include "processor/diskadm/operation.h"
#include "processor/message.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace support_cpp { namespace {

constexpr unsigned int kResolvePathsModule = 4;
constexpr unsigned int kResolvePathsCode = 17;

const unsigned short* W(const char16_t* text) { return reinterpret_cast<const unsigned short*>(text); }

// The folder named by `path` cannot stand as an item of a parent folder.
Common::Error NotResolvable(const Common::WString& path) {
  Common::WString text(W(u"The folder cannot be resolved to an item of its parent folder: "));
  text += path;
  const Common::ErrorFieldValue field{"path", Common::ErrorFieldType::Wide, 0, {}, path};
  return Common::MakeFieldError(COMMON_LOCATION, File::kNotFound, text, "path", &field, 1);
}

} }  // namespace support_cpp

bool StartComputerSilently(Operation* operation) {
  if (!operation) Processor::RaiseNullReferenceException();
  struct Restore {
    DaCheckCallBack saved = DaGetCheckCallBack();
    ~Restore() { DaSetCheckCallBack(saved); }
  } restore;
  DaSetCheckCallBack(nullptr);
  return operation->StartComputer();
}

bool IsBackupOperation(ImageArchive* archive) {
  return archive && static_cast<bool>(archive->_QueryInterface(kBackupInterfaceId));
}

void LogError(const Common::Error& error, const String& context) {
  const unsigned int code = error.GetCode();
  const unsigned int module = code >> 16;
  const unsigned int low = code & 0xFFFFu;
  // The error's own message is what "{0,error,message}" would give.
  if (!error.GetText().empty()) {
    Processor::Message(Common::kEventError, module, low, nullptr, String(u"{0}"), error);
  } else {
    Processor::Message(Common::kEventError, module, low, nullptr, String(u"{0}\n{1}"), context, error);
  }
}

void ApplyEscapement(const String& source, String& out, const String& specials) {
  out.remove();
  const int length = source.length();
  for (int i = 0; i < length; ++i) {
    const char16_t c = source.charAt(i);
    if (specials.indexOf(c) < 0) {
      out.append(c);
      continue;
    }
    out.append(u"&#");
    out.append(Processor::Variant(static_cast<unsigned int>(c)).ToString());
    out.append(u';');
  }
}

void ApplyEscapement(const String& source, String& out) { ApplyEscapement(source, out, String(u"<>&\"'\\/|")); }

namespace support_cpp { namespace {

// `rootAsFolder`: a tree's root, which stands in no folder, comes back as
// itself (its directory, no identifier) where it would be NotResolvable.
Common::Error ResolveInVFS(const Common::WString& path, const Common::Credentials& credentials,
                           i_dir::dir_and_ident& out, bool rootAsFolder) {
  try {
    std::unique_ptr<FileManagement::VFS> vfs = FileManagement::ResolveVFS(path);
    vfs->SetCredentials(credentials);
    std::unique_ptr<i_dir> directory = vfs->Open();
    std::unique_ptr<i_dir> parent(directory->OpenDir(W(u"..")));
    // A tree's root is its own parent here; it is no item of any folder.
    bool root = false;
    if (parent && directory->CompareDir(parent.get()) == DIR_COMPARE_SAME) {
      parent.reset();
      root = true;
    }
    std::unique_ptr<file_identifier> identifier;
    {
      const std::unique_ptr<i_dir::iterator> self(directory->GetSelfIterator());
      if (self) identifier.reset(self->GetIdentifier());
    }
    if (parent && identifier) {
      out.dir = parent.release();
      out.id = identifier.release();
      return Common::Error();
    }
    Common::Error stored = directory->GetError();
    if (stored.IsSuccess() && root && rootAsFolder) {
      out.dir = directory.release();
      out.id = nullptr;
      return Common::Error();
    }
    // The root keeps no error of its own; success would leave `out` empty.
    if (stored.IsSuccess()) return NotResolvable(path);
    return stored;
  } catch (const Common::Error& error) {
    return error;
  }
}

} }  // namespace support_cpp

Common::Error ResolvePathInVFS(const Common::WString& path, const Common::Credentials& credentials,
                               i_dir::dir_and_ident& out) {
  return support_cpp::ResolveInVFS(path, credentials, out, false);
}

Common::Error ResolveChosenPathInVFS(const Common::WString& path, const Common::Credentials& credentials,
                                     i_dir::dir_and_ident& out) {
  return support_cpp::ResolveInVFS(path, credentials, out, true);
}

bool FindInDirectory(i_dir* base, const unsigned short* path, std::unique_ptr<i_dir>* dirOut,
                     std::unique_ptr<file_identifier>* identOut) {
  if (!base || !path || !dirOut) return false;
  Common::WString name(path);
  while (!name.empty() && base->IsPathSeparator(name.back())) name.pop_back();

  std::unique_ptr<i_dir::iterator> iterator;
  const unsigned short* component = name.c_str();
  dirOut->reset(base->OpenDirOfFile(component));
  if (*dirOut && component && *component) iterator.reset((*dirOut)->GetIterator(component));
  if (!iterator) {
    dirOut->reset(base->OpenDir(path));
    if (*dirOut) {
      iterator.reset((*dirOut)->GetSelfIterator());
      if (iterator) {
        dirOut->reset(base->OpenDir(support_cpp::W(u".")));
      } else {
        if (identOut) dirOut->reset();
        return static_cast<bool>(*dirOut);
      }
    }
  }
  if (!identOut) return static_cast<bool>(*dirOut);
  identOut->reset();
  if (iterator) {
    identOut->reset(iterator->GetIdentifier());
  } else {
    dirOut->reset();
  }
  return *identOut || *dirOut;
}

std::vector<String> ResolvePaths(i_dir* base, const std::list<String>& paths, std::list<DirAndIdent>* out,
                                 const String& warning) {
  std::vector<String> unresolved;
  for (const String& path : paths) {
    DirAndIdent entry;
    if (!path.isEmpty()) {
      const Common::WString text = path.ToWString();
      if (!FindInDirectory(base, text.c_str(), &entry.dir, &entry.ident)) {
        Processor::Message(Common::kEventError, support_cpp::kResolvePathsModule, support_cpp::kResolvePathsCode, nullptr, warning, path);
        unresolved.push_back(path);
        continue;
      }
    } else if (base) {
      entry.dir.reset(base->OpenDir(support_cpp::W(u".")));
    }
    if (out) out->push_back(std::move(entry));
  }
  return unresolved;
}

}  // namespace DaProcessor
