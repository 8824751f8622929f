#!/usr/bin/env python3
"""An independent reader of per-file backup stream chunks.

Reads a dump of one entry's chunks (each: the kind byte, the payload length
as a little-endian 32-bit number, the payload) and prints one "key value" line
per field (sorted): the chunk kinds in order and each fixed record decoded field by field:
chunk 1 the DOS attribute bits, chunk 5 the modification and creation
times, chunk 6 the POSIX attribute record (with device numbers or the link
target), chunk 7 each extended attribute (its value in hex), chunk 4 the length and SHA-256 of the data, chunk 2
(Win32 backup stream records) the same of the data its data and sparse-block records make, holes read as
zeros, with the runs of the sparse blocks as "offset+length" items. Written from the
stream's record layouts with struct alone, so it shares no code with the
library it checks.
"""
import hashlib
import struct
import sys


def decode_posix(payload):
    if len(payload) < 20:
        raise ValueError("POSIX record shorter than its head: %d bytes" % len(payload))
    length, ftype, uid, gid, mode = struct.unpack_from("<5I", payload, 0)
    if length != len(payload):
        raise ValueError("POSIX record says %d bytes, holds %d" % (length, len(payload)))
    out = {"length": length, "type": ftype, "uid": uid, "gid": gid, "mode": mode}
    if ftype in (1, 2):
        if length != 28:
            raise ValueError("device record of %d bytes" % length)
        out["major"], out["minor"] = struct.unpack_from("<2I", payload, 20)
    elif ftype == 5:
        (n,) = struct.unpack_from("<H", payload, 20)
        if length != 24 + 2 * n:
            raise ValueError("link record of %d bytes for %d units" % (length, n))
        units = struct.unpack_from("<%dH" % (n + 1), payload, 22)
        if units[-1] != 0:
            raise ValueError("link target without its terminating unit")
        out["target"] = struct.pack("<%dH" % n, *units[:-1]).decode("utf-16-le")
    elif length != 20:
        raise ValueError("record of %d bytes for type %d" % (length, ftype))
    return out


def decode_xattrs(payload):
    out = {}
    at = 0
    while at < len(payload):
        if len(payload) - at < 10:
            raise ValueError("extended-attribute record cut short")
        m, size = struct.unpack_from("<HQ", payload, at)
        at += 10
        name = payload[at:at + m]
        value = payload[at + m:at + m + size]
        if m == 0 or len(name) != m or name[-1] != 0 or len(value) != size:
            raise ValueError("extended-attribute record of %d + %d bytes cut short" % (m, size))
        out[name[:-1].decode("utf-8", "replace")] = value.hex()
        at += m + size
    return out


def decode_win32_stream(payload):
    """The file's bytes from data (1) and sparse-block (9) records, and the sparse runs."""
    out = bytearray()
    runs = []
    at = 0
    while at < len(payload):
        if len(payload) - at < 20:
            raise ValueError("stream record head cut short")
        sid, _attributes, size, name_size = struct.unpack_from("<IIQI", payload, at)
        at += 20 + name_size
        body = payload[at:at + size]
        if len(body) != size:
            raise ValueError("stream record of %d bytes cut short" % size)
        at += size
        if name_size != 0 or sid not in (1, 9):
            continue
        offset = 0
        if sid == 9:
            if size < 8:
                raise ValueError("sparse block without its offset")
            (offset,) = struct.unpack_from("<Q", body, 0)
            body = body[8:]
            runs.append("%d+%d" % (offset, len(body)))
        if offset < len(out):
            raise ValueError("stream record goes back to %d from %d" % (offset, len(out)))
        out.extend(b"\0" * (offset - len(out)))
        out.extend(body)
    return bytes(out), runs


def main():
    data = open(sys.argv[1], "rb").read()
    at = 0
    kinds = []
    result = {}
    while at < len(data):
        kind = data[at]
        (size,) = struct.unpack_from("<I", data, at + 1)
        payload = data[at + 5:at + 5 + size]
        if len(payload) != size:
            raise ValueError("dump cut short")
        at += 5 + size
        kinds.append(kind)
        if kind == 1:
            if size != 4:
                raise ValueError("DOS attributes of %d bytes" % size)
            (result["attributes"],) = struct.unpack("<I", payload)
        elif kind == 4:
            result["data_length"] = size
            result["data_sha256"] = hashlib.sha256(payload).hexdigest()
        elif kind == 2:
            content, runs = decode_win32_stream(payload)
            result["data_length"] = len(content)
            result["data_sha256"] = hashlib.sha256(content).hexdigest()
            result["data_runs"] = ",".join(runs)
        elif kind == 5:
            if size != 16:
                raise ValueError("times of %d bytes" % size)
            result["modification"], result["creation"] = struct.unpack("<2q", payload)
        elif kind == 6:
            result["posix"] = decode_posix(payload)
        elif kind == 7:
            result.setdefault("xattr", {}).update(decode_xattrs(payload))
    result["kinds"] = ",".join(str(k) for k in kinds)
    flat = {}
    for key, value in result.items():
        if isinstance(value, dict):
            for inner, v in value.items():
                flat["%s.%s" % (key, inner)] = v
        else:
            flat[key] = value
    for key in sorted(flat):
        print("%s %s" % (key, flat[key]))


if __name__ == "__main__":
    main()
