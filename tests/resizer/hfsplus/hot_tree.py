#!/usr/bin/env python3
"""Writes a hot-file B-tree of HFSX's metadata zone: a header node and one
leaf of 512-byte nodes. Each file gets a temperature record and a lookup
record (temperature 0xFFFFFFFF), both for its data fork.

  hot_tree.py OUTPUT FILE_ID:TEMPERATURE... [--drop-lookup FILE_ID]
"""
import argparse
import struct

NODE = 512


def node_with(records, kind, height):
    node = bytearray(NODE)
    struct.pack_into(">IIbBHH", node, 0, 0, 0, kind, height, len(records), 0)
    offset = 14
    for i, record in enumerate(records):
        struct.pack_into(">H", node, NODE - 2 * (i + 1), offset)
        node[offset:offset + len(record)] = record
        offset += len(record)
    struct.pack_into(">H", node, NODE - 2 * (len(records) + 1), offset)
    return node


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("files", nargs="+")
    ap.add_argument("--drop-lookup", type=int)
    a = ap.parse_args()
    keys = []
    for spec in a.files:
        file_id, temperature = (int(x, 0) for x in spec.split(":"))
        keys.append((temperature, file_id, 0))
        if file_id != a.drop_lookup:
            keys.append((0xFFFFFFFF, file_id, 0))
    keys.sort()
    leaf = node_with([struct.pack(">HBBIII", 10, fork, 0, t, f, 0) for t, f, fork in keys], -1, 1)
    header = bytearray(106)
    struct.pack_into(">HIIIIHHII", header, 0, 1, 1, len(keys), 1, 1, NODE, 10, 2, 0)
    struct.pack_into(">I", header, 32, NODE)
    struct.pack_into(">I", header, 38, 0x6)
    mapping = bytearray(NODE - 256)
    mapping[0] = 0xC0
    head = node_with([bytes(header), bytes(128), bytes(mapping)], 1, 0)
    with open(a.output, "wb") as f:
        f.write(head + leaf)


if __name__ == "__main__":
    main()
