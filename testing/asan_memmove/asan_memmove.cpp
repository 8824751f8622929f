// Linked into every test program of a GCC AddressSanitizer build. GCC 12's
// runtime answers memmove with a loop of single bytes once it has checked
// both ranges; its memcpy and memset go on to the C library's own. Code
// built without the sanitizer (ISA-L, zlib, libstdc++) reaches memmove
// through that interceptor: ISA-L moves its 32 KiB window on each call
// that fills a small output, which made one inflater test spend nine
// tenths of its 17 s in that loop. The same two checks, through the
// sanitizer's own interface and report, then the C library's move; this
// object is compiled without the sanitizers and without builtins, so that
// nothing in it is turned into a call of memmove again.

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>

// glibc's checked move: not intercepted, and it moves through the C
// library's own memmove.
extern "C" void* __memmove_chk(void* to, const void* from, std::size_t size, std::size_t room);

namespace asan_memmove_cpp {
namespace {

// The report names the caller of memmove (`pc`, its frame `bp`), as the
// interceptor's does.
void Check(void* pc, void* bp, const void* at, std::size_t size, bool write) {
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  if (start + size < start) {
    // A range that wraps around the address space: reported at its start.
    __asan_report_error(pc, bp, bp, const_cast<void*>(at), write ? 1 : 0, size);
    return;
  }
  if (void* bad = __asan_region_is_poisoned(const_cast<void*>(at), size))
    __asan_report_error(pc, bp, bp, bad, write ? 1 : 0, size);
}

}  // namespace
}  // namespace asan_memmove_cpp

extern "C" [[gnu::visibility("default")]] void* memmove(void* to, const void* from, std::size_t size) {
  if (size != 0) {
    void* const pc = __builtin_return_address(0);
    void* const bp = __builtin_frame_address(0);
    asan_memmove_cpp::Check(pc, bp, from, size, false);
    asan_memmove_cpp::Check(pc, bp, to, size, true);
  }
  return __memmove_chk(to, from, size, size);
}
