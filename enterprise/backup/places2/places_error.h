#pragma once

// The errors of the places (module 0x40): the "places" kind, which names the
// place in its field "path", the backup layer's own exception type, and the
// raise of a place that cannot be opened.
//
// A place URI may hold a password in its user part ("smb://u:secret@h/s").
// The "path" field and every trace of these errors show the URI without it:
// what follows the first ':' of the user part is dropped, and passwords of
// URIs nested in the query are masked.

#include "common/error.h"
#include "common/uri/uri.h"

namespace Places {

constexpr unsigned int kPlacesModule = 0x40;
constexpr unsigned int kUnknownSchemeCode = 0x0040000D;
constexpr unsigned int kCannotAuthorizePlaceCode = 0x00400024;
constexpr unsigned int kCannotOpenPlaceCode = 0x0040002E;

// The field of the "places" kind.
inline constexpr const char* kPlacesPathField = "path";

// The URI's text as errors and traces show it: without the password of its
// user part, nested passwords masked.
Common::WString ShownUriText(const Common::Uri& uri);
// The same for a text that may or may not parse as a URI.
Common::WString ShownUriText(const Common::WString& text);

// A "places" error: code, message and the place's text in "path" (field
// list "path,$module"). The text is cleaned with ShownUriText.
class PlacesError : public Common::Error {
 public:
  PlacesError(unsigned long long location, unsigned int code, const unsigned short* message,
              const Common::WString& path);
  PlacesError(unsigned long long location, unsigned int code, const unsigned short* message,
              const Common::Uri& uri);
};

}  // namespace Places

namespace Backup {

// The exception type of the backup layer; a handler of Common::Error
// catches it too.
class Error : public Common::Error {
 public:
  Error() noexcept = default;
  explicit Error(const Common::Error& error) noexcept : Common::Error(error) {}
};

}  // namespace Backup

namespace Places {

// Throws the "places" error 0x0040002E for `uri` with `cause` as its
// reason, after a debug trace. A cause chain that holds a cancellation
// (0x4000F) anywhere is reported as access denied (0x40014) wrapping it.
[[noreturn]] void ThrowCannotOpenPlace(const unsigned long long& location,
                                       const Common::Error& cause, const Common::Uri& uri);

// Sends `error` as a debug trace event and throws it.
[[noreturn]] void RaisePlacesError(const Common::Error& error);

}  // namespace Places
