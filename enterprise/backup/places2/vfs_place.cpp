// The place of "avfs" URIs, and so of every text whose scheme has no place
// kind of its own. It decides what it is on first use: a place reopened
// through the factory for the URI in its query, an optical or tape place, or
// a simple directory place over the root of the resolved file system.

#include <memory>

#include "common/text_table.h"
#include "common/latin_text.h"
#include "common/trace.h"
#include "enterprise/backup/places2/dir_place.h"
#include "enterprise/backup/places2/place_delegate.h"
#include "enterprise/backup/places2/place_factory.h"
#include "enterprise/backup/places2/places_error.h"
#include "enterprise/backup/places2/schemes.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/file_error.h"

namespace Places {

namespace vfs_place_cpp { namespace {

constexpr unsigned int kOpticalDrive = 133;
constexpr unsigned int kRewritableOpticalDrive = 134;
constexpr unsigned int kTapeDrive = 135;

class State {
 public:
  virtual ~State() = default;
  virtual bool IsGood() const = 0;
  virtual Common::Error GetError() = 0;
};

// Whether a file object is there and holds no error, and its error (or an
// open error when there is no object).
class FileObjectState : public State {
 public:
  explicit FileObjectState(file_object* object) : m_object(object) {}
  bool IsGood() const override { return m_object && !m_object->PeekError().Failed(); }
  Common::Error GetError() override {
    if (IsGood()) return Common::Error();
    if (m_object) return m_object->GetError();
    return Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  }

 private:
  file_object* m_object;
};

[[noreturn]] void ThrowUnknownScheme(unsigned long long location) {
  RaisePlacesError(Common::Error(location, kUnknownSchemeCode, TEXT_UNKNOWN_SCHEME_SPECIFIED));
}

class SimpleDirPlace : public DirPlace {
 public:
  SimpleDirPlace(const Common::Uri& uri, std::unique_ptr<rio_dir> root) : DirPlace(uri), m_root(std::move(root)) {}
  ~SimpleDirPlace() override = default;

  // The file system had the credentials already.
  void PropagateCredentials() override {}

  std::unique_ptr<rio_dir> DoOpenDir() override {
    const unsigned short dot[] = {'.', 0};
    std::unique_ptr<rio_dir> dir(m_root->OpenDir(dot));
    if (!dir) {
      if (!m_root->IsErrorPending()) throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
      RaisePlacesError(m_root->GetError());
    }
    if (dir->IsErrorPending()) RaisePlacesError(dir->GetError());
    return dir;
  }

 private:
  std::unique_ptr<rio_dir> m_root;
};

class VfsPlace : public Place {
 public:
  explicit VfsPlace(const Common::Uri& uri) : Place(uri) {}
  ~VfsPlace() override = default;

  std::unique_ptr<ri_file> OpenForRead(const Common::WString& name) override {
    return PrepareImpl().OpenForRead(name);
  }
  std::unique_ptr<o_file> OpenForWrite(const Common::WString& name) override {
    return PrepareImpl().OpenForWrite(name);
  }
  std::unique_ptr<rio_file> OpenForReadWrite(const Common::WString& name) override {
    return PrepareImpl().OpenForReadWrite(name);
  }
  void Upload(std::unique_ptr<ri_file> source, const Common::WString& name) override {
    PrepareImpl().Upload(std::move(source), name);
  }
  std::unique_ptr<i_dir> AsDir() override { return PrepareImpl().AsDir(); }

 private:
  Place& PrepareImpl() {
    Place& impl = GetImpl();
    impl.SetCredentials(GetCredentials());
    impl.SetParameters(GetParameters());
    impl.SetPlaceParameters(GetPlaceParameters());
    impl.SetCreateBeforeOpen(GetCreateBeforeOpen());
    impl.SetReadCallback(Backup::Impl::MakeArchiveCallbackDelegate(GetReadCallback()));
    impl.SetWriteCallback(Backup::Impl::MakeArchiveCallbackDelegate(GetWriteCallback()));
    return impl;
  }

  // The place the query names, when a registered place kind other than
  // this one takes it. Reopening a query that no kind takes would come back
  // here through the factory's fallback without end, so a query with a host
  // or of a known scheme that no kind serves is refused instead; plain paths
  // stay with the file system.
  std::unique_ptr<Place> ReopenQuery() {
    Common::Uri query;
    try {
      query = Common::Uri(Uri().Query());
    } catch (const Common::Error& error) {
      Common::Event(Common::kEventDebug, error);
      return nullptr;
    }
    // A plain path parses as a "file" URI; only a scheme written out makes
    // the query a URI of its own.
    const Common::WString& scheme = query.Scheme();
    const Common::WString& text = Uri().Query();
    if (scheme.empty() || text.size() <= scheme.size() || text.compare(0, scheme.size(), scheme) != 0 ||
        text[scheme.size()] != ':')
      return nullptr;
    const bool velm = scheme == GetVelmLiteral();
    const Common::WString key = velm ? query.Path() : scheme;
    const bool served = key != Common::LatinToWString("avfs") && AccessorsRegistry::HasAccessor(key) &&
                        (!velm || AccessorsRegistry::HasAccessor(GetVelmLiteral()));
    if (!served) {
      if (!query.Host().empty() || velm || (IsSupportedScheme(scheme) && scheme != Common::LatinToWString("avfs")))
        ThrowUnknownScheme(COMMON_LOCATION);
      return nullptr;
    }
    try {
      return PlaceFactory::OpenPlace(query.AsString(), GetCredentials());
    } catch (const Common::Error& error) {
      Common::Event(Common::kEventDebug, error);
      return nullptr;
    }
  }

  std::unique_ptr<Place> DrivePlace(const Common::WString& literal) {
    const Common::WString key = Common::LatinToWString("/") + literal;
    if (!AccessorsRegistry::HasAccessor(key) || !AccessorsRegistry::HasAccessor(GetVelmLiteral()))
      ThrowUnknownScheme(COMMON_LOCATION);
    Common::Uri velm(GetVelmLiteral() + Common::LatinToWString(":") + key);
    velm.SetQuery(Uri().Query());
    return PlaceFactory::OpenPlace(velm.AsString(), GetCredentials());
  }

  Place& GetImpl() {
    if (m_impl) return *m_impl;
    std::unique_ptr<Place> impl = ReopenQuery();
    if (!impl) {
      std::unique_ptr<FileManagement::VFS> vfs = FileManagement::ResolveVFS(Uri().AsString());
      vfs->SetCredentials(GetCredentials());
      std::unique_ptr<i_dir> root = vfs->Open();
      FileObjectState root_state(root.get());
      if (!root) RaisePlacesError(root_state.GetError());
      const unsigned int type = static_cast<unsigned int>(root->DriveType());
      if (type == kOpticalDrive || type == kRewritableOpticalDrive) {
        impl = DrivePlace(GetCdLiteral());
      } else if (type == kTapeDrive) {
        impl = DrivePlace(GetTapeLiteral());
      } else {
        std::unique_ptr<rio_dir> writable(root->OpenRIODir());
        FileObjectState state(writable ? static_cast<file_object*>(writable.get()) : root.get());
        if (!state.IsGood()) {
          if (!writable && !root->IsErrorPending())
            throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
          RaisePlacesError(state.GetError());
        }
        impl = std::make_unique<SimpleDirPlace>(Uri(), std::move(writable));
      }
    }
    m_impl = std::move(impl);
    return *m_impl;
  }

  std::unique_ptr<Place> m_impl;
};

class VfsAccessor : public PlaceAccessor {
 public:
  std::unique_ptr<Place> OpenPlace(const Common::Uri& uri) override { return std::make_unique<VfsPlace>(uri); }
};

} }  // namespace vfs_place_cpp

void EnableVfs() { AccessorsRegistry::SetAccessor(Common::LatinToWString("avfs"), std::make_unique<vfs_place_cpp::VfsAccessor>()); }

}  // namespace Places
