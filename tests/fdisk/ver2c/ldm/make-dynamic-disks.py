#!/usr/bin/env python3
"""Makes images of MBR dynamic disks (one disk group) from a JSON description.

Written from the on-disk format: an MBR partition of type 0x42 over the
disk, the private area at its end with PRIVHEAD copies (sector 6 of the disk,
sectors 1856 and the last of the area), TOCBLOCKs (area sectors 1, 2 and the
third and second last), the database header (VMDB) at area sector 17 and the
records (VBLKs, 128 bytes each, a record longer than one block split into
fragments of 112 bytes behind a 16-byte header).

  make-dynamic-disks.py description.json out-dir

The description:
  {"group": "TestDg0", "guid": "...", "host": "...", "stamp": 5,
   "disks": [{"name": "Disk1", "guid": "...", "sectors": 131072, "stamp": 7}],
   "volumes": [{"name": "Volume1", "kind": "simple|spanned|striped|mirrored|raid5",
                "chunk": 128,
                "parts": [{"disk": 0, "start": 0, "size": 20480, "column": 0,
                           "plex": 0}]}],
   "comment": "a long volume text makes a record of several fragments"}
A disk with "gpt": true gets a GUID partition table (made with sgdisk) with
the LDM data and metadata partitions in place of the MBR partition. Sizes and
starts are in 512-byte sectors, starts relative to the disk's public area
(which begins at sector 63, or 2048 on GPT). Every disk gets <out-dir>/<name>.img.
"""

import json
import os
import struct
import subprocess
import sys
import uuid

SECTOR = 512
PRIV_SIZE = 2048
PUB_START = 63
CONFIG_START = 17     # VMDB, area sector
CONFIG_SIZE = 1479
LOG_START = 1496
LOG_SIZE = 224
VBLK_SIZE = 128
VBLK_DATA = VBLK_SIZE - 16

GPT_DATA = "AF9B60A0-1431-4F62-BC68-3311714A69AD"
GPT_METADATA = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"
KIND_VOLUME, KIND_PLEX, KIND_SUBDISK, KIND_DISK, KIND_GROUP = 0x51, 0x32, 0x33, 0x34, 0x35
LAYOUT = {"simple": 2, "spanned": 2, "mirrored": 2, "striped": 1, "raid5": 3}


def var_int(value):
    data = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    return bytes([len(data)]) + data


def var_str(text):
    data = text.encode()
    assert len(data) < 256
    return bytes([len(data)]) + data


class Database:
    def __init__(self):
        self.records = []  # (rid, kind byte, flags, payload)
        self.counts = {KIND_VOLUME: 0, KIND_PLEX: 0, KIND_SUBDISK: 0, KIND_DISK: 0}

    def add(self, rid, kind, payload, flags=0):
        self.records.append((rid, kind, flags, payload))
        if kind in self.counts:
            self.counts[kind] += 1

    def blocks(self, seq):
        """The VBLKs: each record's bytes (status, flags, kind, size, payload)
        cut into fragments that share its record id."""
        out = []
        for rid, kind, flags, payload in self.records:
            body = struct.pack(">HBBI", 0, flags, kind, len(payload)) + payload
            pieces = [body[i:i + VBLK_DATA] for i in range(0, len(body), VBLK_DATA)]
            for n, piece in enumerate(pieces):
                head = b"VBLK" + struct.pack(">IIHH", seq, rid, n, len(pieces))
                out.append((head + piece).ljust(VBLK_SIZE, b"\0"))
                seq += 1
        return out


def build(desc):
    group, group_guid = desc["group"], desc["guid"]
    host = desc.get("host", "99998888-7777-6666-5555-444433332222")
    db = Database()
    rid = 1
    db.add(rid, KIND_GROUP, var_int(rid) + var_str(group) + var_str(group_guid) + bytes(12))
    disk_rids = []
    for disk in desc["disks"]:
        rid += 1
        disk_rids.append(rid)
        db.add(rid, KIND_DISK, var_int(rid) + var_str(disk["name"]) + var_str(disk["guid"]) + var_str("") + bytes(12))
    for number, vol in enumerate(desc["volumes"], start=1):
        kind = vol["kind"]
        parts = vol["parts"]
        plexes = sorted({p.get("plex", 0) for p in parts})
        rid += 1
        vol_rid = rid
        size = vol["size"] if "size" in vol else sum(p["size"] for p in parts if p.get("plex", 0) == 0) * (
            1 if kind not in ("raid5",) else 1)
        if kind == "raid5":
            columns = len({p.get("column", 0) for p in parts})
            size = sum(p["size"] for p in parts) * (columns - 1) // columns
        elif kind == "striped":
            size = sum(p["size"] for p in parts)
        comment = vol.get("comment", "")
        payload = (var_int(vol_rid) + var_str(vol["name"]) + var_str("raid5" if kind == "raid5" else "gen")
                   + var_str(comment) + b"ACTIVE".ljust(14, b"\0")
                   + bytes([4 if kind == "raid5" else 3, 0, number]) + bytes(3) + bytes([0])
                   + var_int(len(plexes)) + struct.pack(">QQ", 6, 0) + var_int(size) + bytes(4) + bytes([7])
                   + uuid.UUID(vol.get("volume_guid", str(uuid.uuid5(uuid.NAMESPACE_OID, vol["name"])))).bytes)
        db.add(vol_rid, KIND_VOLUME, payload)
        for plex_index in plexes:
            rid += 1
            plex_rid = rid
            members = [p for p in parts if p.get("plex", 0) == plex_index]
            payload = (var_int(plex_rid) + var_str("%s-%02d" % (vol["name"], plex_index + 1)) + var_str("ACTIVE")
                       + bytes([LAYOUT[kind]]) + bytes(4) + var_int(len(members)) + struct.pack(">QQ", 6, 0)
                       + var_int(vol_rid) + bytes(1))
            flags = 0
            if kind in ("striped", "raid5"):
                payload += var_int(vol.get("chunk", 128)) + var_int(len({p.get("column", 0) for p in members}))
                flags = 0x10
            db.add(plex_rid, KIND_PLEX, payload, flags)
            offsets = {}
            for p in members:
                rid += 1
                column = p.get("column", 0)
                offset = p.get("offset", offsets.get(column, 0))
                offsets[column] = offset + p["size"]
                disk = desc["disks"][p["disk"]]
                payload = (var_int(rid) + var_str(p.get("name", "%s-%02d" % (disk["name"], rid)))
                           + bytes(4) + struct.pack(">Q", 6) + struct.pack(">QQ", p["start"], offset)
                           + var_int(p["size"]) + var_int(plex_rid) + var_int(disk_rids[p["disk"]]))
                flags = 0
                if kind in ("striped", "raid5"):
                    payload += var_int(column)
                    flags = 0x08
                db.add(rid, KIND_SUBDISK, payload, flags)
    return db


def layout(disk):
    """First sectors and lengths of the public and private areas. On a GPT
    disk the private area is the metadata partition at the end, clear of the
    backup table, and the public area the data partition before it."""
    sectors = disk.get("sectors", 131072)
    if disk.get("gpt"):
        priv_start = sectors - 34 - PRIV_SIZE
        pub_start = 2048
    else:
        priv_start = sectors - PRIV_SIZE
        pub_start = PUB_START
    return pub_start, priv_start - pub_start, priv_start


def privhead(desc, disk, sectors):
    p = bytearray(SECTOR)
    p[0:8] = b"PRIVHEAD"
    pub_start, pub_size, priv_start = layout(disk)
    struct.pack_into(">IHHQQQQ", p, 8, 0x2FF7, 2, 12, 0x01D0000000000000 + disk.get("stamp", desc.get("stamp", 5)), 0, 0, 0)
    for offset, text in ((48, disk["guid"]), (112, desc.get("host", "99998888-7777-6666-5555-444433332222")),
                         (176, desc["guid"]), (240, desc["group"])):
        p[offset:offset + len(text)] = text.encode()
    struct.pack_into(">QQQQQQIIQQI", p, 283, pub_start, pub_size, priv_start, PRIV_SIZE,
                     2, 1, 1, 1, CONFIG_SIZE, LOG_SIZE, 0)
    return bytes(p)


def tocblock():
    t = bytearray(SECTOR)
    t[0:8] = b"TOCBLOCK"
    struct.pack_into(">I", t, 8, 1)
    t[36:44] = b"config\0\0"
    struct.pack_into(">HQQQ", t, 44, 0, CONFIG_START, CONFIG_SIZE, 0)
    t[70:78] = b"log\0\0\0\0\0"
    struct.pack_into(">HQQQ", t, 78, 0, LOG_START, LOG_SIZE, 0)
    return bytes(t)


def vmdb(desc, db, nblocks, stamp):
    v = bytearray(SECTOR)
    v[0:4] = b"VMDB"
    struct.pack_into(">IIIHHH", v, 4, nblocks, VBLK_SIZE, SECTOR, 1, 4, 10)
    v[22:22 + len(desc["group"])] = desc["group"].encode()
    v[53:53 + len(desc["guid"])] = desc["guid"].encode()
    struct.pack_into(">QQ", v, 117, stamp, stamp)
    counts = (db.counts[KIND_VOLUME], db.counts[KIND_PLEX], db.counts[KIND_SUBDISK], db.counts[KIND_DISK])
    struct.pack_into(">IIII", v, 133, *counts)
    struct.pack_into(">IIII", v, 161, *counts)
    return bytes(v)


def write_disk(path, desc, db, disk):
    sectors = disk.get("sectors", 131072)
    pub_start, pub_size, priv_start = layout(disk)
    blocks = db.blocks(seq=5)
    assert (4 + len(blocks)) * VBLK_SIZE <= CONFIG_SIZE * SECTOR
    with open(path, "wb") as f:
        f.truncate(sectors * SECTOR)

        def put(sector, data):
            f.seek(sector * SECTOR)
            f.write(data)

        mbr = bytearray(SECTOR)
        mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x42, b"\0\0\0", 1, sectors - 1)
        mbr[440:444] = struct.pack("<I", 0x4B45530 + len(disk["name"]))
        mbr[510:512] = b"\x55\xaa"
        if not disk.get("gpt"):
            put(0, mbr)
        head = privhead(desc, disk, sectors)
        for sector in (6, priv_start + 1856, priv_start + PRIV_SIZE - 1):
            put(sector, head)
        for offset in (1, 2, PRIV_SIZE - 3, PRIV_SIZE - 2):
            put(priv_start + offset, tocblock())
        config = (priv_start + CONFIG_START) * SECTOR
        f.seek(config)
        f.write(vmdb(desc, db, 4 + len(blocks), disk.get("stamp", desc.get("stamp", 5))))
        f.seek(config + 4 * VBLK_SIZE)
        f.write(b"".join(blocks))
    if disk.get("gpt"):
        # The tables go where no LDM structure lies (sectors 0 to 33 and the
        # last 33); the copy of the private header at sector 6 is MBR only.
        subprocess.run(["sgdisk", "-o", "-a", "1",
                        "-n", "1:%d:%d" % (pub_start, pub_start + pub_size - 1), "-t", "1:" + GPT_DATA,
                        "-n", "2:%d:%d" % (priv_start, priv_start + PRIV_SIZE - 1), "-t", "2:" + GPT_METADATA,
                        path], check=True, stdout=subprocess.DEVNULL)


def main():
    desc = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    db = build(desc)
    for disk in desc["disks"]:
        write_disk(os.path.join(out, disk["name"] + ".img"), desc, db, disk)


if __name__ == "__main__":
    main()
