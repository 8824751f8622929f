#!/usr/bin/env python3
"""An independent reference for striped and parity volumes.

Splits a volume image into member images, or reassembles member images into
a volume while checking the parity of every row. Sizes are in 512-byte
sectors.

  raid_layout.py split    --level L [--layout Y] --chunk C --members N VOLUME PREFIX
  raid_layout.py assemble --level L [--layout Y] --chunk C --members N --size S OUT MEMBER...
  raid_layout.py check    --level L [--layout Y] --chunk C --members N --size S MEMBER...

Levels: 0 (striped, no parity), 4 (parity in the last member), 5 (rotating
parity). Layouts of level 5: 0 left asymmetric, 1 left symmetric, 2 right
asymmetric, 3 right symmetric. Split writes PREFIX0 .. PREFIX<N-1>; a volume
that does not fill its last row is padded with zeros. Assemble and check
exit with status 2 and name the row when a parity chunk is not the XOR of
its row's data chunks.
"""

import argparse
import sys

SECTOR = 512


def place(level, layout, q, n):
    """Member and row of data chunk q, and the parity member of its row."""
    if level == 0:
        return q % n, q // n, None
    d = n - 1
    i, r = q % d, q // d
    if level == 4:
        return i, r, d
    if layout in (0, 1):
        p = d - (r % n)
    else:
        p = r % n
    if layout in (0, 2):
        k = i + 1 if i >= p else i
    else:
        k = (p + 1 + i) % n
    return k, r, p


def data_per_row(level, n):
    return n if level == 0 else n - 1


def xor(chunks, size):
    acc = 0
    for c in chunks:
        acc ^= int.from_bytes(c, "little")
    return acc.to_bytes(size, "little")


def split(args):
    n, chunk = args.members, args.chunk * SECTOR
    with open(args.volume, "rb") as f:
        volume = f.read()
    per_row = data_per_row(args.level, n)
    rows = -(-len(volume) // (chunk * per_row))
    volume += bytes(rows * per_row * chunk - len(volume))
    members = [bytearray(rows * chunk) for _ in range(n)]
    for r in range(rows):
        row = {}
        parity = None
        for j in range(per_row):
            q = r * per_row + j
            k, rr, p = place(args.level, args.layout, q, n)
            assert rr == r
            data = volume[q * chunk:(q + 1) * chunk]
            members[k][r * chunk:(r + 1) * chunk] = data
            row[k] = data
            parity = p
        if parity is not None:
            members[parity][r * chunk:(r + 1) * chunk] = xor(row.values(), chunk)
    for m in range(n):
        with open(f"{args.prefix}{m}", "wb") as f:
            f.write(members[m])


def assemble(args, out):
    n, chunk = args.members, args.chunk * SECTOR
    members = []
    for path in args.member:
        with open(path, "rb") as f:
            members.append(f.read())
    if len(members) != n:
        sys.exit(f"{n} members expected, {len(members)} given")
    per_row = data_per_row(args.level, n)
    size = args.size * SECTOR
    rows = -(-size // (chunk * per_row))
    volume = bytearray()
    bad = []
    for r in range(rows):
        row = []
        parity = None
        for j in range(per_row):
            k, _, p = place(args.level, args.layout, r * per_row + j, n)
            data = members[k][r * chunk:(r + 1) * chunk]
            if len(data) != chunk:
                sys.exit(f"member {k} ends before row {r}")
            volume += data
            row.append(data)
            parity = p
        if parity is not None:
            stored = members[parity][r * chunk:(r + 1) * chunk]
            if stored != xor(row, chunk):
                bad.append(r)
    if out:
        with open(out, "wb") as f:
            f.write(volume[:size])
    if bad:
        print(f"parity differs in {len(bad)} rows, first row {bad[0]}", file=sys.stderr)
        sys.exit(2)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("split", "assemble", "check"):
        p = sub.add_parser(name)
        p.add_argument("--level", type=int, choices=(0, 4, 5), required=True)
        p.add_argument("--layout", type=int, choices=(0, 1, 2, 3), default=0)
        p.add_argument("--chunk", type=int, required=True)
        p.add_argument("--members", type=int, required=True)
        if name == "split":
            p.add_argument("volume")
            p.add_argument("prefix")
        else:
            p.add_argument("--size", type=int, required=True)
            if name == "assemble":
                p.add_argument("out")
            p.add_argument("member", nargs="+")
    args = parser.parse_args()
    if args.chunk <= 0 or args.members < (1 if args.level == 0 else 2):
        sys.exit("bad chunk size or member count")
    if args.command == "split":
        split(args)
    else:
        assemble(args, getattr(args, "out", None))


if __name__ == "__main__":
    main()
