#include "products/kiv/cfg_os/platform.h"

#include <memory>

#include "common/endian.h"
#include "file/file.h"
#include "products/kiv/cfg_os/relative_path.h"

namespace platform_cpp { namespace {

bool PlatformReadExactly(i_file* file, void* buffer, unsigned long length) {
  unsigned long done = 0;
  file->Read(buffer, length, done);
  return !file->IsErrorPending() && done == length;
}

} }  // namespace platform_cpp

int GetSystemPlatformOfFile(i_file* file) {
  if (!file) return kPlatformUnknown;
  unsigned char dos[64];
  if (!platform_cpp::PlatformReadExactly(file, dos, sizeof(dos)) || Common::LoadLE16(dos) != 0x5A4D) return kPlatformUnknown;
  const unsigned int p = Common::LoadLE32(dos + 0x3C);
  if (p < sizeof(dos)) return kPlatformUnknown;
  // Only the 6 bytes at p are wanted; the bytes before them are skipped by
  // seeking when the file can, so a huge p costs no memory.
  if (auto* random = dynamic_cast<raccess_file*>(file)) {
    const long long size = random->Size();
    if (random->IsErrorPending() || size < 0 || static_cast<unsigned long long>(p) + 6 > static_cast<unsigned long long>(size))
      return kPlatformUnknown;
    random->Seek(p);
    if (random->IsErrorPending()) return kPlatformUnknown;
  } else {
    unsigned char skip[4096];
    unsigned long long left = p - sizeof(dos);
    while (left > 0) {
      const unsigned long step = left < sizeof(skip) ? static_cast<unsigned long>(left) : sizeof(skip);
      if (!platform_cpp::PlatformReadExactly(file, skip, step)) return kPlatformUnknown;
      left -= step;
    }
  }
  unsigned char pe[6];
  if (!platform_cpp::PlatformReadExactly(file, pe, sizeof(pe)) || Common::LoadLE32(pe) != 0x00004550) return kPlatformUnknown;
  switch (Common::LoadLE16(pe + 4)) {
    case 0x14C:
      return kPlatformX86;
    case 0x200:
      return kPlatformIa64;
    case 0x8664:
      return kPlatformX64;
    default:
      return kPlatformUnknown;
  }
}

int GetSystemPlatform(i_dir* windows) {
  std::unique_ptr<i_dir> system32 = kiv::cfg_os_detail::OpenRelativeDir(windows, Common::ToWString(u"System32"));
  if (!system32) return kPlatformUnknown;
  std::unique_ptr<i_file> file(system32->OpenI(Common::ToWString(u"ntdll.dll").c_str(), false));
  if (!file) {
    (void)system32->GetError();  // the answer is 0
    return kPlatformUnknown;
  }
  return GetSystemPlatformOfFile(file.get());
}

int GetSystemPlatform(i_dir* root, const unsigned short* systemRoot) {
  std::unique_ptr<i_dir> windows =
      kiv::cfg_os_detail::OpenRelativeDir(root, systemRoot ? Common::WString(systemRoot) : Common::WString());
  if (!windows) return kPlatformUnknown;
  return GetSystemPlatform(windows.get());
}
