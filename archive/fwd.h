#pragma once

// Forward declarations of the archive library's types.

using CompressionLevel = int;

namespace Archive {

class BufferUsurer;
class Compressor;
class CompressorCache;
class Decompressor;
class DecompressorCache;
class FileWriter;
class FileWriter2;
class OffsetReceiver;
class OffsetSetter;
class RawFileWriter;
class ShiftMap;
class Signature;
class SizedByteArray;
class Writer;
class WriterImpl;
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
