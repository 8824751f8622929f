#pragma once

// The model the operation-list target loads its texts onto, and the seed
// writer saves its texts from: one emulated computer over a small image
// with three primary partitions, written once into the temporary folder.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/env.h"
#include "common/text.h"
#include "da_api/da_interface.h"
#include "testing/file_emulated_reader.h"

namespace Fuzz {

// Writes are recorded; the local machine stays out.
constexpr unsigned int kOpListStartup = 0x1310;

inline const std::string& OpListImage() {
  // Removed again when the process ends.
  struct Image {
    std::string path;
    ~Image() { ::unlink(path.c_str()); }
  };
  static const Image image{[] {
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base && *base ? base : "/tmp") + "/kestrom-op-list-" + std::to_string(::getpid()) +
                       ".img";
    std::vector<unsigned char> bytes(4 << 20);
    unsigned char* mbr = bytes.data();
    const unsigned char types[3] = {0x06, 0x07, 0x83};
    for (int i = 0; i < 3; ++i) {
      unsigned char* entry = mbr + 446 + 16 * i;
      entry[4] = types[i];
      Common::StoreLE32(entry + 8, 2048u * (i + 1));
      Common::StoreLE32(entry + 12, 2048u);
    }
    Common::StoreLE32(mbr + 440, 0x4b65f001u);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return name;
  }()};
  return image.path;
}

// Starts the engine and opens the model; the emulated computer's id.
inline unsigned int OpenOpListModel() {
  (void)Common::SetEnvVariable(Common::Utf8ToWString("KESTROM_PROC_PARTITIONS_LOCATION").c_str(),
                               Common::Utf8ToWString("/dev/null").c_str());
  DaStartup(kOpListStartup);
  auto* reader = new Testing::FileEmulatedComputerReader({OpListImage()}, Testing::FileEmulatedComputerReader::Options{});
  DaSetProperty(prop_open_emulated, reinterpret_cast<unsigned long long>(reader));
  return static_cast<unsigned int>(DaGetProperty(prop_computer));
}

inline void CloseOpListModel() { DaCleanup(); }

}  // namespace Fuzz
