#!/usr/bin/env python3
"""An independent writer and decoder of the archive layout on tape, over the
virtual tape's dump files (records as a little-endian u32 length and the
bytes; the length 0xFFFFFFFF is a file mark).

  tape_layout.py write [--header SIZE] BLOCK ARCHIVE_ID STREAM SPLIT OUT...
      lays STREAM over the cartridges OUT: every cartridge but the last
      holds SPLIT bytes of data (a full tape: no trailer); the last ends
      with a trailer and a file mark. SIZE (24 to 32, 32 by default) is
      the header form: a shorter one, as older writers made, stores
      neither the offset field (the data starts right after it) nor, at 24,
      the checksum, and its trailer's footer is that header reversed.
  tape_layout.py append DUMP STREAM
      appends STREAM after the last file mark of DUMP (the archive's last
      volume) with a new trailer, whose footer is the volume's header in
      its own form, and a file mark.
  tape_layout.py check STREAM DUMP...
      decodes the cartridges of one archive, first volume first: each
      header at block 0 with its Adler-32, the volume numbers 1 to N, no
      trailer or file mark on the full tapes, and on the last one a last
      trailer whose links are the volumes' random values and data sizes,
      whose footer names the volume as its header does (in either form),
      which ends on the block before exactly one file mark, and whose
      padding is shorter than a block; the volumes' data, one after
      another, must be STREAM. Prints the block size and the sizes.
  tape_layout.py pad4 DUMP
      rewrites the only trailer of a one-volume dump so that its data ends 4
      bytes before the link (the data grows by zero bytes to get there).
"""

import random
import struct
import sys
import zlib

MAGIC = 0xA2B924CE
MARK = 0xFFFFFFFF


def header(archive_id, volume, volume_id, size=32):
    offset = 32 if size == 32 else 0  # not stored in a shorter form
    fields = struct.pack("<IHHQIIII", MAGIC, size, 0, archive_id, volume_id, volume, 0, offset)[:size]
    checksum = zlib.adler32(fields) & 0xFFFFFFFF if size > 24 else 0
    return struct.pack("<IHHQIIII", MAGIC, size, 0, archive_id, volume_id, volume, checksum, offset)[:size]


def header_size(records):
    """The size of the header in block 0, where the data starts."""
    return struct.unpack_from("<H", records[0], 4)[0]


def read_dump(path):
    records = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at < len(data):
        (length,) = struct.unpack_from("<I", data, at)
        at += 4
        if length == MARK:
            records.append(None)
        else:
            records.append(data[at:at + length])
            at += length
    return records


def write_dump(path, records):
    with open(path, "wb") as f:
        for r in records:
            if r is None:
                f.write(struct.pack("<I", MARK))
            else:
                f.write(struct.pack("<I", len(r)) + r)


def blocks(data, block):
    assert len(data) % block == 0
    return [data[i:i + block] for i in range(0, len(data), block)]


def trailer(data_size, links, head, block, start=32):
    """`start` is the tape byte of the volume's logical offset 0."""
    padding = (-(start + data_size + 12 * len(links) + len(head))) % block
    out = b"\0" * padding
    for volume_id, size in links:
        out += struct.pack("<IQ", volume_id, size)
    return out + head[::-1]


def logical(records, block):
    """The logical bytes of a volume's records (file marks count as blocks)."""
    out = b"".join(r if r is not None else b"\0" * block for r in records)
    return out[header_size(records):]


def write(block, archive_id, stream, split, outs, size=32):
    data = open(stream, "rb").read()
    links = []
    at = 0
    for number, out in enumerate(outs, start=1):
        volume_id = random.randint(1, 0xFFFFFFFF)
        head = header(archive_id, number, volume_id, size)
        last = number == len(outs)
        part = data[at:] if last else data[at:at + split]
        at += len(part)
        links.append((volume_id, len(part)))
        body = head + part
        if last:
            body += trailer(len(part), links, head, block, len(head))
            records = blocks(body, block) + [None]
        else:
            body += b"\0" * ((-len(body)) % block)
            records = blocks(body, block)
        write_dump(out, records)


def last_trailer(records, block):
    """The links and header of the last trailer before a file mark, and
    its footer (the header reversed back, of the footer's own size)."""
    first = records[0]
    head = first[:header_size(records)]
    number = struct.unpack_from("<I", head, 20)[0]
    marks = [i for i, r in enumerate(records) if r is None]
    end = marks[-1]
    start = marks[-2] + 1 if len(marks) > 1 else 0
    tail = b"".join(records[max(start, end - 64):end])
    (size,) = struct.unpack_from(">H", tail, len(tail) - 6)
    footer = tail[-size:][::-1]
    if size == len(head):
        assert footer == head, "the last file does not end in this volume's trailer"
    else:
        # A footer of the current form after an append over a volume of an
        # older one: a header of its own, naming the same archive, random
        # value and volume number.
        check_header(footer)
        assert footer[8:24] == head[8:24], "the last file does not end in this volume's trailer"
    links = []
    for i in range(number):
        start = len(tail) - size - 12 * (number - i)
        links.append(struct.unpack_from("<IQ", tail, start))
    return head, links, size


def append(dump, stream):
    records = read_dump(dump)
    block = len(records[0])
    head, links, _ = last_trailer(records, block)
    new = open(stream, "rb").read()
    size = (len(records)) * block - len(head) + len(new)
    links[-1] = (links[-1][0], size)
    body = new + trailer(size, links, head, block, len(head))
    write_dump(dump, records + blocks(body, block) + [None])


def pad4(dump):
    records = read_dump(dump)
    block = len(records[0])
    head, links, _ = last_trailer(records, block)
    data = logical(records[:-1], block)[:links[-1][1]]
    # Grow the data with zeros until exactly 4 bytes of padding are left.
    grown = data + b"\0" * ((block - (len(data) + 12 * len(links) + 64 + 4)) % block)
    links[-1] = (links[-1][0], len(grown))
    body = head + grown + trailer(len(grown), links, head, block)
    assert (-(len(grown) + 12 * len(links) + 64)) % block == 4
    write_dump(dump, blocks(body, block) + [None])


def check_header(head):
    (size,) = struct.unpack_from("<H", head, 4)
    assert 24 <= size <= 32 and len(head) >= size, "not a volume header"
    head = head[:size]
    magic, size, _, archive_id, volume_id, volume, checksum, offset = struct.unpack(
        "<IHHQIIII", head + b"\0" * (32 - size))
    assert magic == MAGIC and offset == (32 if size == 32 else 0), "not a volume header"
    if size > 24:
        zeroed = head[:24] + b"\0\0\0\0" + head[28:]
        assert zlib.adler32(zeroed) & 0xFFFFFFFF == checksum, "the header's Adler-32 does not match"
    return archive_id, volume_id, volume


def check(stream, dumps):
    expected = open(stream, "rb").read()
    tapes = [read_dump(d) for d in dumps]
    block = len(tapes[0][0])
    archive = None
    randoms, bodies = [], []
    for number, records in enumerate(tapes, start=1):
        assert records and records[0] is not None, "tape %d does not start with a block" % number
        archive_id, volume_id, volume = check_header(records[0])
        assert volume == number, "tape %d holds volume %d" % (number, volume)
        assert archive is None or archive_id == archive, "tape %d belongs to another archive" % number
        archive = archive_id
        assert all(r is None or len(r) == block for r in records), "blocks of another size on tape %d" % number
        randoms.append(volume_id)
        if number < len(tapes):
            assert None not in records, "a full tape holds a file mark"
            bodies.append(logical(records, block))
    last = tapes[-1]
    assert last[-1] is None and (len(last) < 2 or last[-2] is not None), "the last tape does not end in one file mark"
    head, links, footer = last_trailer(last, block)
    assert [l[0] for l in links] == randoms, "the links do not carry the volumes' random values"
    # The trailer ends on the block before the mark: its padding, between
    # the last link's data and the links, is shorter than a block.
    marks = [i for i, r in enumerate(last) if r is None]
    used = len(head) + links[-1][1] + 12 * len(links) + footer
    assert used <= marks[-1] * block < used + block, "the last link's size does not end its trailer at the file mark"
    data = b""
    for body, (_, size) in zip(bodies, links):
        # A full tape ends with its data, or with part of a trailer that
        # did not fit.
        assert size <= len(body) < size + block + 12 * len(links) + 64, "a full tape's link is not its data size"
        data += body[:size]
    data += logical(last[:-1], block)[:links[-1][1]]
    assert data == expected, "the volumes do not hold the stream"
    print(block, " ".join(str(l[1]) for l in links))


def main():
    command = sys.argv[1]
    if command == "write":
        size = 32
        args = sys.argv[2:]
        if args[0] == "--header":
            size = int(args[1])
            assert 24 <= size <= 32
            args = args[2:]
        write(int(args[0]), int(args[1]), args[2], int(args[3]), args[4:], size)
    elif command == "append":
        append(sys.argv[2], sys.argv[3])
    elif command == "check":
        check(sys.argv[2], sys.argv[3:])
    elif command == "pad4":
        pad4(sys.argv[2])
    else:
        sys.exit("unknown command " + command)


main()
