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
constexpr unsigned int kDaPropertyLast = 369;

// A bit of the scheme type written to `disk_init`: the new GPT gets no
// reserved partition of the engine's own. A restore that lays a stored
// disk out anew asks for it, so that the target holds the source's
// partitions and nothing else.
constexpr unsigned int kDiskInitWithoutReserved = 0x10000;
