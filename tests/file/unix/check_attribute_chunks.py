#!/usr/bin/env python3
"""An independent check of the attribute chunks of one entry's stream.

Usage: check_attribute_chunks.py DUMP PATH

DUMP holds the entry's chunks (each: the kind byte, the payload length as a
little-endian 32-bit number, the payload); PATH is the entry they were made
from. Prints one "key value" line per finding:
  kinds       the chunk kinds in order
  names       the names of chunk 7's records, comma-separated, in order
  listed      the names the file system lists for PATH, in its order
  getfattr    the names getfattr shows for PATH (it sorts them)
  sorted      the names of chunk 7's records, sorted
  values      "equal" when every record's value is the entry's own value
  flags       the word of chunk 8, or "none"
  ioctl       the word FS_IOC_GETFLAGS reads for PATH, or "none"
Written from the record layouts with struct alone, sharing no code with the
library it checks.
"""
import fcntl
import os
import struct
import subprocess
import sys

FS_IOC_GETFLAGS = 0x80086601


def records(payload):
    at = 0
    while at < len(payload):
        if len(payload) - at < 10:
            raise ValueError("record cut short")
        name_length, value_length = struct.unpack_from("<HQ", payload, at)
        at += 10
        name = payload[at:at + name_length]
        value = payload[at + name_length:at + name_length + value_length]
        if name_length == 0 or len(name) != name_length or name[-1] != 0 or len(value) != value_length:
            raise ValueError("record of %d + %d bytes cut short" % (name_length, value_length))
        yield name[:-1].decode("utf-8", "surrogateescape"), value
        at += name_length + value_length


def getfattr_names(path):
    out = subprocess.run(["getfattr", "-h", "-d", "-m", "-", "--absolute-names", path],
                         check=True, capture_output=True, text=True, errors="surrogateescape").stdout
    names = []
    for line in out.splitlines():
        if line and not line.startswith("#"):
            names.append(line.split("=", 1)[0])
    return names


def ioctl_flags(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return "none"
    try:
        return str(struct.unpack("<I", fcntl.ioctl(fd, FS_IOC_GETFLAGS, bytes(4)))[0])
    except OSError:
        return "none"
    finally:
        os.close(fd)


def main():
    data = open(sys.argv[1], "rb").read()
    path = sys.argv[2]
    at = 0
    kinds = []
    names = []
    equal = True
    flags = "none"
    while at < len(data):
        kind = data[at]
        (size,) = struct.unpack_from("<I", data, at + 1)
        payload = data[at + 5:at + 5 + size]
        if len(payload) != size:
            raise ValueError("dump cut short")
        at += 5 + size
        kinds.append(str(kind))
        if kind == 7:
            for name, value in records(payload):
                names.append(name)
                if os.getxattr(path, name, follow_symlinks=False) != value:
                    equal = False
        elif kind == 8:
            if size != 4:
                raise ValueError("flags of %d bytes" % size)
            flags = str(struct.unpack("<I", payload)[0])
    print("kinds " + ",".join(kinds))
    print("names " + ",".join(names))
    print("listed " + ",".join(os.listxattr(path, follow_symlinks=False)))
    print("getfattr " + ",".join(getfattr_names(path)))
    print("sorted " + ",".join(sorted(names)))
    print("values " + ("equal" if equal else "differ"))
    print("flags " + flags)
    print("ioctl " + ioctl_flags(path))


if __name__ == "__main__":
    main()
