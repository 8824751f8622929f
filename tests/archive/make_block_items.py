#!/usr/bin/env python3
"""Items stored by blocks, made with nothing but zlib and struct from the
format's description, for the block item readers' tests:

  * a chunk is an id byte and its content deflated: raw deflate followed
    by the CRC-32 of the content (u32) for every id but 'l', 'm' and 'n',
    a zlib stream without anything after it for those three;
  * a block list 'l': u8 format (1), u8 kind of the content, u8 hash
    algorithm (0 MD5 ... 6; 7 none), u8 digest length, u16 stream count,
    per stream u16 name length, the name, i64 size, u32 block count and per
    block i64 offset in the stream, i64 archive position of its 'm', the
    digest; then the tail: the rest of the chunk;
  * an item: its blocks' 'm' chunks first, then 'f', its chunks (plain or
    'l'), then a structure chunk ('h' here).

Usage: make_block_items.py DIR [--nt-only | --bombs]

With --bombs only the two runs whose tail and plain chunk inflate to 1 GiB
are made (tail_bomb, plain_bomb).

Writes DIR/NAME for each run and DIR/manifest.txt with lines
"run NAME f=OFFSET"; DIR/NAME.expect holds what a run's first stream reads
as, where it reads at all. The NT backup streams built for the writer
go to DIR/nt_data.stream, DIR/nt_sparse.stream, DIR/nt_order.stream
(an alternate stream before the unnamed one) and DIR/nt_bare.stream (sparse
blocks with no stream header), described by lines
"nt NAME records=N".
"""

import hashlib
import os
import random
import struct
import sys
import zlib


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def chunk(cid, content):
    if isinstance(cid, str):
        cid = ord(cid)
    if cid in (ord('l'), ord('m'), ord('n')):
        return bytes([cid]) + zlib.compress(content, 6)
    return bytes([cid]) + raw_deflate(content) + struct.pack('<I', zlib.crc32(content) & 0xFFFFFFFF)


def zeros_chunk(cid, prefix, zeros):
    """A chunk of `prefix` and then `zeros` zero bytes (a multiple of 16 MiB).
    Every piece ends in a full flush, so one deflated piece serves them all."""
    if isinstance(cid, str):
        cid = ord(cid)
    wrapped = cid in (ord('l'), ord('m'), ord('n'))
    piece = bytes(1 << 24)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = c.compress(prefix) + c.flush(zlib.Z_FULL_FLUSH)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    deflated = c.compress(piece) + c.flush(zlib.Z_FULL_FLUSH)
    last = zlib.compressobj(9, zlib.DEFLATED, -15).flush()
    crc, adler = zlib.crc32(prefix), zlib.adler32(prefix)
    for _ in range(zeros // len(piece)):
        crc, adler = zlib.crc32(piece, crc), zlib.adler32(piece, adler)
    body = head + deflated * (zeros // len(piece)) + last
    if wrapped:
        return bytes([cid]) + b'\x78\xda' + body + struct.pack('>I', adler & 0xFFFFFFFF)
    return bytes([cid]) + body + struct.pack('<I', crc & 0xFFFFFFFF)


def block_list(kind, streams, tail=b'', algorithm=None, length=None, version=1, count=None):
    """streams: list of (name, size, [(offset, position, digest)])."""
    first = next((b for s in streams for b in s[2]), None)
    if algorithm is None:
        algorithm = 0 if first else 7
    if length is None:
        length = len(first[2]) if first else 0
    out = struct.pack('<BBBBH', version, kind, algorithm, length, len(streams) if count is None else count)
    for name, size, blocks in streams:
        out += struct.pack('<H', len(name)) + name + struct.pack('<qI', size, len(blocks))
        for offset, position, digest in blocks:
            out += struct.pack('<qq', offset, position) + digest
    return out + tail


def nt_header(sid, size, name=b'', attributes=0):
    return struct.pack('<IIQI', sid, attributes, size, len(name)) + name


def main():
    out = sys.argv[1]
    nt_only = '--nt-only' in sys.argv
    bombs = '--bombs' in sys.argv
    rnd = random.Random(194)
    lines = []

    nonzero = bytes([1]) + bytes(range(1, 256))

    def data(n):
        return rnd.randbytes(n).translate(nonzero)

    def put(name, run, f, expect=None):
        with open(os.path.join(out, name), 'wb') as g:
            g.write(run)
        if expect is not None:
            with open(os.path.join(out, name + '.expect'), 'wb') as g:
                g.write(expect)
        lines.append('run %s f=%d' % (name, f))

    end = chunk('h', b'end')
    md5 = lambda b: hashlib.md5(b).digest()

    # The NT backup streams the writer stores: data with an alternate
    # stream named in UTF-16 and a security record; a sparse stream with
    # blocks at 0 and 65,536 and a security record.
    body = data(300000)
    ads = data(70000)
    name = 'ström:ünï'.encode('utf-16-le')
    security = data(100)
    nt_data = (nt_header(1, len(body)) + body + nt_header(4, len(ads), name) + ads +
               nt_header(3, len(security)) + security)
    first, second = data(5000), data(3000)
    nt_sparse = (nt_header(1, 0, attributes=8) +
                 nt_header(9, 8 + len(first)) + struct.pack('<q', 0) + first +
                 nt_header(9, 8 + len(second)) + struct.pack('<q', 65536) + second +
                 nt_header(3, len(security)) + security)
    # An alternate stream before the unnamed data stream.
    nt_order = (nt_header(4, len(ads), name) + ads + nt_header(1, len(body)) + body +
                nt_header(3, len(security)) + security)
    # Sparse blocks with no stream header before them, as the file
    # systems' readers write a file with holes, and an empty block at the
    # file's length for the hole at its end.
    nt_bare = (nt_header(9, 8 + len(first)) + struct.pack('<q', 0) + first +
               nt_header(9, 8 + len(second)) + struct.pack('<q', 65536) + second +
               nt_header(9, 8) + struct.pack('<q', 1 << 20))
    for n, b, r in (('nt_data', nt_data, 3), ('nt_sparse', nt_sparse, 4), ('nt_order', nt_order, 3),
                    ('nt_bare', nt_bare, 3)):
        with open(os.path.join(out, n + '.stream'), 'wb') as g:
            g.write(b)
        lines.append('nt %s records=%d' % (n, r))
    if nt_only:
        with open(os.path.join(out, 'manifest.txt'), 'w') as g:
            g.write('\n'.join(lines) + '\n')
        return

    f = chunk('f', b'node')
    if bombs:
        # Apart, as they take a while to make.
        put('tail_bomb', f + zeros_chunk('l', block_list(4, [(b'', 10, [])]), 1 << 30) + end, 0)
        put('plain_bomb', f + zeros_chunk(4, b'', 1 << 30) + end, 0)
        with open(os.path.join(out, 'manifest.txt'), 'w') as g:
            g.write('\n'.join(lines) + '\n')
        return
    # The edge cases.
    put('version2', f + chunk('l', block_list(4, [(b'', 10, [])], version=2)) + end, 0)
    put('zeros10000', f + chunk('l', block_list(4, [(b'', 10000, [])])) + end, 0, bytes(10000))
    d = data(1000)
    m = chunk('m', d)
    put('at4096', m + f + chunk('l', block_list(4, [(b'', 5096, [(4096, 0, md5(d))])])) + end, len(m),
        bytes(4096) + d)
    d1, d2 = data(100), data(2000)
    m1, m2 = chunk('m', d1), chunk('m', d2)
    put('short100', m1 + m2 + f +
        chunk('l', block_list(4, [(b'', 6096, [(0, 0, md5(d1)), (4096, len(m1), md5(d2))])])) + end,
        len(m1) + len(m2), d1 + bytes(3996) + d2)
    cut_tail = nt_header(3, 4) + b'abcd' + nt_header(3, 4)[:10]
    put('nt_cut', f + chunk('l', block_list(2, [(b'', 0, [])], tail=cut_tail)) + end, 0, cut_tail[:24])
    h = chunk('h', data(500))
    put('not_m', h + f + chunk('l', block_list(4, [(b'', 500, [(0, 0, md5(d))])])) + end, len(h))
    times = struct.pack('<qq', 1111, 2222)
    put('mixed', f + chunk(1, b'\x20\0\0\0') + chunk('l', block_list(4, [(b'', 7, [])], tail=b'tailbytes')) +
        chunk(5, times) + end, 0)
    put('two_records', m1 + m2 + f + chunk('l', block_list(4, [(b'', 500, [(0, 0, md5(d1))]),
                                                                (b'', 500, [(0, len(m1), md5(d2))])])) + end,
        len(m1) + len(m2), d2[:500])

    put('list_no_streams', f + chunk('l', block_list(4, [], tail=b'hello')) + end, 0, b'hello')
    put('to_the_end', f + chunk('l', block_list(4, [(b'', 10, [])])), 0)

    # Crafted lists: each is damage.
    blk = [(0, 0, md5(d))]
    put('hash_length', m + f + chunk('l', block_list(4, [(b'', 1000, [(0, 0, md5(d)[:12])])])) + end, len(m))
    put('hash_length_none', f + chunk('l', block_list(4, [(b'', 10, [])], algorithm=7, length=16)) + end, 0)
    counted = block_list(4, [(b'', 1000, blk)])
    counted = counted[:6 + 2 + 8] + struct.pack('<I', 0xFFFFFFFF) + counted[6 + 2 + 8 + 4:]
    counted = counted[:100]
    put('block_count', m + f + chunk('l', counted) + end, len(m))
    put('stream_count', f + chunk('l', block_list(4, [], count=0xFFFF)) + end, 0)
    put('size_negative', f + chunk('l', block_list(4, [(b'', -1, [])])) + end, 0)
    put('size_2_62', f + chunk('l', block_list(4, [(b'', 1 << 62, [])])) + end, 0)
    put('offset_past', m + f + chunk('l', block_list(4, [(b'', 1000, [(1001, 0, md5(d))])])) + end, len(m))
    put('offset_negative', m + f + chunk('l', block_list(4, [(b'', 1000, [(-1, 0, md5(d))])])) + end, len(m))
    put('position_negative', m + f + chunk('l', block_list(4, [(b'', 1000, [(0, -5, md5(d))])])) + end, len(m))
    put('position_past', m + f + chunk('l', block_list(4, [(b'', 1000, [(0, 1 << 40, md5(d))])])) + end, len(m))
    put('nt_huge_record', f + chunk('l', block_list(2, [(b'', 100, [])], tail=nt_header(1, (1 << 64) - 1))) + end, 0)
    put('nt_huge_other', f + chunk('l', block_list(2, [(b'', 100, [])], tail=nt_header(3, (1 << 64) - 1))) + end, 0)
    put('nt_longer_than_stream', f + chunk('l', block_list(2, [(b'', 100, [])], tail=nt_header(1, 101))) + end, 0)
    put('nt_sparse_sized', f + chunk('l', block_list(2, [(b'', 100, [])], tail=nt_header(1, 16, attributes=8))) + end, 0)
    put('nt_sparse_outside', f + chunk('l', block_list(2, [(b'', 100, [])], tail=nt_header(1, 0, attributes=8) +
                                                          nt_header(9, 8 + 10) + struct.pack('<q', 95))) + end, 0)
    put('nt_total', f + chunk('l', block_list(2, [(b'', (1 << 62) - 1, [])],
                                              tail=nt_header(1, (1 << 62) - 30) + nt_header(4, (1 << 62) - 30))) + end, 0)
    put('times_short', f + chunk('l', block_list(5, [], tail=b'\1' * 15)) + end, 0)
    with open(os.path.join(out, 'manifest.txt'), 'w') as g:
        g.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
