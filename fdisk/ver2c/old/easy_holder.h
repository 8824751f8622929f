#pragma once

// Engine volumes of the couple computer's head layer as holders of the
// classic computer's easy-volume disk: GPT partitions of disks the classic
// reader leaves alone become GptHolders (reused across refreshes when their
// place is unchanged), disk-group free space becomes LdmFreeSpace.

class stddisk;

namespace Fdisk {
class Computer;
class PSPortion;

namespace Old {

// Throws the named-variable errors of the StageID and DiskNumber reads and
// the look-up error of a missing engine disk.
void CreateEasyHolder(Computer* couple, const PSPortion& portion, stddisk* disk);
// The same; a new dynamic-volume holder gets `holderId` (0: a fresh one).
void CreateEasyHolder(Computer* couple, const PSPortion& portion, stddisk* disk, unsigned int holderId);

}  // namespace Old
}  // namespace Fdisk
