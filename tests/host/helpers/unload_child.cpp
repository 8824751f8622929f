// Loads libkestrom.so as a host that opens it at run time does, starts and
// shuts the library down when asked ("start"; "call" makes a failing disk
// and file call between), and unloads it; the process exits 0 when every step worked and
// the library is gone from the process. Under the address sanitizer its leak check runs
// at exit, after the library has gone: what the library still held on the
// heap once it was unloaded is reported there.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/backup_info.h"
#include "host/proxy_local.h"

namespace {

std::basic_string<unsigned short> Wide(const char* text) {
  std::basic_string<unsigned short> wide;
  for (; *text != 0; ++text) wide.push_back(static_cast<unsigned char>(*text));
  return wide;
}

// A file backup whose source is not there (17), through the library's own
// local proxy folder.
bool FailingFileCall(void* library) {
  // Looked up as the host finds it: the library's exported names.
  auto* proxy = reinterpret_cast<KBackupProxyLocal* (*)(const char*)>(dlsym(library, "_Z19CreateLocalProxyDirPKc"));
  auto* backup = reinterpret_cast<unsigned int (*)(CBackupInfo*, bool)>(dlsym(library, "DiskBackup_FileBased"));
  if (proxy == nullptr || backup == nullptr) return false;
  const std::unique_ptr<rio_dir> dir(proxy(""));
  const std::basic_string<unsigned short> archive = Wide("/nonexistent-kestrom-unload/A.kst");
  const std::basic_string<unsigned short> source = Wide("/nonexistent-kestrom-unload/source/");
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = archive.c_str();
  info.sourcePath = source.c_str();
  return dir != nullptr && backup(&info, false) == 17;
}

}  // namespace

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
    if (call && !FailingFileCall(library)) {
      std::fprintf(stderr, "the file backup of a source that is not there did not end 17\n");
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
