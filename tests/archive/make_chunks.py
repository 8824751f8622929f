#!/usr/bin/env python3
"""Chunk files for the chunk reader's tests, made with nothing but zlib,
struct and libzstd.so.1 (through ctypes, zstd_frames.py) from the format's
description:

  * a chunk is an id byte, then its content as one deflate stream: raw
    deflate (15-bit window) for every id but 'l', 'm' and 'n', a zlib stream
    for those; a raw stream is followed by the CRC-32 of the content, u32
    little-endian (chunks written now: of the id byte and the content);
  * in place of a raw deflate stream, a zstd run: zstd frames (each starts
    with 28 B5 2F FD and states its content size), then the skippable frame
    50 2A 4D 18 00 00 00 00 that ends the run; the content is what the
    frames hold, in order. The zstd_ files below are such chunks (id 4, a
    file's data), their CRC-32 over the id byte and the content.

Usage: make_chunks.py DIR

Writes into DIR, for each NAME, NAME.bin (the archive bytes) and, where the
test compares content, NAME.N (the content of chunk N as zlib inflates it,
or zstd decodes it):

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
  zstd_one      a run of one frame (20,000 bytes of text), then the 'g' chunk
  zstd_three    a run of three frames (330,000 bytes, 150,000 of them random,
                so its run spans several cache blocks; the second frame
                carries its checksum), then the 'g' chunk
  zstd_cut      a run of two frames that ends there, without its end frame:
                zstd_cut.0 holds what the two frames hold
  zstd_garbage  a frame, eight bytes that are no frame, a frame, the end,
                the CRC, then the 'g' chunk: zstd_garbage.0 holds what the
                first frame holds
  zstd_skippable the same with a skippable frame of magic 0x184D2A5E and 4
                bytes in place of the eight (zstd itself would step over it)
  zstd_end_length a frame, then the end frame's magic with a length of 4
                and four bytes, the CRC, then the 'g' chunk:
                zstd_end_length.0 holds what the frame holds
  zstd_window   a frame that asks for a window of 2^30 bytes (made by hand:
                its content size stated, one raw block of 1,000 bytes), the
                end, the CRC, then the 'g' chunk. zstd's streaming decoder
                checks the window only where it buffers: given the whole
                frame and room for its content in one call it takes it
                whatever its window limit, in smaller steps it refuses it
  zstd_checksum a frame whose checksum (its last 4 bytes) has a bit flipped,
                the end, the CRC of the content, then the 'g' chunk
"""

import os
import random
import struct
import sys
import zlib

import zstd_frames

ZSTD_END = zstd_frames.END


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


def zstd_frame(data, level=3, checksum=False):
    return zstd_frames.frame(data, level, checksum)


def crc_now(chunk_id, content):
    """The CRC-32 a chunk written now stores: of its id byte and content."""
    return struct.pack('<I', zlib.crc32(content, zlib.crc32(bytes([chunk_id]))) & 0xFFFFFFFF)


def zstd_chunks(put, abc):
    rnd = random.Random(53)

    def text(n, seed):
        out = b''.join(b'%d words of line %d, seed %d\n' % (rnd.randrange(10 ** 6), i, seed) for i in range(n // 20))
        return out[:n]

    one = text(20000, 1)
    put('zstd_one', b'\x04' + zstd_frame(one) + ZSTD_END + crc_now(4, one) + abc, [one, b'abc'])

    parts = [rnd.randbytes(75000) + text(35000, 2), text(110000, 3), rnd.randbytes(75000) + text(35000, 4)]
    frames = zstd_frame(parts[0], 1) + zstd_frame(parts[1], 3, checksum=True) + zstd_frame(parts[2], 19)
    three = b''.join(parts)
    assert len(three) > 300000 and len(frames) > 150000
    put('zstd_three', b'\x04' + frames + ZSTD_END + crc_now(4, three) + abc, [three, b'abc'])

    a, b = text(3000, 5), text(2000, 6)
    put('zstd_cut', b'\x04' + zstd_frame(a) + zstd_frame(b), [a + b])

    body = b'\x04' + zstd_frame(a) + b'garbage!' + zstd_frame(b) + ZSTD_END + crc_now(4, a + b) + abc
    put('zstd_garbage', body, [a])
    skippable = struct.pack('<II', 0x184D2A5E, 4) + b'skip'
    body = b'\x04' + zstd_frame(a) + skippable + zstd_frame(b) + ZSTD_END + crc_now(4, a + b) + abc
    put('zstd_skippable', body, [a])

    body = b'\x04' + zstd_frame(a) + ZSTD_END[:4] + struct.pack('<I', 4) + b'more' + crc_now(4, a) + abc
    put('zstd_end_length', body, [a])

    # Frame header: content size in 4 bytes, not single segment, then the
    # window descriptor (exponent 20: 2^(10 + 20)); one raw block, the last.
    w = text(1000, 7)
    frame = b'\x28\xb5\x2f\xfd' + bytes([0x80, 20 << 3]) + struct.pack('<I', len(w)) + \
        (1 | len(w) << 3).to_bytes(3, 'little') + w
    put('zstd_window', b'\x04' + frame + ZSTD_END + crc_now(4, w) + abc)

    frame = bytearray(zstd_frame(a, checksum=True))
    frame[-1] ^= 0x08
    put('zstd_checksum', b'\x04' + bytes(frame) + ZSTD_END + crc_now(4, a) + abc)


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
    zstd_chunks(put, abc)


main()
