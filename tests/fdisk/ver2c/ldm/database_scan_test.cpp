#include "fdisk/ver2c/ldm/database_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "testing/recording_trace_sink.h"

namespace database_scan_test {

// A database area of `blocks` 128-byte blocks, all zero.
class Area {
 public:
  explicit Area(unsigned int blocks) : m_data(static_cast<std::size_t>(blocks) * 128) {}
  // Writes a VBLK header into block `at`; the rest of the block holds `fill`.
  void Vblk(unsigned int at, unsigned int id, unsigned short fragment, unsigned short fragments,
            unsigned int kind, unsigned short status = 0, unsigned char fill = 0) {
    unsigned char* b = Block(at);
    std::memset(b, fill, 128);
    std::memcpy(b, "VBLK", 4);
    Common::StoreBE32(b + 8, id);
    Common::StoreBE16(b + 0x0C, fragment);
    Common::StoreBE16(b + 0x0E, fragments);
    Common::StoreBE16(b + 0x10, status);
    b[0x13] = static_cast<unsigned char>(0x30 | kind);
  }
  unsigned char* Block(unsigned int at) { return m_data.data() + static_cast<std::size_t>(at) * 128; }
  Fdisk::LdmReadVblk Reader() {
    return [this](unsigned int block, unsigned char* out) {
      ++reads;
      if (bad.count(block) != 0 || static_cast<std::size_t>(block) * 128 >= m_data.size())
        return Common::Error(COMMON_LOCATION, 0x109001u, static_cast<const char*>(nullptr));
      std::memcpy(out, Block(block), 128);
      return Common::Error();
    };
  }
  std::set<unsigned int> bad;
  unsigned long long reads = 0;

 private:
  std::vector<unsigned char> m_data;
};

TEST(LdmDatabaseScan, RecordsAndTheirFragments) {
  Area area(64);
  area.Vblk(4, 1, 0, 1, 5);                    // disk group, one block
  area.Vblk(5, 2, 1, 3, 1, 0, 0xB1);           // fragment 1 before fragment 0
  area.Vblk(6, 2, 0, 3, 1, 0, 0xB0);           // volume of three fragments
  area.Vblk(7, 3, 0, 3, 2);                    // plex whose fragment 2 is lost
  area.Vblk(8, 3, 1, 3, 2);
  area.Vblk(9, 2, 2, 3, 1, 0, 0xB2);
  area.Vblk(10, 4, 0, 1, 3, 1);                // update in progress
  area.Vblk(11, 5, 0, 1, 0);                   // kind 0
  area.Vblk(12, 6, 0, 1, 6);                   // kind 6
  area.Vblk(13, 7, 0, 0, 3);                   // no fragments: not a record
  area.Vblk(14, 8, 0, 1, 4);                   // disk
  Testing::RecordingTraceSink trace;
  const Fdisk::LdmDatabaseScan scan = Fdisk::LdmScanDatabase(20, 64, area.Reader());
  ASSERT_EQ(scan.records.size(), 3u);
  EXPECT_EQ(scan.records[0].firstBlock, 4u);
  EXPECT_EQ(scan.records[0].kind, 5u);
  EXPECT_EQ(scan.records[0].blocks.size(), 128u);
  EXPECT_EQ(scan.records[1].firstBlock, 6u);
  ASSERT_EQ(scan.records[1].blocks.size(), 3u * 128);
  EXPECT_EQ(scan.records[1].blocks[0x20], 0xB0);
  EXPECT_EQ(scan.records[1].blocks[128 + 0x20], 0xB1);
  EXPECT_EQ(scan.records[1].blocks[256 + 0x20], 0xB2);
  EXPECT_EQ(scan.records[2].firstBlock, 14u);
  EXPECT_EQ(scan.records[2].kind, 4u);
  EXPECT_EQ(scan.lastUsedBlock, 14u);
  EXPECT_EQ(area.reads, 17u);
  std::vector<std::string> lines;
  for (const auto& e : trace.Events(Common::kEventDebug, Fdisk::TraceModule::kLdm)) lines.push_back(e.text);
  const std::vector<std::string> expected = {
      "Scanning Records 4",  "  Accept Record",      "  Single record found",
      "Scanning Records 5",  "Scanning Records 6",   "  Accept Record",
      "  Multiple record, len = 3", "Scanning Records 7", "  Accept Record",
      "  Multiple record, len = 3", "  Fragment 2 of record 3 not found",
      "Scanning Records 8",  "Scanning Records 9",   "Scanning Records a",
      "Scanning Records b",  "Scanning Records c",   "Scanning Records e",
      "  Accept Record",     "  Single record found",
  };
  EXPECT_EQ(lines, expected);
}

// Damage the header or the blocks can carry: none may read past the area,
// allocate by a count from the disk, or stop the scan.
TEST(LdmDatabaseScan, DamageIsBoundedAndTraced) {
  {
    SCOPED_TRACE("last block 0xFFFFFFFF");
    Area area(32);
    area.Vblk(4, 1, 0, 1, 5);
    Testing::RecordingTraceSink trace;
    const Fdisk::LdmDatabaseScan scan = Fdisk::LdmScanDatabase(0xFFFFFFFF, 32, area.Reader());
    EXPECT_EQ(area.reads, 28u);
    EXPECT_EQ(scan.records.size(), 1u);
    const auto events = trace.Events(Common::kEventDebug, Fdisk::TraceModule::kLdm);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].text, "Database last block ffffffff is past the database area (20 blocks)");
  }
  {
    SCOPED_TRACE("65535 fragments, none there");
    Area area(32);
    area.Vblk(4, 9, 0, 0xFFFF, 1);
    area.Vblk(5, 1, 0, 1, 5);
    const Fdisk::LdmDatabaseScan scan = Fdisk::LdmScanDatabase(31, 32, area.Reader());
    ASSERT_EQ(scan.records.size(), 1u);
    EXPECT_EQ(scan.records[0].firstBlock, 5u);
  }
  {
    SCOPED_TRACE("unreadable blocks");
    Area area(16);
    area.Vblk(4, 1, 0, 2, 1);
    area.Vblk(5, 1, 1, 2, 1);
    area.Vblk(6, 2, 0, 1, 5);
    area.bad = {5};
    Testing::RecordingTraceSink trace;
    const Fdisk::LdmDatabaseScan scan = Fdisk::LdmScanDatabase(15, 16, area.Reader());
    ASSERT_EQ(scan.records.size(), 1u);
    EXPECT_EQ(scan.records[0].firstBlock, 6u);
    EXPECT_EQ(trace.Events(Common::kEventDebug, Fdisk::TraceModule::kLdm).at(0).text, "  Error read record 5");
  }
  {
    SCOPED_TRACE("area without blocks");
    Area area(4);
    EXPECT_TRUE(Fdisk::LdmScanDatabase(100, 4, area.Reader()).records.empty());
    EXPECT_TRUE(Fdisk::LdmScanDatabase(3, 100, area.Reader()).records.empty());
    EXPECT_EQ(area.reads, 0u);
  }
}

TEST(LdmDatabaseScan, HeaderNeedsItsBytes) {
  unsigned char block[0x14] = {'V', 'B', 'L', 'K'};
  Fdisk::LdmVblkHeader h;
  EXPECT_FALSE(h.DecodeFrom(block, 0x13));
  EXPECT_FALSE(h.DecodeFrom(nullptr, 128));
  block[0x13] = 0xF3;
  ASSERT_TRUE(h.DecodeFrom(block, sizeof(block)));
  EXPECT_TRUE(h.signature);
  EXPECT_EQ(h.kind, 3u);
}

}  // namespace database_scan_test
