#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file/buffered_file.h"
#include "file/data_pipe.h"
#include "file/file_error.h"

namespace buffered_file_test {

TEST(BufIFile, ReadsInsideTheBytesOnly) {
  const char data[] = "0123456789";
  buf_ifile<char> file(data, 10);
  char out[8] = {};
  unsigned long done = 99;
  EXPECT_EQ(file.Seek(8), 8);
  file.Read(out, 5, done);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(std::string(out, 2), "89");
  file.Read(out, 5, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file.SeekEnd(-3), 7);
  EXPECT_EQ(file.SeekRel(-2), 5);
  EXPECT_EQ(file.Size(), 10);
  EXPECT_EQ(file.SeekRel(0), 5);  // Size keeps the position
  file.Read(out, 3, done);
  EXPECT_EQ(std::string(out, done), "567");
  EXPECT_EQ(file.Seek(-1), -1);
  file.Read(out, 3, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file.Seek(1000), 1000);
  file.Read(out, 3, done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file.IsErrorPending());
  EXPECT_EQ(file.Rewind(), 0);
  // Far-out positions wrap instead of overflowing and still read nothing.
  EXPECT_EQ(file.Seek(0x7FFFFFFFFFFFFFFFll), 0x7FFFFFFFFFFFFFFFll);
  EXPECT_LT(file.SeekRel(1), 0);
  file.Read(out, 3, done);
  EXPECT_EQ(done, 0u);
  // The unimplemented defaults answer 0x4000E.
  file.LockShared(0, 1, false);
  EXPECT_EQ(file.GetError().GetCode(), File::kUnsupported);
}

TEST(BufIFile, OwnedBuffersAreFreedWithTheFile) {
  auto* owned = new unsigned short[4]{'a', 'b', 'c', 'd'};
  buf_ifile<unsigned short> file(owned, 8, owned);  // sizes are bytes
  unsigned short out[4] = {};
  unsigned long done = 0;
  file.Read(out, sizeof(out), done);
  EXPECT_EQ(done, 8u);
  EXPECT_EQ(out[3], 'd');
}

TEST(ExactRead, ShortReadsBecomeEndOfFile) {
  const unsigned char data[3] = {1, 2, 3};
  buf_ifile<unsigned char> file(data, 3);
  i_file& in = file;
  unsigned char out[5];
  in.Read(out, 5);
  Common::Error first = file.PeekError();
  EXPECT_EQ(first.GetCode(), File::kEof);
  in.Read(out, 5);  // the first error stays
  EXPECT_EQ(file.PeekError().GetData(), first.GetData());
  (void)file.GetError();
  file.Rewind();
  in.Read(out, 3);
  EXPECT_FALSE(file.IsErrorPending());
  in.Read(out, 0);
  EXPECT_FALSE(file.IsErrorPending());
}

// --- data pipe ------------------------------------------------------------------

void WaitForPending(DataPipe& pipe) {
  while (!pipe.HasPendingRequest()) std::this_thread::yield();
}

struct Result {
  bool ok = false;
  unsigned long done = 12345;
};

TEST(DataPipe, WriterLargerThanThePendingRead) {
  DataPipe pipe;
  char in[16] = {};
  Result reader1, reader2, writer;
  std::thread r([&] {
    reader1.ok = pipe.Op(DataPipe::READ, in, 4, reader1.done);
  });
  WaitForPending(pipe);
  std::thread w([&] {
    writer.ok = pipe.Op(DataPipe::WRITE, const_cast<char*>("0123456789"), 10, writer.done);
  });
  r.join();
  EXPECT_TRUE(reader1.ok);
  EXPECT_EQ(reader1.done, 4u);
  EXPECT_EQ(std::string(in, 4), "0123");
  WaitForPending(pipe);  // the writer posts the remaining 6 and waits
  reader2.ok = pipe.Op(DataPipe::READ, in + 4, 6, reader2.done);
  w.join();
  EXPECT_TRUE(reader2.ok);
  EXPECT_EQ(reader2.done, 6u);
  EXPECT_TRUE(writer.ok);
  EXPECT_EQ(writer.done, 10u);
  EXPECT_EQ(std::string(in, 10), "0123456789");
}

TEST(DataPipe, ReaderLargerThanThePendingWrite) {
  DataPipe pipe;
  char in[8] = {};
  Result reader, writer;
  std::thread w([&] { writer.ok = pipe.Op(DataPipe::WRITE, const_cast<char*>("abc"), 3, writer.done); });
  WaitForPending(pipe);
  std::thread r([&] { reader.ok = pipe.Op(DataPipe::READ, in, 8, reader.done); });
  w.join();  // released once its 3 bytes are taken
  EXPECT_TRUE(writer.ok);
  EXPECT_EQ(writer.done, 3u);
  WaitForPending(pipe);  // the reader posts the 5 it still wants
  pipe.Completed(DataPipe::WRITE);
  r.join();
  EXPECT_FALSE(reader.ok);
  EXPECT_EQ(reader.done, 3u);
  EXPECT_EQ(std::string(in, 3), "abc");
}

TEST(DataPipe, EndWhileTheOtherSideWaits) {
  DataPipe pipe;
  char in[8];
  Result reader;
  std::thread r([&] { reader.ok = pipe.Op(DataPipe::READ, in, 8, reader.done); });
  WaitForPending(pipe);
  pipe.Completed(DataPipe::WRITE);
  r.join();
  EXPECT_FALSE(reader.ok);
  EXPECT_EQ(reader.done, 0u);
}

TEST(DataPipe, EndBeforeTheOtherSideAsks) {
  DataPipe pipe;
  bool completed = false;
  std::thread r([&] {
    pipe.Completed(DataPipe::READ);  // blocks until the writer's next Op
    completed = true;
  });
  WaitForPending(pipe);
  Result writer;
  writer.ok = pipe.Op(DataPipe::WRITE, const_cast<char*>("xyz"), 3, writer.done);
  r.join();
  EXPECT_TRUE(completed);
  EXPECT_FALSE(writer.ok);
  EXPECT_EQ(writer.done, 0u);
}

TEST(DataPipe, StreamsInPiecesOfAnySize) {
  std::vector<unsigned char> source(300000);
  std::mt19937 random(7);
  for (auto& b : source) b = static_cast<unsigned char>(random());
  std::vector<unsigned char> sink(source.size() + 100);
  DataPipe pipe;
  std::size_t received = 0;
  std::thread r([&] {
    std::mt19937 sizes(11);
    for (;;) {
      const unsigned long want = 1 + sizes() % 5000;
      unsigned long done = 0;
      const bool ok = pipe.Op(DataPipe::READ, sink.data() + received, want, done);
      received += done;
      if (!ok) break;
    }
  });
  std::size_t sent = 0;
  std::mt19937 sizes(13);
  while (sent < source.size()) {
    unsigned long n = 1 + sizes() % 7000;
    if (n > source.size() - sent) n = static_cast<unsigned long>(source.size() - sent);
    unsigned long done = 0;
    ASSERT_TRUE(pipe.Op(DataPipe::WRITE, source.data() + sent, n, done));
    ASSERT_EQ(done, n);
    sent += n;
  }
  pipe.Completed(DataPipe::WRITE);
  r.join();
  ASSERT_EQ(received, source.size());
  EXPECT_EQ(std::memcmp(sink.data(), source.data(), source.size()), 0);
}

}  // namespace
