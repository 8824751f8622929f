#!/usr/bin/env python3
"""Chunk files for the chunk reader's tests, made with nothing but zlib and
struct from the format's description:

  * a chunk is an id byte, then its content as one deflate stream: raw
    deflate (15-bit window) for every id but 'l', 'm' and 'n', a zlib stream
    for those; a raw stream is followed by the CRC-32 of the content, u32
    little-endian.

Usage: make_chunks.py DIR

Writes into DIR, for each NAME, NAME.bin (the archive bytes) and, where the
test compares content, NAME.N (the content of chunk N as zlib inflates it):

  abc           'g' holding "abc" (its trailer must be C2 41 24 35)
  l_then_abc    an 'l' chunk, then the 'g' chunk; l_then_abc.len holds the
                length of the 'l' chunk in decimal
  big           'e' with 300,000 bytes (half random, so its stream spans
                several cache blocks), then the 'g' chunk
  empty         'e' with empty content, then the 'g' chunk
  random        only random.0: 300,000 random bytes
  run           a run of chunks of every stream type (the volume test)
  two           two chunks of numbers in text ('e', then 'n'), each of a
                stream longer than a cache block
  cut           'e' whose stream is cut after 100,000 bytes: cut.0 holds
                what inflates from the part that is there
  dict_l dict_n a wrapped stream whose header asks for a preset dictionary
  endless       'e' whose raw stream is flushed but never finished
  garbage       'e' followed by bytes that are no deflate stream
  bomb          'e' of 16 MiB of zeros (16 KiB of stream), then the 'g' chunk
  short_trailer the 'g' chunk with its trailer cut to 2 bytes
"""

import os
import random
import struct
import sys
import zlib


def stream_type(chunk_id):
    if chunk_id in b'ln':
        return 1
    if chunk_id in b'm':
        return 2
    return 0


def deflate(data, kind, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15 if kind == 0 else 15)
    return c.compress(data) + c.flush()


def chunk(chunk_id, data, level=6):
    kind = stream_type(chunk_id)
    out = bytes([chunk_id]) + deflate(data, kind, level)
    if kind == 0:
        out += struct.pack('<I', zlib.crc32(data) & 0xFFFFFFFF)
    return out


def main():
    out = sys.argv[1]
    rnd = random.Random(186)

    def put(name, data, contents=()):
        with open(os.path.join(out, name + '.bin'), 'wb') as f:
            f.write(data)
        for i, c in enumerate(contents):
            with open(os.path.join(out, '%s.%d' % (name, i)), 'wb') as f:
                f.write(c)

    abc = chunk(ord('g'), b'abc')
    assert abc[-4:] == bytes.fromhex('c2412435'), abc[-4:].hex()
    put('abc', abc, [b'abc'])

    l_content = b'a block list that is not one ' * 300
    l_chunk = chunk(ord('l'), l_content)
    put('l_then_abc', l_chunk + abc, [l_content, b'abc'])
    with open(os.path.join(out, 'l_then_abc.len'), 'w') as f:
        f.write(str(len(l_chunk)))

    big = rnd.randbytes(150000) + b''.join(b'line %d of the big chunk\n' % i for i in range(6000))
    big = big[:300000]
    put('big', chunk(ord('e'), big) + abc, [big, b'abc'])

    put('empty', chunk(ord('e'), b'') + abc, [b'', b'abc'])

    random_bytes = rnd.randbytes(300000)
    put('random', b'', [random_bytes])

    contents = [
        (ord('e'), b''), (ord('g'), b'x'), (ord('l'), rnd.randbytes(70000)),
        (ord('m'), b'block data ' * 20000), (ord('n'), b'\0' * 150000), (0, rnd.randbytes(120000)),
        (4, b'the data of a file' * 3000), (ord('h'), rnd.randbytes(65536)), (ord('m'), rnd.randbytes(1000)),
    ]
    put('run', b''.join(chunk(i, c) for i, c in contents), [c for _, c in contents])

    # Text that inflates about threefold: a stream stops a step with most of
    # a cache block of its input still to inflate.
    def numbers(n):
        return b''.join(b'%d %d\n' % (rnd.randrange(10 ** 9), i) for i in range(n))
    a = numbers(40000)
    b = numbers(45000)
    put('two', chunk(ord('e'), a) + chunk(ord('n'), b), [a, b])

    cut_content = rnd.randbytes(300000)
    stream = deflate(cut_content, 0)[:100000]
    put('cut', b'e' + stream, [zlib.decompressobj(-15).decompress(stream)])

    # 0x78 0xBB: deflate, 32 KiB window, FDICT set, header check good.
    assert (0x78BB % 31) == 0
    body = deflate(b'wants a dictionary', 0)
    put('dict_l', b'l\x78\xbb' + struct.pack('>I', 12345) + body + abc)
    put('dict_n', b'n\x78\xbb' + struct.pack('>I', 12345) + body + abc)

    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    put('endless', b'e' + c.compress(b'no end in sight ' * 1000) + c.flush(zlib.Z_SYNC_FLUSH))

    put('garbage', b'e' + b'\xff' * 64)
    put('bomb', chunk(ord('e'), bytes(16 << 20), 9) + abc)
    put('short_trailer', abc[:-2])


main()
