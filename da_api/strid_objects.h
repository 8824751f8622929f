#pragma once

// Stored identifiers of computers, disks and partitions: names that outlive
// the model's numeric ids. A strid has up to three components, one per
// level, each taken from the most stable property the object has:
//   computer  \local | \archpit(<16-byte point-in-time id>) | \comp_emu(<id>)
//   disk      \hd_ev | \hd_emu(<id>) | \hd_gpt(<GUID>) | \hd_sign(<NT signature>)
//             | \hd_partsn(<file-system serial>) | \hd_num(<disk number>)
//   partition \vol_guid(<GUID>) | \part_sn(<serial>)start(<first sector>)
//             | \part_type(<type>)num(<rank among partitions of that type>)
// Byte strings are written as little-endian 32-bit words of eight upper-case
// hexadecimal digits each. Keywords compare without case.

#include <memory>
#include <string>

#include "common/guid.h"

class da_computer;
class stddisk;
class holder;
class virt_fs;

using StridText = std::unique_ptr<unsigned short[]>;

// Producers: null when the object is absent or cannot be named (an archive
// point in time without an id, an emulated computer with an empty id, a
// holder that is not a partition). Producing a name never writes to a disk.
StridText GetComputerStrid(const da_computer* computer, int pitIndex);
// `easy` names the disk as the easy-volume disk.
StridText GetDiskStrid(const stddisk* disk, bool easy);
StridText GetPartitionStrid(const holder* h);

// Parsers: the object or null. `more` tells that a further component
// follows the one read last; `weak` that the object was not named uniquely
// (several matched, or a disk was found by its number). `current` is the
// computer a "local" component names (the local computer when null).
da_computer* GetStridComputer(da_computer* current, const unsigned short* strid, int* pitIndex, bool& more,
                              bool& weak);
// The computer, point in time and easy flag of the resolved component 1
// come out through the optional pointers whenever the computer resolved.
stddisk* GetStridDisk(da_computer* current, const unsigned short* strid, bool& more, bool& weak,
                      da_computer** computer = nullptr, int* pitIndex = nullptr, bool* easy = nullptr);
holder* GetStridPartition(da_computer* current, const unsigned short* strid, bool& more, bool& weak);

// Helpers.
// keyword "(" the bytes as words ")" appended; length a multiple of 4.
void AddSernum(std::string& strid, const char* keyword, const unsigned char* bytes, unsigned int length);
// With the serial of the holder's file system; false when it has none.
bool AddSernum(std::string& strid, const char* keyword, const holder* h);
// keyword "(" text ")".
void AddEmulatedID(std::string& strid, const char* keyword, const std::string& text);
// Every occurrence replaced, the search going on after each inserted text.
std::string Replace(const std::string& text, const std::string& from, const std::string& to);
// The file system of the view has this serial (or, for 4 bytes, a longer
// serial that begins with them).
bool IsSernumMatched(const virt_fs* view, const unsigned char* bytes, unsigned int length);
// False unless the computer is an archive computer; then index becomes the
// point in time whose unique id is `id` (-1 when none has it).
bool GetArchPitIndexByUuid(const da_computer* computer, const unsigned char id[16], int& index);
