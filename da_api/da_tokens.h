#pragma once

// The two token tables of the interface: property texts and file-system type
// texts with their numbers. Each table ends with a row whose name is null and
// whose value is the answer for a name no row has. Both are constant for the
// whole process; lookups scan from the first row and match names byte for
// byte.

#include "da_api/da_property.h"

struct da_token {
  const char* name;
  unsigned long long value;
};

const da_token* DaGetPropTokens();
const da_token* DaGetFsTokens();

// The name of the first row with the value; null when none has it.
const char* DaGetTokenText(const da_token* table, unsigned long long value);
// The value of the first row with the name; the end row's value otherwise
// (0 for properties, all bits set for file systems).
unsigned long long DaGetTokenValue(const da_token* table, const char* name);

// Enables the imaging processors of the built file systems (raw, ext2, ext3,
// ext4, FAT12/16, FAT32, NTFS) and switches file-system processing on.
void DaEnableResizer();
