#!/usr/bin/env python3
# Rewrites the block list 'l' at OFFSET of ARCHIVE in place (the same
# number of bytes, as one stored deflate block) with a crafted first
# stream; SOURCE's first block gives the one block's digest. CASE is one of
# digest (5 bytes of MD5), count (2^32 - 1 blocks), size (-1), position
# (a block at 2^40).
# Usage: craft_block_list.py ARCHIVE OFFSET CASE SOURCE
import hashlib, struct, sys, zlib
path, at, case, source = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = bytearray(open(path, 'rb').read())
assert data[at] == ord('l')
d = zlib.decompressobj()
content = d.decompress(bytes(data[at + 1:]))
assert d.eof
size = len(data) - at - 1 - len(d.unused_data)
kind = content[1]
name_length = struct.unpack_from('<H', content, 6)[0]
name = content[6:8 + name_length]
with open(source, 'rb') as f:
    whole = f.read()
digest = hashlib.md5(whole[:262144].rstrip(b'\0')).digest()
record = struct.pack('<qq', 0, 16) + digest
length, count, position = len(whole), 1, 16
hash_length = 16
if case == 'digest':
    hash_length, record = 5, record[:21]
elif case == 'count':
    count = 0xFFFFFFFF
elif case == 'size':
    length = -1
elif case == 'position':
    record = struct.pack('<qq', 0, 1 << 40) + digest
new = struct.pack('<BBBBH', 1, kind, 0, hash_length, 1) + name + struct.pack('<qI', length, count) + record
room = size - 11
if room < len(new):
    sys.exit('no room: %d < %d' % (room, len(new)))
new += bytes(room - len(new))
packed = b'\x78\x01\x01' + struct.pack('<HH', room, room ^ 0xFFFF) + new + struct.pack('>I', zlib.adler32(new))
data[at + 1:at + 1 + size] = packed
open(path, 'wb').write(data)
