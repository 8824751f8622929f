// The file archive's readers of outside bytes: a block's stream inflated by
// DecompressBlock, and counted strings read from a file. A block never
// grows past the largest block, fails only with a compression-library error
// and leaves nothing behind then; a counted string is read whole or refused
// with a file error, and what it reads writes back as the same bytes.
//
// Input: a mode byte (bits 0-1: the stream type; bit 2: read counted
// strings instead), then the bytes.

#include "archive/compressor.h"
#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/utility.h"
#include "fuzz/fuzz.h"
#include "testing/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input input(data, size);
  const unsigned mode = input.Byte();
  const std::string bytes = input.Take(input.Left());
  if (mode & 4) {
    Testing::MemoryFile file(bytes);
    for (;;) {
      const long long start = file.Position();
      std::string narrow;
      Common::WString wide;
      const bool read = (mode & 1) ? Archive::Utility::ReadStringFromFile(&file, wide)
                                   : Archive::Utility::ReadStringFromFile(&file, narrow);
      if (!read) {
        FUZZ_CHECK(Common::GetModuleCode(file.GetError().GetCode()) == 4);
        break;
      }
      Testing::MemoryFile again;
      const bool wrote = (mode & 1) ? Archive::Utility::WriteStringToFile(&again, wide)
                                    : Archive::Utility::WriteStringToFile(&again, narrow);
      FUZZ_CHECK(wrote);
      FUZZ_CHECK(again.Data() == bytes.substr(static_cast<std::size_t>(start), again.Data().size()));
      FUZZ_CHECK(file.Position() - start == static_cast<long long>(again.Data().size()));
    }
    return 0;
  }
  const auto type = static_cast<Archive::ZlibStrategy::StreamType>(mode % 3);
  Archive::Decompressor decompressor(type);
  Archive::SizedByteArray in;
  in.Append(bytes.data(), bytes.size());
  Archive::SizedByteArray out;
  const Common::Error error = decompressor.DecompressBlock(in, out);
  FUZZ_CHECK(out.Size() <= Archive::kBlockSize);
  if (error.Failed()) {
    FUZZ_CHECK(error.GetCode() == Archive::kZlibFailed);
    FUZZ_CHECK(out.Size() == 0);
  }
  // The decompressor serves the next block after a failure too.
  std::vector<unsigned char> vin(bytes.begin(), bytes.end());
  std::vector<unsigned char> vout;
  FUZZ_CHECK(decompressor.DecompressBlock(vin, vout).GetCode() == error.GetCode());
  FUZZ_CHECK(vout.size() == out.Size());
  return 0;
}
