#pragma once

// The numbered properties through which the disk-administration interface is
// driven, named `prop_<text>` after their texts (`prop_cancel_flag` is
// "cancel_flag"). Numbers without a text are valid properties all the same.

#include "fdisk/da_services.h"

enum da_property : unsigned int {
#define DA_PROPERTY(name, value) prop_##name = value,
#include "da_api/da_properties.def"
#undef DA_PROPERTY
};

// The largest property number.
constexpr unsigned int kDaPropertyLast = 373;

// A bit of the scheme type written to `disk_init`: the new GPT gets no
// reserved partition of the engine's own. A restore that lays a stored
// disk out anew asks for it, so that the target holds the source's
// partitions and nothing else.
constexpr unsigned int kDiskInitWithoutReserved = 0x10000;
// `disk_array_begin` reads the first sector of the current disk's primary
// GPT entry array (0 off GPT): 2, or further in where the disk keeps the
// sectors after the header for something else (a loader at 8 KiB).
// Written, it places the array of the next GPT `disk_init` of the disk
// there, the first usable sector right after it, where the disk has room
// for both (else the array goes to 2), so that a restore laying a stored
// disk out anew keeps the stored array's place; 0 or 2 asks for none.
// `disk_reserved_begin`, `disk_reserved_size` and `disk_reserved_entry`
// read the current disk's Microsoft reserved partition (of an archive disk,
// the one its stored table holds): first sector, size (0 when it has none)
// and entry, from 0. Written, they place the reserved partition that the
// next GPT `disk_init` of the disk makes, whatever its flags, so that a
// restore laying a stored disk out anew brings the source's back; a size
// of 0 asks for none placed so.
