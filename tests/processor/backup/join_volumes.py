#!/usr/bin/env python3
"""Joins the volume files of a split archive into its stream, on stdout.

It knows the volume layout only as its description states it: every
volume starts with a 32-byte header (u32 magic, u16 header size, u16, u64
archive id, u32 volume id, u32 volume number, u32 checksum, u32 data
offset; little-endian); the last volume ends with one 12-byte link per
volume (u32 volume id, u64 data size) and then its own header with the 32
bytes in reverse order. Volume k of name.ext is namek.ext, the first one
name.ext or name1.ext.

Usage: join_volumes.py BASE_NAME > STREAM
"""

import os
import re
import struct
import sys


def header(data):
    magic, size, _, archive, volume_id, number, _, offset = struct.unpack_from('<IHHQIIII', data, 0)
    return {'magic': magic, 'archive': archive, 'id': volume_id, 'number': number, 'offset': offset}


def main():
    first = sys.argv[1]
    folder, name = os.path.split(first)
    stem, ext = os.path.splitext(name)
    pattern = re.compile(re.escape(stem) + r'(\d*)' + re.escape(ext) + '$')
    volumes = []
    for entry in os.listdir(folder or '.'):
        m = pattern.match(entry)
        if m:
            with open(os.path.join(folder, entry), 'rb') as f:
                data = f.read()
            volumes.append((header(data), data))
    if not volumes:
        sys.exit('no volume of %s' % first)
    archive = min(volumes, key=lambda v: v[0]['number'])[0]['archive']
    volumes = sorted((v for v in volumes if v[0]['archive'] == archive), key=lambda v: v[0]['number'])
    last = volumes[-1][1]
    tail = header(last[-32:][::-1])
    if tail['archive'] != archive:
        sys.exit('the last volume has no trailer')
    count = len(volumes)
    links = [struct.unpack_from('<IQ', last, len(last) - 32 - 12 * (count - i)) for i in range(count)]
    out = sys.stdout.buffer
    for (h, data), (volume_id, size) in zip(volumes, links):
        if volume_id != h['id']:
            sys.exit('volume %d is not the one its link names' % h['number'])
        out.write(data[h['offset']:h['offset'] + size])


main()
