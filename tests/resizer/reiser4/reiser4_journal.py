#!/usr/bin/env python3
"""Writes wandering-log transactions into a Reiser4 (format 40, 4 KiB
blocks) image that mkfs.reiser4 made, from a JSON description:

{
  "transactions": [                       # oldest first
    {"head": 101, "records": [102],       # block numbers
     "entries": [[24, 100]],              # [home, wandered] pairs
     "prev": 0,                           # optional: previous head (default: the one before, or "flushed")
     "free": 16356, "files": 1, "oid": 65536,   # optional: the counters the head carries
     "record_magic": "LogMagc4"}          # optional: damage the records
  ],
  "flushed": 0,                           # optional: the footer's last flushed head
  "committed": 101,                       # optional: the header's last committed head (default: the newest)
  "content": {                            # optional, per wandered block: how its copy differs from home
    "100": {"patch": [[56, "01020304"]],  # bytes at offsets
            "mark": [300]}                # bitmap copies: blocks marked used, checksum renewed
  }
}

Every wandered block gets a copy of its home block first (the newest
transaction's copy of a home block is the one its entry names). Nothing
else of the image changes: the home blocks and the on-disk bitmap stay as
they were, as they are after a commit that was not yet written home.
"""

import json
import struct
import sys
import zlib

BLOCK = 4096
MASTER = 65536 // BLOCK
HEADER = MASTER + 3
FOOTER = MASTER + 4
FORMAT = MASTER + 1
ENTRIES = (BLOCK - 32) // 16


def main():
    image, description = sys.argv[1], json.loads(open(sys.argv[2]).read())
    with open(image, "r+b") as f:
        def read(block):
            f.seek(block * BLOCK)
            data = f.read(BLOCK)
            assert len(data) == BLOCK, f"block {block} outside the image"
            return bytearray(data)

        def write(block, data):
            assert len(data) == BLOCK
            f.seek(block * BLOCK)
            f.write(data)

        fmt = read(FORMAT)
        free, oid, files = struct.unpack_from("<Q", fmt, 8)[0], struct.unpack_from("<Q", fmt, 24)[0], \
            struct.unpack_from("<Q", fmt, 32)[0]
        flushed = description.get("flushed", 0)
        content = description.get("content", {})
        txs = description["transactions"]
        previous = flushed
        for number, tx in enumerate(txs, start=1):
            records = tx["records"]
            entries = tx["entries"]
            total = len(records) + 1
            head = bytearray(BLOCK)
            head[0:8] = b"TxMagic4"
            struct.pack_into("<QIIQQQQQ", head, 8, number, total, 0, tx.get("prev", previous),
                             records[0] if records else tx["head"], tx.get("free", free), tx.get("files", files),
                             tx.get("oid", oid))
            write(tx["head"], head)
            for serial, block in enumerate(records):
                record = bytearray(BLOCK)
                record[0:8] = tx.get("record_magic", "LogMagc4").encode()
                following = records[serial + 1] if serial + 1 < len(records) else tx["head"]
                struct.pack_into("<QIIQ", record, 8, number, total, serial + 1, following)
                for i, (home, wandered) in enumerate(entries[serial * ENTRIES:(serial + 1) * ENTRIES]):
                    struct.pack_into("<QQ", record, 32 + 16 * i, home, wandered)
                write(block, record)
            for home, wandered in entries:
                data = read(home)
                change = content.get(str(wandered), {})
                for offset, raw in change.get("patch", []):
                    patch = bytes.fromhex(raw)
                    data[offset:offset + len(patch)] = patch
                marks = change.get("mark", [])
                for block in marks:
                    bit = 32 + block % (8 * BLOCK - 32)
                    data[bit // 8] |= 1 << (bit % 8)
                if marks:
                    struct.pack_into("<I", data, 0, zlib.adler32(bytes(data[4:])))
                write(wandered, data)
            previous = tx["head"]
        header = read(HEADER)
        struct.pack_into("<Q", header, 0, description.get("committed", previous))
        write(HEADER, header)
        footer = read(FOOTER)
        struct.pack_into("<Q", footer, 0, flushed)
        write(FOOTER, footer)


if __name__ == "__main__":
    main()
