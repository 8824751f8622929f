#include "enterprise/backup/places2/place_factory.h"

#include <map>
#include <mutex>

#include "common/latin_text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/backup/places2/places_error.h"
#include "enterprise/backup/places2/schemes.h"

namespace Places {

namespace place_factory_cpp { namespace {

Common::Error UnknownScheme(unsigned long long location) {
  return Common::Error(location, kUnknownSchemeCode, TEXT_UNKNOWN_SCHEME_SPECIFIED);
}

// The registry has no lock: it is filled under the registration guard
// before any place is opened, and only read afterwards.
class AccessorsRegistryImpl {
 public:
  std::unique_ptr<PlaceAccessor> Set(const Common::WString& key, std::unique_ptr<PlaceAccessor> accessor) {
    auto it = m_accessors.find(key);
    std::unique_ptr<PlaceAccessor> previous;
    if (it != m_accessors.end()) {
      previous = std::move(it->second);
      if (accessor)
        it->second = std::move(accessor);
      else
        m_accessors.erase(it);
    } else if (accessor) {
      m_accessors.emplace(key, std::move(accessor));
    }
    return previous;
  }

  std::unique_ptr<Place> Call(const Common::WString& key, const Common::Uri& uri) const;
  bool Has(const Common::WString& key) const { return Find(key) != nullptr; }

 private:
  PlaceAccessor* Find(const Common::WString& key) const {
    auto it = m_accessors.find(key);
    return it == m_accessors.end() ? nullptr : it->second.get();
  }

  std::map<Common::WString, std::unique_ptr<PlaceAccessor>> m_accessors;
};

AccessorsRegistryImpl& GetAccessorsRegistryImpl() {
  // Lives until process exit: places may be opened from static destructors.
  static AccessorsRegistryImpl* registry = new AccessorsRegistryImpl;
  return *registry;
}

// A share URI ("smb", or "file" with a host) goes to "avfs:/smb" with its
// "smb" form as query; anything else to "avfs:/local" with its text.
Common::Uri MakeLocalUri(const Common::Uri& uri) {
  const bool share = uri.Scheme() == Common::LatinToWString("smb") || (uri.Scheme() == GetFileLiteral() && !uri.Host().empty());
  if (share) {
    Common::Uri copy = uri;
    copy.SetScheme(Common::LatinToWString("smb"));
    Common::Uri out(Common::LatinToWString("avfs:/smb"));
    out.SetQuery(copy.AsString());
    return out;
  }
  Common::Uri out(Common::LatinToWString("avfs:/local"));
  out.SetQuery(uri.AsString());
  return out;
}

std::unique_ptr<Place> AccessorsRegistryImpl::Call(const Common::WString& key, const Common::Uri& uri) const {
  if (PlaceAccessor* accessor = Find(key)) {
    if (std::unique_ptr<Place> place = accessor->OpenPlace(uri)) return place;
  }
  const Common::Uri local = MakeLocalUri(uri);
  if (PlaceAccessor* accessor = Find(local.Scheme())) {
    if (std::unique_ptr<Place> place = accessor->OpenPlace(local)) return place;
  }
  RaisePlacesError(UnknownScheme(COMMON_LOCATION));
}

class VelmAccessorImpl : public PlaceAccessor {
 public:
  std::unique_ptr<Place> OpenPlace(const Common::Uri& uri) override {
    if (!uri.Host().empty()) {
      const Backup::Error error(UnknownScheme(COMMON_LOCATION));
      Common::Event(Common::kEventDebug, error);
      throw error;
    }
    return GetAccessorsRegistryImpl().Call(uri.Path(), uri);
  }
};

void StandardPlaces() {
  EnableFile();
  EnableVelm();
  EnableNook();
  EnableBsp();
  EnableCD();
  EnableTape();
  EnableNetwork();
  EnableFtp();
  EnableSftp();
  EnableVfs();
  EnableNfs();
}

struct Registration {
  std::mutex lock;
  bool done = false;
  void (*body)() = StandardPlaces;
};

Registration& GetRegistration() {
  static Registration* registration = new Registration;
  return *registration;
}

} }  // namespace place_factory_cpp

PlaceAccessor::~PlaceAccessor() = default;

std::unique_ptr<PlaceAccessor> AccessorsRegistry::SetAccessor(const Common::WString& key,
                                                              std::unique_ptr<PlaceAccessor> accessor) {
  return place_factory_cpp::GetAccessorsRegistryImpl().Set(key, std::move(accessor));
}

bool AccessorsRegistry::HasAccessor(const Common::WString& key) { return place_factory_cpp::GetAccessorsRegistryImpl().Has(key); }

std::unique_ptr<Place> PlaceFactory::OpenPlace(const Common::WString& text, const Common::Credentials& credentials) {
  EnableDefaultPlaces();
  const Common::Uri parsed(text);
  if (IsSupportedScheme(parsed.Scheme())) return OpenPlaceImpl(parsed, credentials);
  Common::Uri local(Common::LatinToWString("avfs:/local"));
  local.SetQuery(text);
  return OpenPlaceImpl(local, credentials);
}

std::unique_ptr<Place> PlaceFactory::OpenPlaceImpl(const Common::Uri& uri, const Common::Credentials& credentials) {
  std::unique_ptr<Place> place = place_factory_cpp::GetAccessorsRegistryImpl().Call(uri.Scheme(), uri);
  place->SetCredentials(credentials);
  return place;
}

void EnableDefaultPlaces() {
  // A mutex and a flag rather than std::call_once: a throwing body must
  // leave the guard unset, and concurrent first callers wait for the first.
  place_factory_cpp::Registration& registration = place_factory_cpp::GetRegistration();
  std::lock_guard<std::mutex> guard(registration.lock);
  if (registration.done) return;
  registration.body();
  registration.done = true;
}

void SetDefaultPlacesEnablerForTesting(void (*enabler)()) {
  place_factory_cpp::Registration& registration = place_factory_cpp::GetRegistration();
  std::lock_guard<std::mutex> guard(registration.lock);
  registration.body = enabler ? enabler : place_factory_cpp::StandardPlaces;
  registration.done = false;
}

void EnableVelm() { AccessorsRegistry::SetAccessor(GetVelmLiteral(), std::make_unique<place_factory_cpp::VelmAccessorImpl>()); }

}  // namespace Places
