#!/usr/bin/env python3
"""An encoder of the encoded-text form written from its description alone.

Usage: encoded_text_oracle.py KEYFILE TEXTFILE
KEYFILE: line 1 the 64-character alphabet, line 2 the check (type) value,
line 3 the key stream values separated by spaces. TEXTFILE: the text as
UTF-16LE. Prints the encoded form (no newline).
"""
import sys

def main():
    with open(sys.argv[1]) as f:
        alphabet = f.readline().rstrip("\n")
        check = int(f.readline())
        stream = [int(v) for v in f.readline().split()]
    assert len(alphabet) == 64 and len(set(alphabet)) == 64
    data = open(sys.argv[2], "rb").read()
    units = [data[i] | (data[i + 1] << 8) for i in range(0, len(data) - 1, 2)]
    out = []
    position = 0
    for unit in [check] + units:
        v = (unit ^ stream[position]) & 0xFFFF
        out.append(alphabet[v >> 12] + alphabet[(v >> 6) & 63] + alphabet[v & 63])
        position = (position + 1) % len(stream)
    sys.stdout.write("".join(out))

main()
