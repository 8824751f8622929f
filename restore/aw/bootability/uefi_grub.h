#pragma once

// GRUB booted by the firmware from an EFI system partition. Its EFI image
// finds the menu through a few lines of GRUB script: embedded in the image
// by grub-install, or in grub.cfg beside a signed image that has none of
// its own (EFI/<vendor>/grub.cfg). They search the volume by UUID, label or
// place and set the prefix whose grub.cfg is the menu; a grub.cfg on the
// ESP that holds menu entries itself is the menu. Each loader found so
// names the partition the menu is on and the menu's path there, as the
// BIOS loaders do, so that the menu and fstab fix-ups run on UEFI disks.

#include <memory>
#include <string>
#include <vector>

#include "products/kiv/cfg_os/grub_supp/grub_loader.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace RestoreAnywhere {

// Where GRUB's lines lead: the volume (by UUID, label, number on the ESP's
// disk, or the ESP itself) and the menu's path on it.
struct UefiGrubTarget {
  enum class By { kNone, kEsp, kUuid, kLabel, kNumber };
  By by = By::kNone;
  std::string value;         // the UUID or label; the number in decimal
  std::string configPath;    // relative to the volume's root, no leading '/'
};

// Reads GRUB script lines (search.fs_uuid, search --fs-uuid/--label
// --set=root, set root=, set prefix=, configfile) as GRUB runs them before
// its menu. `ownPath` is where the text itself lies on the ESP ("" for an
// image's embedded lines): a text with menu entries and no configfile is
// the menu. `imagePrefix` is the image's own prefix, used where the lines
// set none. kNone when they lead nowhere that can be told.
UefiGrubTarget ReadUefiGrubScript(const std::string& script, const std::string& imagePrefix,
                                  const std::string& ownPath);

// The embedded configuration and prefix of a GRUB EFI image (its module
// area); false when the bytes hold none.
bool ReadGrubImageModules(const unsigned char* image, std::size_t size, std::string* config, std::string* prefix);

// The GRUB loaders of the ESP `esp` on `disk`, one per menu, each checked
// to exist; empty for an ESP that cannot be mounted or holds no GRUB.
std::vector<std::shared_ptr<kiv::GrubLoader>> FindUefiGrubLoaders(kiv::disk_info& disk, kiv::partition_info& esp);

bool IsEfiSystemPartition(const kiv::partition_info& partition);

}  // namespace RestoreAnywhere
