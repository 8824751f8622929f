#!/usr/bin/env python3
"""An independent decoder of kestrom file archives, the tests' oracle.

It knows the format only as its description states it and uses nothing
but zlib, struct, hashlib and libzstd.so.1 through ctypes (zstd_frames.py;
plus json, sys and argparse to talk):

  * every integer is little-endian;
  * a point in time ends with a 12-byte tail: u64 header offset, then the
    signature 0x94E18A2C (bytes 2C 8A E1 94); the newest tail ends the file;
  * everything else is chunks with no length field: an id byte, then the
    content as one deflate stream whose framing follows from the id alone
    (raw deflate, 15-bit window, for every id but 'l', 'm' and 'n'; a zlib
    stream for those three), and for raw streams the CRC-32 of the content
    (or of the id byte and the content), u32; the stream ends where the
    inflater reports its end;
  * in place of a raw deflate stream a chunk may hold a zstd run, known by
    its first four bytes 28 B5 2F FD (no deflate stream starts so): zstd
    frames one after another, each starting with those bytes, then the
    skippable frame 50 2A 4D 18 00 00 00 00 that ends the run; the content
    is what the frames hold, in order. Anything else after a frame, an end
    frame of another length, a frame zstd refuses (a window over 2^22
    among them) or a run cut short is damage;
  * a block-data chunk 'm' made by the fast compressor with empty content
    is its id byte alone.

  * the item tree ('g' content): u32 count, then per item a path frame
    (u32 n, n UTF-16LE units: the path, then one zero unit) and a record
    frame (u32 m, 2m bytes: the record, a zero byte after an odd length);
    a frame never exceeds 32768 units. A record: name (u32 count, UTF-16),
    u32 L, L units of display name, 0, flags (2 units, low first), short
    name length s (2 units), s units of short name, 0; then i64 mtime,
    u32 crc, i64 size, i64 size on disk, i64 offset, u32 file type, i64
    offset, u32 status, u32 reserved, content item (string), u32 inode id,
    archiver id (u32 count, bytes), u8 deduplicated, u8 visited, target
    (string);
  * a block list 'l': u8 format 1, u8 data id, u8 hash algorithm (7 for
    none, else 0 MD5 .. 6 SHA-512), u8 hash length (0 for none, else the
    algorithm's digest length), u16 stream count, per stream u16 name
    length, the name, u64 length, u32 block count and per block i64
    offset, i64 position of its 'm' chunk (0: kept by a store), the
    digest; then the cached bytes. A stream rebuilds as each block's 'm'
    content at its offset, the rest zeros up to the stream's length. For
    data id 2 the cached bytes are the NT backup stream without the bodies
    of its data streams (ids 1, 4) and sparse blocks (id 9): those bodies
    come from the current stream, which a named sub-stream makes current;
    a sparse block's 8-byte offset stays in the cached bytes;
  * a hash chunk 'k': u8 algorithm, u16 length, the digest;
  * item paths order '/' before every other unit: at the first unit where
    two paths differ, a '/' facing anything but the end sorts first, else
    the unit values (the end as 0) decide.

Usage: decode_file_archive.py FILE [--start OFFSET] [--no-tail]
       decode_file_archive.py FILE --key HEX --decrypt OFFSET [...]
                                             (the part from OFFSET to the
                                             next point's header region
                                             decrypted first; repeated for
                                             the parts of several points)
       decode_file_archive.py FILE --items OUTDIR [--start OFFSET]
                                             (the items' per-file streams,
                                             each file's data written to
                                             OUTDIR/<offset of its 'f'>)
       decode_file_archive.py FILE --rebuild OFFSET --out OUT
                                             (the stream the 'l' at OFFSET
                                             describes, written to OUT)
       decode_file_archive.py FILE --tree    (FILE holds 'g' content)
       decode_file_archive.py - --sort-paths (NUL-separated UTF-8 paths on
                                             stdin, printed sorted, one a line)
       decode_file_archive.py FILE --pits    (the points in time, walked
                                             back from the last tail)

  * a title chunk 'e': u32 major, u32 minor, 48 reserved bytes, u32
    number, i64 offset, i64 time, description, u32 password CRC, u32 type;
    then by version: u32 level (above 1.0), i64 header offset (above 1.1),
    a skipped byte (3.0, 3.5), i64 data offset, i64 tree offset, u8 has
    key and the key (3.0 and above but 3.0 and 3.5), four u64 sizes and
    the 16-byte id (5.2 and above, shown as hex), and more after;
  * a header region: the point in time's own title, the earlier titles
    newest first, 'g', 'h'; the tail before a point in time ends at its
    offset; its data chunks run from offset plus data offset to the header.

Prints one JSON object:
  size          the file's size
  tail          null for a file shorter than 12 bytes, else
                {offset, header_offset, signature (hex of the 4 bytes),
                 valid, header_chunk_id}
  chunks        the chunks walked from --start (default 0) up to the tail
                (or the end with --no-tail or without a valid tail), each
                {offset, id, stream_type, stream_length, length (the whole
                chunk), content_length, sha256, crc_stored, crc_computed,
                empty_fast, valid, error}
                and for 'l' a block_list {format, data_id, algorithm,
                hash_length, streams [{name (hex), length, blocks
                [{offset, position, digest (hex), found (an 'm' starts
                there)}]}], cached_length} or block_list_error; for 'm'
                content_md5; for 'k' hash {algorithm, digest} or hash_error
  walk_end      where the walk stopped
  complete      true when every chunk is valid and the walk reached the
                end of the chunk region exactly

With --items, one JSON object instead: complete, walk_end, tail as above;
chunks [[offset, id]] of every chunk walked; tree (the last 'g', decoded)
with tree_offset; and nodes, one per 'f' in order: {offset, kinds (the ids
of the chunks up to the next 'f' or non-stream chunk), and as found:
attributes (kind 1, u32), data_length (kind 4: the file's bytes, written
to OUTDIR; kind 2, Win32 stream records: the bytes its data (1) and sparse
block (9) records make, holes as holes, written there the same way), times
[modification, creation] (kind 5, two i64), posix
(kind 6: u32 length, type, owner, group, mode, then u32 major and minor
for 28 bytes, or for a link u16 n and n bytes of UTF-16 target with its
zero unit: target), xattrs {name: hex value} (kind 7: records of u16 name
bytes with its zero, u64 value length, the name, the value), inode_flags
(kind 8, u32)}. The per-file stream kinds are 0x00 to 0x63.
"""

import argparse
import ctypes
import functools
import hashlib
import json
import struct
import sys
import zlib

import zstd_frames

SIGNATURE = 0x94E18A2C
TAIL_SIZE = 12
PIECE = 65536


def stream_type(chunk_id):
    if chunk_id in (ord('l'), ord('n')):
        return 1
    if chunk_id == ord('m'):
        return 2
    return 0


def window_bits(kind):
    return -15 if kind == 0 else 15


def zlib_header_ok(data, at, end):
    """True when two bytes at `at` can start a zlib stream without a preset
    dictionary."""
    if end - at < 2:
        return False
    cmf, flg = data[at], data[at + 1]
    return (cmf & 0x0F) == 8 and (cmf >> 4) <= 7 and ((cmf << 8) | flg) % 31 == 0 \
        and not (flg & 0x20)


ZSTD_MAGIC = b'\x28\xb5\x2f\xfd'
# The skippable frame's magic; with a length of 0 it ends a run.
ZSTD_END_MAGIC = b'\x50\x2a\x4d\x18'
# A frame asking for a larger window is refused: a hostile one could make
# the decoder hold gigabytes.
ZSTD_WINDOW_LOG_MAX = 22
ZSTD_D_WINDOW_LOG_MAX = 100
# Output room of one decoding call: a frame may state gigabytes of zeros.
ZSTD_OUT = 1 << 22


ZstdIn = zstd_frames.InBuffer
ZstdOut = zstd_frames.OutBuffer
zstd_library = zstd_frames.library


def is_zstd_run(data, at, end, kind):
    return kind == 0 and end - at >= 4 and data[at:at + 4] == ZSTD_MAGIC


def zstd_window(data, at, end):
    """The window the frame at `at` asks for, from its header: the content
    size of a single-segment frame, else its window descriptor's. zstd
    checks its window limit only where it buffers: a whole frame given at
    once with room for its content would pass whatever it asks for.
    Returns (window, error)."""
    if end - at < 6:
        return 0, 'stream cut short'
    descriptor = data[at + 4]
    single = descriptor & 0x20
    if not single:
        exponent, mantissa = data[at + 5] >> 3, data[at + 5] & 7
        base = 1 << (10 + exponent)
        return base + base // 8 * mantissa, None
    size_bytes = (1, 2, 4, 8)[descriptor >> 6]
    dictionary_bytes = (0, 1, 2, 4)[descriptor & 3]
    start = at + 5 + dictionary_bytes
    if end - start < size_bytes:
        return 0, 'stream cut short'
    size = int.from_bytes(data[start:start + size_bytes], 'little')
    return size + (256 if size_bytes == 2 else 0), None


def zstd_run(data, at, end, emit):
    """Reads the zstd run at `at`, handing its content to `emit` a piece at
    a time; returns (run_length, error). The frames are read by zstd, what
    lies between them here: zstd itself would step over any skippable frame
    and take older magics."""
    lib = zstd_library()
    dctx = lib.ZSTD_createDCtx()
    if not dctx:
        raise MemoryError('ZSTD_createDCtx')

    def failure(code):
        return 'zstd: %s' % lib.ZSTD_getErrorName(code).decode('ascii', 'replace')

    try:
        code = lib.ZSTD_DCtx_setParameter(dctx, ZSTD_D_WINDOW_LOG_MAX, ZSTD_WINDOW_LOG_MAX)
        if lib.ZSTD_isError(code):
            return 0, failure(code)
        room = ctypes.create_string_buffer(ZSTD_OUT)
        pos = at
        while True:
            head = data[pos:min(end, pos + 8)]
            if head[:4] == ZSTD_END_MAGIC:
                if len(head) < 8:
                    return end - at, 'stream cut short'
                (length,) = struct.unpack_from('<I', head, 4)
                if length:
                    return pos - at, 'zstd run: its end frame says %d bytes follow' % length
                return pos + 8 - at, None
            if head[:4] != ZSTD_MAGIC:
                if len(head) < 4 and (ZSTD_MAGIC.startswith(head) or ZSTD_END_MAGIC.startswith(head)):
                    return end - at, 'stream cut short'
                return pos - at, 'zstd run: neither a frame nor its end at %d' % pos
            window, error = zstd_window(data, pos, end)
            if error is not None:
                return end - at, error
            if window > 1 << ZSTD_WINDOW_LOG_MAX:
                return pos - at, 'zstd run: a frame asks for a window of %d bytes' % window
            # One frame: a call never goes past a frame's end, where it
            # answers 0 once all of it is out.
            done = False
            while not done:
                piece = data[pos:min(end, pos + PIECE)]
                if not piece:
                    return pos - at, 'stream cut short'
                source = ctypes.create_string_buffer(piece, len(piece))
                given = ZstdIn(ctypes.addressof(source), len(piece), 0)
                while True:
                    made = ZstdOut(ctypes.addressof(room), ZSTD_OUT, 0)
                    code = lib.ZSTD_decompressStream(dctx, ctypes.byref(made), ctypes.byref(given))
                    if lib.ZSTD_isError(code):
                        return pos + given.pos - at, failure(code)
                    if made.pos:
                        emit(ctypes.string_at(room, made.pos))
                    if code == 0:
                        done = True
                        break
                    if given.pos == given.size and made.pos < made.size:
                        break
                pos += given.pos
    finally:
        lib.ZSTD_freeDCtx(dctx)


def inflate(data, at, end, kind):
    """Inflates one stream starting at `at`; returns (content, stream_length,
    error)."""
    if is_zstd_run(data, at, end, kind):
        out = []
        used, error = zstd_run(data, at, end, out.append)
        return b''.join(out), used, error
    if kind != 0 and at + 2 <= end and (data[at] & 0x0F) == 8 and (data[at + 1] & 0x20):
        return b'', 0, 'preset dictionary asked for'
    d = zlib.decompressobj(window_bits(kind))
    out = []
    pos = at
    try:
        while not d.eof and pos < end:
            piece = data[pos:min(end, pos + PIECE)]
            out.append(d.decompress(piece))
            pos += len(piece)
        if not d.eof:
            return b''.join(out), pos - at, 'stream cut short'
    except zlib.error as e:
        return b''.join(out), pos - at, 'inflate: %s' % e
    used = pos - at - len(d.unused_data)
    return b''.join(out), used, None


def walk(data, start, end):
    chunks = []
    pos = start
    while pos < end:
        if pad_end(data, pos) is not None:
            # The zeros that close an encrypted part on its cipher block.
            pos = pad_end(data, pos)
            continue
        chunk_id = data[pos]
        kind = stream_type(chunk_id)
        entry = {'offset': pos, 'id': chunk_id, 'stream_type': kind, 'empty_fast': False,
                 'crc_stored': None, 'crc_computed': None, 'error': None}
        at = pos + 1
        if kind == 2 and not zlib_header_ok(data, at, end):
            # The fast compressor writes nothing for empty content.
            content, used, error = b'', 0, None
            entry['empty_fast'] = True
        else:
            content, used, error = inflate(data, at, end, kind)
        after = at + used
        if error is None and kind == 0:
            if after + 4 > end:
                error = 'checksum cut short'
            else:
                (stored,) = struct.unpack_from('<I', data, after)
                computed = chunk_crc(chunk_id, content, stored)
                entry['crc_stored'] = stored
                entry['crc_computed'] = computed
                if stored != computed:
                    error = 'checksum mismatch'
                after += 4
        entry['stream_length'] = used
        entry['content_length'] = len(content)
        entry['sha256'] = hashlib.sha256(content).hexdigest()
        entry['content'] = content
        entry['length'] = after - pos
        entry['valid'] = error is None
        entry['error'] = error
        if error is None and chunk_id == ord('g'):
            entry['tree'] = decode_tree(content)
        if error is None and chunk_id == ord('l'):
            try:
                entry['block_list'] = decode_block_list(content)
            except Damage as e:
                entry['block_list_error'] = str(e)
        if error is None and chunk_id == ord('m'):
            entry['content_md5'] = hashlib.md5(content).hexdigest()
        if error is None and chunk_id == ord('k'):
            try:
                entry['hash'] = decode_hash(content)
            except Damage as e:
                entry['hash_error'] = str(e)
        if error is None and chunk_id == ord('m'):
            CONTENTS[pos] = content
        if error is None and chunk_id == ord('l'):
            LISTS[pos] = content
        chunks.append(entry)
        if error is not None:
            return chunks, after
        pos = after
    return chunks, pos


class Damage(Exception):
    pass


# Contents of 'm' and of 'l' chunks by offset, for rebuilding streams.
CONTENTS = {}
LISTS = {}
# The archive's bytes, for blocks outside the walk.
ARCHIVE = [b'']
# Where the decrypted parts end (--decrypt), their closing zeros skipped.
PAD = []


def pad_end(data, pos):
    """The end of the decrypted part whose closing zeros `pos` is in, or
    None."""
    for end in PAD:
        if end - 16 < pos < end and not data[pos:end].strip(b'\0'):
            return end
    return None


def decrypt(data, start, end, key):
    """`data` with [start, end) decrypted in place by openssl (AES-CBC, no
    padding, a zero IV: each part's first cipher block is random and comes
    out as garbage, the rest is chained from the bytes before it)."""
    import subprocess
    if (end - start) % 16 or start < 0 or end > len(data):
        raise Damage('encrypted part %d..%d is no whole number of cipher blocks' % (start, end))
    cipher = {16: 'aes-128-cbc', 24: 'aes-192-cbc', 32: 'aes-256-cbc'}[len(key)]
    plain = subprocess.run(['openssl', 'enc', '-d', '-' + cipher, '-nopad', '-K', key.hex(), '-iv', '0' * 32],
                           input=data[start:end], stdout=subprocess.PIPE, check=True).stdout
    return data[:start] + plain + data[end:]
DIGEST_LENGTHS = {0: 16, 1: 20, 2: 20, 3: 28, 4: 32, 5: 48, 6: 64}


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise Damage('cut short at %d' % self.at)
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u(self, fmt):
        size = struct.calcsize(fmt)
        return struct.unpack('<' + fmt, self.take(size))[0]

    def text(self):
        n = self.u('I')
        return self.take(2 * n).decode('utf-16-le', 'surrogatepass')

    def octets(self):
        n = self.u('I')
        return self.take(n)


def decode_record(data):
    r = Reader(data)
    item = {'name': r.text()}
    length = r.u('I')
    units = struct.unpack('<%dH' % length, r.take(2 * length))
    if 0 not in units:
        raise Damage('extended value without a zero unit')
    zero = units.index(0)
    rest = units[zero + 1:]
    if len(rest) < 4:
        raise Damage('extended value too short')
    s = rest[2] | (rest[3] << 16)
    if len(rest) - 4 < s:
        raise Damage('short name cut short')
    item['display_name'] = struct.pack('<%dH' % zero, *units[:zero]).decode('utf-16-le', 'surrogatepass')
    item['flags'] = rest[0] | (rest[1] << 16)
    item['short_name'] = struct.pack('<%dH' % s, *rest[4:4 + s]).decode('utf-16-le', 'surrogatepass')
    item['modification_time'] = r.u('q')
    item['modification_crc'] = r.u('I')
    item['size'] = r.u('q')
    item['size_on_disk'] = r.u('q')
    item['offset_first'] = r.u('q')
    item['file_type'] = r.u('I')
    item['offset'] = r.u('q')
    item['status'] = r.u('I')
    item['reserved'] = r.u('I')
    item['content_item'] = r.text()
    item['inode_id'] = r.u('I')
    item['archiver_id'] = r.octets().hex()
    item['deduplicated'] = r.u('B')
    item['visited'] = r.u('B')
    item['target'] = r.text()
    item['trailing'] = len(data) - r.at
    return item


def decode_tree(data):
    """The entries of an item tree; an 'error' tells where it broke."""
    r = Reader(data)
    out = {'count': None, 'entries': [], 'error': None, 'end': 0}
    try:
        count = r.u('I')
        out['count'] = count
        for _ in range(count):
            n = r.u('I')
            if n > 32768:
                raise Damage('path frame over 32768 units')
            path_units = struct.unpack('<%dH' % n, r.take(2 * n))
            if n == 0 or path_units[-1] != 0 or 0 in path_units[:-1]:
                raise Damage('path frame not closed by its only zero unit')
            m = r.u('I')
            if m > 32768:
                raise Damage('record frame over 32768 units')
            record = r.take(2 * m)
            entry = decode_record(record)
            entry['path'] = struct.pack('<%dH' % (n - 1), *path_units[:-1]).decode('utf-16-le', 'surrogatepass')
            out['entries'].append(entry)
    except Damage as e:
        out['error'] = str(e)
    out['end'] = r.at
    return out


def decode_block_list(content):
    r = Reader(content)
    out = {'format': r.u('B'), 'data_id': r.u('B'), 'algorithm': r.u('B'), 'hash_length': r.u('B')}
    if out['format'] != 1:
        raise Damage('format %d' % out['format'])
    algorithm, length = out['algorithm'], out['hash_length']
    if algorithm == 7:
        if length != 0:
            raise Damage('no algorithm but a hash length')
    elif DIGEST_LENGTHS.get(algorithm) != length:
        raise Damage('hash length %d for algorithm %d' % (length, algorithm))
    streams = []
    for _ in range(r.u('H')):
        name = r.take(r.u('H'))
        stream = {'name': name.hex(), 'length': r.u('Q'), 'blocks': []}
        count = r.u('I')
        if count and algorithm == 7:
            raise Damage('blocks without an algorithm')
        if count * (16 + length) > len(content) - r.at:
            raise Damage('block count beyond the chunk')
        for _ in range(count):
            offset, position = struct.unpack('<qq', r.take(16))
            stream['blocks'].append({'offset': offset, 'position': position,
                                     'digest': r.take(length).hex()})
        streams.append(stream)
    out['streams'] = streams
    out['cached'] = content[r.at:]
    out['cached_length'] = len(content) - r.at
    return out


def decode_hash(content):
    r = Reader(content)
    algorithm = r.u('B')
    length = r.u('H')
    if length == 0:
        raise Damage('empty digest')
    return {'algorithm': algorithm, 'digest': r.take(length).hex()}


def block_at(position):
    """The content of the 'm' at `position` when the walk did not pass it
    (a block kept from an earlier point in time)."""
    data = ARCHIVE[0]
    if position < 0 or position >= len(data) or data[position] != ord('m'):
        return None
    if not zlib_header_ok(data, position + 1, len(data)):
        return b''
    content, _, error = inflate(data, position + 1, len(data), 2)
    return None if error else content


def stream_bytes(stream):
    out = bytearray(stream['length'])
    for block in stream['blocks']:
        data = CONTENTS.get(block['position'])
        if data is None:
            data = block_at(block['position'])
        if data is None:
            raise Damage('no block-data chunk at %d' % block['position'])
        if block['offset'] < 0 or block['offset'] + len(data) > len(out):
            raise Damage('block at %d passes the stream' % block['offset'])
        out[block['offset']:block['offset'] + len(data)] = data
    return bytes(out)


def rebuild(listing):
    streams = {bytes.fromhex(s['name']): stream_bytes(s) for s in listing['streams']}
    cached = listing['cached']
    if listing['data_id'] != 2:
        return streams.get(b'', b'') + cached
    out = bytearray()
    r = Reader(cached)
    current = b''
    while r.at < len(cached):
        header = r.take(20)
        sid, _, size, name_size = struct.unpack('<IIQI', header)
        out += header
        if sid == 9:
            raw = r.take(8)
            out += raw
            (position,) = struct.unpack('<q', raw)
            body = size - 8
        else:
            name = r.take(name_size)
            out += name
            if name_size:
                current = name
            position = 0
            body = size
            if sid not in (1, 4):
                out += r.take(body)
                continue
        data = streams.get(current, b'')
        # A sparse block without data (the size mark of a file ending in a
        # hole) may lie past the stream's last byte.
        if body and position + body > len(data):
            raise Damage('body passes its stream')
        out += data[position:position + body]
    return bytes(out)


def V(major, minor):
    return (major << 32) | minor


def decode_title(data):
    """The fields of a title chunk's content, by its version."""
    r = Reader(data)
    major, minor = r.u('I'), r.u('I')
    v = V(major, minor)
    legacy = v in (V(3, 0), V(3, 5))
    r.take(48)
    t = {'version': '%d.%d' % (major, minor), 'number': r.u('I'), 'offset': r.u('q'), 'time': r.u('q'),
         'description': r.text(), 'password_crc': r.u('I'), 'backup_type': r.u('I'), 'data_offset': 0,
         'header_offset': None}
    if v > V(1, 0):
        t['compression_level'] = r.u('I')
    if v > V(1, 1):
        t['header_offset'] = r.u('q')
    if legacy:
        r.take(1)
    if v >= V(3, 0) and not legacy:
        t['data_offset'] = r.u('q')
        t['tree_offset'] = r.u('q')
        if r.u('B'):
            t['key_information'] = r.octets().hex()
    if v >= V(5, 2) and len(r.data) - r.at >= 48:
        r.take(32)  # the four sizes
        t['id'] = r.take(16).hex()
    return t


def decode_pits(data):
    """The points in time, walked back from the last tail: for each its
    region (own title first, 'e<number>' per title, then the other ids up
    to 'h') and whether its chunks run without gap from its data start to
    its header offset."""
    pits = []
    end = len(data)
    while end >= TAIL_SIZE:
        header_offset, signature = struct.unpack_from('<QI', data, end - TAIL_SIZE)
        if signature != SIGNATURE or header_offset >= end - TAIL_SIZE:
            raise Damage('no tail before %d' % end)
        chunks, stop = walk(data, header_offset, end - TAIL_SIZE)
        region, own = [], None
        for c in chunks:
            if not c['valid']:
                raise Damage('region chunk at %d: %s' % (c['offset'], c['error']))
            if c['id'] == ord('e'):
                t = decode_title(c['content'])
                own = own or t
                region.append('e%d' % t['number'])
            else:
                region.append(chr(c['id']))
            if c['id'] == ord('h'):
                break
        if own is None:
            raise Damage('region at %d holds no title' % header_offset)
        start = own['offset'] + own['data_offset']
        data_chunks, data_stop = walk(data, start, header_offset)
        gapless = data_stop == header_offset and all(c['valid'] for c in data_chunks)
        pits.insert(0, {'number': own['number'], 'offset': own['offset'], 'header_offset': header_offset,
                        'title': own, 'region': region, 'gapless': gapless})
        if own['offset'] <= 0:
            break
        if own['offset'] >= end:
            raise Damage('walk back does not go back at %d' % end)
        end = own['offset']
    return pits


def _crc32_times(mat, vec):
    out, i = 0, 0
    while vec:
        if vec & 1:
            out ^= mat[i]
        vec >>= 1
        i += 1
    return out


def _crc32_square(mat):
    return [_crc32_times(mat, mat[n]) for n in range(32)]


# The operators that shift a CRC over 1, 2, 4, ... zero bytes, each the
# square of the one before; they depend on nothing else, so they are made
# once for the run (a listing checks a CRC per chunk, a hundred thousand
# of them in a large tree).
_CRC32_ZERO_BYTES = []


def _crc32_zero_bytes(k):
    while len(_CRC32_ZERO_BYTES) <= k:
        if not _CRC32_ZERO_BYTES:
            bit = [0xEDB88320] + [1 << n for n in range(31)]
            _CRC32_ZERO_BYTES.append(_crc32_square(_crc32_square(_crc32_square(bit))))
        else:
            _CRC32_ZERO_BYTES.append(_crc32_square(_CRC32_ZERO_BYTES[-1]))
    return _CRC32_ZERO_BYTES[k]


@functools.lru_cache(maxsize=4096)
def _crc32_shift(crc, length):
    k = 0
    while length:
        if length & 1:
            crc = _crc32_times(_crc32_zero_bytes(k), crc)
        length >>= 1
        k += 1
    return crc


def crc32_combine(crc1, crc2, len2):
    """The CRC-32 of A + B from crc(A), crc(B) and len(B), as zlib's
    crc32_combine: A's CRC shifted over len2 zero bytes, by matrix powers."""
    if len2 <= 0:
        return crc1
    return (_crc32_shift(crc1, len2) ^ crc2) & 0xFFFFFFFF


def crc_matches(chunk_id, content_crc, length, stored):
    """A chunk written now stores the CRC-32 of its id byte and content; an
    older one that of the content alone."""
    if stored == content_crc:
        return True
    return stored == crc32_combine(zlib.crc32(bytes([chunk_id])), content_crc, length)


def chunk_crc(chunk_id, content, stored):
    """The CRC the chunk should store: the older form when that is the one
    stored, else the form over the id and the content."""
    plain = zlib.crc32(content) & 0xFFFFFFFF
    if plain == stored:
        return plain
    return zlib.crc32(content, zlib.crc32(bytes([chunk_id]))) & 0xFFFFFFFF


def put(sink, out):
    """Writes a piece of content to `sink` (a file or None)."""
    if sink is not None and out:
        # Runs of zeros stay holes: a sparse gigabyte costs no gigabyte of
        # disk.
        if out.count(0) == len(out):
            sink.seek(len(out), 1)
        else:
            sink.write(out)


def inflate_to(data, at, end, kind, sink):
    """Inflates one stream into `sink` (a file or None) piece by piece;
    returns (stream_length, content_length, crc, error)."""
    if is_zstd_run(data, at, end, kind):
        state = [0, 0]

        def emit(out):
            state[0] += len(out)
            state[1] = zlib.crc32(out, state[1])
            put(sink, out)
        used, error = zstd_run(data, at, end, emit)
        if error is None and sink is not None:
            sink.truncate(state[0])
        return used, state[0], state[1] & 0xFFFFFFFF, error
    d = zlib.decompressobj(window_bits(kind))
    pos = at
    length = 0
    crc = 0
    try:
        while not d.eof and pos < end:
            piece = data[pos:min(end, pos + PIECE)]
            pos += len(piece)
            while not d.eof:
                # Bounded output: a gigabyte of zeros inflates from little.
                out = d.decompress(piece, 1 << 22)
                piece = d.unconsumed_tail
                length += len(out)
                crc = zlib.crc32(out, crc)
                put(sink, out)
                if not piece and len(out) < (1 << 22):
                    break
        if not d.eof:
            return pos - at, length, crc, 'stream cut short'
    except zlib.error as e:
        return pos - at, length, crc, 'inflate: %s' % e
    if sink is not None:
        sink.truncate(length)
    return pos - at - len(d.unused_data), length, crc & 0xFFFFFFFF, None


def decode_posix(b):
    if len(b) < 20:
        raise Damage('posix record short')
    length, kind, owner, group, mode = struct.unpack_from('<5I', b, 0)
    out = {'length': length, 'type': kind, 'owner': owner, 'group': group, 'mode': mode}
    if length != len(b):
        raise Damage('posix record length')
    if length == 28:
        out['major'], out['minor'] = struct.unpack_from('<II', b, 20)
    elif kind == 5 and length > 20:
        (n,) = struct.unpack_from('<H', b, 20)
        if 22 + 2 * n + 2 != len(b):
            raise Damage('link target length')
        out['target'] = b[22:22 + 2 * n].decode('utf-16-le', 'surrogatepass')
    return out


def decode_xattrs(b):
    out = {}
    at = 0
    while at < len(b):
        if len(b) - at < 10:
            raise Damage('xattr record short')
        name_bytes, value_length = struct.unpack_from('<HQ', b, at)
        at += 10
        if name_bytes == 0 or len(b) - at < name_bytes or b[at + name_bytes - 1] != 0:
            raise Damage('xattr name')
        name = b[at:at + name_bytes - 1].decode('utf-8', 'surrogateescape')
        at += name_bytes
        if len(b) - at < value_length:
            raise Damage('xattr value short')
        out[name] = b[at:at + value_length].hex()
        at += value_length
    return out


def write_win32_stream(content, path):
    """The file a Win32 stream chunk holds, written to `path`: its data (1)
    and sparse-block (9) records at their offsets, the holes between them
    left as holes; other and named records passed over. Its length."""
    end = 0
    at = 0
    with open(path, 'wb') as sink:
        while at < len(content):
            if len(content) - at < 20:
                raise Damage('stream record head cut short')
            sid, _attributes, size, name_size = struct.unpack_from('<IIQI', content, at)
            at += 20 + name_size
            if at + size > len(content):
                raise Damage('stream record of %d bytes cut short' % size)
            body_at, body_end = at, at + size
            at = body_end
            if name_size != 0 or sid not in (1, 9):
                continue
            offset = 0
            if sid == 9:
                if size < 8:
                    raise Damage('sparse block without its offset')
                (offset,) = struct.unpack_from('<Q', content, body_at)
                body_at += 8
            if offset < end:
                raise Damage('stream record goes back to %d from %d' % (offset, end))
            sink.seek(offset)
            sink.write(content[body_at:body_end])
            end = offset + body_end - body_at
        sink.truncate(end)
    return end


def walk_items(data, start, end, outdir):
    import os
    out = {'complete': False, 'walk_end': None, 'chunks': [], 'nodes': [], 'tree': None,
           'tree_offset': None, 'error': None}
    node = None
    pos = start
    try:
        while pos < end:
            if pad_end(data, pos) is not None:
                pos = pad_end(data, pos)
                node = None
                continue
            chunk_id = data[pos]
            kind = stream_type(chunk_id)
            at = pos + 1
            out['chunks'].append([pos, chunk_id])
            if chunk_id == ord('f'):
                node = {'offset': pos, 'kinds': []}
                out['nodes'].append(node)
            elif chunk_id > 0x63:
                node = None
            sink = None
            if node is not None and chunk_id == 4:
                sink = open(os.path.join(outdir, str(node['offset'])), 'wb')
            if kind == 2 and not zlib_header_ok(data, at, end):
                used, length, crc, error, content = 0, 0, 0, None, b''
            elif sink is not None:
                with sink:
                    used, length, crc, error = inflate_to(data, at, end, kind, sink)
                content = b''
            else:
                content, used, error = inflate(data, at, end, kind)
                length, crc = len(content), zlib.crc32(content) & 0xFFFFFFFF
            after = at + used
            if error is None and kind == 0:
                if after + 4 > end or not crc_matches(chunk_id, crc, length, struct.unpack_from('<I', data, after)[0]):
                    error = 'checksum'
                after += 4
            if error is not None:
                out['error'] = '%s at %d' % (error, pos)
                out['walk_end'] = pos
                return out
            if chunk_id == ord('g'):
                out['tree'] = decode_tree(content)
                out['tree_offset'] = pos
            if node is not None and chunk_id <= 0x63:
                node['kinds'].append(chunk_id)
                if chunk_id == 1:
                    node['attributes'] = struct.unpack('<I', content)[0]
                elif chunk_id == 4:
                    node['data_length'] = length
                elif chunk_id == 2:
                    node['data_length'] = write_win32_stream(content, os.path.join(outdir, str(node['offset'])))
                elif chunk_id == 5:
                    node['times'] = list(struct.unpack('<qq', content))
                elif chunk_id == 6:
                    node['posix'] = decode_posix(content)
                elif chunk_id == 7:
                    node['xattrs'] = decode_xattrs(content)
                elif chunk_id == 8:
                    node['inode_flags'] = struct.unpack('<I', content)[0]
            pos = after
    except (Damage, struct.error) as e:
        out['error'] = '%s at %d' % (e, pos)
        out['walk_end'] = pos
        return out
    out['walk_end'] = pos
    out['complete'] = pos == end
    return out


def path_key(path):
    """The comparator above as a sort key: '/' below every other unit, a
    shorter path first where it ends."""
    units = struct.unpack('<%dH' % (len(path.encode('utf-16-le', 'surrogatepass')) // 2),
                          path.encode('utf-16-le', 'surrogatepass'))
    return [0 if u == 0x2F else u + 1 for u in units]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('file')
    parser.add_argument('--start', type=int, default=0)
    parser.add_argument('--no-tail', action='store_true')
    parser.add_argument('--tree', action='store_true')
    parser.add_argument('--sort-paths', action='store_true')
    parser.add_argument('--rebuild', type=int)
    parser.add_argument('--out')
    parser.add_argument('--pits', action='store_true')
    parser.add_argument('--items')
    parser.add_argument('--key')
    parser.add_argument('--decrypt', type=int, action='append')
    args = parser.parse_args()
    if args.sort_paths:
        raw = sys.stdin.buffer.read().split(b'\0')
        paths = [p.decode('utf-8', 'surrogateescape') for p in raw if p]
        for p in sorted(paths, key=path_key):
            sys.stdout.buffer.write(p.encode('utf-8', 'surrogateescape') + b'\n')
        return 0
    if args.tree:
        with open(args.file, 'rb') as f:
            # One write: a tree of many entries is large.
            sys.stdout.write(json.dumps(decode_tree(f.read()), indent=1) + '\n')
        return 0
    with open(args.file, 'rb') as f:
        data = f.read()
    size = len(data)
    if args.key and args.decrypt and size >= TAIL_SIZE:
        # Each encrypted part runs from its point's data to the point's
        # header region, which stays plain.
        try:
            headers = sorted(p['header_offset'] for p in decode_pits(data))
        except Damage:
            headers = [struct.unpack_from('<QI', data, size - TAIL_SIZE)[0]]
        for start in args.decrypt:
            ends = [h for h in headers if h > start]
            if not ends:
                raise Damage('no header region after the encrypted part at %d' % start)
            data = decrypt(data, start, ends[0], bytes.fromhex(args.key))
            PAD.append(ends[0])
    ARCHIVE[0] = data
    tail = None
    end = size
    if size >= TAIL_SIZE:
        header_offset, signature = struct.unpack_from('<QI', data, size - TAIL_SIZE)
        valid = signature == SIGNATURE
        tail = {'offset': size - TAIL_SIZE, 'header_offset': header_offset,
                'signature': data[size - 4:].hex(), 'valid': valid,
                'header_chunk_id': data[header_offset] if valid and header_offset < size - TAIL_SIZE
                else None}
        if valid and not args.no_tail:
            end = size - TAIL_SIZE
    if args.pits:
        out = {'pits': None, 'error': None}
        try:
            out['pits'] = decode_pits(data)
        except Damage as e:
            out['error'] = str(e)
        json.dump(out, sys.stdout, indent=1)
        sys.stdout.write('\n')
        return 0
    if args.items:
        out = walk_items(data, args.start, end, args.items)
        out['tail'] = tail
        # One write: the C encoder, many times faster on 20,000 items.
        sys.stdout.write(json.dumps(out) + '\n')
        return 0
    chunks, stop = walk(data, args.start, end)
    if args.rebuild is not None:
        if args.rebuild not in LISTS:
            sys.stderr.write('no block list at %d\n' % args.rebuild)
            return 1
        with open(args.out, 'wb') as f:
            f.write(rebuild(decode_block_list(LISTS[args.rebuild])))
        return 0
    for c in chunks:
        if 'block_list' in c:
            del c['block_list']['cached']
        c.pop('content', None)
    result = {'size': size, 'tail': tail, 'chunks': chunks, 'walk_end': stop,
              'complete': stop == end and all(c['valid'] for c in chunks)}
    json.dump(result, sys.stdout, indent=1)
    sys.stdout.write('\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
