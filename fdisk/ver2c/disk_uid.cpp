#include "fdisk/ver2c/disk_uid.h"

#include "common/text_table.h"

namespace Fdisk {

const unsigned short* GetInterfaceTypeName(HDInterfaceType type) {
  switch (type) {
    case HDInterfaceScsi: return TEXT_PROP_SCSI;
    case HDInterfaceAtapi: return TEXT_PROP_ATAPI;
    case HDInterfaceAta: return TEXT_PROP_ATA;
    case HDInterface1394: return TEXT_PROP_1394;
    case HDInterfaceSsa: return TEXT_PROP_SSA;
    case HDInterfaceFibre: return TEXT_PROP_FIBRE;
    case HDInterfaceUsb: return TEXT_PROP_USB;
    case HDInterfaceRaid: return TEXT_PROP_RAID;
    case HDInterfaceIscsi: return TEXT_PROP_ISCSI;
    case HDInterfaceSas: return TEXT_PROP_SAS;
    case HDInterfaceSata: return TEXT_PROP_SATA;
    case HDInterfaceUnknown: break;
  }
  return TEXT_UNKNOWN_IFACE;
}

}  // namespace Fdisk
