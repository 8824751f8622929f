"""zstd's own library through ctypes for the archive tests' Python tools:
frames for the builders (make_chunks.py, make_file_archive.py), the
streaming decoder for the independent decoder (decode_file_archive.py).
The interpreter may be one without Python's zstd packages, and
libzstd.so.1 is wherever the zstd tool is."""

import ctypes

MAGIC = b'\x28\xb5\x2f\xfd'
# The skippable frame of length 0 that ends a run.
END = b'\x50\x2a\x4d\x18' + bytes(4)

_C_COMPRESSION_LEVEL = 100
_C_CHECKSUM_FLAG = 201
_LIBRARY = []


class InBuffer(ctypes.Structure):
    _fields_ = [('src', ctypes.c_void_p), ('size', ctypes.c_size_t), ('pos', ctypes.c_size_t)]


class OutBuffer(ctypes.Structure):
    _fields_ = [('dst', ctypes.c_void_p), ('size', ctypes.c_size_t), ('pos', ctypes.c_size_t)]


def library():
    """libzstd with the calls the tests make declared, loaded at the first
    call (an archive of deflate alone needs none)."""
    if not _LIBRARY:
        lib = ctypes.CDLL('libzstd.so.1')
        calls = (
            ('ZSTD_createCCtx', [], ctypes.c_void_p),
            ('ZSTD_freeCCtx', [ctypes.c_void_p], ctypes.c_size_t),
            ('ZSTD_CCtx_setParameter', [ctypes.c_void_p, ctypes.c_int, ctypes.c_int], ctypes.c_size_t),
            ('ZSTD_compress2', [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t],
             ctypes.c_size_t),
            ('ZSTD_compressBound', [ctypes.c_size_t], ctypes.c_size_t),
            ('ZSTD_createDCtx', [], ctypes.c_void_p),
            ('ZSTD_freeDCtx', [ctypes.c_void_p], ctypes.c_size_t),
            ('ZSTD_DCtx_setParameter', [ctypes.c_void_p, ctypes.c_int, ctypes.c_int], ctypes.c_size_t),
            ('ZSTD_decompressStream', [ctypes.c_void_p, ctypes.POINTER(OutBuffer), ctypes.POINTER(InBuffer)],
             ctypes.c_size_t),
            ('ZSTD_isError', [ctypes.c_size_t], ctypes.c_uint),
            ('ZSTD_getErrorName', [ctypes.c_size_t], ctypes.c_char_p),
        )
        for name, arguments, result in calls:
            function = getattr(lib, name)
            function.argtypes = arguments
            function.restype = result
        _LIBRARY.append(lib)
    return _LIBRARY[0]


def frame(data, level=3, checksum=False):
    """One zstd frame of `data`; zstd states the content size of a frame it
    makes in one call."""
    lib = library()
    cctx = lib.ZSTD_createCCtx()
    assert cctx
    try:
        for param, value in ((_C_COMPRESSION_LEVEL, level), (_C_CHECKSUM_FLAG, int(checksum))):
            assert not lib.ZSTD_isError(lib.ZSTD_CCtx_setParameter(cctx, param, value))
        room = lib.ZSTD_compressBound(len(data))
        out = ctypes.create_string_buffer(room)
        n = lib.ZSTD_compress2(cctx, out, room, data, len(data))
        assert not lib.ZSTD_isError(n)
        made = out.raw[:n]
    finally:
        lib.ZSTD_freeCCtx(cctx)
    # A content size field: its flag set, or the single-segment bit.
    assert made[:4] == MAGIC and made[4] & 0xE0, made[:6].hex()
    return made
