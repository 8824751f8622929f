#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_keys.h"
#include "resizer/hfsplus/btree_node.h"

// The imaging editor's keys and the driver's load a key from a node through
// one check: both take the same stored keys and refuse the same damage, each
// in its own words ("Invalid record key", or 0x4000D naming the key).
namespace hfsplus_key_faces_test {

std::string ImagingError(char shape, const std::vector<unsigned char>& stored, std::vector<unsigned char>& bytes) {
  try {
    if (shape == 'c') {
      const resizer::hfsplus::CatalogFileKey k(stored.data(), static_cast<unsigned int>(stored.size()),
                                               hfsplus::kCompareCaseFolding);
      bytes.assign(k.Bytes(), k.Bytes() + k.Size());
    } else if (shape == 'a') {
      const resizer::hfsplus::AttributeFileKey k(stored.data(), static_cast<unsigned int>(stored.size()));
      bytes.assign(k.Bytes(), k.Bytes() + k.Size());
    } else {
      const resizer::hfsplus::ExtentsOverflowFileKey k(stored.data(), static_cast<unsigned int>(stored.size()));
      bytes.assign(k.Bytes(), k.Bytes() + k.Size());
    }
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    return std::string(text.begin(), text.end());
  }
  return "";
}

std::string DriverError(char shape, const std::vector<unsigned char>& stored, std::vector<unsigned char>& bytes,
                        unsigned int& code) {
  code = 0;
  const std::span<const unsigned char> span(stored.data(), stored.size());
  try {
    if (shape == 'c') {
      const hfsplus::CatalogFileKey k(span);
      bytes.assign(k.Bytes(), k.Bytes() + k.Size());
    } else if (shape == 'a') {
      const hfsplus::AttributeFileKey k(span);
      bytes.assign(k.Bytes(), k.Bytes() + k.Size());
    } else {
      const hfsplus::ExtentsOverflowFileKey k(span);
      bytes.assign(k.Bytes(), k.Bytes() + k.Size());
    }
  } catch (const Common::Error& e) {
    code = e.GetCode();
    const Common::WString text = e.GetText();
    return std::string(text.begin(), text.end());
  }
  return "";
}

TEST(HfsKeyFaces, BothKeyHoldersTakeAndRefuseTheSameStoredKeys) {
  struct Case {
    const char* what;
    char shape;  // c catalog, a attribute, e extents
    std::vector<unsigned int> words;  // key length, then the 16-bit fields that follow
    std::size_t size;
    bool sound;
  };
  const Case cases[] = {
      {"catalog key", 'c', {12, 0, 16, 3, 'a', 'b', 'c'}, 14, true},
      {"catalog thread key", 'c', {6, 0, 16, 0}, 8, true},
      {"catalog name past its key", 'c', {10, 0, 16, 3, 'a', 'b', 'c'}, 14, false},
      {"catalog key past its source", 'c', {40, 0, 16, 3}, 30, false},
      {"catalog name of 256 units", 'c', {516, 0, 16, 256}, 518, false},
      {"attribute key", 'a', {20, 0, 0, 20, 0, 0, 3, 'x', 'y', 'z'}, 22, true},
      {"attribute key of 127 units", 'a', {266, 0, 0, 20, 0, 0, 127}, 268, true},
      {"attribute name of 128 units", 'a', {266, 0, 0, 20, 0, 0, 128}, 268, false},
      // An attribute name running past its key would be read from what
      // follows the key in the node.
      {"attribute name past its key", 'a', {20, 0, 0, 20, 0, 0, 8, 'x', 'y', 'z'}, 40, false},
      {"attribute key shorter than its fields", 'a', {8, 0, 0, 20, 0}, 10, false},
      {"extents key", 'e', {10, 0xFF00, 0, 30, 0, 8}, 12, true},
      // The extents tree's keys are fixed: a shorter one lacks its file ID
      // or start block, which would read as zeros.
      {"extents key of length 6", 'e', {6, 0, 0, 30}, 12, false},
      {"extents key of length 0", 'e', {0}, 12, false},
      {"extents key of length 11", 'e', {11, 0, 0, 30, 0, 0}, 13, false},
      {"extents key past its source", 'e', {10, 0, 0, 30}, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> stored(c.size, 0);
    for (std::size_t i = 0; i < c.words.size() && 2 * i + 1 < stored.size(); ++i)
      Common::StoreBE16(stored.data() + 2 * i, static_cast<std::uint16_t>(c.words[i]));
    std::vector<unsigned char> imaging, driver;
    unsigned int code = 0;
    const std::string imagingError = ImagingError(c.shape, stored, imaging);
    const std::string driverError = DriverError(c.shape, stored, driver, code);
    if (c.sound) {
      EXPECT_EQ(imagingError, "");
      EXPECT_EQ(driverError, "");
      EXPECT_EQ(imaging, driver);
      const std::size_t size = Common::LoadBE16(stored.data()) + 2u;
      EXPECT_EQ(imaging, std::vector<unsigned char>(stored.begin(), stored.begin() + static_cast<long>(size)));
      continue;
    }
    EXPECT_EQ(imagingError, "Internal error: Invalid record key");
    EXPECT_EQ(code, 0x4000Du);
    const std::string kind = c.shape == 'c' ? "catalog key" : c.shape == 'a' ? "attribute key" : "extents key";
    EXPECT_NE(driverError.find(kind), std::string::npos) << driverError;
  }
}

}  // namespace hfsplus_key_faces_test
