// The JFS resize's edges: a crash-stopped source, 1 KiB blocks, the tail of
// the last inode extent, a cancel, a move whose writes would land on
// source blocks not yet read, and a file with blocks past its size.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "resizer/errors.h"
#include "tests/resizer/jfs/jfs_log_writer.h"
#include "tests/resizer/jfs/jfs_resize_fixture.h"

namespace jfs_resize_edge_test {

using JfsResizeTest::Shell;
using JfsTest::CodeOf;
using JfsTest::Quote;

constexpr unsigned long long kMiB = 1ull << 20;

void ExpectFsckClean(const std::string& image) {
  int status = 0;
  const std::string out = Testing::Capture("jfs_fsck -n -v " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

// Where the fileset's inode `number` lies in the image's first 2 MiB (a
// stamped inode of fileset 16), or 0 when it is not there.
std::size_t FilesetInodeAt(const std::string& path, unsigned int number) {
  const std::vector<unsigned char> bytes = Testing::ReadFile(path, 0, static_cast<std::size_t>(2 * kMiB));
  for (std::size_t at = 512; at + 512 <= bytes.size(); at += 512) {
    const unsigned char* inode = bytes.data() + at;
    if (Common::LoadLE32(inode) != 0 && Common::LoadLE32(inode + 4) == 16 && Common::LoadLE32(inode + 8) == number)
      return at;
  }
  return 0;
}

// Passes everything on, counting writes; sets the cancel flag at the n-th.
class CancelDisk : public Fdisk::SimpleDisk {
 public:
  CancelDisk(Fdisk::SimpleDisk* inner, unsigned int n, bool volatile* cancel)
      : m_inner(inner), m_n(n), m_cancel(cancel) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op == Fdisk::DiskOpWrite && ++m_writes == m_n) *m_cancel = true;
    return m_inner->IoOp(op, start, buffer, count);
  }
  unsigned int Writes() const { return m_writes; }

 private:
  Fdisk::SimpleDisk* m_inner;
  unsigned int m_n;
  bool volatile* m_cancel;
  std::atomic<unsigned int> m_writes = 0;
};

// Fails any write to a sector that still holds source content not read
// since the guard was armed, and counts the reads of guarded sectors
// written since: source content read back after the move wrote over it.
// The destination's own fixed metadata is read back on purpose; its
// sectors are left out of that count (`Own`).
class GuardDisk : public Fdisk::SimpleDisk {
 public:
  explicit GuardDisk(Fdisk::SimpleDisk* inner) : m_inner(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }
  void Guard(unsigned long long first, unsigned long long count) {
    for (unsigned long long s = first; s < first + count; ++s) {
      m_unread.insert(s);
      m_guarded.insert(s);
    }
  }
  void Own(unsigned long long first, unsigned long long count) {
    m_ownFirst = first;
    m_ownEnd = first + count;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op == Fdisk::DiskOpRead) {
      m_unread.erase(m_unread.lower_bound(start), m_unread.lower_bound(start + count));
      for (auto over = m_overwritten.lower_bound(start); over != m_overwritten.end() && *over < start + count; ++over) {
        if (*over >= m_ownFirst && *over < m_ownEnd) continue;
        if (m_staleReads == 0) m_firstStale = *over;
        ++m_staleReads;
        break;
      }
    } else if (op == Fdisk::DiskOpWrite) {
      const auto it = m_unread.lower_bound(start);
      if (it != m_unread.end() && *it < start + count) {
        if (m_refused == 0) m_first = *it;
        ++m_refused;
        return Testing::FdiskInjectedError();
      }
      for (auto w = m_guarded.lower_bound(start); w != m_guarded.end() && *w < start + count; ++w)
        m_overwritten.insert(*w);
    }
    return m_inner->IoOp(op, start, buffer, count);
  }
  unsigned int Refused() const { return m_refused; }
  unsigned long long FirstRefused() const { return m_first; }
  unsigned int StaleReads() const { return m_staleReads; }
  unsigned long long FirstStale() const { return m_firstStale; }

 private:
  unsigned long long m_first = 0, m_firstStale = 0, m_ownFirst = 0, m_ownEnd = 0;
  Fdisk::SimpleDisk* m_inner;
  std::set<unsigned long long> m_unread, m_guarded, m_overwritten;
  unsigned int m_refused = 0, m_staleReads = 0;
};

std::unique_ptr<resizer::JFSProcessor> ReadSource(Fdisk::SimpleDisk* disk, unsigned long long first,
                                                  unsigned long long sectors) {
  auto p = JfsResizeTest::Place(disk, first, sectors);
  EXPECT_EQ(JfsTest::InternalTextOf([&] {
              p->ReadSuperblock();
              p->ReadControlStructures(0, nullptr);
            }),
            "");
  return p;
}

// A resize of `source` onto a new image of `bytes` in `dir` (`other`), or
// over `disk` itself at its start; `text` is the resize's internal error text
// ("" on success).
struct Resized {
  std::string path, text;
  std::unique_ptr<Testing::FileDisk> other;
  std::unique_ptr<resizer::JFSProcessor> target;
  Fdisk::SimpleDisk* disk = nullptr;
};
Resized ResizeOnto(const Testing::TempDir& dir, bool other, const std::string& path, Fdisk::SimpleDisk* disk,
                   unsigned long long bytes, resizer::JFSProcessor& source) {
  Resized r;
  r.path = other ? dir.Join("target.img") : path;
  if (other) {
    Shell("truncate -s " + std::to_string(bytes) + " " + Quote(r.path));
    r.other = JfsTest::OpenDisk(r.path);
  }
  r.disk = other ? r.other.get() : disk;
  r.target = JfsResizeTest::Place(r.disk, 0, bytes / 512);
  r.target->CalculateParameters(JfsResizeTest::Keep(), &source);
  r.text = JfsTest::InternalTextOf([&] { r.target->Resize(&source); });
  return r;
}

// The smallest target at the disk's start, in whole blocks between lo and hi,
// whose parameters the source accepts (hi must be accepted).
unsigned long long SmallestAcceptedTarget(Fdisk::SimpleDisk* disk, resizer::JFSProcessor& source,
                                          unsigned long long lo, unsigned long long hi) {
  while (hi - lo > 8) {
    const unsigned long long mid = (lo + hi) / 2 / 8 * 8;
    auto probe = JfsResizeTest::Place(disk, 0, mid);
    if (CodeOf([&] { probe->CalculateParameters(JfsResizeTest::Keep(), &source); }) == 0)
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

// A volume stopped while mounted, made from two clean volumes without a
// crash, so that every run replays the same log: `after`, with its
// metadata as `before` held it and the log records that lead to `after`
// appended after the log's last record, each of its own committed
// transaction, in the forms the kernel logs: inode images in quarters of
// 128 bytes (the inode map follows them), whole directory and tree pages,
// and block-map updates for the blocks `after` allocated. The maps' own
// pages are left as `before` held them, for the replay to rebuild; file
// data stays as `after` holds it, written before its commit. Returns the
// records logged.
struct CrashStopped {
  unsigned int inodes = 0, pages = 0, allocations = 0;
};
CrashStopped MakeCrashStopped(const std::string& before, const std::string& after, const std::string& out) {
  Shell("cp --sparse=always " + Quote(after) + " " + Quote(out));
  auto afterDisk = JfsTest::OpenDisk(after);
  auto done = JfsTest::Open(afterDisk.get());
  EXPECT_EQ(JfsTest::InternalTextOf([&] { done->ReadControlStructures(0, nullptr); }), "");
  const unsigned long long blocks = done->BlockCount(), logBlock = done->LogAddress();
  EXPECT_EQ(done->BlockSize(), 4096u);
  std::set<unsigned long long> mapPages(done->MapPages().begin(), done->MapPages().end());
  const unsigned long long dmaps = (blocks + 8191) >> 13, bmapPages = dmaps + ((blocks + 8191) >> 23) + 5;
  for (unsigned long long k = 0; k < bmapPages; ++k) mapPages.insert(resizer::jfs::kBlockMapOffset / 4096 + k);
  std::set<unsigned long long> inodePages;
  for (const auto& [first, block] : done->ExtentsByInode())
    for (unsigned long long k = 0; k < 4; ++k) inodePages.insert(block + k);

  const JfsTest::Image image{out}, old{before}, now{after};
  JfsTest::LogWriter log(image, logBlock);
  const unsigned long long logEnd = logBlock + log.Pages();
  constexpr unsigned long long kPrimarySuper = 0x8000 / 4096, kSecondarySuper = 0xF000 / 4096;
  CrashStopped made;
  std::int32_t transaction = 1;
  for (unsigned long long block = 0; block < blocks; ++block) {
    if (block == kPrimarySuper || block == kSecondarySuper || (block >= logBlock && block < logEnd)) continue;
    const std::vector<unsigned char> a = old.Block(block), b = now.Block(block);
    if (a == b) continue;
    if (mapPages.count(block) != 0) {
      image.PutBlock(block, a);
    } else if (inodePages.count(block) != 0) {
      image.PutBlock(block, a);
      for (unsigned int slot = 0; slot < 8; ++slot) {
        if (std::equal(a.begin() + slot * 512, a.begin() + (slot + 1) * 512, b.begin() + slot * 512)) continue;
        std::vector<JfsTest::Segment> quarters;
        for (unsigned int q = 0; q < 4; ++q)
          quarters.push_back({slot * 4 + q, std::vector<unsigned char>(b.begin() + slot * 512 + q * 128,
                                                                       b.begin() + slot * 512 + (q + 1) * 128)});
        log.Append(transaction, 0, 0x0800, JfsTest::LogWriter::Segments(quarters, 128), 16,
                   resizer::jfs::kFilesetMapInode, 0x0001, 7, block, 1);
        log.Commit(transaction++);
        ++made.inodes;
      }
    } else if (done->TreePages().Get(block) || block < resizer::jfs::kBlockMapOffset / 4096) {
      // Directory and tree pages, and the aggregate's own inode pages.
      image.PutBlock(block, a);
      log.Append(transaction, 0, 0x0800, JfsTest::LogWriter::Segments({{0, b}}, 16), 16, 2, 0x0080, 4, block, 1);
      log.Commit(transaction++);
      ++made.pages;
    }
  }
  // The blocks `after` allocated, from the two block maps.
  for (unsigned long long k = 0; k < dmaps; ++k) {
    const unsigned long long page = resizer::jfs::kBlockMapOffset / 4096 + resizer::jfs::DmapPage(k);
    const std::vector<unsigned char> a = old.Block(page), b = now.Block(page);
    for (unsigned long long i = 0; i < 8192 && k * 8192 + i < blocks; ++i) {
      const bool was = resizer::jfs::MapWordItem(Common::LoadLE32(a.data() + 3072 + 4 * (i / 32)), i % 32);
      const bool is = resizer::jfs::MapWordItem(Common::LoadLE32(b.data() + 3072 + 4 * (i / 32)), i % 32);
      if (was == is) continue;
      EXPECT_TRUE(is) << "the tree only adds";
      log.Append(transaction, 0, 0x0008, {}, 16, 2, 0x0010, 1, k * 8192 + i, 1);
      log.Commit(transaction++);
      ++made.allocations;
    }
  }
  log.Finish();
  return made;
}

TEST(JfsResizeEdgesGuest, ACrashStoppedSourceIsCopiedAsReplayedAndNotMovedInPlace) {
  auto& sources = JfsResizeTest::Sources::Get();
  const std::string after = sources.Image("late");
  ASSERT_FALSE(after.empty());
  Testing::TempDir dir;
  const std::string stopped = dir.Join("stopped.img");
  const CrashStopped made = MakeCrashStopped(sources.Before("late"), after, stopped);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_GT(made.inodes, 40u);
  EXPECT_GT(made.pages, 0u);
  EXPECT_GT(made.allocations, 0u);
  const std::string path = JfsResizeTest::Place(dir, "disk.img", stopped, 0, 96 * kMiB);
  auto disk = JfsTest::OpenDisk(path);
  auto source = ReadSource(disk.get(), 0, 64 * kMiB / 512);
  ASSERT_FALSE(source->Overlay().empty()) << "the log holds committed transactions";
  EXPECT_NE(source->State() & 1, 0u) << "left mounted";
  const std::string before = Shell("b2sum < " + Quote(path));

  // In place, the moves would overwrite the log the replayed pages are read
  // from: refused before any write.
  auto grown = JfsResizeTest::Place(disk.get(), 0, 96 * kMiB / 512);
  grown->CalculateParameters(JfsResizeTest::Keep(), source.get());
  EXPECT_EQ(CodeOf([&] { grown->Resize(source.get()); }), 0x70008u);
  EXPECT_EQ(Shell("b2sum < " + Quote(path)), before);

  // Replayed for real on a copy: what jfs_fsck accepts.
  const std::string fixed = dir.Join("fixed.img");
  Shell("cp --sparse=always " + Quote(stopped) + " " + Quote(fixed));
  {
    auto d = JfsTest::OpenDisk(fixed);
    auto r = JfsTest::Open(d.get());
    FormatParameters format;
    ASSERT_EQ(JfsTest::InternalTextOf([&] { r->FixAfterRestore(format); }), "");
  }
  ExpectFsckClean(fixed);

  const std::string targetPath = dir.Join("target.img");
  Shell("truncate -s 80M " + Quote(targetPath));
  auto other = JfsTest::OpenDisk(targetPath);
  source = ReadSource(disk.get(), 0, 64 * kMiB / 512);
  auto target = JfsResizeTest::Place(other.get(), 0, 80 * kMiB / 512);
  target->CalculateParameters(JfsResizeTest::Keep(), source.get());
  ASSERT_EQ(JfsTest::InternalTextOf([&] { target->Resize(source.get()); }), "");
  EXPECT_EQ(target->GetSectorsWritten(), target->ExpectedSectors());
  ExpectFsckClean(targetPath);
  const auto ours = Testing::ComparableListing(Testing::GuestVm::List("jfs", targetPath), true);
  // The reference: the kernel's listing of the clean volume the log leads to.
  const auto theirs = Testing::ComparableListing(sources.Listing("late"), true);
  std::vector<std::string> onlyOurs, onlyTheirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(onlyTheirs));
  EXPECT_TRUE(onlyOurs.empty() && onlyTheirs.empty())
      << "only in the copy: " << ::testing::PrintToString(onlyOurs)
      << "\nonly in the volume the log leads to: " << ::testing::PrintToString(onlyTheirs);
  EXPECT_EQ(Shell("b2sum < " + Quote(path)), before) << "the source is untouched";
}

TEST(JfsResizeEdges, OneKibBlocksCopyAndGrow) {
  Testing::TempDir dir;
  const std::string path = dir.Join("disk.img");
  Shell("truncate -s 64M " + Quote(path));
  auto disk = JfsTest::OpenDisk(path);
  {
    auto made = JfsResizeTest::Place(disk.get(), 0, 32 * kMiB / 512);
    FormatParameters format;
    format.BlockSize = 2;
    made->CalculateParameters(format, nullptr);
    made->Format();
  }
  struct Row {
    const char* what;
    bool other;
    unsigned long long bytes;
  } rows[] = {{"another disk", true, 48 * kMiB}, {"grow in place", false, 64 * kMiB}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto source = ReadSource(disk.get(), 0, 32 * kMiB / 512);
    ASSERT_EQ(source->BlockSize(), 1024u);
    Resized r = ResizeOnto(dir, row.other, path, disk.get(), row.bytes, *source);
    ASSERT_EQ(r.text, "");
    EXPECT_EQ(r.target->GetSectorsWritten(), r.target->ExpectedSectors());
    ExpectFsckClean(r.path);
    EXPECT_EQ(JfsTest::Tune(r.path)["Aggregate size"], std::to_string(r.target->BlockCount() * 2) + " blocks");
    auto back = ReadSource(r.disk, 0, row.bytes / 512);
    EXPECT_EQ(back->BlockCount(), r.target->BlockCount());
    EXPECT_EQ(back->InodeCount() - back->FreeInodeCount(), 4u);
  }
}

TEST(JfsResizeEdges, TheTailOfTheLastInodeExtentIsZeroed) {
  struct Row {
    const char* kind;
    unsigned long long used, extents;
  } rows[] = {{"files60", 64, 2}, {"files61", 65, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const std::string image = JfsResizeTest::Sources::Get().Image(row.kind);
    ASSERT_FALSE(image.empty());
    Testing::TempDir dir;
    const std::string path = JfsResizeTest::Place(dir, "disk.img", image, 0, 64 * kMiB);
    auto disk = JfsTest::OpenDisk(path);
    auto source = ReadSource(disk.get(), 0, 64 * kMiB / 512);
    ASSERT_EQ(source->InodeCount() - source->FreeInodeCount(), row.used);
    const std::string targetPath = dir.Join("target.img");
    // A target full of ones: what the resize leaves as zeros, it wrote.
    Shell("head -c 48M /dev/zero | tr '\\000' '\\377' > " + Quote(targetPath));
    auto other = JfsTest::OpenDisk(targetPath);
    auto target = JfsResizeTest::Place(other.get(), 0, 48 * kMiB / 512);
    target->CalculateParameters(JfsResizeTest::Keep(), source.get());
    ASSERT_EQ(JfsTest::InternalTextOf([&] { target->Resize(source.get()); }), "");
    EXPECT_EQ(target->GetSectorsWritten(), target->ExpectedSectors());
    ExpectFsckClean(targetPath);
    auto back = ReadSource(other.get(), 0, 48 * kMiB / 512);
    ASSERT_EQ(back->ExtentsByInode().size(), row.extents);
    const unsigned long long last = back->ExtentsByInode().rbegin()->second;
    const std::vector<unsigned char> extent = Testing::ReadFile(targetPath, last * 4096, 16384);
    if (row.used == 65) {
      // Block 0 holds inode 64; blocks 1 to 3 were written with zeros.
      EXPECT_TRUE(std::all_of(extent.begin() + 4096, extent.end(), [](unsigned char c) { return c == 0; }));
      EXPECT_EQ(Common::LoadLE32(extent.data() + 8), back->ExtentsByInode().rbegin()->first) << "the 65th inode";
    } else {
      EXPECT_EQ(Common::LoadLE32(extent.data() + 31 * 512 + 8), 63u) << "the last extent is full";
    }
  }
}

TEST(JfsResizeEdges, ACancelAfterSomeWritesIsCanceled) {
  const std::string image = JfsResizeTest::Sources::Get().Filled();
  ASSERT_FALSE(image.empty());
  Testing::TempDir dir;
  const std::string path = JfsResizeTest::Place(dir, "disk.img", image, 0, 64 * kMiB);
  auto disk = JfsTest::OpenDisk(path);
  const std::string targetPath = dir.Join("target.img");
  Shell("truncate -s 80M " + Quote(targetPath));
  auto file = JfsTest::OpenDisk(targetPath);
  for (const unsigned int n : {1u, 40u}) {
    SCOPED_TRACE(n);
    bool volatile cancel = false;
    CancelDisk counting(file.get(), n, &cancel);
    auto source = ReadSource(disk.get(), 0, 64 * kMiB / 512);
    auto target = std::make_unique<resizer::JFSProcessor>();
    target->SetPlacement(&counting, 0, 0, 80 * kMiB / 512, &cancel, nullptr, nullptr, nullptr);
    target->CalculateParameters(JfsResizeTest::Keep(), source.get());
    EXPECT_EQ(CodeOf([&] { target->Resize(source.get()); }), 0x70022u);
    EXPECT_GE(counting.Writes(), n);
  }
}

// A move to a later start: the destination's first inode extent lies over
// source data. Every write to a source sector not yet read fails.
TEST(JfsResizeEdgesGuest, AMoveNeverOverwritesSourceBlocksBeforeReadingThem) {
  const std::string image = JfsResizeTest::Sources::Get().Filled();
  ASSERT_FALSE(image.empty());
  for (const unsigned long long shift : {5ull, 12ull, 300ull}) {
    SCOPED_TRACE(shift);
    Testing::TempDir dir;
    const std::string path = JfsResizeTest::Place(dir, "disk.img", image, kMiB, 72 * kMiB);
    auto file = JfsTest::OpenDisk(path);
    GuardDisk guard(file.get());
    auto source = ReadSource(&guard, kMiB / 512, 64 * kMiB / 512);
    auto target = JfsResizeTest::Place(&guard, kMiB / 512 + shift * 8, 64 * kMiB / 512);
    target->CalculateParameters(JfsResizeTest::Keep(), source.get());
    guard.Own(target->GetFirstSector(), target->FirstAfterMetadata() * 8);
    // Content must be read before its sectors are written (the inode map's
    // pages and the inode extents are in memory or read first).
    std::set<unsigned long long> metadata(source->MapPages().begin(), source->MapPages().end());
    for (const auto& [b, n] : source->ExtentsByBlock())
      for (unsigned long long k = 0; k < 4; ++k) metadata.insert(b + k);
    for (unsigned long long b = source->DataStart(); b < source->BlockCount(); ++b)
      if (source->UsedBlocks().Get(b) && metadata.count(b) == 0) guard.Guard(kMiB / 512 + b * 8, 8);
    const std::string failure = JfsTest::InternalTextOf([&] { target->Resize(source.get()); });
    ASSERT_EQ(guard.Refused(), 0u) << "source block " << (guard.FirstRefused() - kMiB / 512) / 8 << ", data from "
                                   << source->DataStart();
    EXPECT_EQ(guard.StaleReads(), 0u) << "source block " << (guard.FirstStale() - kMiB / 512) / 8
                                      << " read after it was overwritten";
    ASSERT_EQ(failure, "");
    const std::string alone = dir.Join("alone.img");
    Shell("dd if=" + Quote(path) + " of=" + Quote(alone) +
          " bs=4096 skip=" + std::to_string(target->GetFirstSector() / 8) +
          " count=" + std::to_string(target->GetFSSectors() / 8) + " status=none");
    ExpectFsckClean(alone);
    if (shift == 300) {
      EXPECT_EQ(Testing::ComparableListing(Testing::GuestVm::List("jfs", alone), true),
                Testing::ComparableListing(JfsResizeTest::Sources::Get().Listing(), true));
    }
  }
}

}  // namespace

namespace jfs_resize_edge_test {

// The smallest target the estimate accepts, in place: the dry run's pages
// fit, and the shrunk volume is whole.
TEST(JfsResizeEdges, TheSmallestAcceptedTargetTakesTheVolume) {
  const std::string image = JfsResizeTest::Sources::Get().Filled();
  ASSERT_FALSE(image.empty());
  Testing::TempDir dir;
  const std::string path = JfsResizeTest::Place(dir, "disk.img", image, 0, 64 * kMiB);
  auto disk = JfsTest::OpenDisk(path);
  auto source = ReadSource(disk.get(), 0, 64 * kMiB / 512);
  const unsigned long long hi = SmallestAcceptedTarget(disk.get(), *source, 8 * kMiB / 512, 64 * kMiB / 512);
  auto target = JfsResizeTest::Place(disk.get(), 0, hi);
  ASSERT_EQ(JfsTest::InternalTextOf([&] { target->CalculateParameters(JfsResizeTest::Keep(), source.get()); }), "");
  ASSERT_EQ(JfsTest::InternalTextOf([&] { target->Resize(source.get()); }), "");
  EXPECT_EQ(target->GetSectorsWritten(), target->ExpectedSectors());
  const std::string alone = dir.Join("alone.img");
  Shell("dd if=" + Quote(path) + " of=" + Quote(alone) +
        " bs=4096 count=" + std::to_string(target->GetFSSectors() / 8) + " status=none");
  ExpectFsckClean(alone);
}

}  // namespace

namespace jfs_resize_edge_test {

// Fails every write and counts the attempts: how far a resize gets before
// its first write.
class ReadOnlyDisk : public Fdisk::SimpleDisk {
 public:
  explicit ReadOnlyDisk(Fdisk::SimpleDisk* inner) : m_inner(inner) {
    m_sectorSize = inner->GetSectorSize();
    m_maxAbsSector = inner->GetMaxAbsSector();
    m_maxLocus = inner->GetMaxLocus();
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead) {
      ++m_writes;
      return Testing::FdiskInjectedError();
    }
    return m_inner->IoOp(op, start, buffer, count);
  }
  unsigned int Writes() const { return m_writes; }

 private:
  Fdisk::SimpleDisk* m_inner;
  std::atomic<unsigned int> m_writes = 0;
};

// The inode `number` of a volume that starts at byte 0 of `image`.
std::vector<unsigned char> InodeOf(const std::string& image, const resizer::JFSProcessor& p,
                                   unsigned long long number) {
  const auto it = p.ExtentsByInode().find(number / 32 * 32);
  if (it == p.ExtentsByInode().end()) return {};
  return Testing::ReadFile(image, it->second * p.BlockSize() + number % 32 * 512, 512);
}

// Every regular file of the target keeps the size of its tree's root (byte
// 244) and what lies above the root's slots: the inline attributes of a
// ten-slot root, which the descriptor at byte 104 names. Both images hold
// the volume from byte 0.
void ExpectInlineAttributesKept(const std::string& sourceImage, const std::vector<Testing::GuestFile>& sourceFiles,
                                const std::string& targetImage, const std::vector<Testing::GuestFile>& targetFiles) {
  auto sourceDisk = JfsTest::OpenDisk(sourceImage), targetDisk = JfsTest::OpenDisk(targetImage);
  auto source = JfsTest::Open(sourceDisk.get()), target = JfsTest::Open(targetDisk.get());
  ASSERT_EQ(JfsTest::InternalTextOf([&] {
              source->ReadControlStructures(0, nullptr);
              target->ReadControlStructures(0, nullptr);
            }),
            "");
  std::map<std::string, unsigned long long> targetInodes;
  for (const auto& f : targetFiles) targetInodes[f.path] = f.inode;
  unsigned int inlineSeen = 0;
  for (const auto& f : sourceFiles) {
    if (f.kind != "regular file") continue;
    SCOPED_TRACE(f.path);
    ASSERT_EQ(targetInodes.count(f.path), 1u);
    const std::vector<unsigned char> before = InodeOf(sourceImage, *source, f.inode);
    const std::vector<unsigned char> after = InodeOf(targetImage, *target, targetInodes[f.path]);
    ASSERT_EQ(before.size(), 512u);
    ASSERT_EQ(after.size(), 512u);
    const unsigned int slots = Common::LoadLE16(before.data() + 244);
    ASSERT_LE(slots, 18u);
    EXPECT_EQ(Common::LoadLE16(after.data() + 244), slots) << "root slots";
    EXPECT_TRUE(std::equal(before.begin() + 104, before.begin() + 120, after.begin() + 104)) << "attribute descriptor";
    EXPECT_TRUE(std::equal(before.begin() + 224 + 16 * slots, before.end(), after.begin() + 224 + 16 * slots))
        << "what lies above the root";
    if (slots == 10 && (before[104] & 0x40) != 0) ++inlineSeen;
  }
  EXPECT_GE(inlineSeen, JfsResizeTest::Sources::kScatteredFiles) << "files with inline attributes in the source";
}

// The scattered source's files lie whole above a region where every other
// block is free. A shrink packs them into those single blocks: each becomes
// a run of one-block extents that needs a tree page the source never had,
// while the parameters' estimate counts tree pages only for the data as a
// whole. The smallest target it accepts holds every block but not those
// pages; the resize refuses it before writing anything, and a target one
// block larger than the largest refused one takes the volume whole.
TEST(JfsResizeEdgesGuest, ATargetWithoutRoomForTheNewTreePagesIsRefusedBeforeAnyWrite) {
  using JfsResizeTest::Sources;
  const std::string refusal = "Internal error: Resize canceled: try JFS defragfs tool first";
  const std::string image = Sources::Get().Image("scattered");
  ASSERT_FALSE(image.empty());
  Testing::TempDir dir;
  const unsigned long long whole = 32 * kMiB / 512;
  const std::string path = JfsResizeTest::Place(dir, "disk.img", image, 0, 32 * kMiB);
  auto file = JfsTest::OpenDisk(path);
  ReadOnlyDisk readOnly(file.get());

  // The smallest target the parameters accept, in whole blocks.
  unsigned long long smallest = 0;
  {
    auto source = ReadSource(file.get(), 0, whole);
    smallest = SmallestAcceptedTarget(file.get(), *source, 16 * kMiB / 512, whole);
  }

  // The plan there: every moving block finds a free place, the new pages
  // do not.
  {
    auto source = ReadSource(file.get(), 0, whole);
    auto target = JfsResizeTest::Place(file.get(), 0, smallest);
    target->CalculateParameters(JfsResizeTest::Keep(), source.get());
    ASSERT_EQ(JfsTest::InternalTextOf([&] {
                source->PrepareResize(*target);
                source->CalculatePages();
              }),
              "");
    EXPECT_GE(source->NewPages(), Sources::kScatteredFiles) << "a page for every file packed into holes";
    ASSERT_GE(source->FreeSlotCount(), source->MovedBlockCount()) << "every moving block has a place";
    EXPECT_LT(source->FreeSlotCount() - source->MovedBlockCount(),
              source->CountUnmappedPages(~0ull) + source->PagesToAllocate())
        << "but not every new page";
    source->ReleaseResize();
  }

  // Refused on the disk itself: nothing written, the image as it was.
  const std::string before = Shell("b2sum < " + Quote(path));
  {
    auto source = ReadSource(file.get(), 0, whole);
    auto target = JfsResizeTest::Place(file.get(), 0, smallest);
    target->CalculateParameters(JfsResizeTest::Keep(), source.get());
    EXPECT_EQ(JfsTest::InternalTextOf([&] { target->Resize(source.get()); }), refusal);
    EXPECT_EQ(target->GetSectorsWritten(), 0u);
    EXPECT_EQ(Shell("b2sum < " + Quote(path)), before);
  }

  // Where the room begins: "" for a resize that got as far as its first
  // write, its error otherwise (a refusal tries no write).
  auto attempt = [&](unsigned long long sectors) {
    auto source = ReadSource(&readOnly, 0, whole);
    auto target = JfsResizeTest::Place(&readOnly, 0, sectors);
    const std::string calculated =
        JfsTest::InternalTextOf([&] { target->CalculateParameters(JfsResizeTest::Keep(), source.get()); });
    if (!calculated.empty()) return "parameters: " + calculated;
    const unsigned int writes = readOnly.Writes();
    const std::string text = JfsTest::InternalTextOf([&] { target->Resize(source.get()); });
    return readOnly.Writes() != writes ? std::string() : text;
  };
  unsigned long long lo = smallest, hi = whole;
  ASSERT_EQ(attempt(lo), refusal);
  ASSERT_EQ(attempt(hi), "");
  while (hi - lo > 8) {
    const unsigned long long mid = (lo + hi) / 2 / 8 * 8;
    const std::string text = attempt(mid);
    ASSERT_TRUE(text.empty() || text == refusal) << mid << " sectors: " << text;
    (text.empty() ? hi : lo) = mid;
  }
  EXPECT_EQ(Shell("b2sum < " + Quote(path)), before);

  // One block more: the same shrink takes the volume whole, its packed
  // files with trees of their own.
  auto source = ReadSource(file.get(), 0, whole);
  const unsigned long long sourcePages = source->XtreeInternalPages();
  auto target = JfsResizeTest::Place(file.get(), 0, hi);
  target->CalculateParameters(JfsResizeTest::Keep(), source.get());
  ASSERT_EQ(JfsTest::InternalTextOf([&] { target->Resize(source.get()); }), "");
  EXPECT_EQ(target->GetSectorsWritten(), target->ExpectedSectors());
  const std::string alone = dir.Join("alone.img");
  Shell("dd if=" + Quote(path) + " of=" + Quote(alone) +
        " bs=4096 count=" + std::to_string(target->GetFSSectors() / 8) + " status=none");
  ExpectFsckClean(alone);
  EXPECT_EQ(JfsTest::Tune(alone)["Aggregate size"], std::to_string(target->BlockCount() * 8) + " blocks");
  auto aloneDisk = JfsTest::OpenDisk(alone);
  auto back = ReadSource(aloneDisk.get(), 0, target->GetFSSectors());
  EXPECT_GT(back->XtreeInternalPages(), sourcePages + Sources::kScatteredFiles / 2)
      << "most packed files have a tree page of their own";
  const auto listing = Testing::GuestVm::List("jfs", alone);
  EXPECT_EQ(Testing::ComparableListing(listing, true),
            Testing::ComparableListing(Sources::Get().Listing("scattered"), true));
  ExpectInlineAttributesKept(image, Sources::Get().Listing("scattered"), alone, listing);
}

// A rebuilt file tree keeps the size of the root it replaces: the kernel
// makes a file's root with ten slots and keeps the inode's last eight slots
// for inline attributes. Copied, every file keeps one extent in its root;
// shrunk, the files above the new end are packed into holes and get more
// extents than ten slots hold.
TEST(JfsResizeEdgesGuest, RebuiltFileTreesKeepTheInlineAttributes) {
  using JfsResizeTest::Sources;
  const std::string image = Sources::Get().Image("scattered");
  ASSERT_FALSE(image.empty());
  struct Row {
    const char* what;
    bool other;
    unsigned long long bytes;
  } rows[] = {{"another disk", true, 32 * kMiB}, {"shrink in place", false, 24 * kMiB}};
  // Both targets are made first and the guest lists them in one boot.
  std::vector<std::unique_ptr<Testing::TempDir>> dirs;
  std::vector<std::string> alone;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    dirs.push_back(std::make_unique<Testing::TempDir>());
    const Testing::TempDir& dir = *dirs.back();
    const std::string path = JfsResizeTest::Place(dir, "disk.img", image, 0, 32 * kMiB);
    auto disk = JfsTest::OpenDisk(path);
    auto source = ReadSource(disk.get(), 0, 32 * kMiB / 512);
    Resized r = ResizeOnto(dir, row.other, path, disk.get(), row.bytes, *source);
    ASSERT_EQ(r.text, "");
    EXPECT_EQ(r.target->GetSectorsWritten(), r.target->ExpectedSectors());
    alone.push_back(dir.Join("alone.img"));
    Shell("dd if=" + Quote(r.path) + " of=" + Quote(alone.back()) +
          " bs=4096 count=" + std::to_string(r.target->GetFSSectors() / 8) + " status=none");
    ExpectFsckClean(alone.back());
  }
  const auto listings = Testing::GuestVm::ListEach("jfs", alone);
  for (std::size_t i = 0; i < alone.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(Testing::ComparableListing(listings[i], true),
              Testing::ComparableListing(Sources::Get().Listing("scattered"), true));
    ExpectInlineAttributesKept(image, Sources::Get().Listing("scattered"), alone[i], listings[i]);
  }
}

// The fileset's inode 3 with no mode and no links, which jfs_fsck takes:
// still the file system's own, in use and copied, never a free number for
// another inode.
// The inodes' stamp is the aggregate fileset inode's (byte 0 of aggregate
// inode 16), not the superblock's time (byte 88): a source whose two differ
// is sound, and its copy, onto another disk or grown in place, keeps the
// stamp its inodes carry.
TEST(JfsResizeEdges, TheTargetKeepsTheSourcesInodeStampWhateverTheSuperblocksTime) {
  constexpr unsigned long long kStampAt = 0xB000 + 16 * 512;
  for (const bool other : {true, false}) {
    SCOPED_TRACE(other ? "another disk" : "grown in place");
    Testing::TempDir dir;
    const std::string path = JfsTest::MakeImage(dir, "disk.img", 32 * kMiB);
    const std::vector<unsigned char> stamp = Testing::ReadFile(path, kStampAt, 4);
    ASSERT_EQ(stamp.size(), 4u);
    const unsigned int sourceStamp = Common::LoadLE32(stamp.data());
    for (const unsigned long long superblock : {0x8000ull, 0xF000ull}) {
      std::vector<unsigned char> time(4);
      Common::StoreLE32(time.data(), sourceStamp + 1);
      Testing::WriteFile(path, superblock + 88, time);
    }
    ExpectFsckClean(path);
    Shell("truncate -s 48M " + Quote(path));
    auto disk = JfsTest::OpenDisk(path);
    auto source = ReadSource(disk.get(), 0, 32 * kMiB / 512);
    Resized r = ResizeOnto(dir, other, path, disk.get(), 48 * kMiB, *source);
    ASSERT_EQ(r.text, "");
    ExpectFsckClean(r.path);
    EXPECT_EQ(Testing::ReadFile(r.path, kStampAt, 4), stamp);
  }
}

TEST(JfsResizeEdges, AReservedInodeWithoutAModeStaysInUseAndIsCopied) {
  Testing::TempDir dir;
  const std::string path = JfsTest::MakeImage(dir, "disk.img", 32 * kMiB);
  const std::size_t at = FilesetInodeAt(path, 3);
  ASSERT_NE(at, 0u) << "no fileset inode 3";
  std::vector<unsigned char> cleared = Testing::ReadFile(path, at, 512);
  JfsTest::Put32(cleared, 40, 0);  // links
  JfsTest::Put32(cleared, 52, 0);  // mode
  Testing::WriteFile(path, at, cleared);
  ExpectFsckClean(path);

  auto disk = JfsTest::OpenDisk(path);
  auto source = ReadSource(disk.get(), 0, 32 * kMiB / 512);
  EXPECT_EQ(source->InodeCount() - source->FreeInodeCount(), 4u);
  Resized r = ResizeOnto(dir, true, path, disk.get(), 48 * kMiB, *source);
  ASSERT_EQ(r.text, "");
  ExpectFsckClean(r.path);
  auto back = ReadSource(r.other.get(), 0, 48 * kMiB / 512);
  EXPECT_EQ(back->InodeCount() - back->FreeInodeCount(), 4u);
}

// The check takes the fileset's own inodes 0, 1 and 3 whatever they hold
// and claims none of their blocks; an attribute extent one of them names
// (here past the volume) is never followed: the copy failed with the
// internal error of a block it could not place.
TEST(JfsResizeEdges, AReservedInodesAttributeExtentIsNotFollowed) {
  for (unsigned int number : {0u, 1u, 3u}) {
    SCOPED_TRACE(number);
    Testing::TempDir dir;
    const std::string path = JfsTest::MakeImage(dir, "disk.img", 32 * kMiB);
    const std::size_t at = FilesetInodeAt(path, number);
    ASSERT_NE(at, 0u) << "no fileset inode " << number;
    std::vector<unsigned char> named = Testing::ReadFile(path, at, 512);
    named[104] = resizer::jfs::kDataExtent;
    JfsTest::Put32(named, 108, 4096);       // the attributes' size
    JfsTest::Put32(named, 112, 1);          // one block,
    JfsTest::Put32(named, 116, 0xFFFFF0);   // at a block past the volume
    Testing::WriteFile(path, at, named);

    auto disk = JfsTest::OpenDisk(path);
    auto source = ReadSource(disk.get(), 0, 32 * kMiB / 512);
    Resized r = ResizeOnto(dir, true, path, disk.get(), 48 * kMiB, *source);
    ASSERT_EQ(r.text, "");
    ExpectFsckClean(r.path);
  }
}

// A file's extents end at its size: one whose tree holds blocks past it is
// refused by the check, exactly where jfs_fsck refuses it. A file of size 0
// holding blocks was taken, and a move to an earlier start left its tree
// naming the blocks' old places, another object's by then.
TEST(JfsResizeEdgesGuest, AFileWithBlocksPastItsSizeIsRefusedLikeJfsFsckDoes) {
  auto& sources = JfsResizeTest::Sources::Get();
  const std::string late = sources.Image("late");
  ASSERT_FALSE(late.empty());
  unsigned long long number = 0;
  for (const auto& f : sources.Listing("late"))
    if (f.path == "five-blocks") number = f.inode;
  ASSERT_NE(number, 0u);
  constexpr unsigned long long kSourceAt = kMiB + 40 * 4096 * 8;
  std::size_t at = 0;
  {
    auto disk = JfsTest::OpenDisk(late);
    auto p = ReadSource(disk.get(), 0, 64 * kMiB / 512);
    const auto it = p->ExtentsByInode().find(number / 32 * 32);
    ASSERT_NE(it, p->ExtentsByInode().end());
    at = static_cast<std::size_t>(it->second * 4096 + number % 32 * 512);
  }
  // 20,000 bytes in five blocks: a size of four blocks or less leaves the
  // fifth past the end; a larger one is a sparse tail.
  const struct {
    unsigned long long size;
    bool damaged;
  } kRows[] = {{0, true}, {1, true}, {16384, true}, {16385, false}, {20000, false}, {1ull << 30, false}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.size);
    Testing::TempDir dir;
    const std::string path = JfsResizeTest::Place(dir, "disk.img", late, kSourceAt, 72 * kMiB);
    const std::size_t inodeAt = at + static_cast<std::size_t>(kSourceAt);
    std::vector<unsigned char> inode = Testing::ReadFile(path, inodeAt, 512);
    ASSERT_EQ(Common::LoadLE32(inode.data() + 8), number);
    ASSERT_EQ(Common::LoadLE64(inode.data() + 32), 5u) << "the file's blocks";
    JfsTest::Put64(inode, 24, row.size);
    Testing::WriteFile(path, inodeAt, inode);
    const std::string alone = dir.Join("source.img");
    Shell("dd if=" + Quote(path) + " of=" + Quote(alone) + " bs=4096 skip=" + std::to_string(kSourceAt / 4096) +
          " count=" + std::to_string(64 * kMiB / 4096) + " status=none");
    int status = 0;
    Testing::Capture("jfs_fsck -n " + Quote(alone) + " 2>&1", &status);
    EXPECT_EQ(status != 0, row.damaged) << "jfs_fsck's verdict";

    auto disk = JfsTest::OpenDisk(path);
    auto source = JfsResizeTest::Place(disk.get(), kSourceAt / 512, 64 * kMiB / 512);
    const unsigned int code = CodeOf([&] {
      source->ReadSuperblock();
      source->ReadControlStructures(0, nullptr);
    });
    if (row.damaged) {
      EXPECT_EQ(code, resizer::CorruptInode::kCode);
      continue;
    }
    ASSERT_EQ(code, 0u);
    // Moved to an earlier start, every block takes a new number.
    auto target = JfsResizeTest::Place(disk.get(), kMiB / 512, 64 * kMiB / 512);
    target->CalculateParameters(JfsResizeTest::Keep(), source.get());
    ASSERT_EQ(JfsTest::InternalTextOf([&] { target->Resize(source.get()); }), "");
    const std::string moved = dir.Join("moved.img");
    Shell("dd if=" + Quote(path) + " of=" + Quote(moved) + " bs=4096 skip=" +
          std::to_string(target->GetFirstSector() / 8) + " count=" + std::to_string(target->GetFSSectors() / 8) +
          " status=none");
    ExpectFsckClean(moved);
  }
}

}  // namespace
