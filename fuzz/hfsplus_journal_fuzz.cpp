// The HFS+ volume engine's journal under input-made headers and
// transactions: a journaled volume in memory whose journal header fields
// and ring contents come from the input (checksums made right when the
// input asks), replayed virtually and then for real. Refusals are file
// errors; the walk ends; nothing outside the partition is read or written.

#include <cstring>
#include <memory>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_journal.h"
#include "fuzz/fuzz.h"
#include "testing/fdisk_disks.h"

namespace {

using namespace hfsplus;

constexpr unsigned int kBlock = 4096;
constexpr unsigned int kTotal = 2304;
constexpr unsigned long long kLead = 8;
constexpr unsigned long long kSectors = static_cast<unsigned long long>(kTotal) * kBlock / 512;
constexpr unsigned long long kJournal = 8ull * kBlock;
constexpr unsigned long long kJournalBytes = 8ull << 20;
constexpr unsigned char kGuard = 0xA5;

bool IsFileError(const Common::Error& e) {
  const unsigned int code = e.GetCode();
  return (code >> 16) == 4 || code == 0x102801;
}

unsigned int g_cacheId = 0x155F000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  Testing::MemoryDisk disk(kLead + kSectors + kLead);
  std::vector<unsigned char>& bytes = disk.Data();
  std::memset(bytes.data(), kGuard, kLead * 512);
  std::memset(bytes.data() + (kLead + kSectors) * 512, kGuard, kLead * 512);
  unsigned char* volume = bytes.data() + kLead * 512;

  tHFSPlusVolumeHeader h{};
  h.attributes.Set(kVolumeJournaled | kVolumeUnmounted);
  h.journalInfoBlock.Set(7);
  h.blockSize.Set(kBlock);
  h.totalBlocks.Set(kTotal);
  tJournalInfoBlock info{};
  info.flags.Set(kJournalInFS | ((in.Byte() & 0x0F) == 0 ? kJournalNeedInit : 0));
  info.offset.Set(kJournal);
  info.size.Set(kJournalBytes);
  std::memcpy(volume + 7 * kBlock, &info, sizeof info);

  // Positions near the ring's ends are the interesting ones.
  const unsigned long long ring = kJournalBytes - 512;
  const unsigned long long start = 512 + (static_cast<unsigned long long>(in.Word()) * 512) % ring;
  const unsigned int choice = in.Byte();
  const unsigned long long from = (choice & 1) ? start : kJournalBytes - 512 * (1 + in.Byte() % 16);
  tJournalHeader jh{};
  jh.magic.Set(kJournalHeaderMagic);
  jh.endian.Set(kJournalEndianMark);
  jh.start.Set(from);
  jh.size.Set(kJournalBytes);
  jh.blockListHeaderSize.Set((choice & 2) ? 4096 : 16384);
  jh.journalHeaderSize.Set(512);
  // The rest of the input is written into the ring from the start position;
  // a transaction's block-list checksum is made right when asked.
  const bool fixList = (choice & 4) != 0;
  const unsigned long long endSectors = in.Word();
  unsigned long long at = from;
  std::vector<unsigned char> body;
  while (in.Left() != 0) body.push_back(in.Byte());
  if (fixList && body.size() >= 32) {
    std::memset(body.data() + 8, 0, 4);
    Common::StoreLE32(body.data() + 8, JournalChecksum(std::span<const unsigned char>(body.data(), 32)));
  }
  for (unsigned char b : body) {
    volume[kJournal + at] = b;
    if (++at == kJournalBytes) at = 512;
  }
  const unsigned long long end = (endSectors == 0 ? (at - 512) / 512 : endSectors) * 512 % ring + 512;
  jh.end.Set((choice & 8) ? end : (at % 512 == 0 ? at : end));
  HFSPlusChecksum::CalculateFor(jh);
  std::memcpy(volume + kJournal, &jh, sizeof jh);
  const std::vector<unsigned char> before = bytes;

  for (bool readOnly : {true, false}) {
    try {
      HFSPlusDriver driver(&disk, kLead, kSectors, ++g_cacheId, readOnly);
      driver.SetAllocationBlockSize(kBlock);
      HFSPlusReplayItemsMap remap;
      DriverJournal journal(&driver, h, &remap);
      if (readOnly) {
        if (bytes != before) Fuzz::Fail("a read-only journal changed the disk", __FILE__, __LINE__);
        for (const auto& [home, item] : remap.AllItems()) {
          if (item.Home().Last() >= kSectors || item.Journal().Last() >= kSectors)
            Fuzz::Fail("a replay item outside the partition", __FILE__, __LINE__);
          (void)home;
        }
        continue;
      }
      if (!journal.IsReplayedForReal()) {
        journal.RealReplay();
        journal.InternalFlush();
      }
    } catch (const Common::Error& e) {
      if (!IsFileError(e)) Fuzz::Fail("not a file error", __FILE__, __LINE__);
    }
    for (unsigned long long i = 0; i < kLead * 512; ++i) {
      if (bytes[i] != kGuard || bytes[(kLead + kSectors) * 512 + i] != kGuard)
        Fuzz::Fail("a write outside the partition", __FILE__, __LINE__);
    }
  }
  return 0;
}
