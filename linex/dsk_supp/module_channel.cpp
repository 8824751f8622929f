#include "linex/dsk_supp/module_channel.h"

#include "linex/dsk_supp/system_root.h"
#include "linex/process.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace dsk_supp {

int ModuleChannel::LoadModule(const std::string& name) { return LinuxEx::LoadModule(name); }

bool ModuleChannel::ModuleLoaded() {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(SystemPath("/proc/modules").c_str(), "re"),
                                             &std::fclose);
  if (!file) return false;
  char line[1024];
  while (std::fgets(line, sizeof(line), file.get())) {
    if (std::strncmp(line, "quillet", 7) == 0) return true;
  }
  return false;
}

int ModuleChannel::Open(const std::string& node) {
  return open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

int ModuleChannel::Ioctl(int fd, unsigned long request, void* argument) {
  return ioctl(fd, request, argument);
}

ssize_t ModuleChannel::Write(int fd, const void* record, std::size_t length) {
  return write(fd, record, length);
}

int ModuleChannel::Close(int fd) { return close(fd); }

namespace module_channel_cpp { namespace {
ModuleChannel*& InstalledChannel() {
  static ModuleChannel* installed = nullptr;
  return installed;
}
} }  // namespace module_channel_cpp

ModuleChannel& GetModuleChannel() {
  static ModuleChannel kernel;
  ModuleChannel* installed = module_channel_cpp::InstalledChannel();
  return installed ? *installed : kernel;
}

void SetModuleChannel(ModuleChannel* channel) { module_channel_cpp::InstalledChannel() = channel; }

}  // namespace dsk_supp
