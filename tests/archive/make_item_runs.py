#!/usr/bin/env python3
"""Chunk runs of single items for the item data readers' tests, made with
nothing but zlib, struct and hashlib from the format's description:

  * a chunk is an id byte, its content as raw deflate and the CRC-32 of
    the content (u32 little-endian);
  * an item's data: the node-start chunk 'f', then per-file stream chunks
    (1 DOS attributes, 2 NT backup stream, 4 data, 5 times: two i64,
    6 POSIX attributes, 8 inode flags: u32), ended by a structure chunk
    ('h' here);
  * a deduplicated file has a hash chunk 'k' (u8 algorithm, u16 length,
    the digest; MD5 is algorithm 0) in place of its data, optionally
    followed by its NT backup stream without the data.

Usage: make_item_runs.py DIR

Writes DIR/NAME for each run below and DIR/manifest.txt ("run NAME
key=value ..."); the dedup runs share DIR/k.data (300,000 bytes, kept in
the store under k.hash), DIR/k.service and DIR/k.merged (service + data):

  plain        f 1 5 6 4 h
  flags        f 8 4 h
  not_f        4 h
  short_times  f 5 (15 bytes) h
  bad_times    f 5 (its CRC wrong) h
  bad_data     f 1 4 (its CRC wrong) h
  k_service    f 1 k 2 h
  k_end        f k h
  k_data       f k 4 h
  k_bad        f k (algorithm 9) h
  k_many       f, 20,000 chunks k, then 2 and h
  link_flags   f 5 6 8 h: a symbolic link to ../sentinel/victim with the
               immutable inode flag (0x10) and times of 2001-01-01

make_item_runs.py DIR --bomb writes only DIR/bomb: f 4 h, whose data chunk
inflates to 4 GiB of bytes 0x01 (no hole a restore could leave) from 4 MiB
(one flushed deflate segment of 1 MiB, repeated).
"""

import hashlib
import os
import random
import struct
import sys
import zlib


def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def chunk(cid, content, crc=None):
    if isinstance(cid, str):
        cid = ord(cid)
    value = zlib.crc32(content) if crc is None else crc
    return bytes([cid]) + raw_deflate(content) + struct.pack('<I', value & 0xFFFFFFFF)


def bomb(out):
    ones = b'\x01' * (1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    segment = c.compress(ones) + c.flush(zlib.Z_FULL_FLUSH)
    final = zlib.compressobj(9, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)
    # The CRC-32 of the 4 GiB the content inflates to (2 s to compute).
    crc = 0xA505DF1B
    data = b'\x04' + segment * 4096 + final + struct.pack('<I', crc)
    with open(os.path.join(out, 'bomb'), 'wb') as g:
        g.write(chunk('f', b'') + data + chunk('h', b''))
    return 0


def main():
    out = sys.argv[1]
    if '--bomb' in sys.argv:
        return bomb(out)
    rnd = random.Random(187)
    lines = []

    def put(name, run, **facts):
        with open(os.path.join(out, name), 'wb') as g:
            g.write(run)
        lines.append(' '.join(['run', name] + ['%s=%s' % (k, v) for k, v in facts.items()]))

    times = (133497890123456789, -42)
    times_bytes = struct.pack('<qq', *times)
    dos = struct.pack('<I', 0x20)
    posix = struct.pack('<IIII', 0o100644, 1000, 1000, 0)
    data = bytes(rnd.getrandbits(8) for _ in range(5000))
    f = chunk('f', b'')
    h = chunk('h', b'')
    put('plain', f + chunk(1, dos) + chunk(5, times_bytes) + chunk(6, posix) + chunk(4, data) + h,
        t0=times[0], t1=times[1], dos=dos.hex(), posix=posix.hex(), data=data.hex())
    put('flags', f + chunk(8, struct.pack('<I', 0x80000)) + chunk(4, b'xyz') + h, flags=0x80000)
    put('not_f', chunk(4, data) + h)
    put('short_times', f + chunk(5, times_bytes[:15]) + h)
    put('bad_times', f + chunk(5, times_bytes, crc=zlib.crc32(times_bytes) ^ 1) + h)
    put('bad_data', f + chunk(1, dos) + chunk(4, data, crc=zlib.crc32(data) ^ 0x100) + h)

    stored = bytes(rnd.getrandbits(8) for _ in range(300000))
    digest = hashlib.md5(stored).digest()
    hash_chunk = chunk('k', struct.pack('<BH', 0, len(digest)) + digest)
    # A security stream record and an alternate data stream record: what is
    # left of an NT backup stream without its data.
    name = 'ads'.encode('utf-16-le')
    service = struct.pack('<IIQI', 8, 0, 40, 0) + bytes(range(40)) + \
        struct.pack('<IIQI', 4, 0, 900, len(name)) + name + bytes(rnd.getrandbits(8) for _ in range(900))
    for fname, content in (('k.data', stored), ('k.service', service), ('k.merged', service + stored)):
        with open(os.path.join(out, fname), 'wb') as g:
            g.write(content)
    lines.append('hash k md5=%s' % digest.hex())
    put('k_service', f + chunk(1, dos) + hash_chunk + chunk(2, service) + h)
    put('k_end', f + hash_chunk + h)
    put('k_data', f + hash_chunk + chunk(4, b'data') + h)
    put('k_bad', f + chunk('k', struct.pack('<BH', 9, 16) + digest) + h)
    put('k_many', f + hash_chunk * 20000 + chunk(2, service) + h)
    # Times in milliseconds since 1970: 2001-01-01 00:00:00 UTC.
    link_times = struct.pack('<qq', 978307200000, 978307200000)
    target = '../sentinel/victim'.encode('utf-16-le')
    units = len(target) // 2
    link = struct.pack('<IIIIIH', 24 + 2 * units, 5, 0, 0, 0o777, units) + target + b'\0\0'
    put('link_flags', f + chunk(5, link_times) + chunk(6, link) + chunk(8, struct.pack('<I', 0x10)) + h)
    with open(os.path.join(out, 'manifest.txt'), 'w') as g:
        g.write('\n'.join(lines) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
