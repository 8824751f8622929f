"""zstd frames for the test builders (make_chunks.py, make_file_archive.py),
made by zstd's own library through ctypes: the interpreter may be one
without Python's zstd packages, and libzstd.so.1 is wherever the zstd tool
is."""

import ctypes

MAGIC = b'\x28\xb5\x2f\xfd'
# The skippable frame of length 0 that ends a run.
END = b'\x50\x2a\x4d\x18' + bytes(4)

_C_COMPRESSION_LEVEL = 100
_C_CHECKSUM_FLAG = 201
_LIBRARY = []


def _zstd():
    if not _LIBRARY:
        lib = ctypes.CDLL('libzstd.so.1')
        lib.ZSTD_createCCtx.argtypes = []
        lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        lib.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
        lib.ZSTD_freeCCtx.restype = ctypes.c_size_t
        lib.ZSTD_CCtx_setParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.ZSTD_CCtx_setParameter.restype = ctypes.c_size_t
        lib.ZSTD_compress2.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p,
                                       ctypes.c_size_t]
        lib.ZSTD_compress2.restype = ctypes.c_size_t
        lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        lib.ZSTD_compressBound.restype = ctypes.c_size_t
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        lib.ZSTD_isError.restype = ctypes.c_uint
        _LIBRARY.append(lib)
    return _LIBRARY[0]


def frame(data, level=3, checksum=False):
    """One zstd frame of `data`; zstd states the content size of a frame it
    makes in one call."""
    lib = _zstd()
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
