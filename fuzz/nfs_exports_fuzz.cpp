// The MOUNT protocol's export list as a server's EXPORT reply carries it
// (linex/nfs_supp/impl/mount_xdr.h), decoded the way the RPC client does:
// any bytes give a list or a refusal, never a read past them, a path longer
// than the protocol allows or more records than the decoder's bound. A
// decoded list is encoded again and decodes to the same paths, and the
// free pass leaves it empty.
//
// Input: the reply's bytes from the first "another record follows" flag.

#include <vector>

#include "fuzz/fuzz.h"
#include "linex/nfs_supp/impl/mount_xdr.h"

namespace {

bool Decode(std::vector<char>& bytes, NfsDetails::ExportList& list) {
  XDR xdrs;
  xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
  const bool ok = NfsDetails::xdr_exports(&xdrs, &list);
  if (ok) FUZZ_CHECK(xdr_getpos(&xdrs) <= bytes.size());
  xdr_destroy(&xdrs);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  // An exact-size copy, so that a read past the reply is a sanitiser find.
  std::vector<char> bytes(data, data + size);
  NfsDetails::ExportList list;
  list.paths = {"stale"};
  if (!Decode(bytes, list)) {
    XDR xdrs;
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    FUZZ_CHECK(NfsDetails::xdr_exports(&xdrs, &list));
    FUZZ_CHECK(list.paths.empty());
    return 0;
  }
  FUZZ_CHECK(list.paths.size() <= NfsDetails::kMaxExportRecords);
  for (const std::string& path : list.paths) FUZZ_CHECK(path.size() <= NfsDetails::kMountPathLength);

  // Each record: its flag, the path's length and padded bytes, and the
  // group chain (a flag, "everyone" counted, the end flag); then the end.
  NfsDetails::ExportList sent = list;
  sent.groups = {"everyone"};
  std::size_t needed = 4;
  for (const std::string& path : list.paths) needed += 8 + (path.size() + 3) / 4 * 4 + 20;
  std::vector<char> encoded(needed);
  XDR xdrs;
  xdrmem_create(&xdrs, encoded.data(), static_cast<u_int>(encoded.size()), XDR_ENCODE);
  FUZZ_CHECK(NfsDetails::xdr_exports(&xdrs, &sent));
  FUZZ_CHECK(xdr_getpos(&xdrs) == needed);
  encoded.resize(xdr_getpos(&xdrs));
  xdr_destroy(&xdrs);

  NfsDetails::ExportList back;
  FUZZ_CHECK(Decode(encoded, back));
  FUZZ_CHECK(back.paths == list.paths);

  xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
  FUZZ_CHECK(NfsDetails::xdr_exports(&xdrs, &back));
  FUZZ_CHECK(back.paths.empty());
  return 0;
}
