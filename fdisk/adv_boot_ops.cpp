#include "fdisk/adv_boot_ops.h"

#include "fdisk/computer.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"

void AdvBootGet(adv_boot_ext& record, stddisk* disk, unsigned long long start, unsigned long long size, bool own) {
  if (!disk) return;
  unsigned char wanted = 0;
  if (record.kind == 0) {
    record.disk = GetBiosBootDisk(disk);
    wanted = disk->GetBiosNumber();
  } else {
    record.disk = (own && disk->HasBiosNumber() && disk->GetBiosNumber() == 0x80) ? nullptr : disk;
    wanted = 0x80;
  }
  const adv_boot* descriptor = record.disk ? record.disk->GetMbrExt() : nullptr;
  if (descriptor && record.disk->IsMbrExt() && descriptor->drive == wanted &&
      AreCrossed(descriptor->sector, 1, start, size)) {
    record.sector = descriptor->sector;
    record.drive = descriptor->drive;
    record.byte1 = descriptor->byte1;
    record.byte2 = descriptor->byte2;
    record.writeBootCode = descriptor->writeBootCode;
    return;
  }
  record.adv_boot::Clear();
}

void AdvBootGet(adv_boot_ext& record, const holder& h, bool own) {
  AdvBootGet(record, h.GetDisk(), h.GetStart(), h.GetSize(), own);
}

bool AdvBootIs(const holder& h) {
  adv_boot_ext record;
  record.kind = 0;
  AdvBootGet(record, h, false);
  return record.sector != 0 && record.drive != 0;
}

void AdvBootSet(adv_boot_ext& record, bool defer, void* buffer) {
  stddisk* disk = record.disk;
  if (!disk) return;
  record.writeBootCode = 1;
  disk->SetMbrExtFlag(true);
  if (adv_boot* descriptor = disk->GetMbrExt()) *descriptor = static_cast<const adv_boot&>(record);
  if (defer) return;
  if (holder* mbr = disk->GetMbr(kPSCurrent)) {
    if (buffer) {
      mbr->SetWriteBuffer(buffer);
    } else {
      mbr->SetWriteFlag(true);
    }
  }
  if (da_computer* computer = disk->GetComputer()) (void)TreeOperation(computer, true, disk, tree_operation_plain);
}

void AdvBootRemove(adv_boot_ext& record, bool defer) {
  if (record.sector == 0 || record.drive == 0) return;
  record.adv_boot::Clear();
  AdvBootSet(record, defer, nullptr);
}

void AdvBootRemoveFromHolder(const holder& h, bool defer) {
  adv_boot_ext fromBootDisk;
  fromBootDisk.kind = 0;
  AdvBootGet(fromBootDisk, h, false);
  adv_boot_ext own;
  own.kind = 1;
  AdvBootGet(own, h, true);
  AdvBootRemove(fromBootDisk, defer);
  AdvBootRemove(own, defer);
}
