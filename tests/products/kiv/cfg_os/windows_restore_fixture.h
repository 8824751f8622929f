#pragma once

// Restores of Windows system disks through the engine, for the boot-repair
// tests over testing/host_driver.h: the disk comes from
// testing/make-windows-disk.py, is opened as an emulated computer and backed
// up by the image writer, and chosen partitions of the archive are copied
// onto a target image the test prepared; the commit runs the installed boot
// restore. Checks read the result back with Debian's tools (ntfscat,
// mcopy, hivexget) and start it under qemu.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "testing/data_dir.h"
#include "testing/host_driver.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"

namespace WindowsRestoreTest {

inline constexpr char kBootmgrEntry[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline constexpr char kWindowsEntry[] = "{6a2b1c3d-0000-4000-8000-00000000000a}";
inline constexpr char kStubMarker[] = "kestrom bootmgr stub reached";
inline constexpr char kUefiMarker[] = "kestrom uefi marker reached";
inline constexpr char kOvmfCode[] = "/usr/share/OVMF/OVMF_CODE_4M.fd";
inline constexpr char kOvmfVars[] = "/usr/share/OVMF/OVMF_VARS_4M.fd";

inline std::string Q(const std::string& path) { return "'" + path + "'"; }

// A command that must succeed; its output.
inline std::string Tool(const std::string& command) {
  int status = -1;
  const std::string out = Testing::Capture(command + " 2>&1", &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// The tools the fixture maker and the checks run.
inline std::string MissingTools() {
  return Testing::MissingPrograms({"python3", "nasm", "mkntfs", "ntfs-3g", "ntfscat", "ntfsfix", "sfdisk", "sgdisk",
                                   "mkfs.fat", "fsck.fat", "mmd", "mcopy", "hivexsh", "hivexget",
                                   "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres", "qemu-system-x86_64",
                                   "cmp", "od"});
}

// make-windows-disk.py KIND DIR: the disk image it made (DIR/disk.img);
// DIR/files holds what it put on the disk.
inline std::string MakeWindowsDisk(const std::string& kind, const std::string& dir) {
  Tool("python3 " + Q(Testing::SourcePath("testing/make-windows-disk.py")) + " " + kind + " " + Q(dir));
  return dir + "/disk.img";
}

// The sectors [begin, begin + count) of an image as a file of their own.
inline std::string Extract(const std::string& image, unsigned long long begin, unsigned long long count,
                           const std::string& out) {
  Tool("dd if=" + Q(image) + " of=" + Q(out) + " bs=512 skip=" + std::to_string(begin) +
       " count=" + std::to_string(count) + " status=none");
  return out;
}

// An element's bytes as hivexget prints them, in hexadecimal.
inline std::string Element(const std::string& hive, const std::string& object, const std::string& element) {
  return Testing::Capture("hivexget " + Q(hive) + " '\\Objects\\" + object + "\\Elements\\" + element +
                          "' Element 2>/dev/null | od -An -tx1 -v | tr -d ' \\n'");
}
inline std::string Text(const std::string& hive, const std::string& object, const std::string& element) {
  return Testing::Capture("hivexget " + Q(hive) + " '\\Objects\\" + object + "\\Elements\\" + element +
                          "' Element 2>/dev/null");
}
// The objects of a store, as hivexsh lists them.
inline std::vector<std::string> Objects(const std::string& hive) {
  const std::string out = Testing::Capture("printf 'cd \\\\Objects\\nls\\n' | hivexsh " + Q(hive) + " 2>/dev/null");
  std::vector<std::string> names;
  std::string line;
  for (char c : out) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (!line.empty() && line[0] == '{') names.push_back(line);
    line.clear();
  }
  return names;
}

inline std::string Hex(unsigned long long value, unsigned int bytes) {
  std::string out;
  char two[3];
  for (unsigned int i = 0; i < bytes; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned int>((value >> (8 * i)) & 0xFF));
    out += two;
  }
  return out;
}

// A partition device element in the MBR form, as the fixture writes it:
// the disk's signature and the partition's byte offset, zeros elsewhere.
inline std::string MbrDevice(unsigned int signature, unsigned long long offset) {
  return std::string(32, '0') + Hex(6, 8) + Hex(0x48, 8) + Hex(offset, 8) + std::string(24, '0') + Hex(1, 4) +
         Hex(signature, 4) + std::string(56, '0');
}

// The device element "boot": the device the boot manager was read from.
inline std::string BootDevice() { return std::string(32, '0') + Hex(5, 8) + Hex(0x48, 8) + std::string(112, '0'); }

// The serial output of a boot of `image` (SeaBIOS unless `firmware` names
// OVMF's flash drives).
inline std::string Boot(const std::string& image, const std::string& firmware = "") {
  return Testing::Capture(std::string(firmware.empty() ? "timeout 60" : "timeout 120") +
                          " qemu-system-x86_64 -display none -serial stdio -no-reboot -m 256 -net none "
                          "-device isa-debug-exit,iobase=0xf4,iosize=0x04 " +
                          firmware + " -drive file=" + Q(image) + ",format=raw,if=ide </dev/null 2>&1");
}
// The same under OVMF with a fresh variable store kept in `dir`.
inline std::string BootOvmf(const std::string& image, const std::string& dir) {
  const std::string vars = dir + "/vars.fd";
  Tool(std::string("cp ") + kOvmfVars + " " + Q(vars));
  return Boot(image, std::string("-drive if=pflash,format=raw,readonly=on,file=") + kOvmfCode +
                         " -drive if=pflash,format=raw,file=" + Q(vars));
}

inline std::string Causes(const Common::Error& error) {
  std::string text;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%X ", e.GetCode());
    text += code + Common::WStringToUtf8(e.GetText()) + " / ";
  }
  return text;
}

// One partition of the archive and where it goes on the target.
struct Copy {
  unsigned long long from = 0;
  unsigned long long to = 0;
  bool active = false;
};

// The engine, started for one restore.
class EngineRestore {
 public:
  EngineRestore() {
    // The engine's own drivers read and write the partitions; naming them
    // also links their probes in.
    EXPECT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kFat), &MountFATFileSystemImplementation);
    EXPECT_EQ(FileSystemProbes::GetProbe(FileSystemProbes::kNtfs), &MountNTFSFileSystemImplementation);
    DaStartup(0x1210);
    DaEnableResizer();
  }
  ~EngineRestore() { DaCleanup(); }
  EngineRestore(const EngineRestore&) = delete;
  EngineRestore& operator=(const EngineRestore&) = delete;

  Testing::HostDriver& Host() { return m_host; }

  // Backs `source` up and copies the partitions onto `target` (an image
  // with its table already made), then commits. The commit's error; its
  // record in `record`.
  unsigned int Restore(const std::string& source, const std::string& target, const std::vector<Copy>& copies,
                       Common::Error* record = nullptr) {
    std::string bytes;
    {
      emulated_computer* computer = m_host.OpenEmulated({source});
      EXPECT_NE(computer, nullptr);
      if (!computer) return ~0u;
      bytes = m_host.BackupComputer(computer);
      EXPECT_FALSE(bytes.empty());
    }
    const unsigned int emulated = m_host.OpenEmulatedByProperty({target});
    EXPECT_NE(emulated, 0u);
    DaSetProperty(prop_disk_next, 0);
    const unsigned long long targetDisk = DaGetProperty(prop_cur_disk);
    const unsigned int archive = m_host.OpenArchiveByProperty(bytes);
    EXPECT_NE(archive, 0u);
    if (emulated == 0 || archive == 0) return ~0u;
    DaSetProperty(prop_tmp, 0);
    for (const Copy& c : copies) {
      SCOPED_TRACE(c.from);
      DaSetProperty(prop_computer, archive);
      DaSetProperty(prop_archive_pit_cur, 0);
      DaSetProperty(prop_disk_next, 0);
      // Named again, so that the commit's replay finds the disk too.
      DaSetProperty(prop_cur_disk, DaGetProperty(prop_cur_disk));
      DaSetProperty(prop_find_interior, c.from);
      DaSetProperty(prop_id, DaGetProperty(prop_id));
      DaSetProperty(prop_copy, 0);
      DaSetProperty(prop_disk, targetDisk);
      EXPECT_EQ(DaGetProperty(prop_error), 0u) << "copy";
      DaSetProperty(prop_begin, c.to);
      EXPECT_EQ(DaGetProperty(prop_error), 0u) << "begin";
      EXPECT_EQ(DaGetProperty(prop_begin), c.to);
      if (c.active) {
        DaSetProperty(prop_active, 0);
        EXPECT_EQ(DaGetProperty(prop_error), 0u) << "active";
      }
    }
    DaSetProperty(prop_tmp, 1);
    {
      Testing::RecordingTraceSink trace;
      DaCommit();
      m_trace.clear();
      for (const Testing::RecordedEvent& event : trace.Events())
        if (event.module == 0x39) m_trace += event.text + "\n";
    }
    const unsigned int error = static_cast<unsigned int>(DaGetProperty(prop_error));
    if (record) *record = DaGetError(prop_resizer_error);
    return error;
  }
  // The boot code's trace of the last commit, for failure messages.
  const std::string& Trace() const { return m_trace; }

 private:
  Testing::HostDriver m_host;
  std::string m_trace;
};

}  // namespace WindowsRestoreTest
