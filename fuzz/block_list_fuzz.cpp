// The file archive's block list ('l' content) read from outside bytes. A
// refusal is 0x4000D and leaves the output alone; a list that was read
// writes out through the chunk functions and reads back to the same list,
// and writing that again gives the same bytes.
//
// Input: the bytes of an 'l' chunk's content.

#include <cstring>
#include <string>

#include "archive/block_list.h"
#include "file/file_error.h"
#include "fuzz/fuzz.h"

namespace {

class BlockListFuzzChunk final : public Archive::FileWriter {
 public:
  explicit BlockListFuzzChunk(std::string& out) : m_out(out) {}
  void Write(std::unique_ptr<raw_data> data) override {
    if (data) m_out.append(reinterpret_cast<const char*>(data->Data()), data->length);
  }
  Common::Error Close() override { return PeekError(); }
  long long GetWriteCount() const override { return static_cast<long long>(m_out.size()); }

 private:
  std::string& m_out;
};

class BlockListFuzzWriter final : public Archive::Writer {
 public:
  std::string content;
  Common::Error CreateChunk(std::unique_ptr<Archive::FileWriter>& out, char, const Archive::OffsetSetter&) override {
    content.clear();
    out = std::make_unique<BlockListFuzzChunk>(content);
    return Common::Error();
  }
  Common::Error Flush(bool) override { return Common::Error(); }
  Archive::FileWriter* GetRawTarget() const override { return nullptr; }
};

std::string BlockListFuzzWrite(Archive::ChunkData& data) {
  BlockListFuzzWriter writer;
  Common::Error err;
  FUZZ_CHECK(Archive::WriteChunkWithBlocks(&writer, data, nullptr, err));
  return writer.content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Archive::ChunkData list;
  list.id = 'x';
  const Common::Error err = Archive::DecodeBlockList(data, size, list);
  if (err.Failed()) {
    FUZZ_CHECK(err.GetCode() == File::kCorrupted);
    FUZZ_CHECK(list.id == 'x' && list.streams.empty() && list.bytes.empty());
    return 0;
  }
  const std::string first = BlockListFuzzWrite(list);
  Archive::ChunkData again;
  FUZZ_CHECK(Archive::DecodeBlockList(reinterpret_cast<const unsigned char*>(first.data()), first.size(), again)
                 .IsSuccess());
  FUZZ_CHECK(again.id == list.id && again.bytes == list.bytes && again.streams.size() == list.streams.size());
  FUZZ_CHECK(BlockListFuzzWrite(again) == first);
  return 0;
}
