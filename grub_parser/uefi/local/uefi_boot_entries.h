#pragma once

// The firmware's UEFI boot entries of one partition of the local machine:
// which entries point at it, and making sure entries with given
// descriptions, paths and optional data exist for it. The classic model
// reaches both through the callbacks this library installs when it loads.
// Every failure is the boot-variables error (0x10D022) with the UEFI
// layer's error as its cause; without a variable store both succeed and do
// nothing.

#include <vector>

#include "common/error.h"
#include "fdisk/boot_entry.h"
#include "grub_parser/uefi/bootvars/boot_entries.h"

class holder;

namespace LinuxUefi {

constexpr unsigned int kBootVariablesError = 0x10D022;
constexpr unsigned int kNoObject = 0x101C01;

// Appends one record per boot entry whose load option names the partition;
// the records read before a failing entry stay.
Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries);
// Creates, in order, the entries of the list the partition does not have
// yet; one present entry accounts for one equal record of the list. Entries
// committed before a failure stay.
Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries);

// The search template of the partition (new load options when `options` is
// empty): the disk signature (MBR) or the partition GUID (GPT), then the
// partition's number, start and size.
Common::Error GetHolderUefiLoadOptions(const holder& h, Uefi::LoadOptionsPtr& options);
// One entry into a record; the record is left as it was on failure.
Common::Error ObtainBootEntryInformationByBootEntry(const Uefi::BootEntryPtr& entry, BootEntryInformation& info);
// A record into an entry's load option and optional data, nothing
// committed. Empty descriptions and paths are refused; empty optional data
// leave the entry's own.
Common::Error FillEntryUsingBootEntryInformation(const BootEntryInformation& info, Uefi::BootEntryPtr& entry);

}  // namespace LinuxUefi

namespace Fdisk {
namespace Platform {
namespace Efi {

// The error kind of a bitmap that could not be set: one number field
// "blocks" (field list "blocks,$module"), no text.
Common::Error SetBitmapError(unsigned long long location, unsigned int code, unsigned long long blocks);

}  // namespace Efi
}  // namespace Platform
}  // namespace Fdisk
