// The executable readers over any bytes: the file version of the version
// resource and the machine of the PE header. Every input gives an answer,
// never a read outside the file, a large allocation or an endless walk;
// a version read is the one stored in the fixed file information that the
// reader found inside the file.
//
// Input: the file.

#include <string>

#include "fuzz/fuzz.h"
#include "products/kiv/cfg_os/pe_info.h"
#include "products/kiv/cfg_os/platform.h"
#include "testing/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    Testing::MemoryFile file(bytes);
    unsigned int major = 0, minor = 0;
    if (GetPeVer(&file, major, minor)) {
      // The signature and the version stand in the file, 8 and 10 bytes on.
      const std::string signature("\xBD\x04\xEF\xFE", 4);
      bool seen = false;
      auto word = [&](std::size_t at) {
        return static_cast<unsigned int>(static_cast<unsigned char>(bytes[at])) |
               static_cast<unsigned int>(static_cast<unsigned char>(bytes[at + 1])) << 8;
      };
      for (std::size_t at = bytes.find(signature); at != std::string::npos && !seen; at = bytes.find(signature, at + 1))
        seen = at + 12 <= size && word(at + 10) == major && word(at + 8) == minor;
      if (!seen) Fuzz::Fail("a version not stored in the file", __FILE__, __LINE__);
    }
  }
  {
    Testing::MemoryFile file(bytes);
    const int platform = GetSystemPlatformOfFile(&file);
    if (platform < kPlatformUnknown || platform > kPlatformX64) Fuzz::Fail("an unknown platform code", __FILE__, __LINE__);
    if (platform != kPlatformUnknown && (size < 64 || bytes.compare(0, 2, "MZ") != 0))
      Fuzz::Fail("a platform without a DOS header", __FILE__, __LINE__);
  }
  return 0;
}
