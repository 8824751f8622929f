#pragma once

// Opening a place from a URI. The registry maps a key (a scheme such as
// "smb", or "/" and a place kind such as "/network" for "velm" URIs) to the
// accessor that makes places of that kind; keys are compared exactly. A URI
// that no accessor takes falls back to the virtual file system ("avfs").
// The standard accessors register on the first OpenPlace of the process.

#include <memory>

#include "common/uri/credentials.h"
#include "common/uri/uri.h"
#include "enterprise/backup/places2/place.h"

namespace Places {

class PlaceAccessor {
 public:
  // Null: this accessor does not take the URI.
  virtual std::unique_ptr<Place> OpenPlace(const Common::Uri& uri) = 0;
  virtual ~PlaceAccessor();
};

class AccessorsRegistry {
 public:
  // Puts `accessor` under `key` (null removes the key) and hands back the
  // one registered there before, or null. Not to be called while other
  // threads open places.
  static std::unique_ptr<PlaceAccessor> SetAccessor(const Common::WString& key,
                                                    std::unique_ptr<PlaceAccessor> accessor);
  // Whether an accessor is registered under exactly `key`.
  static bool HasAccessor(const Common::WString& key);
};

class PlaceFactory {
 public:
  // Registers the standard accessors once, then opens the place of the
  // text's scheme (a text of an unsupported scheme goes to "avfs:/local"
  // with the text as its query) and gives it the credentials. Never null:
  // failures are thrown.
  static std::unique_ptr<Place> OpenPlace(const Common::WString& text, const Common::Credentials& credentials);
  // The same for a parsed URI, without the scheme test and the registration.
  static std::unique_ptr<Place> OpenPlaceImpl(const Common::Uri& uri, const Common::Credentials& credentials);
};

// The registration of the standard accessors, run once per process (a
// failing run leaves the guard unset, so the next call runs it again).
void EnableDefaultPlaces();
// "velm": dispatches by the URI's path.
void EnableVelm();

// The enabling functions of the place kinds, in the order EnableDefaultPlaces
// calls them. The file, network, NFS and VFS places fill theirs; the kinds
// without an accessor here stay empty.
void EnableFile();
// Removes what EnableFile registered: "file" URIs are no longer taken.
void DisableFile();
void EnableNook();
void EnableBsp();
void EnableCD();
void EnableTape();
void EnableNetwork();
void EnableFtp();
void EnableSftp();
void EnableVfs();
void EnableNfs();

// Test support: replaces the body of EnableDefaultPlaces (null: the
// standard one) and clears its guard, so the next OpenPlace runs the given
// body once.
void SetDefaultPlacesEnablerForTesting(void (*enabler)());

}  // namespace Places
