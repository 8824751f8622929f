// Loads libkestrom.so as a host that opens it at run time does, starts and
// shuts the library down when asked ("start"; "call" makes a failing call
// between), and unloads it; the process exits 0 when every step worked and
// the library is gone from the process. Under the address sanitizer its leak check runs
// at exit, after the library has gone: what the library still held on the
// heap once it was unloaded is reported there.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIBRARY [start]\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  const bool call = argc > 2 && std::strcmp(argv[2], "call") == 0;
  if (call || (argc > 2 && std::strcmp(argv[2], "start") == 0)) {
    auto* init = reinterpret_cast<int (*)()>(dlsym(library, "Backup_Init"));
    auto* deinit = reinterpret_cast<int (*)()>(dlsym(library, "Backup_Deinit"));
    auto* open = reinterpret_cast<unsigned int (*)(const char*, unsigned int, void**)>(dlsym(library, "Backup_Open"));
    if (init == nullptr || deinit == nullptr || open == nullptr || init() != 0) {
      std::fprintf(stderr, "start-up failed\n");
      return 4;
    }
    void* handle = nullptr;
    if (call && open("/nonexistent-kestrom-unload/none.kst", 0, &handle) == 0) {
      std::fprintf(stderr, "an archive that is not there opened\n");
      return 4;
    }
    if (deinit() != 0) {
      std::fprintf(stderr, "shutdown failed\n");
      return 4;
    }
  }
  if (dlclose(library) != 0) {
    std::fprintf(stderr, "dlclose: %s\n", dlerror());
    return 5;
  }
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) != nullptr) {
    std::fprintf(stderr, "the library is still loaded after dlclose\n");
    return 6;
  }
  return 0;
}
