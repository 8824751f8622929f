// Dynamic-disk database records: any fragment bytes either are refused or
// decode to a record whose encoding is stable: packed, decoded again and
// packed once more, it gives the same bytes, and every decode stays inside
// the fragments it was given.
//
// Input: the record's fragments (cut to whole 128-byte fragments, at least
// one).

#include <cstring>
#include <vector>

#include "fdisk/ver2c/ldm/record.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fdisk::LdmLogOff();
  const std::size_t fragments = size / Fdisk::kLdmFragmentSize;
  if (fragments == 0 || fragments > 64) return 0;
  Fdisk::LdmRecord record(static_cast<unsigned int>(fragments));
  std::memcpy(record.blocks.data(), data, fragments * Fdisk::kLdmFragmentSize);
  if (!record.UnpackRecord()) return 0;

  const unsigned int sized = record.GetPackSizeRecord();
  record.PackRecord();
  FUZZ_CHECK(record.blockCount == sized);
  FUZZ_CHECK(record.blocks.size() >= sized * Fdisk::kLdmFragmentSize);

  Fdisk::LdmRecord again(sized);
  std::memcpy(again.blocks.data(), record.blocks.data(), sized * Fdisk::kLdmFragmentSize);
  FUZZ_CHECK(again.UnpackRecord());
  FUZZ_CHECK(again.rid == record.rid && again.kind == record.kind);
  const std::vector<unsigned char> first(record.blocks.begin(), record.blocks.begin() + sized * Fdisk::kLdmFragmentSize);
  again.PackRecord();
  FUZZ_CHECK(again.blockCount == sized);
  FUZZ_CHECK(std::vector<unsigned char>(again.blocks.begin(), again.blocks.begin() + sized * Fdisk::kLdmFragmentSize) ==
             first);
  return 0;
}
