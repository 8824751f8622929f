#pragma once

// Small disk images written sector by sector, for the GRUB on-disk tests.

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/endian.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "testing/cat.h"
#include "testing/temp_dir.h"

namespace GrubTest {

using Sector = std::array<unsigned char, 512>;

// A stage1 boot sector pointing at `stageSector`, loaded at `segment`, with
// "GRUB " at `grubAt` (0: left out).
inline Sector Stage1(unsigned int stageSector, unsigned int segment, unsigned int grubAt = 0x17E) {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x48;
  s[2] = 0x90;
  s[0x40] = 0x80;
  Common::StoreLE32(s.data() + 0x44, stageSector);
  Common::StoreLE16(s.data() + 0x48, static_cast<unsigned short>(segment));
  if (grubAt) std::memcpy(s.data() + grubAt, "GRUB ", 5);
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
  return s;
}

// A stage's first sector holding the block list, first entry at the end.
inline Sector BlockList(const std::vector<kiv::grub_stage_extent>& extents) {
  Sector s{};
  unsigned int at = 0x1F8;
  for (const kiv::grub_stage_extent& e : extents) {
    e.Encode(s.data() + at);
    if (at == 0) break;
    at -= 8;
  }
  return s;
}

// A stage2 header sector: EA 70 82, stage_id 0, the version and then the
// raw bytes after its zero byte.
inline Sector Stage2Header(const std::string& afterVersion, unsigned char stageId = 0, unsigned char jump2 = 0x82) {
  Sector s{};
  s[0] = 0xEA;
  s[1] = 0x70;
  s[2] = jump2;
  s[0x10] = stageId;
  const std::string text = Testing::Cat(std::string_view("0.97", 5), afterVersion);
  std::memcpy(s.data() + 0x12, text.data(), std::min<size_t>(text.size(), 512 - 0x12));
  return s;
}

inline void PutSector(const std::string& image, unsigned long long sector, const Sector& s) {
  Testing::WriteFile(image, static_cast<size_t>(sector * 512), std::vector<unsigned char>(s.begin(), s.end()));
}

}  // namespace GrubTest
