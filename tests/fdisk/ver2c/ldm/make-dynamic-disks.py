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
(which begins at sector 63, or 2048 on GPT). Every disk gets <out-dir>/<name>.img, and <out-dir>/manifest.json lists
what was written: per disk its identity texts, areas (absolute sectors),
database regions, header and table-of-contents copies with their sequence
numbers, and per record its kind, number and slots.

A disk's "damage" object gives damaged variants:
  "privhead_version": [2, 13]      version of every header copy
  "toc_sequences": [5, 7, 7, 6]    sequence numbers of the four TOC copies
  "toc_entries": ["log", "config"] names of the two region entries
  "config_start": n, "config_size": n  region entry 0 as written
  "vmdb_status": 2, "vmdb_version": [4, 9]
  "slot_count": n, "slot_size": n, "first_slot": n
  "public_length": n               public area length in the header
A volume's "data": "pattern" (or the description's, for every volume)
fills it with known bytes: each sector repeats "<volume>:<sector>", mirror
plexes hold the same bytes, and a RAID-5 volume gets its parity by this
script's own XOR (rotation by "layout": 1 left symmetric, the default, or 2
right asymmetric as an NT4 parity set; "vol_flags" 0x100000 picks 2).
A "data" of "vfat" or "ext2" fills the volume, laid out the same way, with
a file system of its whole size made by mkfs.vfat (the files copied in by
mcopy) or mkfs.ext2 -d, holding a small tree: "<volume>.txt" naming the
volume and "sub/blob.bin" of 40,000 known bytes ("noise": true makes it over
random bytes, which mkfs.vfat leaves in the free clusters). The tree is left in
<out-dir>/<volume>.files for the test's diff, and the manifest gives the
volume's "fs".
The bytes are also written to <out-dir>/<volume>.data, and the manifest's
"volumes" lists each volume's extents (image, absolute start, size, volume
or column offset, plex, column).

  make-dynamic-disks.py --check-parity manifest.json volume

exits 0 when every row of the RAID-5 volume's columns XORs to zero, and
names the first bad row otherwise. A disk with "absent": true keeps its
record in the database but gets no image (the manifest marks it absent).
Every header and table-of-contents copy carries its checksum (the 16-bit
sum of the sector with its own two bytes counted as zero).

  make-dynamic-disks.py --fresh area.json image

writes, into an existing (basic) image, the empty private area a new
dynamic disk starts with, at the given place: header copies at area sectors
2047 and 1856 (and sector 6 of an MBR disk), tables of contents at 1, 2,
2045 and 2046, log sectors at 1498 and 1499, the database header at 17 and
every record slot empty. The region sizes are those of a new area (1481 and
224 sectors), not the ones of the generated groups above.
  {"gpt": false, "private": P, "public": [start, length], "stamp": t,
   "disk_guid": "...", "host": "...", "group_guid": "...", "group": "..."}
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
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
FIRST_SLOT = 4
TOC_COPIES = (1, 2, PRIV_SIZE - 2, PRIV_SIZE - 3)

GPT_DATA = "AF9B60A0-1431-4F62-BC68-3311714A69AD"
GPT_METADATA = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"


def var_int(value):
    data = value.to_bytes((value.bit_length() + 7) // 8, "big")
    return bytes([len(data)]) + data


def var_str(text):
    data = text.encode() if isinstance(text, str) else text
    assert len(data) < 256
    return bytes([len(data)]) + data


def fixed(value, width):
    return value.to_bytes(width, "big")


def end_of_data(length):
    """The stream position after `length` data bytes: fragment 0 carries
    bytes 24 to 127, every further fragment bytes 16 to 127; a position that
    falls on a fragment's first 16 bytes moves on to its byte 16."""
    if length < 104:
        return 24 + length
    rest = length - 104
    return 128 * (1 + rest // 112) + 16 + rest % 112


def fragment_count(length):
    return (end_of_data(length) - 1 + 127) // 128


def guid_bytes(text):
    # Binary GUIDs of records are big-endian in every field, as ldmtool
    # and the kernel's LDM reader take them.
    return uuid.UUID(text).bytes


class Database:
    def __init__(self):
        self.records = []  # (rid, kind byte, flags, payload, fields, data length, fragments)
        self.counts = {1: 0, 2: 0, 3: 0, 4: 0}

    def add(self, rid, kind, payload, flags=0, fields=None, length=None, fragments=None):
        length = len(payload) if length is None else length
        fragments = fragment_count(len(payload)) if fragments is None else fragments
        self.records.append((rid, kind, flags, payload, fields or {}, length, fragments))
        if kind & 0x0F in self.counts:
            self.counts[kind & 0x0F] += 1

    def blocks(self, seq):
        """The VBLKs: each record's header (status, flags, version and type,
        data length) and data cut into fragments that share its record
        number, the record's RID."""
        out = []
        for rid, kind, flags, payload, _, length, fragments in self.records:
            body = struct.pack(">HBBI", 0, flags, kind, length & 0xFFFFFFFF) + payload
            pieces = [body[i:i + VBLK_DATA] for i in range(0, len(body), VBLK_DATA)]
            pieces += [b""] * (fragments - len(pieces))
            for n, piece in enumerate(pieces[:fragments]):
                head = b"VBLK" + struct.pack(">IIHH", seq, rid, n, fragments)
                out.append((head + piece).ljust(VBLK_SIZE, b"\0"))
                seq += 1
        return out

    def manifest(self, first_slot):
        out = []
        slot = first_slot
        for rid, kind, flags, payload, fields, length, fragments in self.records:
            out.append({"rid": rid, "kind": kind & 0x0F, "version": kind >> 4, "flags": flags, "number": rid,
                        "slots": list(range(slot, slot + fragments)), "data_length": length, "fields": fields})
            slot += fragments
        return out


# Optional fields by flag, in the order the layouts give them:
# (key, flag, encoder)
VOLUME_OPTIONAL = [("prefer", 0x08, var_int), ("log_rid", 0x20, var_int), ("sub_volume_size", 0x40, var_int),
                   ("checkpoint", 0x80, var_int), ("recover_sequence", 0x10, lambda v: fixed(v, 4)),
                   ("drive_hint", 0x02, var_str), ("volume_extra", 0x01, bytes.fromhex)]
PLEX_OPTIONAL = [("snapshot_id", 0x20, var_int), ("plex_extra", 0x40, bytes.fromhex), ("dco_plex", 0x80, var_int)]
SUBDISK_OPTIONAL = [("deatach", 0x10, lambda v: fixed(v, 8)), ("detach", 0x20, lambda v: fixed(v, 8)),
                    ("minor", 0x40, var_int), ("hidden_sectors", 0x02, var_int),
                    ("original", 0x80, lambda v: var_int(v[0]) + fixed(v[1], 8))]


def optional(spec, extra, fields):
    data, flags = b"", 0
    for key, flag, encode in spec:
        if key in extra:
            data += encode(extra[key])
            flags |= flag
            fields[key] = extra[key]
    return data, flags


def build(desc):
    group, group_guid = desc["group"], desc["guid"]
    db = Database()
    rid = 1
    gver = desc.get("record_version", 3)
    fields = {"name": group, "guid": group_guid, "flags": 0, "log_id": 0}
    head = var_int(rid) + var_str(group)
    head += var_str(group_guid) if gver == 3 else guid_bytes(group_guid) + bytes(16)
    payload, flags = head + fixed(0, 4) + fixed(0, 8), 0
    if "copies" in desc:
        payload += var_int(desc["copies"][0]) + var_int(desc["copies"][1])
        flags |= 0x08
        fields["copies"] = desc["copies"]
    db.add(rid, 0x05 | gver << 4, payload, flags, fields)
    disk_rids = []
    for disk in desc["disks"]:
        rid += 1
        disk_rids.append(rid)
        dver = disk.get("record_version", 3)
        ident = var_str(disk["guid"]) if dver == 3 else guid_bytes(disk["guid"]) + bytes(16)
        alt = disk.get("alt_name", "")
        db.add(rid, 0x04 | dver << 4, var_int(rid) + var_str(disk["name"]) + ident + var_str(alt)
               + fixed(disk.get("flags", 0), 4) + fixed(disk.get("log_id", 0), 8), 0,
               {"name": disk["name"], "guid": disk["guid"], "alt_name": alt, "flags": disk.get("flags", 0)})
    for number, vol in enumerate(desc["volumes"], start=5):
        kind = vol["kind"]
        parts = vol["parts"]
        plexes = sorted({p.get("plex", 0) for p in parts})
        rid += 1
        vol_rid = rid
        first = [p for p in parts if p.get("plex", 0) == plexes[0]]
        size = sum(p["size"] for p in first)
        if kind == "raid5":
            columns = len({p.get("column", 0) for p in first})
            size = size * (columns - 1) // columns
        size = vol.get("size", size)
        comment = vol.get("comment", "")
        vtype = 4 if kind == "raid5" else 3
        version = vol.get("version", 5)
        volume_guid = vol.get("volume_guid", str(uuid.uuid5(uuid.NAMESPACE_OID, vol["name"])))
        vflags = vol.get("vol_flags", 0)
        fields = {"name": vol["name"], "type_text": "raid5" if kind == "raid5" else "gen", "comment": comment,
                  "state": "ACTIVE", "type": vtype, "number": vol.get("number", number), "vol_flags": vflags,
                  "children": len(plexes), "commit": 6, "size": size, "part_type": 7 if version >= 4 else 0,
                  "guid": volume_guid if version == 5 else ""}
        payload = (var_int(vol_rid) + var_str(vol["name"]) + var_str(fields["type_text"])
                   + var_str(comment) + b"ACTIVE".ljust(14, b"\0")
                   + bytes([vtype]) + var_int(fields["number"]) + fixed(vflags, 4)
                   + var_int(len(plexes)) + struct.pack(">QQ", 6, 0) + var_int(size) + var_int(0))
        if version >= 4:
            payload += fixed(7, 4)
        if version == 5:
            payload += uuid.UUID(volume_guid).bytes
        extra, flags = optional(VOLUME_OPTIONAL, vol.get("extra", {}), fields)
        db.add(vol_rid, 0x01 | version << 4, payload + extra, flags, fields)
        for plex_index in plexes:
            rid += 1
            plex_rid = rid
            members = [p for p in parts if p.get("plex", 0) == plex_index]
            striped = kind in ("striped", "raid5") or (kind == "mirrored-striped")
            layout_byte = 3 if kind == "raid5" else 1 if striped else 2
            name = "%s-%02d" % (vol["name"], plex_index + 1)
            payload = (var_int(plex_rid) + var_str(name) + var_str("ACTIVE")
                       + bytes([layout_byte]) + fixed(0, 4) + var_int(len(members)) + struct.pack(">QQ", 6, 0)
                       + var_int(vol_rid) + var_int(0))
            fields = {"name": name, "layout": layout_byte, "children": len(members), "parent": vol_rid}
            flags = 0
            if striped:
                columns = len({p.get("column", 0) for p in members})
                payload += var_int(vol.get("chunk", 128)) + var_int(columns)
                flags = 0x10
                fields.update({"stripe": vol.get("chunk", 128), "columns": columns})
            extra, more = optional(PLEX_OPTIONAL, vol.get("plex_extra", {}), fields)
            db.add(plex_rid, 0x32, payload + extra, flags | more, fields)
            offsets = {}
            for p in members:
                rid += 1
                column = p.get("column", 0)
                offset = p.get("offset", offsets.get(column, 0))
                offsets[column] = offset + p["size"]
                disk = desc["disks"][p["disk"]]
                name = p.get("name", "%s-%02d" % (disk["name"], rid))
                payload = (var_int(rid) + var_str(name) + fixed(0, 4) + struct.pack(">Q", 6)
                           + struct.pack(">QQ", p["start"], offset)
                           + var_int(p["size"]) + var_int(plex_rid) + var_int(disk_rids[p["disk"]]))
                fields = {"name": name, "start": p["start"], "offset": offset, "size": p["size"],
                          "plex": plex_rid, "disk": disk_rids[p["disk"]], "column": column}
                flags = 0
                if striped:
                    payload += var_int(column)
                    flags = 0x08
                extra, more = optional(SUBDISK_OPTIONAL, p.get("extra", {}), fields)
                db.add(rid, 0x33, payload + extra, flags | more, fields)
    # Records given as raw fields: {"kind": byte, "flags": n, "data": hex,
    # "data_length": n, "fragments": n}; they get the next RIDs.
    for raw in desc.get("raw_records", []):
        rid += 1
        data = bytes.fromhex(raw["data"])
        db.add(rid, raw["kind"], data, raw.get("flags", 0), {"raw": True}, raw.get("data_length"),
               raw.get("fragments"))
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


def checksum(sector):
    b = bytearray(sector)
    b[10] = b[11] = 0
    return sum(b) & 0xFFFF


def with_checksum(sector):
    b = bytearray(sector)
    struct.pack_into(">H", b, 10, checksum(b))
    return bytes(b)


def privhead(desc, disk, sectors):
    p = bytearray(SECTOR)
    p[0:8] = b"PRIVHEAD"
    damage = disk.get("damage", {})
    pub_start, pub_size, priv_start = layout(disk)
    pub_size = damage.get("public_length", pub_size)
    major, minor = damage.get("privhead_version", [2, 12])
    struct.pack_into(">HHQQQQ", p, 12, major, minor, 0x01D0000000000000 + disk.get("stamp", desc.get("stamp", 5)),
                     1, PRIV_SIZE - 1, 1856)
    for offset, text in ((48, disk["guid"]), (112, desc.get("host", "99998888-7777-6666-5555-444433332222")),
                         (176, desc["guid"]), (240, desc["group"])):
        p[offset:offset + len(text)] = text.encode()
    struct.pack_into(">I", p, 0x10F, 512)
    struct.pack_into(">QQQQQQIIQQ", p, 0x11B, pub_start, pub_size, priv_start, PRIV_SIZE,
                     2, PRIV_SIZE - 3, 1, 1, CONFIG_SIZE, LOG_SIZE)
    return with_checksum(p)


def tocblock(disk, sequence):
    damage = disk.get("damage", {})
    names = damage.get("toc_entries", ["config", "log"])
    t = bytearray(SECTOR)
    t[0:8] = b"TOCBLOCK"
    struct.pack_into(">Q", t, 12, sequence)
    regions = ((damage.get("config_start", CONFIG_START), damage.get("config_size", CONFIG_SIZE)),
               (LOG_START, LOG_SIZE))
    for n, (name, (start, size)) in enumerate(zip(names, regions)):
        at = 36 + 34 * n
        t[at:at + 10] = name.encode().ljust(10, b"\0")
        struct.pack_into(">QQHH", t, at + 10, start, size, 6, 1)
    return with_checksum(t)


def klog(index):
    k = bytearray(SECTOR)
    k[0:4] = b"KLOG"
    k[4:12] = bytes([0, 0, 0, 0, 0, 0, 4, 4])
    struct.pack_into(">IIB", k, 16, 2, index, 3)
    return bytes(k)


def vmdb(desc, db, disk, stamp):
    damage = disk.get("damage", {})
    v = bytearray(SECTOR)
    v[0:4] = b"VMDB"
    major, minor = damage.get("vmdb_version", [4, 10])
    struct.pack_into(">IIIHHH", v, 4, damage.get("slot_count", CONFIG_SIZE * 4), damage.get("slot_size", VBLK_SIZE),
                     damage.get("first_slot", SECTOR), damage.get("vmdb_status", 1), major, minor)
    v[22:22 + len(desc["group"])] = desc["group"].encode()
    v[53:53 + len(desc["guid"])] = desc["guid"].encode()
    struct.pack_into(">QQ", v, 117, stamp, stamp)
    struct.pack_into(">Q", v, 0xBD, 0x01D0000000000000 + stamp)
    counts = (db.counts[1], db.counts[2], db.counts[3], db.counts[4])
    struct.pack_into(">IIII", v, 133, *counts)
    struct.pack_into(">IIII", v, 161, *counts)
    return bytes(v)


def write_disk(path, desc, db, disk):
    sectors = disk.get("sectors", 131072)
    pub_start, pub_size, priv_start = layout(disk)
    blocks = db.blocks(seq=FIRST_SLOT)
    assert (FIRST_SLOT + len(blocks)) * VBLK_SIZE <= CONFIG_SIZE * SECTOR
    sequences = disk.get("damage", {}).get("toc_sequences", [1, 1, 1, 1])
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
        # In the order of the readers' copy indexes.
        if disk.get("gpt"):
            copies = [priv_start + 1856, priv_start + PRIV_SIZE - 1]
        else:
            copies = [priv_start + PRIV_SIZE - 1, priv_start + 1856, 6]
        for sector in copies:
            put(sector, head)
        for offset, sequence in zip(TOC_COPIES, sequences):
            put(priv_start + offset, tocblock(disk, sequence))
        for index in (0, 1):
            put(priv_start + LOG_START + index, klog(index))
        config = (priv_start + CONFIG_START) * SECTOR
        f.seek(config)
        f.write(vmdb(desc, db, disk, disk.get("stamp", desc.get("stamp", 5))))
        f.seek(config + FIRST_SLOT * VBLK_SIZE)
        f.write(b"".join(blocks))
    if disk.get("gpt"):
        # The tables go where no LDM structure lies (sectors 0 to 33 and the
        # last 33); the copy of the private header at sector 6 is MBR only.
        subprocess.run(["sgdisk", "-o", "-a", "1",
                        "-n", "1:%d:%d" % (pub_start, pub_start + pub_size - 1), "-t", "1:" + GPT_DATA,
                        "-n", "2:%d:%d" % (priv_start, priv_start + PRIV_SIZE - 1), "-t", "2:" + GPT_METADATA,
                        path], check=True, stdout=subprocess.DEVNULL)
    return {"name": disk["name"], "image": path, "gpt": bool(disk.get("gpt")), "sectors": sectors,
            "disk_guid": disk["guid"], "host_guid": desc.get("host", "99998888-7777-6666-5555-444433332222"),
            "group_guid": desc["guid"], "group": desc["group"],
            "public": [pub_start, pub_size], "private": [priv_start, PRIV_SIZE],
            "config": [priv_start + CONFIG_START, CONFIG_SIZE], "log": [priv_start + LOG_START, LOG_SIZE],
            "header_copies": copies, "toc_copies": [priv_start + o for o in TOC_COPIES],
            "toc_sequences": sequences}


FRESH_CONFIG_START = 17
FRESH_CONFIG_SIZE = 1481
FRESH_LOG_START = 1498
FRESH_LOG_SIZE = 224


def write_fresh(path, area):
    priv = area["private"]
    pub_start, pub_size = area["public"]
    head = bytearray(SECTOR)
    head[0:8] = b"PRIVHEAD"
    struct.pack_into(">HHQQQQ", head, 12, 2, 11, area["stamp"], 1, PRIV_SIZE - 1, 1856)
    for offset, text in ((48, area["disk_guid"]), (112, area["host"]), (176, area["group_guid"]),
                         (240, area["group"])):
        head[offset:offset + len(text)] = text.encode()
    struct.pack_into(">I", head, 0x10F, 512)
    struct.pack_into(">QQQQQQIIQQ", head, 0x11B, pub_start, pub_size, priv, PRIV_SIZE,
                     2, PRIV_SIZE - 3, 1, 1, FRESH_CONFIG_SIZE, FRESH_LOG_SIZE)
    head = with_checksum(head)
    toc = bytearray(SECTOR)
    toc[0:8] = b"TOCBLOCK"
    struct.pack_into(">Q", toc, 12, 1)
    for n, (name, start, size) in enumerate((("config", FRESH_CONFIG_START, FRESH_CONFIG_SIZE),
                                             ("log", FRESH_LOG_START, FRESH_LOG_SIZE))):
        at = 36 + 34 * n
        toc[at:at + 10] = name.encode().ljust(10, b"\0")
        struct.pack_into(">QQHH", toc, at + 10, start, size, 6, 1)
    toc = with_checksum(toc)
    v = bytearray(SECTOR)
    v[0:4] = b"VMDB"
    struct.pack_into(">IIIHHH", v, 4, FRESH_CONFIG_SIZE * 4, VBLK_SIZE, SECTOR, 1, 4, 10)
    v[22:22 + len(area["group"])] = area["group"].encode()
    v[53:53 + len(area["group_guid"])] = area["group_guid"].encode()
    struct.pack_into(">Q", v, 0xBD, area["stamp"])
    slots = b"".join(b"VBLK" + struct.pack(">I", i) + bytes(VBLK_SIZE - 8)
                     for i in range(FIRST_SLOT, FRESH_CONFIG_SIZE * 4))
    with open(path, "r+b") as f:
        def put(sector, data):
            f.seek(sector * SECTOR)
            f.write(data)

        for sector in [priv + PRIV_SIZE - 1, priv + 1856] + ([] if area.get("gpt") else [6]):
            put(sector, head)
        for offset in (1, 2, PRIV_SIZE - 3, PRIV_SIZE - 2):
            put(priv + offset, toc)
        for index in (0, 1):
            put(priv + FRESH_LOG_START + index, klog(index))
        put(priv + FRESH_CONFIG_START, bytes(v))
        put(priv + FRESH_CONFIG_START + 1, slots)


def extents(desc, disk_pub, vol):
    out = []
    offsets = {}
    for p in vol["parts"]:
        key = (p.get("plex", 0), p.get("column", 0))
        offset = p.get("offset", offsets.get(key, 0))
        offsets[key] = offset + p["size"]
        disk = desc["disks"][p["disk"]]
        out.append({"disk": p["disk"], "name": disk["name"], "start": disk_pub[p["disk"]] + p["start"],
                    "size": p["size"], "offset": offset, "plex": p.get("plex", 0), "column": p.get("column", 0)})
    return out


def column_place(parts, column, sector):
    for e in parts:
        if e["column"] == column and e["offset"] <= sector < e["offset"] + e["size"]:
            return e, e["start"] + sector - e["offset"]
    raise ValueError("column %d has no sector %d" % (column, sector))


def sector_text(name, sector):
    unit = ("%s:%d\n" % (name, sector)).encode()
    return (unit * (SECTOR // len(unit) + 1))[:SECTOR]


def file_tree(out, vol):
    """The small tree a file-system volume holds, kept beside the images."""
    tree = os.path.join(out, vol["name"] + ".files")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "sub"))
    with open(os.path.join(tree, vol["name"] + ".txt"), "w") as f:
        f.write("volume %s of a generated dynamic disk group\n" % vol["name"])
    with open(os.path.join(tree, "sub", "blob.bin"), "wb") as f:
        f.write(bytes((i * 7 + i // 251) & 0xFF for i in range(40000)))
    return tree


def file_system(out, vol, kind, size):
    """A file system of `size` sectors holding the volume's tree, as bytes."""
    tree = file_tree(out, vol)
    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "fs.img")
        with open(image, "wb") as f:
            if vol.get("noise"):
                f.write(os.urandom(size * SECTOR))
            else:
                f.truncate(size * SECTOR)
        quiet = {"stdout": subprocess.DEVNULL, "check": True}
        if kind == "vfat":
            subprocess.run(["mkfs.vfat", "-i", "1234abcd", "-n", vol["name"][:11].upper(), image], **quiet)
            subprocess.run(["mcopy", "-s", "-i", image] + [os.path.join(tree, n) for n in sorted(os.listdir(tree))]
                           + ["::"], **quiet)
        else:
            subprocess.run(["mkfs.ext2", "-q", "-F", "-b", "1024", "-d", tree, "-L", vol["name"][:16], image,
                            str(size * SECTOR // 1024)], **quiet)
        with open(image, "rb") as f:
            return f.read()


def fill_volume(out, desc, disk_pub, vol, files, mode="pattern"):
    """Writes the volume's known bytes where its layout puts them."""
    parts = extents(desc, disk_pub, vol)
    kind = vol["kind"]
    chunk = vol.get("chunk", 128)
    plexes = sorted({e["plex"] for e in parts})
    first = [e for e in parts if e["plex"] == plexes[0]]
    columns = sorted({e["column"] for e in first})
    n = len(columns)
    if kind == "raid5":
        size = sum(e["size"] for e in first) * (n - 1) // n
    else:
        size = sum(e["size"] for e in first)
    size = vol.get("size", size)
    if mode == "pattern":
        data = b"".join(sector_text(vol["name"], v) for v in range(size))
    else:
        data = file_system(out, vol, mode, size)
    with open(os.path.join(out, vol["name"] + ".data"), "wb") as f:
        f.write(data)

    def put(e, absolute, payload):
        f = files[e["disk"]]
        f.seek(absolute * SECTOR)
        f.write(payload)

    if kind == "raid5":
        layout = vol.get("layout", 2 if vol.get("vol_flags", 0) & 0x100000 else 1)
        d = n - 1
        rows = (size + chunk * d - 1) // (chunk * d)
        for row in range(rows):
            rotation = row % n
            parity = d - rotation if layout == 1 else rotation
            xor = bytearray(chunk * SECTOR)
            for i in range(d):
                column = (parity + 1 + i) % n if layout == 1 else (i + 1 if i >= parity else i)
                first_sector = (row * d + i) * chunk
                piece = data[first_sector * SECTOR:(first_sector + chunk) * SECTOR].ljust(chunk * SECTOR, b"\0")
                for s in range(chunk):
                    e, at = column_place(first, column, row * chunk + s)
                    put(e, at, piece[s * SECTOR:(s + 1) * SECTOR])
                for k in range(len(piece)):
                    xor[k] ^= piece[k]
            for s in range(chunk):
                e, at = column_place(first, parity, row * chunk + s)
                put(e, at, bytes(xor[s * SECTOR:(s + 1) * SECTOR]))
        return parts
    for plex in plexes:
        members = [e for e in parts if e["plex"] == plex]
        cols = sorted({e["column"] for e in members})
        striped = kind in ("striped", "mirrored-striped")
        for v in range(size):
            payload = data[v * SECTOR:(v + 1) * SECTOR]
            if striped:
                q, within = divmod(v, chunk)
                column = cols[q % len(cols)]
                e, at = column_place(members, column, (q // len(cols)) * chunk + within)
            else:
                e, at = column_place(members, members[0]["column"], v)
            put(e, at, payload)
    return parts


def check_parity(manifest_path, name):
    manifest = json.load(open(manifest_path))
    vol = manifest["volumes"][name]
    images = {d["name"]: d["image"] for d in manifest["disks"]}
    parts = vol["extents"]
    columns = sorted({e["column"] for e in parts})
    length = min(sum(e["size"] for e in parts if e["column"] == c) for c in columns)
    files = {n: open(i, "rb") for n, i in images.items()}
    chunk = vol["chunk"]
    for sector in range(length):
        xor = bytearray(SECTOR)
        for c in columns:
            e, at = column_place(parts, c, sector)
            f = files[e["name"]]
            f.seek(at * SECTOR)
            block = f.read(SECTOR)
            for k in range(SECTOR):
                xor[k] ^= block[k]
        if any(xor):
            print("row %d (column sector %d): parity wrong" % (sector // chunk, sector))
            return 1
    return 0


def main():
    if sys.argv[1] == "--check-parity":
        sys.exit(check_parity(sys.argv[2], sys.argv[3]))
    if sys.argv[1] == "--fresh":
        write_fresh(sys.argv[3], json.load(open(sys.argv[2])))
        return
    desc = json.load(open(sys.argv[1]))
    out = sys.argv[2]
    db = build(desc)
    manifest = {"disks": [], "records": db.manifest(FIRST_SLOT), "slot_count": CONFIG_SIZE * 4}
    for disk in desc["disks"]:
        manifest["disks"].append(write_disk(os.path.join(out, disk["name"] + ".img"), desc, db, disk))
    disk_pub = [layout(disk)[0] for disk in desc["disks"]]
    manifest["volumes"] = {}
    files = [open(d["image"], "r+b") for d in manifest["disks"]]
    for vol in desc["volumes"]:
        parts = extents(desc, disk_pub, vol)
        mode = vol.get("data", desc.get("data"))
        if mode in ("pattern", "vfat", "ext2"):
            fill_volume(out, desc, disk_pub, vol, files, mode)
        guid = vol.get("volume_guid", str(uuid.uuid5(uuid.NAMESPACE_OID, vol["name"])))
        manifest["volumes"][vol["name"]] = {"kind": vol["kind"], "chunk": vol.get("chunk", 128), "guid": guid,
                                            "extents": parts}
        if mode in ("vfat", "ext2"):
            manifest["volumes"][vol["name"]]["fs"] = mode
    for f in files:
        f.close()
    # A disk the group's records name but whose image is not there.
    for disk, entry in zip(desc["disks"], manifest["disks"]):
        if disk.get("absent"):
            os.remove(entry["image"])
            entry["absent"] = True
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
