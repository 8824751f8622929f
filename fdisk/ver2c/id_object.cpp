#include "fdisk/ver2c/id_object.h"

#include <atomic>

namespace Fdisk {
namespace id_object_cpp { namespace {
std::atomic<unsigned int> g_fdiskLuidCounter{0};
} }  // namespace id_object_cpp

unsigned int GenerateLuid() { return ++id_object_cpp::g_fdiskLuidCounter; }

}  // namespace Fdisk
