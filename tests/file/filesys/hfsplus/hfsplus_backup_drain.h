#pragma once

// What the HFS+ backup tests share: the backup road's loop over a backup
// object, and the code a call fails with.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "common/error.h"
#include "file/filesys/driver.h"
#include "testing/per_file_stream_standins.h"
#include "testing/thrown_code.h"

namespace HfsEngineTest {

using Testing::CodeOf;

// The backup road's loop: a new chunk whenever the kind changes, each read
// into a block aligned as the object asks.
inline void Drain(FileSystemDriver::BackupObject& object, Testing::RecordingChunkWriter& writer) {
  std::unique_ptr<file_backup_stream> chunk;
  unsigned int previous = 0;
  for (unsigned int guard = 0; object.kind != 0; ++guard) {
    ASSERT_LT(guard, 100000u) << "the object never ends";
    if (object.kind != previous) {
      previous = object.kind;
      chunk = writer.CreateChunk(static_cast<char>(object.kind));
      ASSERT_TRUE(chunk);
    }
    const unsigned long long size = object.chunkSize;
    const unsigned long long align = object.alignment == 0 ? 1 : object.alignment;
    std::unique_ptr<file_backup_raw_data_factory::raw_data> block = chunk->CreateRawData(size + align);
    ASSERT_TRUE(block && block->buffer);
    const auto address = reinterpret_cast<std::uintptr_t>(block->buffer.get());
    block->offset = (align - address % align) % align;
    block->length = size;
    const unsigned long long n = object.Read(block->Data());
    ASSERT_LE(n, size);
    if (n == 0) continue;
    block->length = n;
    chunk->Write(std::move(block));
  }
}

}  // namespace HfsEngineTest
