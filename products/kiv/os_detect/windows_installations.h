#pragma once

// Hands the registry repair of the boot restore (cfg_os/registry_fix.h) the
// Windows installations this detection finds. Installed when the library
// is loaded; a program that links the detection statically calls it.

namespace kiv {

// Installs the lister (once); true.
bool InstallWindowsInstallationLister();

}  // namespace kiv
