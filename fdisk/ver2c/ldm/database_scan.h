#pragma once

// The scan of a group's database blocks (VBLKs): which 128-byte blocks hold
// the first fragment of a live record, and the record's other fragments
// gathered behind it. Block numbers count 128-byte blocks from the start of
// the database header (VMDB), which fills blocks 0 to 3.

#include <cstddef>
#include <functional>
#include <vector>

#include "common/error.h"

namespace Fdisk {

constexpr unsigned int kLdmVblkSize = 128;
constexpr unsigned int kLdmFirstVblk = 4;

// What the scan reads of a block's header (numbers big-endian).
struct LdmVblkHeader {
  bool signature = false;  // "VBLK" at byte 0
  unsigned int recordId = 0;       // byte 8: ties the fragments of a record
  unsigned short fragment = 0;     // byte 0x0C
  unsigned short fragments = 0;    // byte 0x0E
  unsigned short status = 0;       // byte 0x10: 0 for a live record
  unsigned int kind = 0;           // low four bits of byte 0x13

  // False when fewer than 0x14 bytes are given.
  bool DecodeFrom(const unsigned char* block, std::size_t length);
};

struct LdmRawRecord {
  unsigned int firstBlock = 0;
  unsigned int kind = 0;
  // The record's fragments in order, 128 bytes each.
  std::vector<unsigned char> blocks;
};

struct LdmDatabaseScan {
  std::vector<LdmRawRecord> records;
  // The last block that held a VBLK; 0 when none did.
  unsigned int lastUsedBlock = 0;
};

// Reads one 128-byte block into `out`.
using LdmReadVblk = std::function<Common::Error(unsigned int block, unsigned char* out)>;

// Scans blocks 4 to `lastBlock`, the header's last block number, but never
// past `areaBlocks`, the number of blocks the database area holds: the
// header's number is outside input, and a larger one is traced as damage.
// Each block is read once; a record whose fragment cannot be found is
// traced and dropped, and the scan goes on.
LdmDatabaseScan LdmScanDatabase(unsigned int lastBlock, unsigned int areaBlocks, const LdmReadVblk& read);

}  // namespace Fdisk
