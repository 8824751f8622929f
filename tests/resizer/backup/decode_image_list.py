#!/usr/bin/env python3
"""Independent decoder of a sector-image archive's image list and maps.

Default: reads the trailer (u32 tail size, u32 magic 0x94E18A2B) at the end
of the file, the tail record block before it, and the items the tail points
at (u16 length including itself, then a record block). Prints JSON: the
tail's records and, per item, its kind and every record (id -> hex value),
with the decoded forms of the common ones.

--disk-map ARCHIVE POSITION SIZE OUT: decodes the disk chunk map at
POSITION and every chunk it lists, writes the stored sectors into OUT at
their offsets and prints the chunks and the runs of stored sectors.

--image ARCHIVE OUTDIR: the image list, then for every partition item its
chunk map and every chunk (block bitmap, inflated size checked against the
stored blocks, MD5 of bitmaps and data against the chunk-hash area) and the
partition rebuilt from the archive alone into OUTDIR/partition-<i> (blocks
not stored are zero); for every disk item its sectors into OUTDIR/disk-<i>.
A deduplicating archive (tail record 222) has hybrid maps instead: one item
per chunk in key order, each chunk one compressed unit without its trailing
zeros, and the chunk-hash area holds the MD5 of every item's chunk.
A random-access partition (record 155) is rebuilt from its block tree: map
blocks (Adler-32 checked) from the committed root when valid, leaf entries,
chunks from their storage blocks after the slack head, or from the
sequential chunks they reference.

Only zlib, struct and hashlib are used besides the standard json/sys.
"""

import hashlib
import json
import struct
import sys
import zlib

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


def inflate(blob, stored):
    """A stored chunk or map: zlib, or (algorithm 0) the bytes and their Adler-32."""
    if stored:
        body, check = blob[:-4], struct.unpack("<I", blob[-4:])[0]
        if zlib.adler32(body) != check:
            raise ValueError("Adler-32 mismatch")
        return body
    return zlib.decompress(blob)


def planes_back(data, item, count):
    """Byte plane b holds byte b of every item."""
    out = bytearray(len(data))
    for k in range(count):
        for b in range(item):
            out[k * item + b] = data[b * count + k]
    return bytes(out)


def decode_disk_map(data, position, size, out_path):
    """The disk chunk map at (position, size) and every chunk it lists; the
    stored sectors are written into out_path at their offsets."""
    length = data[position]
    head = parse_store(data[position + 1: position + 1 + length])
    if 199 not in head:
        raise ValueError("not a disk map")
    sector_size = uint(head.get(2, b""))
    per_chunk = uint(head.get(4, b""))
    count = uint(head.get(6, b""))
    stored = 99 in head
    items = planes_back(inflate(data[position + 1 + length: position + size], stored), 20, count)
    end = 0
    chunks = []
    sectors = []
    with open(out_path, "wb") as out:
        for k in range(count):
            code, csize, first = struct.unpack_from("<QIQ", items, 20 * k)
            if code & 1:
                raise ValueError("odd position code in a disk map")
            where = end + code // 2
            records = inflate(data[where: where + csize], stored)
            if len(records) % (sector_size + 4):
                raise ValueError("partial record")
            n = len(records) // (sector_size + 4)
            if n > per_chunk:
                raise ValueError("chunk too long")
            for r in range(n):
                low = struct.unpack_from("<I", records, r * (sector_size + 4))[0]
                sector = (first & ~0xFFFFFFFF) | low
                out.seek(sector * sector_size)
                out.write(records[r * (sector_size + 4) + 4: (r + 1) * (sector_size + 4)])
                sectors.append(sector)
            chunks.append({"position": where, "size": csize, "first": first, "records": n})
            end = where + csize
    runs = []
    for s in sectors:
        if runs and runs[-1][1] == s:
            runs[-1][1] = s + 1
        else:
            runs.append([s, s + 1])
    return {"sector_size": sector_size, "per_chunk": per_chunk, "chunks": chunks,
            "runs": runs, "first_code": struct.unpack_from("<Q", items, 0)[0] if count else None}


def map_block(data, block, size):
    """One map block of a random-access stream: its entries, Adler-32 checked."""
    raw = data[block * size: (block + 1) * size]
    if len(raw) != size:
        raise ValueError("map block %d past the end" % block)
    if zlib.adler32(raw[:-4]) != struct.unpack_from("<I", raw, size - 4)[0]:
        raise ValueError("map block %d: Adler-32 mismatch" % block)
    return list(struct.unpack_from("<%dI" % ((size - 4) // 4), raw))


def random_access_leaves(data, root, size, count):
    """The N leaf entries of the block tree under `root` (none: 0x7FFFFFFF),
    and the map blocks walked."""
    fanout = (size - 4) // 4
    if fanout < 2:
        raise ValueError("storage block too small for a map")
    levels, n = 1, count // fanout
    while n:
        levels, n = levels + 1, n // fanout
    span = fanout ** (levels - 1)
    leaves = [0x7FFFFFFF] * count
    blocks = []
    stack = [(root, 0, span)]
    while stack:
        block, base, span = stack.pop()
        blocks.append(block)
        entries = map_block(data, block, size)
        for k, v in enumerate(entries):
            at = base + k * span
            if at >= count:
                break
            if span == 1:
                leaves[at] = v
            elif v & 0x7FFFFFFF != 0x7FFFFFFF:
                stack.append((v & 0x7FFFFFFF, at, span // fanout))
    return leaves, blocks


def decode_random_access(data, item, head, block_size, out_path):
    """A random-access stream: the block tree from its root (the committed
    one when valid), each chunk from its storage blocks (slack head, bitmap,
    compressed blocks) or from the sequential chunk it references."""
    ss, B, K, A = (uint(head.get(i, b"")) for i in (2, 3, 4, 5))
    count, E, sbs = uint(head.get(6, b"")), uint(head.get(20, b"")), uint(head.get(140, b""))
    if sbs * ss != block_size:
        raise ValueError("storage block of %d sectors in a %d-byte archive block" % (sbs, block_size))
    stored = 99 in head
    root = uint(head[156])
    if 210 in head:
        try:
            map_block(data, uint(head[210]), block_size)
            root = uint(head[210])
        except ValueError:
            pass
    leaves, walked = random_access_leaves(data, root, block_size, E * count)
    C = K * B
    sectors = item["sectors"]
    image = bytearray(sectors * ss)
    bb = (K + 7) // 8
    chunks = []
    data_blocks = 0
    for c in range(count):
        first = leaves[c * E]
        if first == 0x7FFFFFFF or first == 0xFFFFFFFF:
            continue
        if first == 0x7FFFFFFE:
            where = leaves[c * E + 1] << 32 | leaves[c * E + 2]
            blob = data[where: where + leaves[c * E + 3]]
            kind = "old"
        else:
            used = []
            for v in leaves[c * E: c * E + E]:
                if v & 0x7FFFFFFF == 0x7FFFFFFF:
                    break
                if v == 0x7FFFFFFE:
                    raise ValueError("old-chunk marker inside chunk %d" % c)
                used.append(v & 0x7FFFFFFF)
            raw = b"".join(data[b * block_size: (b + 1) * block_size] for b in used)
            slack = struct.unpack_from("<I", raw, 0)[0]
            if slack > len(raw) - 4 - bb:
                raise ValueError("slack of chunk %d beyond its blocks" % c)
            blob = raw[4: len(raw) - slack]
            data_blocks += len(used)
            kind = "tree"
        bitmap = blob[:bb]
        present = [j for j in range(K) if bitmap[j // 8] >> (j % 8) & 1]
        body = inflate(blob[bb:], stored)
        if len(body) != len(present) * B * ss:
            raise ValueError("chunk %d inflates to %d bytes for %d blocks" % (c, len(body), len(present)))
        at = 0
        for j in present:
            for s in range(B):
                sector = c * C + j * B + s - A
                if 0 <= sector < sectors:
                    image[sector * ss: (sector + 1) * ss] = body[at: at + ss]
                at += ss
        chunks.append({"index": c, "kind": kind, "blocks": present})
    with open(out_path, "wb") as out:
        out.write(image)
    return {"random_access": True, "sector_size": ss, "block": B, "chunk_blocks": K, "alignment": A,
            "count": count, "entries_per_chunk": E, "root": root, "map_blocks": sorted(walked),
            "data_blocks": data_blocks, "chunks": chunks}


def decode_partition(data, item, out_path, block_size=0):
    """One partition item: its map, chunks and areas; rebuilds the partition."""
    (map_pos, map_size), (hash_pos, hash_size) = item["positions"][0], item["positions"][1]
    length = data[map_pos]
    if length == 0:
        raise ValueError("map header length 0")
    head = parse_store(data[map_pos + 1: map_pos + 1 + length])
    if 199 in head:
        raise ValueError("disk map in a partition item")
    if 155 in head:
        return decode_random_access(data, item, head, block_size, out_path)
    ss, B, K, A = (uint(head.get(i, b"")) for i in (2, 3, 4, 5))
    count = uint(head.get(6, b""))
    stored = 99 in head
    sector_bitmap = 212 in head
    C = K * B
    raw = inflate(data[map_pos + 1 + length: map_pos + map_size], stored)
    if len(raw) != 12 * count:
        raise ValueError("map items of the wrong length")
    items = planes_back(raw, 12, count)
    p = 0
    chunks = []
    digests = [data[hash_pos + 16 * i: hash_pos + 16 * i + 16] for i in range(hash_size // 16)]
    sectors = item["sectors"]
    image = bytearray(sectors * ss)
    kept = 0
    hash_ok = True
    bb = (K + 7) // 8
    for k in range(count):
        code, csize = struct.unpack_from("<QI", items, 12 * k)
        if csize == 0:
            if code != 0:
                raise ValueError("unstored item with a position")
            continue
        d = code // 2
        where = p - d if code & 1 else p + d
        p = where + csize
        if where + csize > len(data):
            # A chunk an earlier point stored: out of reach of this file alone.
            kept += 1 if digests else 0
            chunks.append({"index": k, "position": where, "size": csize, "external": True})
            continue
        blob = data[where: where + csize]
        bitmap = blob[:bb]
        body = inflate(blob[bb:], stored)
        blocks = [j for j in range(K) if bitmap[j // 8] >> (j % 8) & 1]
        if sector_bitmap:
            # The deduplication callback's answer: one bit per stored sector
            # (set = found in its dictionary and left out), then the rest.
            n = len(blocks) * B
            sbytes = (n + 7) // 8
            dup = sum(1 for i in range(n) if body[i // 8] >> (i % 8) & 1)
            if len(body) != sbytes + (n - dup) * ss:
                raise ValueError("deduplicated chunk %d of the wrong length" % k)
            chunks.append({"index": k, "position": where, "size": csize, "blocks": blocks,
                           "external": False, "duplicate_sectors": dup})
            # Its digest was taken before the callback changed it.
            kept += 1 if digests else 0
            continue
        sbytes = 0
        if len(body) != len(blocks) * B * ss:
            raise ValueError("chunk %d inflates to %d bytes for %d blocks" % (k, len(body), len(blocks)))
        if digests:
            if kept >= len(digests) or hashlib.md5(bitmap + body).digest() != digests[kept]:
                hash_ok = False
            kept += 1
        at = sbytes
        for j in blocks:
            first = k * C + j * B - A
            block = body[at: at + B * ss]
            at += B * ss
            for s in range(B):
                sector = first + s
                if 0 <= sector < sectors:
                    image[sector * ss: (sector + 1) * ss] = block[s * ss: (s + 1) * ss]
        chunks.append({"index": k, "position": where, "size": csize, "blocks": blocks, "external": False,
                       "duplicate_sectors": 0})
    with open(out_path, "wb") as out:
        out.write(image)
    def area(n):
        pos, size = item["positions"][n]
        return data[pos: pos + size]
    meta = area(4)
    return {"filter": area(2).hex(), "incremental": area(3).hex(), "boot": area(5).hex(),
            "metadata_chunks": [i for i in range(len(meta) * 8) if meta[i // 8] >> (i % 8) & 1],
            "sector_size": ss, "block": B, "chunk_blocks": K, "alignment": A, "count": count,
            "stored": stored, "sector_bitmap": sector_bitmap, "chunks": chunks,
            "hashes": len(digests), "hash_ok": hash_ok and kept == len(digests),
            "header_length": length}


def decode_hybrid_partition(data, item, out_path):
    """One partition item of a deduplicating image: its map of 20-byte items
    (position code, stored size, key step) in key order, every stored chunk
    (its trailing zeros cut, its MD5 against the chunk-hash area) and the
    partition rebuilt into out_path (keys are first sectors unless 223)."""
    (map_pos, map_size), (hash_pos, hash_size) = item["positions"][0], item["positions"][1]
    length = data[map_pos]
    if length == 0:
        raise ValueError("map header length 0")
    head = parse_store(data[map_pos + 1: map_pos + 1 + length])
    ss, per_chunk, count = (uint(head.get(i, b"")) for i in (2, 4, 6))
    stored = 99 in head
    custom = 223 in head
    raw = inflate(data[map_pos + 1 + length: map_pos + map_size], stored)
    if len(raw) != 20 * count:
        raise ValueError("hybrid map items of the wrong length")
    items = planes_back(raw, 20, count)
    digests = [data[hash_pos + 16 * i: hash_pos + 16 * i + 16] for i in range(hash_size // 16)]
    if digests and len(digests) != count:
        raise ValueError("chunk-hash area of %d digests for %d items" % (len(digests), count))
    sectors = item["sectors"]
    image = bytearray(sectors * ss)
    p = q = 0
    chunks = []
    hash_ok = True
    for k in range(count):
        code, csize, step = struct.unpack_from("<QIQ", items, 20 * k)
        d = code // 2
        where = p - d if code & 1 else p + d
        key = q + step
        if k and step == 0:
            raise ValueError("keys do not ascend")
        p, q = where + csize, key
        chunk = {"index": k, "key": key, "position": where, "size": csize, "shared": bool(code & 1)}
        chunks.append(chunk)
        if where + csize > len(data):
            chunk["external"] = True
            continue
        chunk["external"] = False
        body = inflate(data[where: where + csize], stored)
        if len(body) > per_chunk * ss:
            raise ValueError("chunk %d inflates beyond its size" % k)
        if body.endswith(b"\0"):
            raise ValueError("chunk %d keeps trailing zeros" % k)
        chunk["length"] = len(body)
        chunk["md5"] = hashlib.md5(body).hexdigest()
        if digests and hashlib.md5(body).digest() != digests[k]:
            hash_ok = False
        if not custom:
            at = key * ss
            image[at: at + len(body)] = body[: max(0, len(image) - at)]
    with open(out_path, "wb") as out:
        out.write(image[: sectors * ss])
    def area(n):
        pos, size = item["positions"][n]
        return data[pos: pos + size]
    meta = area(4)
    return {"hybrid": True, "filter": area(2).hex(), "incremental": area(3).hex(), "boot": area(5).hex(),
            "metadata_chunks": [i for i in range(len(meta) * 8) if meta[i // 8] >> (i % 8) & 1],
            "sector_size": ss, "sectors_per_chunk": per_chunk, "count": count, "stored": stored,
            "custom": custom, "chunks": chunks, "hashes": len(digests), "hash_ok": hash_ok,
            "header_length": length}


def decode_image(path, outdir):
    with open(path, "rb") as f:
        data = f.read()
    listing = read_list(data)
    hybrid = "222" in listing["tail"]
    listing["hybrid"] = hybrid
    parts = []
    disks = []
    block_size = uint(bytes.fromhex(listing["tail"].get("3", "")))
    for i, item in enumerate(listing["items"]):
        if item["kind"] == "partition" and hybrid:
            part = decode_hybrid_partition(data, item, "%s/partition-%d" % (outdir, i))
            part["item"] = i
            parts.append(part)
        elif item["kind"] == "partition":
            part = decode_partition(data, item, "%s/partition-%d" % (outdir, i), block_size)
            part["item"] = i
            parts.append(part)
        elif item["kind"] == "disk" and item["map"][1] != 0:
            disk = decode_disk_map(data, item["map"][0], item["map"][1], "%s/disk-%d" % (outdir, i))
            disk["item"] = i
            disks.append(disk)
    listing["partitions"] = parts
    listing["disks"] = disks
    listing["archive_size"] = len(data)
    return listing


def read_list(data):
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
    return result


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    json.dump(read_list(data), sys.stdout, indent=1, sort_keys=True)


if __name__ == "__main__":
    if sys.argv[1] == "--image":
        json.dump(decode_image(sys.argv[2], sys.argv[3]), sys.stdout, indent=1, sort_keys=True)
    elif sys.argv[1] == "--disk-map":
        with open(sys.argv[2], "rb") as f:
            archive = f.read()
        json.dump(decode_disk_map(archive, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]),
                  sys.stdout, indent=1, sort_keys=True)
    else:
        main(sys.argv[1])
