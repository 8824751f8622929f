#!/usr/bin/env python3
"""Windows system disks for the boot-repair tests, made with Debian's tools.

  make-windows-disk.py mbr DIR [--signature HEX]
  make-windows-disk.py gpt DIR

Both kinds hold an NTFS Windows partition (mkntfs, filled through an ntfs-3g
mount) with Windows\\System32\\ntoskrnl.exe (a mingw program carrying version
resource 10.0), Windows\\Boot\\PCAT\\bootmgr (the BOOTMGR stub) and
Windows\\Boot\\EFI\\bootmgfw.efi (the UEFI marker program, version 10.0 too), as a real Windows
partition keeps its boot files for either firmware.

mbr: DIR/disk.img, 48 MiB, MBR with the given signature (default 5a5a1234):
  partition 1 at 2048, 61440 sectors, type 7, active. It starts itself: the
  system's own MBR program (fdisk/boot_code/kestrom_mbr.asm) and NTFS boot
  program (products/kiv/cfg_os/ntfs_bootmgr.asm, over sector 0 and the
  backup boot sector, the volume's parameter block kept), bootmgr in the
  root and Boot\\BCD, whose Windows entry names the disk's signature and the
  partition's offset.
gpt: DIR/disk.img, 96 MiB, GPT with fixed GUIDs (disk 0A0B0C0D-...):
  partition 1 the EFI system partition (FAT32, 2048, 81920 sectors) with
  EFI\\Microsoft\\Boot\\bootmgfw.efi and BCD; partition 2 basic data
  (NTFS, 83968, 81920 sectors), the Windows partition the BCD names by its
  GPT GUIDs, and the boot manager by the ESP's, as Windows' own stores do.

The BCD is a minimal hive filled by hivexsh: the boot manager object
{9dea862c-5cdd-4e70-acc1-f32b344d4795} (default and display order naming the
Windows entry) and the Windows loader {6a2b1c3d-0000-4000-8000-00000000000a}
with application and OS devices (11000001, 21000001), path, system root and
two elements of its own the repair must carry: a description and a
number (25000020 = 7). DIR/files/ keeps what was put on the disk (bootmgr,
bootmgfw.efi, ntoskrnl.exe, BCD) and DIR/layout one line per partition:
"name first-sector sectors".

The stub prints "kestrom bootmgr stub reached" on the serial port, the UEFI
program "kestrom uefi marker reached" through the firmware's console; both
then end the emulator through the isa-debug-exit port 0xF4.
"""
import os
import struct
import subprocess
import sys
import tempfile
import uuid

HERE = os.path.dirname(os.path.realpath(__file__))
TREE = os.path.dirname(HERE)

BOOTMGR_ID = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}"
WINDOWS_ID = "{6a2b1c3d-0000-4000-8000-00000000000a}"
DISK_GUID = "0A0B0C0D-1111-4222-8333-444455556666"
ESP_GUID = "C3C4C5C6-1A1B-2C2D-3E3F-404142434445"
WINDOWS_GUID = "D1D2D3D4-5A5B-4C4D-8E8F-909192939495"

MARKER = r"""typedef unsigned long long u64;
typedef struct Out { void* reset; u64 (*output)(struct Out*, const unsigned short*); } Out;
typedef struct { u64 header[3]; void* vendor; unsigned revision; void* inHandle; void* in; void* outHandle; Out* out; } Sys;
u64 efi_main(void* image, Sys* sys) {
  static const unsigned short text[] = u"kestrom uefi marker reached\r\n";
  (void)image;
  sys->out->output(sys->out, text);
  __asm__ volatile("outb %0, %1" : : "a"((unsigned char)0x10), "Nd"((unsigned short)0xF4));
  for (;;) __asm__ volatile("hlt");
  return 0;
}
"""

KERNEL_RC = """1 VERSIONINFO
FILEVERSION 10,0,19041,1
PRODUCTVERSION 10,0,0,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "FileVersion", "10.0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
"""


def run(*args, **kw):
    result = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if result.returncode != 0:
        sys.exit("make-windows-disk: %s failed:\n%s" % (" ".join(args), result.stdout.decode(errors="replace")))
    return result.stdout


def minimal_hive(path):
    """An empty hive (base block, one bin with the root key and its
    security cell) that hivexsh opens for writing."""
    b = bytearray(0x2000)
    b[0:4] = b"regf"
    for i, v in enumerate([1, 1, 0, 0, 1, 3, 0, 1, 0x20, 0x1000, 1]):
        struct.pack_into("<I", b, 4 + 4 * i, v)
    s = 0
    for i in range(0, 508, 4):
        s ^= struct.unpack_from("<I", b, i)[0]
    struct.pack_into("<I", b, 508, s)
    b[0x1000:0x1004] = b"hbin"
    struct.pack_into("<I", b, 0x1008, 0x1000)
    nk = 0x1020
    struct.pack_into("<i", b, nk, -88)
    b[nk + 4:nk + 6] = b"nk"
    struct.pack_into("<H", b, nk + 6, 0x2C)
    for off in (32, 36, 44, 52):
        struct.pack_into("<I", b, nk + off, 0xFFFFFFFF)
    struct.pack_into("<I", b, nk + 48, 0x78)
    struct.pack_into("<H", b, nk + 76, 4)
    b[nk + 80:nk + 84] = b"ROOT"
    sk = 0x1078
    struct.pack_into("<i", b, sk, -48)
    b[sk + 4:sk + 6] = b"sk"
    struct.pack_into("<IIII", b, sk + 8, 0x78, 0x78, 1, 20)
    b[sk + 24] = 1
    struct.pack_into("<H", b, sk + 26, 0x8004)
    struct.pack_into("<I", b, 0x10A8, 0x1000 - 0xA8)
    with open(path, "wb") as f:
        f.write(b)


def utf16(text):
    return text.encode("utf-16-le") + b"\0\0"


def hexval(kind, data):
    return "hex:%d:%s" % (kind, ",".join("%02x" % c for c in data))


def mbr_key(signature, offset):
    key = bytearray(88)
    struct.pack_into("<QQQ", key, 16, 6, 0x48, offset)
    struct.pack_into("<II", key, 52, 1, signature)
    return bytes(key)


def gpt_key(disk, partition):
    key = bytearray(88)
    struct.pack_into("<QQ", key, 16, 6, 0x48)
    key[32:48] = uuid.UUID(partition).bytes_le
    key[56:72] = uuid.UUID(disk).bytes_le
    return bytes(key)


def make_bcd(path, boot_device, windows_device, loader):
    """A BCD store of the boot manager and one Windows loader, by hivexsh."""
    minimal_hive(path)
    lines = []

    def element(name, value):
        lines.extend(["add " + name, "cd " + name, "setval 1", "Element", value, "cd .."])

    def obj(ident, kind, elements):
        lines.extend(["add " + ident, "cd " + ident, "add Description", "cd Description", "setval 1", "Type",
                      hexval(4, struct.pack("<I", kind)), "cd ..", "add Elements", "cd Elements"])
        for name, value in elements:
            element(name, value)
        lines.extend(["cd ..", "cd .."])

    lines.extend(["add Objects", "cd Objects"])
    obj(BOOTMGR_ID, 0x10100002, [
        ("11000001", hexval(3, boot_device)),
        ("12000002", hexval(1, utf16(loader))),
        ("12000004", hexval(1, utf16("Windows Boot Manager"))),
        ("23000003", hexval(1, utf16(WINDOWS_ID))),
        ("24000001", hexval(7, utf16(WINDOWS_ID) + b"\0\0")),
        ("25000004", hexval(3, struct.pack("<Q", 30))),
    ])
    winload = "\\Windows\\system32\\winload." + ("efi" if loader.endswith(".efi") else "exe")
    obj(WINDOWS_ID, 0x10200003, [
        ("11000001", hexval(3, windows_device)),
        ("12000002", hexval(1, utf16(winload))),
        ("12000004", hexval(1, utf16("Windows 10 of the fixture"))),
        ("21000001", hexval(3, windows_device)),
        ("22000002", hexval(1, utf16("\\Windows"))),
        ("25000020", hexval(3, struct.pack("<Q", 7))),
    ])
    lines.append("commit")
    script = path + ".hivexsh"
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n")
    run("hivexsh", "-w", "-f", script, path)
    os.remove(script)


def build_programs(work, files):
    run("nasm", "-f", "bin", "-DPAD=9000", "-o", os.path.join(files, "bootmgr"),
        os.path.join(HERE, "bootmgr_stub.asm"))
    with open(os.path.join(work, "marker.c"), "w") as f:
        f.write(MARKER)
    with open(os.path.join(work, "krnl.rc"), "w") as f:
        f.write(KERNEL_RC)
    run("x86_64-w64-mingw32-windres", os.path.join(work, "krnl.rc"), "-O", "coff", "-o", os.path.join(work, "krnl.o"))
    # The boot manager carries the version resource too: the repairs compare
    # the versions of the boot managers they would replace.
    run("x86_64-w64-mingw32-gcc", "-ffreestanding", "-fno-stack-protector", "-mno-red-zone", "-nostdlib",
        "-Wl,--subsystem,10", "-e", "efi_main", "-o", os.path.join(files, "bootmgfw.efi"),
        os.path.join(work, "marker.c"), os.path.join(work, "krnl.o"))
    with open(os.path.join(work, "krnl.c"), "w") as f:
        f.write("int main(void) { return 0; }\n")
    run("x86_64-w64-mingw32-gcc", "-o", os.path.join(files, "ntoskrnl.exe"), os.path.join(work, "krnl.c"),
        os.path.join(work, "krnl.o"))


def ntfs_volume(path, sectors, start, fill):
    """An NTFS volume of `sectors` sectors whose boot sector says it starts
    at `start`, filled through an ntfs-3g mount by fill(mountpoint)."""
    with open(path, "wb") as f:
        f.truncate(sectors * 512)
    run("mkntfs", "-F", "-Q", "-q", "-s", "512", "-p", str(start), "-H", "255", "-S", "63", "-L", "Windows", path)
    mnt = tempfile.mkdtemp(dir=os.path.dirname(path))
    run("ntfs-3g", path, mnt)
    try:
        fill(mnt)
    finally:
        subprocess.run(["umount", mnt])
        os.rmdir(mnt)


def put(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    with open(src, "rb") as a, open(dst, "wb") as b:
        b.write(a.read())


def windows_files(mnt, files):
    put(os.path.join(files, "ntoskrnl.exe"), os.path.join(mnt, "Windows/System32/ntoskrnl.exe"))
    put(os.path.join(files, "bootmgr"), os.path.join(mnt, "Windows/Boot/PCAT/bootmgr"))
    put(os.path.join(files, "bootmgfw.efi"), os.path.join(mnt, "Windows/Boot/EFI/bootmgfw.efi"))
    with open(os.path.join(mnt, "Windows/Boot/PCAT/memtest.exe"), "wb") as f:
        f.write(b"M" * 3000)
    os.makedirs(os.path.join(mnt, "Windows/Boot/EFI/en-US"), exist_ok=True)
    with open(os.path.join(mnt, "Windows/Boot/EFI/en-US/bootmgfw.efi.mui"), "wb") as f:
        f.write(b"U" * 500)


def nasm(source, out):
    run("nasm", "-f", "bin", "-o", out, os.path.join(TREE, source))
    with open(out, "rb") as f:
        return f.read()


def make_mbr(out, signature):
    work = tempfile.mkdtemp(dir=out)
    files = os.path.join(out, "files")
    os.makedirs(files, exist_ok=True)
    build_programs(work, files)
    start, sectors = 2048, 61440
    make_bcd(os.path.join(files, "BCD"), mbr_key(signature, start * 512), mbr_key(signature, start * 512),
             "\\bootmgr")

    def fill(mnt):
        put(os.path.join(files, "bootmgr"), os.path.join(mnt, "bootmgr"))
        put(os.path.join(files, "BCD"), os.path.join(mnt, "Boot/BCD"))
        windows_files(mnt, files)

    volume = os.path.join(work, "windows.ntfs")
    ntfs_volume(volume, sectors, start, fill)
    vbr = nasm("products/kiv/cfg_os/ntfs_bootmgr.asm", os.path.join(work, "vbr.bin"))
    mbr = nasm("fdisk/boot_code/kestrom_mbr.asm", os.path.join(work, "mbr.bin"))
    with open(volume, "r+b") as f:
        own = f.read(512)
        image = bytearray(vbr)
        image[3:84] = own[3:84]
        f.seek(0)
        f.write(image)
        f.seek((sectors - 1) * 512)
        f.write(image[:512])
    disk = os.path.join(out, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(48 << 20)
    table = "label: dos\nlabel-id: 0x%08x\nstart=%d, size=%d, type=7, bootable\n" % (signature, start, sectors)
    run("sfdisk", "-q", disk, input=table.encode())
    with open(disk, "r+b") as f, open(volume, "rb") as v:
        f.write(mbr[:440])
        f.seek(start * 512)
        f.write(v.read())
    with open(os.path.join(out, "layout"), "w") as f:
        f.write("windows %d %d\n" % (start, sectors))
    subprocess.run(["rm", "-rf", work])


def make_gpt(out):
    work = tempfile.mkdtemp(dir=out)
    files = os.path.join(out, "files")
    os.makedirs(files, exist_ok=True)
    build_programs(work, files)
    esp, esp_size = 2048, 81920
    win, win_size = 83968, 81920
    make_bcd(os.path.join(files, "BCD"), gpt_key(DISK_GUID, ESP_GUID), gpt_key(DISK_GUID, WINDOWS_GUID),
             "\\EFI\\Microsoft\\Boot\\bootmgfw.efi")
    disk = os.path.join(out, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(96 << 20)
    run("sgdisk", "-o", "-U", DISK_GUID, "-n", "1:%d:%d" % (esp, esp + esp_size - 1), "-t", "1:ef00", "-u",
        "1:" + ESP_GUID, "-c", "1:EFI system partition", "-n", "2:%d:%d" % (win, win + win_size - 1), "-t", "2:0700",
        "-u", "2:" + WINDOWS_GUID, "-c", "2:Basic data partition", disk)
    run("mkfs.fat", "-F", "32", "--offset", str(esp), disk, str(esp_size // 2))
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    at = "%s@@%d" % (disk, esp * 512)
    run("mmd", "-i", at, "::EFI", "::EFI/Microsoft", "::EFI/Microsoft/Boot", env=env)
    run("mcopy", "-i", at, os.path.join(files, "bootmgfw.efi"), "::EFI/Microsoft/Boot/bootmgfw.efi", env=env)
    run("mcopy", "-i", at, os.path.join(files, "BCD"), "::EFI/Microsoft/Boot/BCD", env=env)
    volume = os.path.join(work, "windows.ntfs")
    ntfs_volume(volume, win_size, win, lambda mnt: windows_files(mnt, files))
    with open(disk, "r+b") as f, open(volume, "rb") as v:
        f.seek(win * 512)
        f.write(v.read())
    with open(os.path.join(out, "layout"), "w") as f:
        f.write("esp %d %d\nwindows %d %d\n" % (esp, esp_size, win, win_size))
    subprocess.run(["rm", "-rf", work])


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[0] not in ("mbr", "gpt"):
        sys.exit(__doc__)
    kind, out = args[0], args[1]
    os.makedirs(out, exist_ok=True)
    if kind == "mbr":
        signature = 0x5A5A1234
        if len(args) == 4 and args[2] == "--signature":
            signature = int(args[3], 16)
        make_mbr(out, signature)
    else:
        make_gpt(out)


if __name__ == "__main__":
    main()
