#include "linex/nfs_supp/impl/mount_xdr.h"

namespace NfsDetails {

namespace mount_xdr_cpp { namespace {

bool_t CountedString(XDR* xdrs, std::string* text, unsigned limit) {
  if (xdrs->x_op == XDR_FREE) {
    text->clear();
    return TRUE;
  }
  if (xdrs->x_op == XDR_ENCODE) {
    if (text->size() > limit) return FALSE;
    char* p = text->data();
    return xdr_string(xdrs, &p, limit);
  }
  // A buffer of our own: xdr_string decodes into it, stops at `limit` and
  // ends it with a zero.
  std::vector<char> buffer(limit + 1, '\0');
  char* p = buffer.data();
  if (!xdr_string(xdrs, &p, limit)) return FALSE;
  text->assign(p);
  return TRUE;
}

// The "another record follows" flag of an optional-data chain.
bool_t More(XDR* xdrs, bool_t* more) { return xdr_bool(xdrs, more); }

} }  // namespace mount_xdr_cpp

bool_t xdr_dirpath(XDR* xdrs, std::string* path) { return mount_xdr_cpp::CountedString(xdrs, path, kMountPathLength); }

bool_t xdr_name(XDR* xdrs, std::string* name) { return mount_xdr_cpp::CountedString(xdrs, name, kMountNameLength); }

bool_t xdr_groups(XDR* xdrs, const std::vector<std::string>* groups) {
  if (xdrs->x_op == XDR_ENCODE) {
    for (const std::string& g : *groups) {
      bool_t more = TRUE;
      std::string copy = g;
      if (!mount_xdr_cpp::More(xdrs, &more) || !xdr_name(xdrs, &copy)) return FALSE;
    }
    bool_t more = FALSE;
    return mount_xdr_cpp::More(xdrs, &more);
  }
  for (unsigned count = 0;; ++count) {
    bool_t more = FALSE;
    if (!mount_xdr_cpp::More(xdrs, &more)) return FALSE;
    if (!more) return TRUE;
    if (count >= kMaxGroupRecords) return FALSE;
    std::string dropped;
    if (!xdr_name(xdrs, &dropped)) return FALSE;
  }
}

bool_t xdr_exports(XDR* xdrs, ExportList* list) {
  if (xdrs->x_op == XDR_FREE) {
    list->paths.clear();
    list->groups.clear();
    return TRUE;
  }
  if (xdrs->x_op == XDR_ENCODE) {
    for (std::string& path : list->paths) {
      bool_t more = TRUE;
      if (!mount_xdr_cpp::More(xdrs, &more) || !xdr_dirpath(xdrs, &path) || !xdr_groups(xdrs, &list->groups))
        return FALSE;
    }
    bool_t more = FALSE;
    return mount_xdr_cpp::More(xdrs, &more);
  }
  list->paths.clear();
  for (;;) {
    bool_t more = FALSE;
    if (!mount_xdr_cpp::More(xdrs, &more)) return FALSE;
    if (!more) return TRUE;
    if (list->paths.size() >= kMaxExportRecords) return FALSE;
    std::string path;
    if (!xdr_dirpath(xdrs, &path) || !xdr_groups(xdrs, nullptr)) return FALSE;
    list->paths.push_back(std::move(path));
  }
}

}  // namespace NfsDetails
