#pragma once

// Reading one item's data back. An item's data is a run of chunks at its
// data offset: the node-start chunk 'f', then the chunks of its per-file
// backup stream (kinds 0 to 0x63), ended by the first chunk of the
// archive's structure. DataReader hands those chunks out as a
// file_backup_reader; CreateDataReaderForItem picks the reader for the
// item's layout. OpenFileReader and OpenFileStream are the ways in from an
// archive file: each gives the item its own read cache over the archive,
// decrypted when a key is given, and answers the item's per-file stream or
// its content as a seekable file.
//
// Plain chunks (DataReaderQBX10Format): each chunk holds its content. A
// deduplicated file has a hash chunk 'k' in place of its data, optionally
// followed by its NT backup stream without the data (the service stream);
// the reader hands out an NTStreamMerger that joins the two as the item's
// NT backup stream. Items stored by blocks: DataReaderByBlocks
// (block_reader.h).
//
// Readers never throw: a failure is kept in the reader, which delivers
// nothing more; OpenFileReader and OpenFileStream answer null with the
// reason in their error argument.

#include <array>
#include <memory>
#include <vector>

#include "archive/nt_stream_merger.h"
#include "archive/reader.h"
#include "common/error.h"
#include "file/file.h"
#include "file/backup/chunk_records.h"
#include "file/file_backup_stream.h"

namespace Archive {

class CachedFile;
class HashToDataProcessor;

namespace Header {
class Item;
}

// The restore engine's side of an item being read: told when the reader no
// longer needs the archive for this item, so the engine may read the next
// item from the same cache while this one is still being served.
class ItemRestorerCallback {
 public:
  virtual ~ItemRestorerCallback();
  virtual void EndProcessItem(const Common::Error& error) = 0;
};

// Chunk ids of an item's data run.
constexpr char kChunkNodeStart = 'f';
constexpr char kChunkContentHash = 'k';
// The last id of the per-file stream; above it the archive's structure.
constexpr unsigned char kLastStreamChunk = 0x63;

class DataReader : public file_backup_reader {
 public:
  // Opens the chunk reader at `offset` and steps over the node-start chunk.
  // No chunk reader, or a first chunk that is missing, not 'f' or damaged:
  // 0x4000D kept in the reader. `cache` is not owned.
  DataReader(CachedFile* cache, const ComplexOffset& offset);
  // The chunk reader goes back to the cache's pool.
  ~DataReader() override;

  // The next chunk of the item's per-file stream, owned by the caller; null
  // at the end of the item's data (a structure chunk; no error) or on
  // failure (a chunk's own failure moves into the reader). An id that is
  // neither a stream chunk's nor a structure chunk's is damage.
  ri_file* NextChunk(char& id) override;
  // Whether `id` is one of the archive's structure chunks, which end an
  // item's data.
  static bool IsStructureChunk(char id) noexcept;
  // The chunk let go unread where the chunk reader can (ReaderImpl), and
  // the item started again: NextChunk gives its first chunk next.
  void Abandon(std::unique_ptr<ri_file>& chunk) override;
  // Back to the first chunk after the node-start chunk.
  virtual void Rewind() = 0;
  virtual void SetItemRestorerCallback(ItemRestorerCallback* callback) { m_callback = callback; }
  // The next chunk before NextChunk's filtering.
  virtual ri_file* FilteredNextChunk(char& id) = 0;

  // The two times of the times chunk (kind 5) in stored order, 0 until one
  // has passed; the flags of the inode-flags chunk (kind 8), 0 until then.
  std::array<long long, 2> GetFileTimes() const noexcept { return m_times; }
  unsigned int GetInodeFlags() const noexcept { return m_inodeFlags; }

  // Where the last chunk NextChunk handed out starts in the archive, its
  // id byte (-1 when it came from no chunk of the archive, or none yet).
  long long LastChunkAt() const noexcept { return m_lastChunkAt; }

  CachedFile* GetCache() const noexcept { return m_cache; }
  Reader* GetMasterInput() const noexcept { return m_master.get(); }
  ItemRestorerCallback* GetItemRestorerCallback() const noexcept { return m_callback; }

 protected:
  // Destroys the chunk reader now instead of giving it back.
  void DropMasterInput() noexcept { m_master.reset(); }
  // Moves `file`'s error into the reader; true when there was one.
  bool TakeOver(file_object& file);

  std::array<long long, 2> m_times{};
  unsigned int m_inodeFlags = 0;
  long long m_lastChunkAt = -1;

 private:
  CachedFile* m_cache;
  std::unique_ptr<Reader> m_master;
  ItemRestorerCallback* m_callback = nullptr;
};

// Connects a merger to the item callback: the service part may be read only
// until the data part begins, and the start of the data part ends the
// item's use of the archive.
class NTStreamMergerCallbackImpl final : public NTStreamMergerCallback {
 public:
  explicit NTStreamMergerCallbackImpl(ItemRestorerCallback* callback) : m_callback(callback) {}
  bool ReadServiceStream() const override { return !m_dataStarted; }
  // Tells the item callback (with success) that the archive is free.
  bool ReadDataStream() const override;

 private:
  ItemRestorerCallback* m_callback;
  mutable bool m_dataStarted = false;
};

// Plain chunks behind the node-start chunk, with the hash chunk path.
class DataReaderQBX10Format final : public DataReader {
 public:
  // `processor` (not owned) serves hashed data; `strict`: data that cannot
  // be fetched by its hash is an error.
  DataReaderQBX10Format(CachedFile* cache, const ComplexOffset& offset, HashToDataProcessor* processor,
                        bool strict);
  ~DataReaderQBX10Format() override;

  void Rewind() override;
  // A times chunk comes back as an in-memory copy of its 16 bytes (shorter:
  // 0x40002). A hash chunk makes a merger, handed out with id 2 as the next
  // NT backup stream chunk (which becomes its service stream) or at the end
  // of the item's data; nothing follows it. A data chunk after a hash chunk:
  // 0x4001A. A hash chunk without a processor: 0x4001A caused by 0x17001C,
  // and no merger.
  ri_file* FilteredNextChunk(char& id) override;
  // Once the merger is out, the chunk let go is the merger, whose data comes
  // from the store, and the item's use of the archive has ended: another
  // thread may read it now. The merger goes, and the archive is left alone
  // until the item is read again, which then starts from its beginning.
  void Abandon(std::unique_ptr<ri_file>& chunk) override;

  bool IsFinished() const noexcept { return m_finished; }

 private:
  ri_file* TimesChunk(std::unique_ptr<ri_file> chunk);
  ri_file* InodeFlagsChunk(std::unique_ptr<ri_file> chunk);
  // Reads the hash and makes the pending merger; false with the error kept.
  bool HashChunk(std::unique_ptr<ri_file> chunk);
  ri_file* HandOutMerger(std::unique_ptr<ri_file> service, char& id);

  std::unique_ptr<NTStreamMerger> m_pendingMerger;
  HashToDataProcessor* m_processor;
  bool m_strict;
  ComplexOffset m_start;
  bool m_finished = false;
  bool m_broken = false;
  bool m_mergerOut = false;
  bool m_restartPending = false;
  unsigned char m_timesBytes[FileBackup::kTimesSize] = {};
};

// The reader for the item's layout over `cache`; never null, a failure is
// in the reader. An item stored by blocks gets the processor only when it
// is deduplicated.
std::unique_ptr<DataReader> CreateDataReaderForItem(CachedFile* cache, std::shared_ptr<Header::Item> item,
                                                    HashToDataProcessor* processor, bool strict);

// What OpenFileReader answers: the item's own read cache, over the
// decrypting file when the archive is encrypted, and its data reader.
class BackupReaderWrapper final : public file_backup_reader {
 public:
  BackupReaderWrapper();
  // The data reader first, then the cache, then the decrypting file.
  ~BackupReaderWrapper() override;

  // The data reader's chunk; its error (also none) replaces the wrapper's.
  ri_file* NextChunk(char& id) override;

  ri_file* GetDecryptingFile() const noexcept { return m_decrypting.get(); }
  CachedFile* GetCache() const noexcept { return m_cache.get(); }
  DataReader* GetDataReader() const noexcept { return m_reader.get(); }

  void SetDecryptingFile(std::unique_ptr<ri_file> file) noexcept { m_decrypting = std::move(file); }
  void SetCache(std::unique_ptr<CachedFile> cache) noexcept;
  void SetDataReader(std::unique_ptr<DataReader> reader) noexcept { m_reader = std::move(reader); }

 private:
  std::unique_ptr<ri_file> m_decrypting;
  std::unique_ptr<CachedFile> m_cache;
  std::unique_ptr<DataReader> m_reader;
};

// What OpenFileStream answers: the file's data out of the item's stream.
// After a failure every call delivers nothing until the error is taken.
class BackupFileWrapper final : public ri_file {
 public:
  BackupFileWrapper(std::unique_ptr<BackupReaderWrapper> reader, std::unique_ptr<ri_file> data);
  // The data file first, then the reader wrapper.
  ~BackupFileWrapper() override;

  void Read(void* buffer, unsigned long length, unsigned long& got) override;
  using i_file::Read;
  long long Seek(long long position) override;
  long long SeekRel(long long distance) override;
  long long SeekEnd(long long distance) override;
  long long Size() override;

 private:
  std::unique_ptr<BackupReaderWrapper> m_reader;
  std::unique_ptr<ri_file> m_data;
};

// An empty wrapper, holding the decrypting file over `archive` when a key
// is given and the decryption layer replaced the file; null with `error`
// set when the layer cannot be placed.
std::unique_ptr<BackupReaderWrapper> GetEncryptedWrapper(ri_file* archive, const std::vector<unsigned char>* key,
                                                         Common::Error& error);

// The item's per-file stream out of `archive` (not owned), or null with
// `error` set: the decryption layer's error unchanged, or 0x17001C with the
// data reader's error as cause. `titleVersion`: the archive's (major in the
// high 32 bits); 3.0 and 3.5 read through the older generation's cache.
std::unique_ptr<file_backup_reader> OpenFileReader(ri_file* archive, std::shared_ptr<Header::Item> item,
                                                   const std::vector<unsigned char>* key, Common::Error& error,
                                                   HashToDataProcessor* processor,
                                                   const unsigned long long& titleVersion, bool strict);

// The item's data as a seekable file, or null with `error` set. Data that
// cannot be fetched by its hash fails the read.
std::unique_ptr<ri_file> OpenFileStream(ri_file* archive, std::shared_ptr<Header::Item> item,
                                        const std::vector<unsigned char>* key, Common::Error& error,
                                        HashToDataProcessor* processor, const unsigned long long& titleVersion);

}  // namespace Archive
