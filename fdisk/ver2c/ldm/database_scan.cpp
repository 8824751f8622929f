#include "fdisk/ver2c/ldm/database_scan.h"

#include <cstring>
#include <map>
#include <utility>

#include "common/endian.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {

bool LdmVblkHeader::DecodeFrom(const unsigned char* block, std::size_t length) {
  if (block == nullptr || length < 0x14) return false;
  signature = std::memcmp(block, "VBLK", 4) == 0;
  recordId = Common::LoadBE32(block + 8);
  fragment = Common::LoadBE16(block + 0x0C);
  fragments = Common::LoadBE16(block + 0x0E);
  status = Common::LoadBE16(block + 0x10);
  kind = block[0x13] & 0x0F;
  return true;
}

LdmDatabaseScan LdmScanDatabase(unsigned int lastBlock, unsigned int areaBlocks, const LdmReadVblk& read) {
  LdmDatabaseScan scan;
  if (areaBlocks <= kLdmFirstVblk) return scan;
  unsigned int end = lastBlock;
  if (end >= areaBlocks) {
    LdmLogFast("Database last block %x is past the database area (%x blocks)", lastBlock, areaBlocks);
    end = areaBlocks - 1;
  }
  if (end < kLdmFirstVblk) return scan;

  // Every block once, then the fragments found through an index: the area
  // is bounded, a fragment search per record over the whole area is not.
  const unsigned int count = end - kLdmFirstVblk + 1;
  std::vector<unsigned char> data(static_cast<std::size_t>(count) * kLdmVblkSize);
  std::vector<bool> readable(count, false);
  std::vector<LdmVblkHeader> headers(count);
  std::map<std::pair<unsigned int, unsigned int>, unsigned int> fragmentAt;
  for (unsigned int i = 0; i < count; ++i) {
    unsigned char* block = data.data() + static_cast<std::size_t>(i) * kLdmVblkSize;
    if (read(kLdmFirstVblk + i, block).Failed()) {
      LdmLogFast("  Error read record %x", kLdmFirstVblk + i);
      continue;
    }
    readable[i] = true;
    headers[i].DecodeFrom(block, kLdmVblkSize);
    if (headers[i].signature && headers[i].fragments != 0)
      fragmentAt.emplace(std::make_pair(headers[i].recordId, static_cast<unsigned int>(headers[i].fragment)), i);
  }

  for (unsigned int i = 0; i < count; ++i) {
    const LdmVblkHeader& h = headers[i];
    if (!readable[i] || !h.signature || h.fragments == 0) continue;
    const unsigned int number = kLdmFirstVblk + i;
    LdmLogFast("Scanning Records %x", number);
    scan.lastUsedBlock = number;
    if (h.fragment != 0 || h.status != 0 || h.kind < 1 || h.kind > 5) continue;
    LdmLogFast("  Accept Record");
    LdmRawRecord record;
    record.firstBlock = number;
    record.kind = h.kind;
    const unsigned char* first = data.data() + static_cast<std::size_t>(i) * kLdmVblkSize;
    record.blocks.assign(first, first + kLdmVblkSize);
    if (h.fragments > 1) {
      LdmLogFast("  Multiple record, len = %d", h.fragments);
      bool whole = true;
      // Grown per fragment found, so a count no blocks back costs nothing.
      for (unsigned int k = 1; k < h.fragments; ++k) {
        auto found = fragmentAt.find({h.recordId, k});
        if (found == fragmentAt.end()) {
          LdmLogFast("  Fragment %x of record %x not found", k, h.recordId);
          whole = false;
          break;
        }
        const unsigned char* part = data.data() + static_cast<std::size_t>(found->second) * kLdmVblkSize;
        record.blocks.insert(record.blocks.end(), part, part + kLdmVblkSize);
      }
      if (!whole) continue;
    } else {
      LdmLogFast("  Single record found");
    }
    scan.records.push_back(std::move(record));
  }
  return scan;
}

}  // namespace Fdisk
