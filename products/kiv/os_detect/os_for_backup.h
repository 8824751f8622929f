#pragma once

// The backup and restore operations' door to the detection: the operating
// systems of one engine computer as plain records with engine partition
// ids, and whether an offline Windows is a server edition. The detection
// walks the engine through its global properties; every entry point saves
// the ones it moves and gives them back.

#include <list>

#include "common/text.h"

struct operating_system {
  Common::WString name;
  unsigned long long boot_partition = 0;
  unsigned long long system_partition = 0;
  Common::WString system_root;
  unsigned int os_type = 0;
};

// No point in time: 32 bits of ones, not a 64-bit all-ones value.
constexpr unsigned long long kNoPointInTime = 0xFFFFFFFFull;

namespace kiv {

// Saves (and gives back, in the reverse order) archive_pit_cur, computer,
// cur_disk, begin, sort_letters and sort_numbers on the engine's stack.
void PushDaProperties();
void PopDaProperties();
// Appends the systems of the computer; saves nothing.
void DetectOperatingSystems(unsigned long long computer, unsigned long long pit, std::list<operating_system>& out);
// Installs the detection's list of systems into the operations' seam
// (processor/backup/os_detection.h); done at load, and again by a static
// link that keeps this file only when something calls it.
void InstallSystemsLister();

}  // namespace kiv

void DetectOperatingSystemsOnComputer(unsigned long long computer, unsigned long long pit,
                                      std::list<operating_system>& out);
void DetectOperatingSystemsOnComputer(unsigned long long computer, std::list<operating_system>& out);
void DetectOperatingSystemsOnComputerContainsPartition(unsigned long long partition, std::list<operating_system>& out);
void DetectOperatingSystemsOnComputerContainsDisk(unsigned long long disk, std::list<operating_system>& out);

// Whether the Windows under `systemRoot` of the partition is a server
// edition (ProductType "ServerNT" or "LanmanNT"); false for every failure.
bool IsWinntServer(unsigned long long partition, const unsigned short* systemRoot);
