#pragma once

// Error codes of the classic disk model (module 0x10).

namespace ClassicError {

constexpr unsigned int kBaseSbGetDiskCnt = 0x100001;
constexpr unsigned int kZeroSectorSize = 0x100019;
constexpr unsigned int kSectorSizeNotPowerOf2 = 0x10001A;
constexpr unsigned int kSectorBufferMemory = 0x10001B;
constexpr unsigned int kBaseSbGetVolumeCnt = 0x100020;
constexpr unsigned int kBaseVolCreateInt = 0x100023;
constexpr unsigned int kBaseVolDelete = 0x100026;
constexpr unsigned int kBaseVolExtend = 0x100027;
constexpr unsigned int kBaseVolGetWriteCounter = 0x100028;
constexpr unsigned int kBaseVolLockFast = 0x100029;
constexpr unsigned int kBaseVolLockFull = 0x10002A;
constexpr unsigned int kBaseVolTmpUnlock = 0x10002B;
constexpr unsigned int kBaseVolUmount = 0x10002C;
constexpr unsigned int kInternalVolSmartLock = 0x10003A;
constexpr unsigned int kVolSmartLock = 0x10003B;
constexpr unsigned int kVolSmartLockDismount = 0x10003C;
constexpr unsigned int kVolTmpUnlockMixed = 0x10003D;
constexpr unsigned int kVolTmpUnlockLocked = 0x10003E;
constexpr unsigned int kVolCreateWithoutHolder = 0x10006C;
constexpr unsigned int kBaseVolGetFlags = 0x100083;
constexpr unsigned int kBaseVolGetLetter = 0x100084;
constexpr unsigned int kBaseOpInt = 0x1000E1;
constexpr unsigned int kDiskRemoved = 0x1000E2;
// A flush of written sectors that the device refused.
constexpr unsigned int kDiskSync = 0x1000E3;
// Damage found while loading a partition structure (kept as the disk's
// load error; what could be read is listed all the same).
constexpr unsigned int kChainCut = 0x1000E4;
constexpr unsigned int kTableOutside = 0x1000E5;
constexpr unsigned int kPartitionOutside = 0x1000E6;
constexpr unsigned int kEasyVolAccess = 0x1000EA;
// 0x1000E7 to 0x1000E9 and 0x1000EB to 0x1000F1 are the codes of the
// disk-administration layer's disks (da_api/da_errors.h).
constexpr unsigned int kEntryOverflow = 0x1000F2;
constexpr unsigned int kGptEntryDamaged = 0x1000F3;
// Work that needs a part of the partition engine this build does not carry.
constexpr unsigned int kNotImplemented = 0x100401;

}  // namespace ClassicError
