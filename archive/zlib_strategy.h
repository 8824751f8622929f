#pragma once

// Which deflate framing a chunk's content gets, and what the archive's
// compression level means to zlib and to the fast compressor. Writers and
// readers both ask here with the chunk id, so the mapping lives in one place.

// The compression level of a point in time as its title stores it: zlib's
// level shifted by one (see ZlibLevel), with 2 and 12 choosing the fast
// compressor for block data.
using CompressionLevel = int;

namespace Archive {

namespace ZlibStrategy {

enum StreamType : int {
  kRawDeflate = 0,      // no header or trailer; a CRC-32 follows the stream
  kZlibWrapped = 1,     // zlib header and Adler-32 trailer: 'l', 'n'
  kZlibBlockData = 2,   // zlib-wrapped, possibly from the fast compressor: 'm'
};

StreamType GetStreamTypeByChunkId(char id) noexcept;
// -15, 15, 15 for the three types; 0 for any other value.
int GetWindowBitsByType(StreamType type) noexcept;

}  // namespace ZlibStrategy

// The zlib level deflate uses at `level`: 0 and 1 store, 2 gives 1, 3 to 10
// give 2 to 9, anything else 1.
int ZlibLevel(CompressionLevel level) noexcept;
// True when a stream of `type` at `level` is made by the fast compressor:
// block data at levels 2 and 12.
bool UsesFastZip(ZlibStrategy::StreamType type, CompressionLevel level) noexcept;

}  // namespace Archive
