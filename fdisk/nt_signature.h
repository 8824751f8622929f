#pragma once

// The NT disk signature of an MBR disk (the u32 at byte 440 of sector 0):
// reading it into the disk, refreshing it, and drawing and writing a new
// one for a disk that has none.

#include "common/error.h"

class stddisk;

constexpr unsigned int kNtSignatureNoDiskCode = 0x10001C;
constexpr unsigned int kNtSignatureReadCode = 0x10001D;
constexpr unsigned int kNtSignatureDisableCode = 0x10001E;

// Reads sector 0, optionally records the first unsupported partition type
// of the MBR, and takes the signature.
Common::Error RefreshStatusInfo(stddisk* disk, bool unsupported);
// Takes the signature from `mbr`, the disk's sector 0 as the caller read or
// wrote it (at least 512 bytes); a disk whose signature is invalid is
// disabled.
Common::Error RefreshNtSignatureInt(stddisk* disk, const unsigned char* mbr);
// The disk's signature; an invalid one is replaced by a fresh one written
// to the MBR, unless the disk belongs to a composite volume or is a GPT
// disk. True when the signature handed out is valid on the disk.
bool SmartGetNtSignature(stddisk* disk, unsigned int& signature);
