#pragma once

// A writer of JFS log records for the replay tests: records appended after
// the last one of a volume's inline log, in the layout the kernel writes
// (data, then the descriptor, pages with matching header and trailer
// sequence numbers), and the volume left mounted with the log to replay.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "common/endian.h"
#include "tests/resizer/jfs/jfs_fixture.h"

namespace JfsTest {

struct Segment {
  unsigned int offset;  // in lines
  std::vector<unsigned char> bytes;
};

// Appends records after the last one of a log and leaves the volume
// mounted with a log to replay.
class LogWriter {
 public:
  LogWriter(const JfsTest::Image& image, unsigned long long logBlock, unsigned int blockSize = 4096)
      : m_image(image), m_log(logBlock * blockSize) {
    m_size = Common::LoadLE32(Page(1).data() + 12);
    m_position = Common::LoadLE32(Page(1).data() + 32);
  }

  // A record: `data` then its descriptor; returns its log address.
  unsigned int Append(std::int32_t tid, unsigned int back, unsigned int type, const std::vector<unsigned char>& data,
                      unsigned int fileset = 0, unsigned int inode = 0, unsigned int redo = 0, unsigned int line = 0,
                      unsigned long long address = 0, unsigned int length = 0) {
    std::vector<unsigned char> d(36, 0);
    Put32(d, 0, static_cast<unsigned int>(tid));
    Put32(d, 4, back);
    Put16(d, 8, type);
    Put16(d, 10, static_cast<unsigned int>(data.size()));
    Put32(d, 16, fileset);
    Put32(d, 20, inode);
    Put16(d, 24, redo);
    Put16(d, 26, line);
    d[28] = static_cast<unsigned char>(length);
    Put32(d, 32, static_cast<unsigned int>(address));
    Write(data);
    Write(d);
    return m_position;
  }
  unsigned int Commit(std::int32_t tid) { return Append(tid, 0, 0x8000, {}); }

  // Redo-page data: the segments, each followed by its vector.
  static std::vector<unsigned char> Segments(const std::vector<Segment>& segments, unsigned int line) {
    std::vector<unsigned char> out;
    for (const Segment& s : segments) {
      out.insert(out.end(), s.bytes.begin(), s.bytes.end());
      std::vector<unsigned char> v(4);
      Put16(v, 0, s.offset);
      Put16(v, 2, static_cast<unsigned int>(s.bytes.size() / line));
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  }

  // Writes the pages back with their end offsets and marks the volume
  // mounted (`state`) with a log not yet replayed.
  void Finish(unsigned int state = 1) {
    for (auto& [n, page] : m_pages) {
      if (n < 2) continue;
      const unsigned int end = n == m_position / 4096 ? m_position % 4096 : 4088;
      Put16(page, 6, end);
      Put16(page, 4094, end);
      m_image.Put(m_log + n * 4096ull, page);
    }
    std::vector<unsigned char> super = Page(1);
    Put32(super, 28, 0);
    m_image.Put(m_log + 4096, super);
    for (unsigned long long at : {0x8000ull, 0xF000ull}) {
      std::vector<unsigned char> sb = m_image.Get(at, 4096);
      Put32(sb, 40, state);
      m_image.Put(at, sb);
    }
  }
  unsigned int Position() const { return m_position; }
  // The log's length in pages.
  unsigned int Pages() const { return m_size; }

 private:
  std::vector<unsigned char>& Page(unsigned int n) {
    auto it = m_pages.find(n);
    if (it == m_pages.end()) it = m_pages.emplace(n, m_image.Get(m_log + n * 4096ull, 4096)).first;
    return it->second;
  }
  void Write(const std::vector<unsigned char>& bytes) {
    for (unsigned char b : bytes) {
      if (m_position % 4096 == 4088) {
        // Records are never wrapped round the ring: a case that needs more
        // room than the log has left is a fault of the test.
        if (m_position / 4096 + 1 >= m_size) {
          ADD_FAILURE() << "the log has no room for more records";
          return;
        }
        const unsigned int previous = Common::LoadLE32(Page(m_position / 4096).data());
        m_position = (m_position / 4096 + 1) * 4096 + 8;
        std::vector<unsigned char>& next = Page(m_position / 4096);
        Put32(next, 0, previous + 1);
        Put32(next, 4088, previous + 1);
      }
      Page(m_position / 4096)[m_position % 4096] = b;
      ++m_position;
    }
  }

  JfsTest::Image m_image;
  unsigned long long m_log;  // the log's first byte
  unsigned int m_size = 0;
  unsigned int m_position = 0;
  std::map<unsigned int, std::vector<unsigned char>> m_pages;
};

}  // namespace JfsTest
