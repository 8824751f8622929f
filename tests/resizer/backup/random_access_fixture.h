#pragma once

// Editable (random-access) streams put into archives for the reader's tests:
// one archive file in memory, whose storage blocks are written through a
// block storage and whose stream headers and image list go through the
// list writer's stream wrapper. A partition item points at each stream's
// header; the tail carries the storage block size, so that the image reader
// opens the streams as an editor left them.

#include <memory>
#include <string>
#include <vector>

#include "resizer/backup/block_storage.h"
#include "resizer/backup/image_list_writer.h"
#include "resizer/backup/random_access_stream.h"
#include "testing/scripted_archive_file.h"

namespace ReaderTest {

class RandomAccessArchive {
 public:
  // `content`: the archive so far (an existing sequential archive, say);
  // everything is appended after it.
  explicit RandomAccessArchive(unsigned int blockBytes, const std::string& content = std::string()) {
    m_file = new Testing::ScriptedArchiveFile(content);
    bool ok = false;
    m_writer = std::make_unique<resizer::ImageListWriter>(m_file, ok);
    m_storage = std::make_unique<resizer::BlockStorage>(static_cast<rio_file*>(m_file));
    m_storage->SetBlockSize(blockBytes);
    m_writer->blockSize = blockBytes;
  }
  RandomAccessArchive(const RandomAccessArchive&) = delete;
  RandomAccessArchive& operator=(const RandomAccessArchive&) = delete;

  // The archive as read and written in place (owned by the list writer).
  Testing::ScriptedArchiveFile& File() { return *m_file; }
  resizer::BlockStorage& Storage() { return *m_storage; }
  resizer::StreamWrapper& Out() { return m_writer->GetStream(); }
  resizer::ImageListWriter& Writer() { return *m_writer; }

  // A stream over this archive for a new image of `sectors` sectors.
  std::unique_ptr<resizer::RandomAccessStream> NewStream(unsigned long long sectors,
                                                         resizer::FreeBlocksList* freeList = nullptr) {
    return std::make_unique<resizer::RandomAccessStream>(m_file, m_storage.get(), freeList, sectors, nullptr,
                                                         nullptr);
  }

  // A point in time (the first call, or `newPoint`) and a partition item of
  // `sectors` sectors whose map area is the stream header `header`, backed
  // up against item `parent` (0: none).
  void AddPartition(const resizer::PositionAndSize& header, unsigned long long sectors,
                    unsigned int sectorSize = 512, bool newPoint = false, unsigned int parent = 0) {
    if (m_writer->GetFirst() == nullptr || newPoint) {
      unsigned char id[16] = {static_cast<unsigned char>(m_writer->GetCount() + 1)};
      m_writer->AddPointInTime(1700000000, 0, nullptr, 0, id, 0);
    }
    PartitionParameters partition;
    partition.FSType = FsType::kNone;
    partition.SectorSize = sectorSize;
    partition.FirstSector = 2048;
    partition.Size = sectors;
    partition.FSSize = sectors;
    partition.BlockSize = 1;
    partition.BlockCount = sectors;
    for (unsigned long long& r : partition.RecordedSectors) r = 2048;
    ExtraPartitionParameters extra;
    for (unsigned char& l : extra.Letters) l = 127;
    for (unsigned int& n : extra.Numbers) n = 0xFFFF;
    extra.ParentIndex = parent;
    resizer::PartitionPositions positions;
    positions.map = header;
    m_writer->AddPartition(partition, extra, positions);
  }

  // A base partition of `sectors` and one derived from it (copy on write),
  // both compressed fast in blocks of `blockSectors` chunks of 4, each in a
  // point of its own; the derived one names the base as its parent (item
  // 1). `fill(stream, derived)` writes a stream's sectors and commits. The
  // two stream headers, the base's first.
  template <class Fill>
  std::vector<resizer::PositionAndSize> AddDerivedPair(unsigned long long sectors, unsigned int blockSectors,
                                                       Fill fill) {
    auto parent = NewStream(sectors);
    parent->SetCompressionAlgorithm(compression_fast);
    parent->InitializeImage(512, blockSectors, 4, false, Out(), m_file);
    fill(*parent, false);
    const resizer::PositionAndSize base = parent->GetHeader();
    parent.reset();
    std::unique_ptr<resizer::StoreRecord> record = resizer::ImageStream::OpenStoreReader(m_file, base);
    auto derived = NewStream(sectors);
    derived->SetCompressionAlgorithm(compression_fast);
    derived->InitializeFromStore(record->reader.get());
    derived->InheritImage(Out(), m_file, false);
    fill(*derived, true);
    const resizer::PositionAndSize header = derived->GetHeader();
    derived.reset();
    AddPartition(base, sectors);
    AddPartition(header, sectors, 512, true, 1);
    return {base, header};
  }

  // The image list, tail and trailer after everything written so far; the
  // archive's bytes.
  std::string Save() {
    const long long end = m_file->SeekEnd(0);
    Out().SetPosition(static_cast<unsigned long long>(end));
    m_writer->SaveImageList();
    return m_file->Data();
  }

 private:
  Testing::ScriptedArchiveFile* m_file;  // owned by the writer's stream
  std::unique_ptr<resizer::ImageListWriter> m_writer;
  std::unique_ptr<resizer::BlockStorage> m_storage;
};

}  // namespace ReaderTest
