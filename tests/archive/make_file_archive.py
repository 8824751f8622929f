#!/usr/bin/env python3
"""Builds file archives and their pieces from the format's description,
for the tests of titles, header regions, the older generation and the
depository. It uses nothing but struct and zlib, and libzstd.so.1 through
ctypes (zstd_frames.py) for --zstd.

  * integers little-endian; a string is a u32 count of UTF-16LE units, then
    the units; a chunk is its id byte, its content as raw deflate and the
    CRC-32 of the content (u32); a point in time ends with a tail: u64
    header offset, then the signature 0x94E18A2C;
  * a title (chunk 'e'): u32 major, u32 minor, 48 reserved bytes, u32
    number, i64 offset, i64 time, description, u32 password CRC, u32 backup
    type; then by version: u32 compression level (above 1.0), i64 header
    offset (above 1.1), one skipped byte (3.0 and 3.5), i64 data offset,
    i64 tree offset, u8 has key, [u32 n, n key bytes] (3.0 and above, but
    not 3.0 or 3.5), u64 backed-up and u64 unchanged size (5.0 and above),
    u64 reserved (above 5.0), u64 compressed size, 16 identifier bytes, u32
    pair count, pairs of strings, u8 Linux-native (above 5.1);
  * a header region: the point in time's own title, the earlier titles
    newest first, the tree 'g', the end chunk 'h';
  * below 4.0 the tree is nested: a node is u32 child count, the children,
    then its record (the root has none); a record: name, display name, i64
    mtime, u32 crc, i64 offset, [unpacked offset: u32 for 3.0, u64 for
    3.5], i64 size, u32 file type, u32 status, [u32 reserved unless 3.0 or
    3.5], [u64 reserved above 1.2, not 3.0/3.5], [u32 inode id, u32 n and n
    bytes of archiver id above 1.3], [security block for 3.0 and 3.5: u8
    present, when 1 a u32 length and the bytes], [u8 deduplicated above
    3.0, not 3.0/3.5]. An archive header chunk 'd' holds such a tree in
    the form of version 0 (ending after the u32 reserved field) and then an
    older title: u32 number, i64 offset, i64 time, description, password;
  * the older generation's data: raw deflate runs one after another whose
    unpacked bytes hold chunks: a marker byte (bit 3 set, bits 0-1 the
    width of the first length minus 1, bit 4 the first block is the last),
    the id, blocks of a length and its bytes, later blocks led by a
    descriptor byte (bit 3 clear, same bits); a byte with bit 3 set where a
    descriptor stands is the next marker; a length of 0 ends a chunk; the
    id 'i' ends the chunks.

  * an item's data starts with the node-start chunk 'f', then its
    per-file stream chunks: 5 times (two i64), 6 POSIX attributes, 4 the
    file's bytes; the first structure chunk after them ends it.

  * the item tree of version 4.0 on ('g' content): u32 count of the items
    but the root, then per item in path order ('/' below every other unit)
    a path frame (u32 n, n UTF-16LE units: the path and one zero unit) and
    a record frame (u32 m, 2m bytes: the record, a zero byte completing an
    odd length). A record: name, u32 L and L units of name value (display
    name, 0, flags as two units low first, short-name length s as two
    units, s units of short name, 0), i64 mtime, u32 crc, i64 size, i64
    size on disk, i64 offset, u32 file type, i64 offset again, u32 status
    (low 4 bits), u32 0, content item path, u32 inode id, archiver id (u32
    n, n bytes), u8 deduplicated, u8 visited, link target;
  * an item's per-file chunks as the backup engine writes them: 1 DOS
    attributes (u32), 4 data, 5 times (two i64, milliseconds since 1970),
    6 POSIX attributes (u32 length, type, owner, group, mode; then u32
    major and minor for a device, or u16 n and n units of link target with
    its zero unit), 7 xattrs (per value u16 name bytes with its zero, u64
    value length, the name, the value), 8 inode flags (u32);
  * a volume file: a 32-byte header (u32 magic 0xA2B924CE, u16 32, u16 0,
    u64 archive id, u32 volume id, u32 volume number from 1, u32 Adler-32
    of the header with this field 0, u32 data offset 32), the stream, zero
    padding to a multiple of 512 bytes with what follows, and in the last
    volume one link per volume (u32 volume id, u64 data size) and the
    header again with its 32 bytes in reverse order;
  * from version 5.3 on, an item data chunk (ids 0x00 to 'c') may hold a
    zstd run in place of its raw deflate stream: zstd frames (each starts
    with 28 B5 2F FD and states its content size), then the skippable frame
    50 2A 4D 18 00 00 00 00 that ends the run; the content is what the
    frames hold, in order, and its CRC-32 follows as for deflate.

Usage: make_file_archive.py OUTDIR [--big-title | --items NAME=PATH ... | --hashes N ...]
       make_file_archive.py --volume SPEC.json ARCHIVE
       make_file_archive.py --volume-of-tree DIR ARCHIVE
       and with --items, --hashes, --volume or --volume-of-tree: --zstd
(--zstd: points of version 5.3 in place of 5.2, named so (items-5.3,
padded-5.3), whose item data chunks of more than 160 bytes of content hold
zstd runs of frames of 256 KiB of content or less, zstd's level 3 (1 where
deflate's level 1 stood), each run's CRC-32 over the id byte and the
content; every other chunk as without it.)
(--volume: a one-volume archive, as the host tool reads it, of the points
in SPEC, a JSON list of points, each a list of items or an object with
"items", "lead_file" (a file whose bytes lead the point's data: for the
first point, whose data starts the stream, a run of make_block_items.py
keeps its positions) and "no_parents"; an item is an object
with "path" (any units, NUL and '/' within a name included), and as wanted
"name" (default: the path's last piece), "type" (0 file, 3 fifo, 5 link,
128 folder; default 0, or 128 for a path that is another's parent), "data"
(text) or "data_hex", "size" and "size_on_disk" (recorded; default the
data's length), "target" (a link's; "record_target" the record's, by
default the target joined to the link's folder), "group" (its hard-link number) and
"content" (the path holding the group's data), "mode", "uid", "gid",
"mtime" (milliseconds), "status" (default 1), "inode_flags", "xattrs"
({name: text}), "by_blocks", "offset" (an item's data position kept as
given, as into a "lead_file"), "chunks" (hex of the item's whole chunk
run, in place of the made one); "no_parents": the folders above the
point's items are not added;
--volume-of-tree: one point holding DIR and the folders above it, every
entry as the backup engine records it, hard links by inode)

(--big-title: only crafted-big-title, a title chunk inflating to 100 MiB;
--items: only items-5.2, one point in time holding the data of each file
under its name, "item" facts giving its offset and size, and items-3.5, one
older point in time whose one file "file0" starts with 'f'; --hashes: only
hashes-N for each N, one point in time holding N hash chunks 'k', and
padded-5.2, two points in time, the second led by padding)
Writes the files into OUTDIR and OUTDIR/manifest.txt: one line per fact,
words "kind name key=value ..." (numbers decimal, bytes and texts hex).
"""

import os
import struct
import sys
import zlib

import zstd_frames

SIGNATURE = 0x94E18A2C
# Set by --zstd: item data as zstd runs, in points of version 5.3.
ZSTD = [False]
# Item data up to this stays deflate (header chunks always do).
ZSTD_FROM = 160
# The most content one frame of a run holds.
ZSTD_FRAME = 1 << 18
ZSTD_END = zstd_frames.END


def u8(v): return struct.pack('<B', v & 0xFF)
def u32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def u64(v): return struct.pack('<Q', v & 0xFFFFFFFFFFFFFFFF)


def text(t):
    b = t.encode('utf-16-le')
    return u32(len(b) // 2) + b


def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zstd_frame(data, level):
    """One zstd frame of `data`, its content size stated."""
    return zstd_frames.frame(data, level)


def zstd_run(content, level):
    frames = [zstd_frame(content[at:at + ZSTD_FRAME], level) for at in range(0, len(content), ZSTD_FRAME)]
    return b''.join(frames) + ZSTD_END


def chunk(cid, content, level=6):
    if isinstance(cid, str):
        cid = ord(cid)
    if ZSTD[0] and cid <= 0x63 and len(content) > ZSTD_FROM:
        crc = zlib.crc32(content, zlib.crc32(bytes([cid])))
        return bytes([cid]) + zstd_run(content, 1 if level == 1 else 3) + u32(crc)
    return bytes([cid]) + raw_deflate(content, level) + u32(zlib.crc32(content))


def data_version():
    """The version of the points that hold item data."""
    return V(5, 3) if ZSTD[0] else V(5, 2)


def version_name():
    v = data_version()
    return '%d.%d' % (v >> 32, v & 0xFFFFFFFF)


def tail(header_offset, signature=SIGNATURE):
    return u64(header_offset) + u32(signature)


def V(major, minor): return (major << 32) | minor


def legacy(version): return version in (V(3, 0), V(3, 5))


class TitleSpec:
    def __init__(self, version, number=0, offset=0, time=0, description='', password_crc=0, btype=2, level=2,
                 header_offset=0, data_offset=0, tree_offset=0, key=None, has_key_byte=None, backuped=0,
                 unchanged=0, compressed=0, ident=bytes(16), additional=(), native=1):
        self.__dict__.update(locals())
        del self.__dict__['self']

    def encode(self):
        v = self.version
        out = u32(v >> 32) + u32(v & 0xFFFFFFFF) + bytes(48) + u32(self.number) + u64(self.offset) + \
            u64(self.time) + text(self.description) + u32(self.password_crc) + u32(self.btype)
        if v > V(1, 0):
            out += u32(self.level)
        if v > V(1, 1):
            out += u64(self.header_offset)
        if legacy(v):
            out += b'\x5a'
        if v >= V(3, 0) and not legacy(v):
            out += u64(self.data_offset) + u64(self.tree_offset)
            hk = self.has_key_byte if self.has_key_byte is not None else (1 if self.key is not None else 0)
            out += u8(hk)
            if hk:
                out += u32(len(self.key or b'')) + (self.key or b'')
        if v >= V(5, 0):
            out += u64(self.backuped) + u64(self.unchanged)
        if v > V(5, 0):
            out += u64(0xDEADBEEF)
        if v > V(5, 1):
            out += u64(self.compressed) + self.ident + u32(len(self.additional))
            for name, value in self.additional:
                out += text(name) + text(value)
            out += u8(self.native)
        return out

    def expected(self, given_header):
        """What a reader gives, the reading defaults and derived values
        included, for a title read from a chunk at `given_header`."""
        v = self.version
        e = {'version': v, 'number': self.number, 'offset': self.offset, 'time': self.time,
             'description': self.description.encode().hex(), 'crc': self.password_crc, 'type': self.btype}
        e['level'] = self.level if v > V(1, 0) else 2
        e['header'] = self.header_offset if v > V(1, 1) else given_header
        full = v >= V(3, 0) and not legacy(v)
        e['data'] = self.data_offset if full else 0
        e['tree'] = self.tree_offset if full else 0
        hk = (self.has_key_byte if self.has_key_byte is not None else (1 if self.key is not None else 0)) if full else 0
        e['haskey'] = 1 if hk else 0
        e['key'] = (self.key or b'').hex() if hk else ''
        e['backuped'] = self.backuped if v >= V(5, 0) else 0
        e['unchanged'] = self.unchanged if v >= V(5, 0) else 0
        if v > V(5, 1):
            e['compressed'] = self.compressed
        else:
            e['compressed'] = ((e['tree'] if hk else e['header']) - e['data'] - self.offset) & 0xFFFFFFFFFFFFFFFF
        ident = self.ident if v > V(5, 1) else bytes(16)
        if ident == bytes(16):
            ident = u64(self.time) + u64(~self.time)
        e['id'] = ident.hex()
        pairs = {}
        if v > V(5, 1):
            for name, value in self.additional:
                pairs[name] = value
        e['pairs'] = ','.join('%s:%s' % (n.encode().hex(), pairs[n].encode().hex()) for n in sorted(pairs)) or '-'
        e['nativerecorded'] = 1 if v > V(5, 1) else 0
        e['native'] = self.native if v > V(5, 1) else 0
        return e


def old_record(name, display, mtime, crc, offset, size, ftype, status):
    """A record of the form of version 0, as an archive header chunk holds."""
    return text(name) + text(display) + u64(mtime) + u32(crc) + u64(offset) + u64(size) + u32(ftype) + \
        u32(status) + u32(0)


def versioned_record(version, r):
    """An older record of `version` from the fields in `r`."""
    out = text(r['name']) + text(r['display']) + u64(r['mtime']) + u32(r['crc']) + u64(r['offset'])
    if version == V(3, 5):
        out += u64(r['unpacked'])
    elif version == V(3, 0):
        out += u32(r['unpacked'])
    out += u64(r['size']) + u32(r['type']) + u32(r['status'])
    if not legacy(version):
        out += u32(0xAAAAAAAA)
        if version > V(1, 2):
            out += u64(0xBBBBBBBBBBBBBBBB)
    if version > V(1, 3):
        out += u32(r['inode']) + u32(len(r['archiver'])) + r['archiver']
    if legacy(version):
        out += u8(1) + u32(3) + b'SEC' if r['security'] else u8(2)
    elif version > V(3, 0):
        out += u8(r['dedup'])
    return out


def older_trees(out):
    """A folder holding a file and a folder, per version below 4.0."""
    for major, minor in [(1, 2), (1, 3), (1, 4), (3, 0), (3, 1), (3, 5)]:
        v = V(major, minor)
        name = 'tree-%d.%d' % (major, minor)
        records = [
            dict(path='top/inner\\deep', name='inner\\deep', display='Inner', mtime=11, crc=1, offset=100,
                 unpacked=7, size=0, type=128, status=0x12, inode=5, archiver=b'AR', security=True, dedup=1),
            dict(path='top/file.txt', name='file.txt', display='File', mtime=22, crc=2, offset=200, unpacked=9,
                 size=12345, type=0, status=1, inode=6, archiver=b'', security=False, dedup=0),
            dict(path='top', name='top', display='Top', mtime=33, crc=3, offset=0, unpacked=0, size=0, type=128,
                 status=2, inode=0, archiver=b'X', security=False, dedup=1),
        ]
        body = u32(1) + u32(2) + u32(0) + versioned_record(v, records[0]) + u32(0) + \
            versioned_record(v, records[1]) + versioned_record(v, records[2])
        out.file(name, body)
        for r in records:
            full = v >= V(1, 4)
            out.fact('item', name, version=v, path=r['path'].replace('\\', '/').encode().hex(),
                     display=r['display'].encode().hex(), mtime=r['mtime'], crc=r['crc'], offset=r['offset'],
                     unpacked=r['unpacked'] if legacy(v) else 0, size=r['size'], type=r['type'],
                     status=r['status'] & 0xF, inode=r['inode'] if full else 0,
                     archiver=r['archiver'].hex() if full else '',
                     dedup=r['dedup'] if (v > V(3, 0) and not legacy(v)) else 0)


class Out:
    def __init__(self, folder):
        self.folder = folder
        self.lines = []

    def file(self, name, data):
        with open(os.path.join(self.folder, name), 'wb') as f:
            f.write(data)

    def fact(self, kind, name, **values):
        self.lines.append(' '.join([kind, name] + ['%s=%s' % (k, v) for k, v in values.items()]))


def titles(out):
    specs = {}
    base = dict(number=7, offset=1000, description='Point ', password_crc=0x1234ABCD, btype=1, level=3,
                header_offset=5000, data_offset=10, tree_offset=2000, backuped=111, unchanged=222,
                compressed=333)
    for i, (major, minor) in enumerate([(1, 0), (1, 1), (1, 2), (1, 3), (1, 4), (3, 0), (3, 1), (3, 5), (5, 0),
                                        (5, 1), (5, 2)]):
        b = dict(base)
        b['description'] = 'Point %d.%d' % (major, minor)
        b['time'] = 1600000000000 + i
        key = b'KEY-%d' % i if (major, minor) in ((3, 1), (5, 1), (5, 2)) else None
        ident = bytes(range(1, 17)) if (major, minor) == (5, 2) else bytes(16)
        specs['title-%d.%d' % (major, minor)] = TitleSpec(V(major, minor), key=key, ident=ident,
                                                          additional=(('b', 'two'), ('a', 'one')), **b)
    specs['title-5.2-zero-id'] = TitleSpec(V(5, 2), number=3, time=1234567, description='zero id')
    specs['title-5.2-repeated'] = TitleSpec(V(5, 2), number=4, time=99, ident=b'\x11' * 16,
                                            additional=(('n', 'first'), ('m', 'x'), ('n', 'later')))
    specs['title-5.2-key2'] = TitleSpec(V(5, 2), number=5, time=5, ident=b'\x22' * 16, has_key_byte=2)
    for name, spec in specs.items():
        out.file(name, spec.encode())
        out.fact('title', name, **spec.expected(777))


def legacy_runs(out):
    """Runs of the older generation; the second run begins inside a chunk."""
    first = bytes((i * 7 + 3) & 0xFF for i in range(40000))
    second = bytes((i * 13 + 1) & 0xFF for i in range(30000))
    chunks = []
    u = bytearray()

    def add(cid, framing, content):
        chunks.append((len(u), cid, content))
        u.extend(framing)

    add(4, b'\x08\x04' + b'\x05hello' + b'\x10' + b'\x03abc', b'helloabc')
    add(1, b'\x0b\x01' + u32(6) + b'ABCDEF', b'ABCDEF')
    add(5, b'\x18\x05' + b'\x04wxyz', b'wxyz')
    add(4, b'\x09\x04' + struct.pack('<H', len(first)) + first + b'\x01' + struct.pack('<H', len(second)) + second +
        b'\x00\x00', first + second)
    add(6, b'\x0a\x06' + b'\x05\x00\x00fives' + b'\x02' + b'\x02\x00\x00' + b'go', b'fivesgo')
    add(2, b'\x18\x02' + b'\x00', b'')
    end = len(u)
    u.extend(b'\x18i' + b'\x01X')
    u.extend(b'\x18\x04\x02YY')
    split = 20000
    pad = b'\xEE' * 16
    run1 = raw_deflate(bytes(u[:split]))
    run2 = raw_deflate(bytes(u[split:]))
    out.file('legacy-runs', pad + run1 + run2)
    out.fact('runs', 'legacy-runs', start=len(pad), second=len(pad) + len(run1), split=split, end=end,
             count=len(chunks))
    for index, (at, cid, content) in enumerate(chunks):
        out.file('legacy-chunk-%d' % index, content)
        out.fact('legacy', 'legacy-chunk-%d' % index, index=index, at=at, id=cid, length=len(content))


def header_chunk_archive(out):
    data = chunk(4, b'data')
    header = len(data)
    tree = u32(1) + u32(1) + u32(0) + old_record('file.txt', 'file.txt', 1000, 0xABCD, 0, 4, 0, 1) + \
        old_record('dir', 'Dir', 2000, 0, 0, 0, 128, 1)
    password = 'Secret1'
    title = u32(0) + u64(0) + u64(1500000000000) + text('older archive') + text(password)
    body = data + chunk('d', tree + title) + chunk('h', b'')
    out.file('old-d', body + tail(header))
    out.fact('old', 'old-d', header=header, password=password.encode().hex(), time=1500000000000)


def walk_archive(out, name, version=V(1, 1), breaks=None, node_start=False):
    """Three points in time whose regions hold only their own title."""
    breaks = breaks or {}
    body = b''
    headers, offsets = [], []
    for n in range(3):
        offset = len(body)
        tree = u32(0)
        if legacy(version):
            # The older generation: the data is a run of marker-framed chunks,
            # and the tree's one file points into it.
            content = b'pit %d data' % n
            start = b'\x18f\x00' if node_start else b''
            run = raw_deflate(start + b'\x18\x04' + bytes([len(content)]) + content + b'\x18i')
            body += run
            record = dict(name='file%d' % n, display='File', mtime=n, crc=0, offset=offset, unpacked=0,
                          size=len(content), type=0, status=1, inode=0, archiver=b'', security=True, dedup=0)
            tree = u32(1) + u32(0) + versioned_record(version, record)
        else:
            body += chunk(4, b'pit %d data' % n)
        header = len(body)
        spec = TitleSpec(version, number=n, offset=breaks.get(('offset', n), offset), time=1700000000000 + n,
                         description='walk %d' % n, btype=0, level=1, header_offset=header)
        body += chunk('e', spec.encode()) + chunk('g', tree) + chunk('h', b'')
        body += tail(breaks.get(('tail', n), header), breaks.get(('signature', n), SIGNATURE))
        headers.append(header)
        offsets.append(offset)
    out.file(name, body)
    out.fact('walk', name, headers=','.join(map(str, headers)), offsets=','.join(map(str, offsets)))
    return headers, offsets


def full_archive(out, name, order=None, tail_at=None):
    """Three points in time of version 5.2; each region repeats the earlier
    titles newest first."""
    body = b''
    specs = []
    headers = []
    for n in range(3):
        offset = len(body)
        body += chunk(4, b'point %d' % n)
        header = len(body)
        spec = TitleSpec(V(5, 2), number=n, offset=offset, time=1800000000000 + n, description='full %d' % n,
                         btype=0 if n else 2, header_offset=header, data_offset=0, ident=bytes([n + 1]) * 16,
                         compressed=header - offset)
        specs.append(spec)
        region = [specs[n]] + specs[n - 1::-1] if n else [specs[0]]
        if order and n == 2:
            region = [specs[i] for i in order]
        for s in region:
            body += chunk('e', s.encode())
        body += chunk('g', u32(0)) + chunk('h', b'')
        headers.append(header)
        last = tail_at(header, len(body)) if (tail_at and n == 2) else header
        body += tail(last)
    out.file(name, body)
    out.fact('full', name, headers=','.join(map(str, headers)))
    return body


def crafted(out):
    headers, _ = walk_archive(out, 'walk-1.1')
    walk_archive(out, 'walk-3.5', version=V(3, 5))
    # Of a version newer than the reader's: refused whole.
    walk_archive(out, 'walk-5.4', version=V(5, 4))
    walk_archive(out, 'walk-6.0', version=V(6, 0))
    full_archive(out, 'full-5.2')
    full_archive(out, 'crafted-past-end', tail_at=lambda h, size: size + 100)
    full_archive(out, 'crafted-at-data', tail_at=lambda h, size: 0)
    full_archive(out, 'crafted-inside', tail_at=lambda h, size: h + 3)
    full_archive(out, 'crafted-order', order=[2, 0, 1])
    # The tail before the newest point names the newest region again.
    walk_archive(out, 'crafted-no-decrease', breaks={('tail', 1): headers[2]})
    # The point before the newest claims to start where the newest does.
    _, offsets = walk_archive(out, 'scratch')
    walk_archive(out, 'crafted-offset-not-smaller', breaks={('offset', 1): offsets[2]})
    walk_archive(out, 'crafted-bad-signature', breaks={('signature', 1): 0x12345678})
    os.remove(os.path.join(out.folder, 'scratch'))
    out.lines = [line for line in out.lines if not line.startswith('walk scratch ')]
    data = chunk(4, b'x')
    deep = u32(1) * 100000
    out.file('crafted-deep', data + chunk('d', deep) + tail(len(data)))
    wide = u32(0xFFFFFFFF) + u32(0) + old_record('a', 'a', 0, 0, 0, 0, 0, 1)
    out.file('crafted-wide', data + chunk('d', wide) + tail(len(data)))
    # Older trees name items by their records, so a folder's entries may be
    # named "..", ".", "" or "a/b" beside a plain one; a NUL in a name is
    # damage.
    title = u32(0) + u64(0) + u64(1500000000000) + text('names') + text('')
    folder = old_record('dir', 'dir', 0, 0, 0, 0, 128, 1)
    names = ['..', '.', '', 'a/b', 'ok', 'zz']
    entries = b''.join(u32(0) + old_record(n, n, 0, 0, 0, 1, 0, 1) for n in names)
    tree = u32(1) + u32(len(names)) + entries + folder
    out.file('crafted-names', data + chunk('d', tree + title) + chunk('h', b'') + tail(len(data)))
    nul = u32(1) + u32(1) + u32(0) + old_record('n\0x', 'n', 0, 0, 0, 1, 0, 1) + folder
    out.file('crafted-nul-name', data + chunk('d', nul + title) + chunk('h', b'') + tail(len(data)))


def items_archive(out, files):
    """One point in time of version 5.2 (5.3) holding the data of each file."""
    body = b''
    for name, path in files:
        with open(path, 'rb') as f:
            data = f.read()
        st = os.stat(path)
        offset = len(body)
        times = struct.pack('<qq', st.st_mtime_ns // 100, -(st.st_ctime_ns // 100))
        posix = posix_record({'type': 0, 'uid': st.st_uid, 'gid': st.st_gid, 'mode': st.st_mode})
        body += chunk('f', b'') + chunk(5, times) + chunk(6, posix) + chunk(4, data, level=1)
        out.fact('item', name, offset=offset, size=len(data), times=times.hex())
    header = len(body)
    spec = TitleSpec(data_version(), number=0, offset=0, time=1900000000000, description='items', btype=2,
                     header_offset=header, data_offset=0, ident=bytes([7]) * 16, compressed=header)
    body += chunk('e', spec.encode()) + chunk('g', u32(0)) + chunk('h', b'') + tail(header)
    out.file('items-' + version_name(), body)
    walk_archive(out, 'items-3.5', version=V(3, 5), node_start=True)


def hashes_archive(out, count):
    """One point in time of version 5.2 (5.3) whose data is `count` hash
    chunks 'k' (SHA-256 of their numbers) and one file's data chunk."""
    import hashlib
    body = chunk('f', b'')
    for n in range(count):
        digest = hashlib.sha256(b'%d' % n).digest()
        body += chunk('k', u8(4) + struct.pack('<H', len(digest)) + digest)
        out.fact('hash', 'hashes-%d' % count, index=n, digest=digest.hex())
    body += chunk(4, b'data')
    header = len(body)
    spec = TitleSpec(data_version(), number=0, offset=0, time=1900000000000, description='hashes', btype=2,
                     header_offset=header, data_offset=0, ident=bytes([9]) * 16, compressed=header)
    body += chunk('e', spec.encode()) + chunk('g', u32(0)) + chunk('h', b'') + tail(header)
    out.file('hashes-%d' % count, body)


def padded_archive(out):
    """Two points in time of version 5.2 (5.3), the second led by 32 bytes of
    padding that its data offset steps over, as a medium that aligns points
    writes them."""
    body = b''
    specs = []
    for n in range(2):
        offset = len(body)
        pad = 32 if n else 0
        body += bytes(pad) + chunk('f', b'') + chunk(4, b'point %d' % n)
        header = len(body)
        spec = TitleSpec(data_version(), number=n, offset=offset, time=1900000000000 + n,
                         description='padded %d' % n,
                         btype=0 if n else 2, header_offset=header, data_offset=pad, ident=bytes([n + 3]) * 16,
                         compressed=header - offset - pad)
        specs.append(spec)
        for s in [specs[n]] + specs[n - 1::-1] if n else [specs[0]]:
            body += chunk('e', s.encode())
        body += chunk('g', u32(0)) + chunk('h', b'') + tail(header)
    out.file('padded-' + version_name(), body)


def big_title(out):
    """A title chunk that inflates to 100 MiB (costly to make: asked for
    on its own)."""
    big = TitleSpec(V(5, 2), number=0, description='big').encode() + bytes(100 << 20)
    data = chunk(4, b'x')
    out.file('crafted-big-title', data + chunk('e', big, level=1) + chunk('h', b'') + tail(len(data)))


def units_of(text_value):
    """The UTF-16 units of a text; lone surrogates pass as they stand."""
    b = text_value.encode('utf-16-le', 'surrogatepass')
    return list(struct.unpack('<%dH' % (len(b) // 2), b))


def wtext(text_value):
    b = text_value.encode('utf-16-le', 'surrogatepass')
    return u32(len(b) // 2) + b


def item_record(it):
    """An item's record in its archive form."""
    display = units_of(it.get('display', it['name']))
    short = units_of(it.get('short_name', ''))
    flags = (2 if it.get('by_blocks') else 0) & 0xFFFFFFFF
    value = display + [0, flags & 0xFFFF, flags >> 16, len(short) & 0xFFFF, len(short) >> 16] + short + [0]
    archiver = it.get('archiver', b'')
    return wtext(it['name']) + u32(len(value)) + struct.pack('<%dH' % len(value), *value) + \
        u64(it['mtime']) + u32(it.get('crc', 0)) + u64(it['size']) + u64(it['size_on_disk']) + \
        u64(it['offset']) + u32(it['type']) + u64(it['offset']) + u32(it.get('status', 1) & 0xF) + u32(0) + \
        wtext(it.get('content', '')) + u32(it.get('group', 0)) + u32(len(archiver)) + archiver + \
        u8(1 if it.get('deduplicated') else 0) + u8(0) + wtext(it.get('record_target', '') if it['type'] == 5 else '')


def path_order(path):
    return [0 if u == 0x2F else u + 1 for u in units_of(path)]


def item_tree(items):
    """The serialised item tree ('g' content) of items in any order."""
    out = u32(len(items))
    for it in sorted(items, key=lambda i: path_order(i['path'])):
        path = units_of(it['path']) + [0]
        record = item_record(it)
        if len(record) % 2:
            record += b'\0'
        out += u32(len(path)) + struct.pack('<%dH' % len(path), *path) + u32(len(record) // 2) + record
    return out


def posix_record(it):
    kind = it['type']
    head = [kind, it.get('uid', 0), it.get('gid', 0), it['mode']]
    if kind == 5:
        target = units_of(it.get('target', ''))
        tail_bytes = struct.pack('<H', len(target)) + struct.pack('<%dH' % len(target), *target) + b'\0\0'
    elif kind in (1, 2):
        tail_bytes = u32(it.get('major', 0)) + u32(it.get('minor', 0))
    else:
        tail_bytes = b''
    return struct.pack('<5I', 20 + len(tail_bytes), *head) + tail_bytes


def xattr_records(values):
    out = b''
    for name, value in values:
        n = name.encode('utf-8', 'surrogateescape') + b'\0'
        out += struct.pack('<HQ', len(n), len(value)) + n + value
    return out


def item_chunks(it):
    """The chunk run of one item's data, as the backup engine writes it."""
    kind = it['type']
    out = chunk('f', b'') + chunk(1, u32(0x10 if kind >= 128 else 0))
    if kind == 0:
        out += chunk(4, it['data'], level=1)
    out += chunk(5, struct.pack('<qq', it['mtime'], 0)) + chunk(6, posix_record(it)) + \
        chunk(7, xattr_records(it.get('xattr_values', [])))
    if 'inode_flags' in it:
        out += chunk(8, u32(it['inode_flags']))
    return out


def settle_items(items, add_parents=True):
    """Every item with each field a record and its chunks need; the folders
    above the items added as a backup records them."""
    given = {it['path']: dict(it) for it in items}
    if add_parents:
        for path in list(given):
            pieces = path.split('/')
            for cut in range(1, len(pieces)):
                parent = '/'.join(pieces[:cut]) or '/'
                if parent not in given and parent != path:
                    given[parent] = {'path': parent, 'type': 128}
    parents = set()
    for path in given:
        if '/' in path[1:]:
            parents.add(path[:path.rfind('/')] or '/')
    out = []
    for path, it in given.items():
        it.setdefault('name', '/' if path == '/' else path[path.rfind('/') + 1:])
        it.setdefault('type', 128 if path in parents else 0)
        if 'data_hex' in it:
            it['data'] = bytes.fromhex(it['data_hex'])
        elif isinstance(it.get('data'), str):
            it['data'] = it['data'].encode('utf-8', 'surrogateescape')
        it.setdefault('data', b'')
        folder = it['type'] >= 128
        it.setdefault('mode', (0o40755 if folder else 0o120777 if it['type'] == 5 else
                               0o10644 if it['type'] == 3 else 0o100644))
        length = 4096 if folder else len(it.get('target', '')) if it['type'] == 5 else len(it['data'])
        it.setdefault('size', length)
        it.setdefault('size_on_disk', it['size'])
        it.setdefault('mtime', 1600000000000)
        # The record names a link's target from the top, as the backup
        # engine does; the POSIX attributes keep it as the link holds it.
        target = it.get('target', '')
        it.setdefault('record_target', target if target.startswith('/') else
                      path[:path.rfind('/') + 1] + target)
        values = it.get('xattrs', {})
        if isinstance(values, dict):
            values = [(k, v.encode() if isinstance(v, str) else v) for k, v in sorted(values.items())]
        it['xattr_values'] = values
        out.append(it)
    return sorted(out, key=lambda i: path_order(i['path']))


def volume_bytes(stream, archive_id=None, volume_id=None):
    """One volume holding the whole stream, its trailer included."""
    import random
    rnd = random.Random()
    archive_id = archive_id or rnd.getrandbits(63) | 1
    volume_id = volume_id or rnd.getrandbits(31) | 1
    fields = struct.pack('<IHHQIIII', 0xA2B924CE, 32, 0, archive_id, volume_id, 1, 0, 32)
    head = struct.pack('<IHHQIIII', 0xA2B924CE, 32, 0, archive_id, volume_id, 1, zlib.adler32(fields), 32)
    padding = (-(len(stream) + 12 + 64)) % 512
    return head + stream + bytes(padding) + struct.pack('<IQ', volume_id, len(stream)) + head[::-1]


def host_stream(points):
    """The archive stream of points given as (items, lead bytes, add parents)."""
    import time
    body = b''
    specs = []
    for number, (items, lead, add_parents) in enumerate(points):
        offset = len(body)
        body += lead
        settled = settle_items(items, add_parents)
        placed = {}
        for it in settled:
            if it.get('content') or 'offset' in it:
                continue
            placed[it['path']] = len(body)
            it['offset'] = len(body)
            body += bytes.fromhex(it['chunks']) if 'chunks' in it else item_chunks(it)
        for it in settled:
            if 'offset' not in it:
                it['offset'] = placed.get(it['content'], 0)
        header = len(body)
        spec = TitleSpec(data_version(), number=number, offset=offset, time=int(time.time() * 1000) + number,
                         description='', btype=0 if number else 2, level=2, header_offset=header,
                         backuped=sum(i['size'] for i in settled if i['type'] == 0 and i['size'] > 0) & (2**63 - 1),
                         compressed=header - offset, ident=os.urandom(16))
        specs.append(spec)
        for s in [spec] + specs[-2::-1]:
            body += chunk('e', s.encode())
        body += chunk('g', item_tree(settled)) + chunk('h', b'') + tail(header)
    return body


def tree_items(top):
    """The items of a real tree as a backup records them: the folders above
    it, then everything below it, without following links."""
    import fcntl
    import stat as st_

    def flags_of(path, folder):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | (os.O_DIRECTORY if folder else 0) | os.O_NOFOLLOW)
        except OSError:
            return None
        try:
            return struct.unpack('<I', fcntl.ioctl(fd, 0x80086601, bytes(8))[:4])[0]
        except OSError:
            return None
        finally:
            os.close(fd)

    top = os.path.abspath(top)
    paths = []
    pieces = top.split('/')
    for cut in range(1, len(pieces)):
        paths.append('/'.join(pieces[:cut]) or '/')
    for root, dirs, files in os.walk(top):
        paths.append(root)
        dirs.sort()
        paths.extend(os.path.join(root, f) for f in sorted(files))
        paths.extend(os.path.join(root, d) for d in dirs if os.path.islink(os.path.join(root, d)))
    kinds = [(st_.S_ISREG, 0), (st_.S_ISCHR, 1), (st_.S_ISBLK, 2), (st_.S_ISFIFO, 3), (st_.S_ISSOCK, 4),
             (st_.S_ISLNK, 5), (st_.S_ISDIR, 128)]
    items, groups = [], {}
    for path in sorted(set(paths), key=path_order):
        s = os.lstat(path)
        kind = next(code for test, code in kinds if test(s.st_mode))
        it = {'path': path.encode('utf-8', 'surrogateescape').decode('utf-8', 'surrogateescape'), 'type': kind,
              'mode': s.st_mode, 'uid': s.st_uid, 'gid': s.st_gid, 'mtime': s.st_mtime_ns // 1000000,
              'size': s.st_size, 'size_on_disk': s.st_blocks * 512}
        if kind == 5:
            it['target'] = os.readlink(path)
        if kind in (1, 2):
            it['major'], it['minor'] = os.major(s.st_rdev), os.minor(s.st_rdev)
        if kind != 5:
            it['xattrs'] = {n: os.getxattr(path, n, follow_symlinks=False)
                            for n in sorted(os.listxattr(path, follow_symlinks=False))}
        if kind in (0, 128):
            flags = flags_of(path, kind == 128)
            if flags is not None:
                it['inode_flags'] = flags
        if kind == 0:
            if s.st_nlink > 1:
                key = (s.st_dev, s.st_ino)
                if key in groups:
                    first = groups[key]
                    it['group'], it['content'] = first['group'], first['path']
                else:
                    it['group'] = len(groups) + 1
                    groups[key] = it
            if not it.get('content'):
                with open(path, 'rb') as f:
                    it['data'] = f.read()
        items.append(it)
    return items


def volume_main(argv):
    """--volume SPEC ARCHIVE and --volume-of-tree DIR ARCHIVE."""
    import json
    if argv[0] == '--volume-of-tree':
        points = [(tree_items(argv[1]), b'', False)]
    else:
        with open(argv[1]) as f:
            spec = json.load(f)
        points = []
        for point in spec:
            if isinstance(point, dict):
                lead = b''
                if point.get('lead_file'):
                    with open(point['lead_file'], 'rb') as g:
                        lead = g.read()
                points.append((point['items'], lead, not point.get('no_parents')))
            else:
                points.append((point, b'', True))
    with open(argv[2], 'wb') as f:
        f.write(volume_bytes(host_stream(points)))
    return 0


def main():
    if '--zstd' in sys.argv[1:]:
        sys.argv.remove('--zstd')
        ZSTD[0] = True
        if sys.argv[1] not in ('--volume', '--volume-of-tree') and sys.argv[2:3] not in (['--items'], ['--hashes']):
            sys.stderr.write('--zstd goes with --items, --hashes, --volume or --volume-of-tree\n')
            return 2
    if sys.argv[1] in ('--volume', '--volume-of-tree'):
        return volume_main(sys.argv[1:])
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    out = Out(folder)
    if sys.argv[2:] == ['--big-title']:
        big_title(out)
        return 0
    if sys.argv[2:3] == ['--hashes']:
        for count in sys.argv[3:]:
            hashes_archive(out, int(count))
        padded_archive(out)
        with open(os.path.join(folder, 'manifest.txt'), 'w') as f:
            f.write('\n'.join(out.lines) + '\n')
        return 0
    if sys.argv[2:3] == ['--items']:
        items_archive(out, [a.split('=', 1) for a in sys.argv[3:]])
        with open(os.path.join(folder, 'manifest.txt'), 'w') as f:
            f.write('\n'.join(out.lines) + '\n')
        return 0
    titles(out)
    older_trees(out)
    legacy_runs(out)
    header_chunk_archive(out)
    crafted(out)
    with open(os.path.join(folder, 'manifest.txt'), 'w') as f:
        f.write('\n'.join(out.lines) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
