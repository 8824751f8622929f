#include "fdisk/ver2c/disk.h"

#include "fdisk/ver2c/named_var_keys.h"

namespace Fdisk {

Disk::Disk() {
  namespace Key = NamedVars::Key;
  NamedVars::VarContainer& p = GetProperties();
  // A fresh bag has no read-only entries, so these settings cannot fail.
  (void)p.Set(Key::SectorSize, 0u);
  (void)p.Set(Key::BIOS_NUMBER, 0);
  (void)p.Set(Key::AdvancedLocus, AdvancedLocus());
  (void)p.Set(Key::HDInterfaceType, HDInterfaceUnknown);
  (void)p.Set(Key::HDInterfaceHost, 0u);
  (void)p.Set(Key::HDInterfaceBus, 0u);
  (void)p.Set(Key::HDInterfaceTarget, 0u);
  (void)p.Set(Key::Model, std::string());
  (void)p.Set(Key::PhysicalName, Common::WString());
  (void)p.Set(Key::HWSerialNumber, Common::WString());
  (void)p.Set(Key::NtSerial, 0u);
  (void)p.Set(Key::Ordinal, 0u);
}

}  // namespace Fdisk
