#include "fdisk/ver2c/id_object.h"

namespace Fdisk {
namespace {
unsigned int g_fdiskLuidCounter = 0;
}

unsigned int GenerateLuid() { return ++g_fdiskLuidCounter; }

}  // namespace Fdisk
