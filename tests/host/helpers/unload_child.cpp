// Loads libkestrom.so as a host that opens it at run time does, starts and
// shuts the library down when asked, and unloads it; the process exits 0
// when every step worked. Under the address sanitizer its leak check runs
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
  if (argc > 2 && std::strcmp(argv[2], "start") == 0) {
    auto* init = reinterpret_cast<int (*)()>(dlsym(library, "Backup_Init"));
    auto* deinit = reinterpret_cast<int (*)()>(dlsym(library, "Backup_Deinit"));
    if (init == nullptr || deinit == nullptr || init() != 0 || deinit() != 0) {
      std::fprintf(stderr, "start-up or shutdown failed\n");
      return 4;
    }
  }
  if (dlclose(library) != 0) {
    std::fprintf(stderr, "dlclose: %s\n", dlerror());
    return 5;
  }
  return 0;
}
