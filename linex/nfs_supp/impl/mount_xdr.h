#pragma once

// The MOUNT protocol's export list (program 100005) in XDR: a chain of
// export records, each a directory path (at most 1024 bytes) and a chain of
// group names (at most 255 bytes each). The chains are walked in a loop, not
// by recursion, so a long list from a server cannot exhaust the stack; only
// the paths are kept, the group names are decoded and dropped.

#include <rpc/rpc.h>

#include <string>
#include <vector>

namespace NfsDetails {

constexpr unsigned kMountProgram = 100005;
constexpr unsigned kMountVersion1 = 1;
constexpr unsigned kMountProcNull = 0;
constexpr unsigned kMountProcExport = 5;
constexpr unsigned kMountPathLength = 1024;  // MNTPATHLEN
constexpr unsigned kMountNameLength = 255;   // MNTNAMLEN
// More records than any real server has; a reply past it is refused rather
// than kept growing.
constexpr unsigned kMaxExportRecords = 65536;
constexpr unsigned kMaxGroupRecords = 65536;

struct ExportList {
  std::vector<std::string> paths;
  // Encoding only: the group names sent with every path.
  std::vector<std::string> groups;
};

// Decodes into, encodes from, or (XDR_FREE) empties `list`.
bool_t xdr_exports(XDR* xdrs, ExportList* list);
bool_t xdr_dirpath(XDR* xdrs, std::string* path);
bool_t xdr_name(XDR* xdrs, std::string* name);
// One export record's group chain; decoded names are dropped.
bool_t xdr_groups(XDR* xdrs, const std::vector<std::string>* groups);

}  // namespace NfsDetails
