#pragma once

// Queries and changes of the boot pointer that the own boot code follows,
// over the advanced-boot descriptor of a disk's structure.

#include "fdisk/adv_boot_ext.h"

class holder;
class stddisk;

// Fills the record from the descriptor of the disk whose MBR holds a
// pointer into [start, start + size) of disk (record kind 0: the BIOS boot
// disk's pointer to this disk; kind 1: this disk's own pointer to drive
// 0x80, none when own and the disk is drive 0x80), or clears it.
void AdvBootGet(adv_boot_ext& record, stddisk* disk, unsigned long long start, unsigned long long size, bool own);
void AdvBootGet(adv_boot_ext& record, const holder& h, bool own);
// True when the BIOS boot disk's pointer leads into the holder.
bool AdvBootIs(const holder& h);
// Stores the record as its disk's descriptor (with the own record and the
// own boot code) and, unless deferred, writes the MBR (into buffer when one
// is given).
void AdvBootSet(adv_boot_ext& record, bool defer, void* buffer);
// Clears a present pointer and stores the cleared record.
void AdvBootRemove(adv_boot_ext& record, bool defer);
// Removes every pointer that leads into the holder.
void AdvBootRemoveFromHolder(const holder& h, bool defer);
