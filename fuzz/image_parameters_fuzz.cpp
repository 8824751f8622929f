// The parameter-record decoders of sector images
// (resizer/generic/image_parameters.h) over the input as one record block:
// a partition (with or without its extra parameters), a hard disk, a volume
// group or a format request. Any block is decoded or refused as a damaged
// image or one of a newer version, never read outside or sized from a count
// the block cannot hold; and what was decoded, encoded and decoded again
// encodes to the same bytes.
//
// Input: a selector byte (its value modulo 5 picks the kind), then the block.

#include <vector>

#include "fuzz/fuzz.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/parameters.h"

namespace {

bool IsImageError(const Common::Error& e) {
  return e.GetCode() == resizer::CorruptImage::kCode || e.GetCode() == resizer::UnsupportedImageVersion::kCode;
}

// The block encoded from what `pass` decoded of `block`; false when the
// block was refused.
template <class Pass>
bool Once(const std::vector<unsigned char>& block, Pass pass, std::vector<unsigned char>& out) {
  // One encoding buffer for every input: filling a fresh one each time cost
  // more than the decoders themselves.
  static std::vector<unsigned char> buffer(0x20000);
  unsigned int size = static_cast<unsigned int>(buffer.size());
  const Common::Error read = pass(block, size, buffer.data());
  if (read.Failed()) {
    FUZZ_CHECK(IsImageError(read));
    return false;
  }
  out.assign(buffer.begin(), buffer.begin() + size);
  return true;
}

template <class Pass>
void RoundTrip(const std::vector<unsigned char>& block, Pass pass) {
  std::vector<unsigned char> first;
  std::vector<unsigned char> second;
  // A structure with nothing to store encodes to an empty block, which the
  // record store refuses as malformed: that one has no second pass.
  if (!Once(block, pass, first) || first.empty()) return;
  FUZZ_CHECK(Once(first, pass, second));
  FUZZ_CHECK(second == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 0x40000) return 0;
  const std::vector<unsigned char> block(data + 1, data + size);
  const auto length = [](const std::vector<unsigned char>& b) { return static_cast<unsigned int>(b.size()); };
  // Each lambda decodes `b` and, on success, encodes the result into `out`
  // (`size` its capacity in, the block's length out); the error of either.
  switch (data[0] % 5) {
    case 0:
      RoundTrip(block, [&](const std::vector<unsigned char>& b, unsigned int& room, unsigned char* out) {
        PartitionParameters p;
        Common::Error e = DecodePartitionParameters(b.data(), length(b), p);
        if (e.IsSuccess()) {
          e = EncodePartitionParameters(out, room, p);
          FUZZ_CHECK(e.IsSuccess());
        }
        return e;
      });
      break;
    case 1:
      RoundTrip(block, [&](const std::vector<unsigned char>& b, unsigned int& room, unsigned char* out) {
        PartitionParameters p;
        ExtraPartitionParameters extra;
        Common::Error e = DecodePartitionParameters(b.data(), length(b), p, extra);
        if (e.IsSuccess()) {
          e = EncodePartitionParameters(out, room, p, extra);
          FreeExtraPartitionParameters(extra);
          FUZZ_CHECK(e.IsSuccess());
        }
        return e;
      });
      break;
    case 2:
      RoundTrip(block, [&](const std::vector<unsigned char>& b, unsigned int& room, unsigned char* out) {
        HardDiskParameters d;
        Common::Error e = DecodeHardDiskParameters(b.data(), length(b), d);
        if (e.IsSuccess()) {
          e = EncodeHardDiskParameters(out, room, d);
          FUZZ_CHECK(e.IsSuccess());
        }
        return e;
      });
      break;
    case 3:
      RoundTrip(block, [&](const std::vector<unsigned char>& b, unsigned int& room, unsigned char* out) {
        GroupParameters g;
        Common::Error e = DecodeGroupParameters(b.data(), length(b), g);
        if (e.IsSuccess()) {
          e = EncodeGroupParameters(out, room, g);
          FreeGroupParameters(g);
          FUZZ_CHECK(e.IsSuccess());
        }
        return e;
      });
      break;
    default:
      RoundTrip(block, [&](const std::vector<unsigned char>& b, unsigned int& room, unsigned char* out) {
        FormatParameters f;
        Common::Error e = DecodeFormatParameters(b.data(), length(b), f);
        if (e.IsSuccess()) {
          e = EncodeFormatParameters(out, room, f);
          FreeFormatParameters(f);
          FUZZ_CHECK(e.IsSuccess());
        }
        return e;
      });
      break;
  }
  return 0;
}
