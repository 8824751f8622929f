#pragma once

// Which GRUB a boot device's first sector starts, for the detection: GRUB
// legacy's stage1 goes to the legacy loaders; GRUB 2's boot image gets a
// loader whose configuration is the first one found on the partitions of
// the layout's root disk (the core image's own prefix is not read).
// Used by the detection until the recognition of the installed GRUB with
// its GRUB 2 core images (GrubLoader::Create with a layout) is in place.

#include <memory>

#include "common/error.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/cfg_os/grub_supp/grub_loader.h"

namespace kiv {

// Null when the sector starts no GRUB (or is not 512 bytes long). An error
// of the legacy loaders is thrown.
std::shared_ptr<GrubLoader> RecognizeBiosGrub(const std::shared_ptr<GrubLayout>& layout);

// GRUB 2's boot image: the jump EB 63 90, "GRUB " in its code, 0xAA55.
bool IsGrub2BootImage(const unsigned char* sector);

}  // namespace kiv
