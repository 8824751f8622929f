#pragma once

// The Unix tree's device table over the local machine's device maps.

namespace dsk_supp {

// Makes the Unix tree (file/unix/) read its devices from the device maps.
void InstallUnixTreeDeviceTable();

}  // namespace dsk_supp
