// The HFS+ volume engine's readers of disk bytes: the three B-tree keys and
// a name built from the input, then a bitmap of the input's bytes put
// through marks, frees and searches that the input chooses. Damage is a
// file error (0x4000D or 0x4000E), never a crash or a read past the input;
// after every change the bitmap's free-area index matches its bits.

#include <cstring>
#include <span>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_bitmap.h"
#include "file/filesys/hfsplus/hfsplus_keys.h"
#include "fuzz/fuzz.h"

namespace {

bool IsDamage(const Common::Error& e) { return e.GetCode() == 0x4000D || e.GetCode() == 0x4000E; }

void Keys(std::span<const unsigned char> bytes) {
  try {
    const hfsplus::CatalogFileCaseInsensitiveKey key(bytes);
    FUZZ_CHECK(key.Size() <= bytes.size() && key.Size() <= hfsplus::kCatalogKeyMaxBytes);
    FUZZ_CHECK(key == key && !(key < key));
    FUZZ_CHECK(key.NameString().Length() == key.NameLength());
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsDamage(e));
  }
  try {
    const hfsplus::AttributeFileCaseSensitiveKey key(bytes);
    FUZZ_CHECK(key.Size() <= bytes.size() && key.Size() <= hfsplus::kAttributeKeyMaxBytes);
    FUZZ_CHECK(key.NameLength() <= hfsplus::kMaxAttributeNameUnits);
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsDamage(e));
  }
  try {
    const hfsplus::ExtentsOverflowFileKey key(bytes);
    FUZZ_CHECK(key.Size() <= bytes.size() && key.Size() <= hfsplus::kExtentKeyBytes);
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsDamage(e));
  }
  try {
    const hfsplus::HFSPlusString name(hfsplus::DecodePrefix<hfsplus::tHFSUniStr255>(bytes));
    FUZZ_CHECK(name.Length() <= hfsplus::kMaxNameUnits);
    FUZZ_CHECK(name.ToHost().size() <= name.Length());
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsDamage(e));
  }
}

void CheckIndex(const hfsplus::Bitmap& map) {
  std::vector<hfsplus::BlockArea> runs;
  for (unsigned int b = 0; b < map.BitCount();) {
    if (map[b]) {
      ++b;
      continue;
    }
    unsigned int e = b;
    while (e + 1 < map.BitCount() && !map[e + 1]) ++e;
    // Block 0 alone drops out of the index.
    if (e != 0) runs.emplace_back(b, e);
    b = e + 1;
  }
  FUZZ_CHECK(map.FreeAreas() == runs);
}

void Bitmaps(Fuzz::Input& in) {
  const unsigned int bits = 1 + (in.Word() & 0x0FFF);
  const unsigned int operations = in.Byte() & 0x3F;
  std::vector<unsigned char> ops;
  for (unsigned int i = 0; i < operations * 5; ++i) ops.push_back(in.Byte());
  const std::string rest = in.Rest();
  std::unique_ptr<hfsplus::Bitmap> map;
  try {
    map = std::make_unique<hfsplus::Bitmap>(rest.empty() ? nullptr : reinterpret_cast<const unsigned char*>(rest.data()),
                                            static_cast<unsigned int>(rest.size()), bits);
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsDamage(e));
    return;
  }
  CheckIndex(*map);
  for (unsigned int i = 0; i < operations; ++i) {
    const unsigned char* op = ops.data() + 5 * i;
    const unsigned int first = Common::LoadLE16(op + 1) % (bits + 8);
    const unsigned int last = first + op[3] % 40;
    const hfsplus::BlockArea area(first, last);
    try {
      switch (op[0] % 4) {
        case 0:
          map->Set(area, true);
          break;
        case 1:
          map->Set(area, false);
          break;
        case 2: {
          const hfsplus::BlockArea found = map->FindFreeArea(1 + op[4] % 32, area);
          FUZZ_CHECK(found.IsEmpty() || found.IntersectionWith(area, hfsplus::AreaTouch::kShared) == found);
          if (!found.IsEmpty())
            for (unsigned int b = found.First(); b <= found.Last(); ++b) FUZZ_CHECK(!(*map)[b]);
          break;
        }
        default: {
          const hfsplus::BlockArea found = map->FindFreeArea(area);
          FUZZ_CHECK(found.IsEmpty() || found.IntersectionWith(area, hfsplus::AreaTouch::kShared) == found);
          break;
        }
      }
    } catch (const Common::Error& e) {
      FUZZ_CHECK(IsDamage(e));
      // A refused mark may leave bits set before the failing byte; the
      // owner reloads the bits, which may themselves be refused.
      try {
        map->Initialize();
      } catch (const Common::Error& again) {
        FUZZ_CHECK(IsDamage(again));
        return;
      }
    }
    CheckIndex(*map);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Keys(std::span<const unsigned char>(data, size));
  Fuzz::Input in(data, size);
  Bitmaps(in);
  return 0;
}
