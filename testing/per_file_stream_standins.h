#pragma once

// Stand-ins for the file-level backup's side of per-file streams, until
// that subsystem lands: a chunk writer that keeps every chunk in memory
// (its kind, bytes and the length of every block written into it), a
// chunk reader that hands out a list of chunks, and a callback that counts
// progress and cancels on request. Header-only (links file).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/memory_file.h"

namespace Testing {

struct StreamChunk {
  char kind = 0;
  std::string bytes;
  unsigned int blocks = 0;  // writes that made it up
};

class RecordingChunkWriter : public file_backup_writer {
 public:
  std::unique_ptr<file_backup_stream> CreateChunk(char kind) override;

  std::vector<StreamChunk> chunks;
  // The length of every block written, chunk by chunk.
  std::vector<std::vector<std::uint64_t>> pieces;
  unsigned int created = 0;
  // CreateChunk fails (the error stays in the writer) from this call on
  // (counted from 1; 0: never).
  unsigned int failFrom = 0;
  // Writes of a chunk fail (kept in the stream) from this block on.
  unsigned int failBlockFrom = 0;
};

class RecordingChunkStream : public file_backup_stream {
 public:
  RecordingChunkStream(RecordingChunkWriter* writer, std::size_t index) : m_writer(writer), m_index(index) {}
  void Write(std::unique_ptr<raw_data> data) override {
    if (!data) return;
    StreamChunk& chunk = m_writer->chunks[m_index];
    if (m_writer->failBlockFrom != 0 && chunk.blocks + 1 >= m_writer->failBlockFrom) {
      SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    ++chunk.blocks;
    m_writer->pieces[m_index].push_back(data->length);
    chunk.bytes.append(reinterpret_cast<const char*>(data->Data()), static_cast<std::size_t>(data->length));
  }

 private:
  RecordingChunkWriter* m_writer;
  std::size_t m_index;
};

inline std::unique_ptr<file_backup_stream> RecordingChunkWriter::CreateChunk(char kind) {
  ++created;
  if (failFrom != 0 && created >= failFrom) {
    SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
    return nullptr;
  }
  chunks.push_back({kind, std::string(), 0});
  pieces.emplace_back();
  return std::make_unique<RecordingChunkStream>(this, chunks.size() - 1);
}

// Gives out the chunks in order, each as a memory file; a chunk may be made
// to fail instead.
class ListChunkReader : public file_backup_reader {
 public:
  explicit ListChunkReader(std::vector<StreamChunk> list) : m_list(std::move(list)) {}
  ri_file* NextChunk(char& kind) override {
    if (m_next == failAt && failAt != 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return nullptr;
    }
    if (m_next >= m_list.size()) return nullptr;
    const StreamChunk& chunk = m_list[m_next++];
    kind = chunk.kind;
    Common::MemoryFile* file = Common::CreateMemoryFile();
    unsigned long done = 0;
    if (!chunk.bytes.empty()) file->Write(chunk.bytes.data(), static_cast<unsigned long>(chunk.bytes.size()), done);
    file->Seek(0);
    return file;
  }
  // A chunk let go unread: where its reading stood.
  void Abandon(std::unique_ptr<ri_file>& chunk) override {
    if (chunk) abandonedAt.push_back(chunk->SeekRel(0));
    chunk.reset();
  }
  // NextChunk fails when this many chunks were handed out (0: never).
  std::size_t failAt = 0;
  std::vector<long long> abandonedAt;

 private:
  std::vector<StreamChunk> m_list;
  std::size_t m_next = 0;
};

class CountingCallback : public backup_callback {
 public:
  bool GetCanceled() const override {
    ++asked;
    return cancelAt != 0 && asked >= cancelAt;
  }
  void SetProcessed(long long total) override { totals.push_back(total); }
  int OnError(ErrorState state, const unsigned short* text) override {
    errors.push_back({state, text != nullptr ? Common::WString(text) : Common::WString()});
    return answer;
  }

  // GetCanceled answers true from this call on (0: never).
  unsigned int cancelAt = 0;
  mutable unsigned int asked = 0;
  std::vector<long long> totals;
  // What OnError was asked, in order, and what it answers.
  std::vector<std::pair<ErrorState, Common::WString>> errors;
  int answer = 0;
};

}  // namespace Testing
