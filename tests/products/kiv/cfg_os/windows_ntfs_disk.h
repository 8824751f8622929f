#pragma once

// A small Windows disk for the offline-installation tests: an MBR image
// (sfdisk, its disk id set) or a GPT image (sgdisk) with two mkntfs
// partitions. The first holds Windows/System32/config/SYSTEM (a minimal
// hive with a .reg text merged by hivexregedit, put in by ntfscp) with
// Select\Current = 1, BootExecute "autocheck autochk *" and, when asked, a
// MountedDevices key; the second holds Data/f.txt.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "products/kiv/os_enum/reg_utils.h"
#include "testing/memory_hive.h"
#include "testing/temp_dir.h"

namespace WindowsNtfsDisk {

inline std::string Quote(const std::string& path) { return "'" + path + "'"; }

// A shell step that unmounts the ntfs-3g mount `mnt`: right after a write
// through it the kernel may still call it busy for a moment, and one
// refusal made the whole fixture fail.
inline std::string Unmount(const std::string& mnt) {
  return "{ for i in $(seq 50); do umount " + Quote(mnt) + " 2>/dev/null && break; sleep 0.1; done; ! mountpoint -q " +
         Quote(mnt) + "; }";
}

// "autocheck autochk *" as UTF-16 with both terminators.
constexpr const char* kAutocheckHex =
    "61,00,75,00,74,00,6f,00,63,00,68,00,65,00,63,00,6b,00,20,00,61,00,75,00,"
    "74,00,6f,00,63,00,68,00,6b,00,"
    "20,00,2a,00,00,00,00,00";

constexpr unsigned long long kFirst = 2048;
constexpr unsigned long long kSecond = 12288;
constexpr unsigned long long kSize = 8192;  // 4 MiB each
constexpr unsigned int kSignature = 0x0A0B0C0D;
// The GPT partition that the DMIO:ID value names (the second one).
constexpr const char* kNamedGpt = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// Bytes in the comma-separated hex of a .reg file.
inline std::string Hex(const std::string& bytes) {
  std::string hex;
  char byte[4];
  for (unsigned char b : bytes) {
    std::snprintf(byte, sizeof byte, "%02x,", b);
    hex += byte;
  }
  if (!hex.empty()) hex.pop_back();
  return hex;
}

enum class Scheme { kMbr, kGpt };

// What the disk holds. Both schemes carry the same hive: its MBR values
// name nothing on the GPT disk, and its DMIO:ID value (letter G) names only
// the GPT disk's second partition.
struct Layout {
  // False: the hive has no MountedDevices.
  bool mounted = true;
  // True: every MountedDevices value is stored as a string.
  bool strings = false;
  Scheme scheme = Scheme::kMbr;
  // The drive letter the hive gives the second partition.
  char second = 'D';
  // Shell text run on the first partition's volume file (its path the
  // argument) once the hive is in, for more files (the folders Boot and
  // Windows/System32 exist).
  std::function<std::string(const std::string&)> firstExtra;

  Layout& NoDevices() {
    mounted = false;
    return *this;
  }
  Layout& StringValues() {
    strings = true;
    return *this;
  }
  Layout& Gpt() {
    scheme = Scheme::kGpt;
    return *this;
  }
  Layout& Second(char letter) {
    second = letter;
    return *this;
  }
  Layout& FirstExtra(std::function<std::string(const std::string&)> extra) {
    firstExtra = std::move(extra);
    return *this;
  }
};

inline std::string MakeDisk(const Testing::TempDir& dir, const Layout& layout = Layout()) {
  const std::string hive = dir.Join("SYSTEM");
  EXPECT_TRUE(Testing::WriteMinimalHive(hive));
  // BootExecute as a fresh installation has it: autocheck autochk *.
  std::string reg = std::string("Windows Registry Editor Version 5.00\n\n") +
                    "[\\Select]\n\"Current\"=dword:00000001\n\n[\\ControlSet001]\n\n" +
                    "[\\ControlSet001\\Control]\n\n[\\ControlSet001\\Control\\Session Manager]\n" +
                    "\"BootExecute\"=hex(7):" + kAutocheckHex + "\n\n";
  if (layout.mounted) {
    kiv::GUID gpt;
    Common::Text2Guid(gpt, kNamedGpt);
    const std::string c = kiv::GetMbrDeviceValue(kSignature, kFirst * 512);
    // Value names as a .reg file writes them: each backslash doubled.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"\\\\??\\\\Volume{11111111-2222-3333-4444-555555555555}", c},
        {std::string("\\\\DosDevices\\\\") + layout.second + ":", kiv::GetMbrDeviceValue(kSignature, kSecond * 512)},
        {"\\\\DosDevices\\\\C:", c},
        {"\\\\DosDevices\\\\G:", kiv::GetDmIoGuidDeviceValue(gpt)},
    };
    reg += "[\\MountedDevices]\n";
    for (const auto& [name, data] : values)
      reg +=
          "\"" + name + "\"=" + (layout.strings ? "\"" + std::string(kNamedGpt) + "\"" : "hex(3):" + Hex(data)) + "\n";
    reg += "\n";
  }
  std::ofstream(dir.Join("system.reg")) << reg;
  EXPECT_EQ(Testing::RunShell("hivexregedit --merge " + Quote(hive) + " " + Quote(dir.Join("system.reg")) + " 2>&1"),
            0);
  const std::string image = dir.Join("disk.img");
  char table[128];
  std::snprintf(table, sizeof table, "label-id: 0x%08X\\n%llu,%llu,7\\n%llu,%llu,7\\n", kSignature, kFirst, kSize,
                kSecond, kSize);
  std::string shell = "truncate -s " + std::to_string((kSecond + kSize + 2048) * 512) + " " + Quote(image);
  if (layout.scheme == Scheme::kMbr) {
    shell += " && printf '" + std::string(table) + "' | sfdisk -q " + Quote(image);
  } else {
    shell += " && sgdisk -o -n 1:" + std::to_string(kFirst) + ":" + std::to_string(kFirst + kSize - 1) +
             " -t 1:0700 -n 2:" + std::to_string(kSecond) + ":" + std::to_string(kSecond + kSize - 1) +
             " -t 2:0700 -u 2:" + kNamedGpt + " " + Quote(image) + " >/dev/null";
  }
  for (unsigned long long first : {kFirst, kSecond}) {
    const std::string part = dir.Join("p" + std::to_string(first));
    shell += " && truncate -s " + std::to_string(kSize * 512) + " " + Quote(part) + " && mkntfs -q -F -Q -p " +
             std::to_string(first) + " -H 0 -S 0 " + Quote(part) + " >/dev/null 2>&1";
    const std::string mnt = dir.Join("mnt");
    shell += " && mkdir -p " + Quote(mnt) + " && ntfs-3g " + Quote(part) + " " + Quote(mnt);
    if (first == kFirst) {
      shell += " && mkdir -p " + Quote(mnt) + "/Boot " + Quote(mnt) + "/Windows/System32/config && " + Unmount(mnt) +
               " && ntfscp -q " + Quote(part) + " " + Quote(hive) + " Windows/System32/config/SYSTEM";
      if (layout.firstExtra) shell += layout.firstExtra(part);
    } else {
      shell += " && mkdir " + Quote(mnt) + "/Data && echo data > " + Quote(mnt) + "/Data/f.txt && " + Unmount(mnt);
    }
    shell += " && dd if=" + Quote(part) + " of=" + Quote(image) + " bs=512 seek=" + std::to_string(first) +
             " conv=notrunc status=none && rm " + Quote(part);
  }
  EXPECT_EQ(Testing::RunShell(shell), 0);
  return image;
}

}  // namespace WindowsNtfsDisk
