#pragma once

// The NT backup stream of a deduplicated Windows file, joined again. The
// archive keeps the stream without its main data (the service part: headers,
// security, other streams) and the content hash of the data, which a
// deduplicating store keeps. NTStreamMerger reads bytes 0 up to the service
// part's length from the service stream and the bytes after them from the
// data stream that the hash-to-data processor serves for the hash; it does
// not interpret either part. The callback is asked before each part is read,
// so that the archive side learns when the merger is done with the archive.
//
// The hash is announced to the processor at construction, so its workers
// fetch ahead of the first read, and given back at destruction. A merger is
// used by one thread; opening the data part waits until the processor has
// the stream and, when several mergers share the hash, until the previous
// one has given it back.

#include <memory>

#include "backup/crypt/hash.h"
#include "file/file.h"

namespace Archive {

class HashToDataProcessor;

class NTStreamMergerCallback {
 public:
  virtual ~NTStreamMergerCallback();
  // Whether the part may be read now.
  virtual bool ReadServiceStream() const = 0;
  virtual bool ReadDataStream() const = 0;
};

class NTStreamMerger final : public ri_file {
 public:
  // `strict`: a data stream the processor cannot give is an error (0x4001A);
  // otherwise the merged stream ends after the service part. `processor` is
  // not owned and must outlive the merger.
  NTStreamMerger(HashToDataProcessor* processor, Crypto::Hash hash, std::unique_ptr<NTStreamMergerCallback> callback,
                 bool strict);
  ~NTStreamMerger() override;
  NTStreamMerger(const NTStreamMerger&) = delete;
  NTStreamMerger& operator=(const NTStreamMerger&) = delete;

  // Replaces the service part; its size and its error (also none) become
  // the merger's.
  void SetServiceStream(std::unique_ptr<ri_file> service);
  // Opens the data part, once: a second try would wait on the processor for
  // a stream that it already answered.
  void InitDataStream();

  // After an error every read delivers nothing at once.
  void Read(void* buffer, unsigned long length, unsigned long& got) override;
  using i_file::Read;
  // No bounds here: a read past a part's end fails through that part.
  long long Seek(long long position) override;
  long long SeekRel(long long distance) override;
  long long SeekEnd(long long distance) override;
  // The merged length; opens the data part when it is not open yet, so a
  // consumer that sizes the stream first learns its true size.
  long long Size() override;

  bool HasServiceStream() const noexcept { return m_service != nullptr; }
  const Crypto::Hash& Hash() const noexcept { return m_hash; }
  bool IsStrict() const noexcept { return m_strict; }

 private:
  // Moves the part's error into the merger; true when there was one.
  bool TakeOver(ri_file& part);

  HashToDataProcessor* m_processor;
  std::unique_ptr<ri_file> m_service;
  // The processor's, shared with other mergers of the hash.
  ri_file* m_data = nullptr;
  Crypto::Hash m_hash;
  std::unique_ptr<NTStreamMergerCallback> m_callback;
  bool m_strict;
  bool m_dataOpened = false;
  long long m_position = 0;
  long long m_serviceSize = 0;
  long long m_dataSize = 0;
};

}  // namespace Archive
