#pragma once

// The emulated registry: Windows-style keys and values kept as XML key files
// in fixed directories of the local system. Opened on one of four root keys;
// what lies below them:
//
//   HKEY_LOCAL_MACHINE   fixed keys Software\Kestrom ("/etc/Kestrom") and
//                        Software\Policies\Kestrom ("/etc/Kestrom/Policies")
//   HKEY_CLASSES_ROOT    "/etc/Kestrom/ClassesRoot"
//   HKEY_USERS           "/etc/Kestrom/Users"
//   HKEY_CURRENT_USER    "<home>/.Kestrom", files ".hkcu_<key>.config"
//
// Every other key file is "<key>.config". Each call opens a registry of its
// own; registries and processes meet only in the key files, whose writes are
// merged under a lock on the file's first byte.

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/registry/reg_key.h"
#include "file/file.h"

namespace Common {

// Root handles, compared as exactly these numbers (a sign-extended form is
// another number and is refused).
constexpr std::uintptr_t kRegistryClassesRoot = 0x80000000u;
constexpr std::uintptr_t kRegistryCurrentUser = 0x80000001u;
constexpr std::uintptr_t kRegistryLocalMachine = 0x80000002u;
constexpr std::uintptr_t kRegistryUsers = 0x80000003u;

// The root key `root` of the local machine's registry, on "/". The home of
// HKEY_CURRENT_USER is HOME, or the user's home directory in the password
// database when HOME is unset or empty; without either that root fails with
// 0xBE006E. `out` is written only on success.
[[nodiscard]] Error CreateRegistryLinux(std::unique_ptr<RegKey>& out, std::uintptr_t root);
// The same with `directory` standing for "/" (HKEY_CURRENT_USER is then
// "/.Kestrom" below it). The caller keeps `directory`; the registry opens a
// handle of its own. No directory: 0xBE0061.
[[nodiscard]] Error CreateRegistryLinux(std::unique_ptr<RegKey>& out, std::uintptr_t root, rio_dir* directory);

}  // namespace Common
