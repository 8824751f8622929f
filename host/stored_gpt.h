#pragma once

// What the host's roads check of a disk's GPT themselves.

#include <string>

class stddisk;

namespace Host {

// What is wrong with the primary GPT of `disk` (the header at LBA 1 after a
// protective MBR, and its entries), in words; nothing when it is sound or
// the disk has no protective MBR. The engine then reads the partitions from
// the backup copy at the disk's end, but a read-back and a restore build
// that copy from the primary.
std::string DamagedPrimaryGpt(stddisk& disk);

}  // namespace Host
