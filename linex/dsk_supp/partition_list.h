#pragma once

// The kernel's partition list, read once for every user: a header line, a
// blank line, then one device a line, "major minor #blocks name" in
// decimal, blank-separated (the kernel prints it with "%4d  %7d %10llu %s").
// The list may also be a file the host wrote in its place, so nothing in it
// is taken on trust: a line that is not a whole device line is no device.

#include <functional>
#include <string>
#include <string_view>

namespace dsk_supp {

struct PartitionListEntry {
  unsigned int major = 0;
  unsigned int minor = 0;
  // In KiB; at most INT64_MAX, so that the 512-byte sectors (twice as many)
  // fit 64 bits.
  unsigned long long blocks = 0;
  std::string name;
};

// The device line `line` is (its newline may be there), or false for the
// header, a blank or any line that is not a whole device line: numbers out
// of range, signs or other bases than decimal, no name.
bool ParsePartitionListLine(std::string_view line, PartitionListEntry& entry);

enum class PartitionListRead { kRead, kCannotOpen, kCannotRead };

// Calls `each` for every line of the list at `path` in order, of any
// length, without its newline, with the device it is or null; `each`
// returns false to stop. kCannotOpen leaves errno as the open left it.
PartitionListRead ForEachPartitionListLine(
    const std::string& path, const std::function<bool(std::string_view line, const PartitionListEntry* device)>& each);

// The devices of the list at `path`, in order: `each` is called for the
// device lines only. False when the list cannot be opened.
bool ForEachPartitionListDevice(const std::string& path,
                                const std::function<bool(const PartitionListEntry& device)>& each);

}  // namespace dsk_supp
