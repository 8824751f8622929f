#pragma once

// Splitting an archive URI into the URI of the location that holds the
// archive and the archive's file name. Where the name sits depends on the
// place: in the fragment for "bsp" URIs and the tape and protected-partition
// kinds of "velm" URIs, in the path held by the query for "avfs" URIs, and
// after the last path separator of the text for every other place.
//
// A name that would leave its folder once joined to it again (one holding
// "/", "\" or NUL after its escapes are decoded, or "." or "..") is no
// archive name: the split answers false and leaves the name empty.

#include "common/uri/uri.h"

namespace Backup::Utils {

// True when an archive file name was found. `location` gets the location's
// URI text and `fileName` the name, its escapes decoded where it comes from
// URI text (a plain path in an "avfs" query is taken as it stands); both
// are left as they were when the URI has no path. URI errors of a query
// that is no URI are thrown.
bool ExtractFileName(Common::WString& location, Common::WString& fileName, const Common::Uri& uri);

// The split at the last "/" or "\" of the URI's text: `directory` gets the
// text up to and including it (not decoded), `fileName` the decoded rest.
// False (outputs untouched) without a separator; false with the outputs
// written when the name is empty or unsafe (the name is then left empty).
bool ExtractFileNameImpl(Common::WString& directory, Common::WString& fileName, const Common::Uri& uri);

// Whether the text begins with a scheme and ":" ("smb://h/s"), so that it is
// URI text; a path ("/x", "C:\x", "backups") is not, and its names are not
// escaped.
bool HasWrittenScheme(const Common::WString& text);

// Whether a decoded name can stand as one path element: not empty, not "."
// or "..", and without "/", "\" or NUL.
bool IsSafeFileName(const Common::WString& name);

}  // namespace Backup::Utils
