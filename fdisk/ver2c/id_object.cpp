#include "fdisk/ver2c/id_object.h"

#include <atomic>

namespace Fdisk {
namespace {
std::atomic<unsigned int> g_fdiskLuidCounter{0};
}

unsigned int GenerateLuid() { return ++g_fdiskLuidCounter; }

}  // namespace Fdisk
