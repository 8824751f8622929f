#pragma once

// The offline registry of a Windows installation for the registry-repair
// tests: the hivexsh script of a SYSTEM hive of a volume on a basic MBR disk
// of signature 12345678 at sector 63 (offset 0x7E00), 0x3200000 bytes long,
// and the making of a hive from a script.

#include <fstream>
#include <string>

#include "testing/memory_hive.h"
#include "testing/temp_dir.h"

namespace RegistryFixture {

inline constexpr unsigned long long kVolumeSectors = 0x3200000 / 512;
inline constexpr char kClass[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
inline constexpr char kInstance[] = "1&30a96598&0&Signature12345678Offset7E00Length3200000";
inline constexpr char kVolumeGuid[] = "5B2C7B4E-1D3A-4C3B-9F4E-0A1B2C3D4E5F";

// The hivexsh script of the SYSTEM hive of an installation on a basic MBR
// disk of signature 12345678, its volume at sector 63 (offset 0x7E00).
inline constexpr char kMbrC[] = "78,56,34,12,00,7e,00,00,00,00,00,00";

inline std::string SystemScript(const std::string& cValue = kMbrC) {
  std::string s;
  s += "add Select\ncd Select\nsetval 1\nCurrent\ndword:0x1\ncd ..\n";
  s += "add MountedDevices\ncd MountedDevices\nsetval 3\n";
  s += "\\DosDevices\\C:\nhex:3:" + cValue + "\n";
  s += std::string("\\??\\Volume{") + kVolumeGuid + "}\nhex:3:78,56,34,12,00,7e,00,00,00,00,00,00\n";
  s += "\\DosDevices\\D:\nhex:3:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10\ncd ..\n";
  s += "add ControlSet001\ncd ControlSet001\n";
  s += "add Enum\ncd Enum\nadd STORAGE\ncd STORAGE\nadd Volume\ncd Volume\n";
  s += std::string("add ") + kInstance + "\ncd " + kInstance + "\nsetval 2\n";
  s += std::string("Driver\nstring:") + kClass + "\\0000\nClass\nstring:Volume\ncd ..\ncd ..\ncd ..\ncd ..\n";
  s += std::string("add Control\ncd Control\nadd Class\ncd Class\nadd ") + kClass + "\ncd " + kClass + "\n";
  s += "add 0000\ncd 0000\nsetval 1\nDriverDesc\nstring:Generic volume\ncd ..\n";
  s += "add 0001\nadd 0003\nadd Properties\ncd ..\ncd ..\ncd ..\n";
  s += "add Services\ncd Services\nadd dmboot\ncd dmboot\nsetval 1\nStart\ndword:0x4\ncd ..\ncd ..\n";
  return s;
}

// A hive file at `path` made by hivexsh from `script` (kept in `scratch`).
inline bool MakeHive(const std::string& path, const std::string& script, const std::string& scratch) {
  if (!Testing::WriteMinimalHive(path)) return false;
  std::ofstream(scratch) << script << "commit\n";
  return Testing::RunShell("hivexsh -w " + path + " < " + scratch + " > /dev/null") == 0;
}

inline std::string SoftwareScript() {
  return "add Kestrom\ncd Kestrom\nadd Schedule2\ncd Schedule2\nsetval 1\nVersion\ndword:0x1\n";
}

}  // namespace RegistryFixture
