#pragma once

// Forward declarations of the archive library's types.

using CompressionLevel = int;

namespace Archive {

class BufferUsurer;
class CachedFile;
class Compressor;
class CompressorCache;
class Decompressor;
class DecompressorCache;
class DataReader;
class DataReaderByBlocks;
class DataStreamBlocksReader;
class FileWriter;
class FileWriter2;
class ItemWrapper;
class NtStreamBlocksReader;
class OffsetReceiver;
class OffsetSetter;
class RawFileWriter;
class ShiftMap;
class Signature;
class SizedByteArray;
class Writer;
class WriterImpl;
struct BlockInfo;
struct ChunkData;
struct StreamInfo;
struct Tail;

class Progress;
class BackupCallback;
class RestoreCallback;
class FileFilterer;
class DirSnapshotCreator;

namespace Header {
class DataBaseTreeHolder;
class Item;
class ItemIterator;
struct ItemData;
struct PrelHardLinkInfo;
}  // namespace Header

}  // namespace Archive
