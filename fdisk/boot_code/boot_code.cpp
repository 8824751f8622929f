#include "fdisk/boot_code/boot_code.h"

namespace boot_code_cpp { namespace {

alignas(16) constexpr unsigned char kImage[] = {
#include "kestrom_mbr.inc"
};

static_assert(sizeof(kImage) == 512, "the boot program image is one sector");
static_assert(kImage[510] == 0x55 && kImage[511] == 0xAA, "the image ends in the boot signature");

} }  // namespace boot_code_cpp

const unsigned char* KestromMbrProgram() { return boot_code_cpp::kImage; }
