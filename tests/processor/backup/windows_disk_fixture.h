#pragma once

// The Windows disk of testing/make-windows-disk.py for the backup
// operation's tests, made once per test program.

#include <memory>
#include <string>

#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace BackupTestWindows {

// The Windows disk of make-windows-disk.py (GPT: the EFI system partition,
// then the Windows partition), made once.
struct WindowsDisk {
  Testing::TempDir dir;
  std::string image, why;
};

inline std::string Capture(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

inline const WindowsDisk& TheWindowsDisk() {
  static const std::unique_ptr<WindowsDisk> disk = [] {
    auto d = std::make_unique<WindowsDisk>();
    d->why = Testing::MissingPrograms({"python3", "nasm", "mkntfs", "ntfs-3g", "ntfscp", "dd", "sgdisk", "mkfs.fat",
                                       "mmd", "mcopy", "hivexsh", "x86_64-w64-mingw32-gcc",
                                       "x86_64-w64-mingw32-windres", "xmllint"});
    if (!d->why.empty()) return d;
    const std::string out = Capture("python3 " + Testing::Quote(Testing::SourcePath("testing/make-windows-disk.py")) +
                                    " gpt " + Testing::Quote(d->dir.Join("win")));
    d->image = d->dir.Join("win/disk.img");
    if (Testing::RunShell("test -s " + Testing::Quote(d->image)) != 0) {
      d->why = "make-windows-disk.py failed: " + out;
      return d;
    }
    // The platform is read from ntdll.dll, which the maker does not put
    // there: the x64 kernel stands in for it.
    const std::string part = d->dir.Join("win/windows.part");
    const std::string image = Testing::Quote(d->image), piece = Testing::Quote(part);
    const std::string copy = Capture(
        "dd if=" + image + " of=" + piece + " bs=512 skip=83968 count=81920 status=none && ntfscp -f " + piece + " " +
        Testing::Quote(d->dir.Join("win/files/ntoskrnl.exe")) + " /Windows/System32/ntdll.dll >/dev/null && dd if=" +
        piece + " of=" + image + " bs=512 seek=83968 conv=notrunc status=none && rm " + piece);
    if (!copy.empty()) d->why = "adding ntdll.dll failed: " + copy;
    return d;
  }();
  return *disk;
}

}  // namespace BackupTestWindows
