#!/usr/bin/env python3
"""Independent decoder of a sector-image archive's image list.

Reads the trailer (u32 tail size, u32 magic 0x94E18A2B) at the end of the
file, the tail record block before it, and the items the tail points at
(u16 length including itself, then a record block). Prints JSON: the tail's
records and, per item, its kind and every record (id -> hex value), with
the decoded forms of the common ones. Only zlib, struct and hashlib are used
besides the standard json/sys.
"""

import hashlib
import json
import struct
import sys
import zlib  # noqa: F401  (chunk inflation in later checks)

MAGIC = 0x94E18A2B


def parse_store(data):
    """A block of (u16 id, 1- or 2-byte length, value) records, ids ascending."""
    records = {}
    at = 0
    last = -1
    if len(data) < 3:
        raise ValueError("block too short")
    while at < len(data):
        if len(data) - at < 3:
            raise ValueError("stray bytes")
        rid = struct.unpack_from("<H", data, at)[0]
        length = data[at + 2]
        head = 3
        if length & 0x80:
            if len(data) - at < 4:
                raise ValueError("truncated length")
            length = ((length & 0x7F) << 8) | data[at + 3]
            head = 4
        value = data[at + head: at + head + length]
        if len(value) != length:
            raise ValueError("value past the end")
        if rid <= last:
            raise ValueError("ids not ascending")
        records[rid] = bytes(value)
        last = rid
        at += head + length
    return records


def uint(value):
    """Little-endian, trailing zeros cut by the writer."""
    return int.from_bytes(value, "little")


def unfold_bias(v):
    if v == 1:
        return 0x7FFFFFFF
    return -(v // 2) if v & 1 else v // 2


def kind_of(records):
    if 96 in records:
        return "point"
    if 72 in records:
        return "disk"
    if 105 in records:
        return "group"
    return "partition"


POSITION_PAIRS = [(0, 1), (93, 94), (204, 205), (147, 148), (32771, 32772), (32783, 32784)]


def describe(records, kind):
    out = {"kind": kind, "records": {str(k): v.hex() for k, v in sorted(records.items())}}
    if kind == "point":
        out["time"] = uint(records[96])
        out["bias"] = unfold_bias(uint(records.get(136, b"")))
        out["unique_id"] = records.get(160, b"").ljust(16, b"\0").hex()
        out["archive_position"] = uint(records[211])
        out["sizes"] = [uint(records.get(i, b"")) for i in (32769, 32775, 0x8000)]
        out["type"] = [t for i, t in ((145, 0), (146, 1), (158, 3)) if i in records]
        out["stored_metadata"] = 99 in records
    elif kind == "disk":
        out["sectors"] = uint(records.get(18, b""))
        out["number"] = uint(records.get(73, b""))
        out["map"] = [uint(records.get(0, b"")), uint(records.get(1, b""))]
    elif kind == "group":
        bits = records.get(161, b"")
        out["members"] = [k for k in range(len(bits) * 8) if bits[k // 8] >> (k % 8) & 1]
    else:
        out["first_sector"] = uint(records.get(17, b""))
        out["sectors"] = uint(records.get(18, b""))
        out["parent"] = uint(records.get(159, b""))
        out["positions"] = [[uint(records.get(p, b"")), uint(records.get(s, b""))]
                            for p, s in POSITION_PAIRS]
        out["position_records_present"] = sum(
            1 for p, s in POSITION_PAIRS for r in (p, s) if r in records)
    return out


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    tail_size, magic = struct.unpack_from("<II", data, len(data) - 8)
    if magic != MAGIC:
        raise SystemExit("bad magic %08x" % magic)
    tail = parse_store(data[len(data) - 8 - tail_size: len(data) - 8])
    start = uint(tail[0])
    length = uint(tail[1])
    items = []
    at = start
    while at < start + length:
        size = struct.unpack_from("<H", data, at)[0]
        records = parse_store(data[at + 2: at + size])
        items.append(describe(records, kind_of(records)))
        at += size
    result = {
        "tail_size": tail_size,
        "tail": {str(k): v.hex() for k, v in sorted(tail.items())},
        "list_start": start,
        "list_length": length,
        "list_end": at,
        "items": items,
        "list_md5": hashlib.md5(data[start:start + length]).hexdigest(),
    }
    json.dump(result, sys.stdout, indent=1, sort_keys=True)


if __name__ == "__main__":
    main(sys.argv[1])
