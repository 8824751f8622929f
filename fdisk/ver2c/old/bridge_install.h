#pragma once

// Hands the bridge's operations to the classic model (fdisk/bridge.h). The
// shared library installs them when it is loaded; tests call this first.

namespace Fdisk {
namespace Old {

void InstallBridgeServices();

}  // namespace Old
}  // namespace Fdisk
