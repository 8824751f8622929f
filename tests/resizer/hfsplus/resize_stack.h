#pragma once

// The editing stack of a resize over real volumes, for the tests (the
// driver builds the same): the manipulator, the allocation file, the
// extents overflow tree, the journal files, the catalog, the attributes
// tree and the startup file, in the driver's order. Over one volume it is
// the stack a label change builds (the volume is its own source and target,
// nothing moves); over a planned copy the target's geometry comes from
// CalculateParameters with the source.
//
// Also: what a walk left, read back from the trees in memory, and the
// source image made whole again after an in-place shrink (new allocation
// bits and free count), so the tools can read it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/hfsplus/allocation_file.h"
#include "resizer/hfsplus/attributes_file.h"
#include "resizer/hfsplus/catalog_file.h"
#include "resizer/hfsplus/extents_overflow_file.h"
#include "resizer/hfsplus/journal_metadata_file.h"

namespace HfsStack {

using resizer::HFSPlusProcessor;
using resizer::HFSPlusRawVolumeManipulator;
using resizer::VolumeState;
using resizer::hfsplus::RelocatedAllocationFile;
using resizer::hfsplus::RelocatedAttributesFile;
using resizer::hfsplus::BlockRange;
using resizer::hfsplus::RelocatedCatalogFile;
using resizer::hfsplus::ExtentsDescriptorArray;
using resizer::hfsplus::RelocatedExtentsOverflowFile;
using resizer::hfsplus::JournalSpecialFile;
using resizer::hfsplus::EditorNodeBlock;
using resizer::hfsplus::RelocatedSpecialFile;
using resizer::hfsplus::StartupFile;

struct Stack {
  // The forks the resize produces start as the source's.
  explicit Stack(HFSPlusProcessor& s, HFSPlusProcessor& t) : source(s), target(t) {
    allocationFork = s.allocationFork;
    extentsFork = s.extentsFork;
    catalogFork = s.catalogFork;
    attributesFork = s.attributesFork;
    startupFork = s.startupFork;
    infoFork = s.journalInfoFork;
    journalFork = s.journalBufferFork;
    s.LoadBitmap(bitmap, false);
    m = std::make_unique<HFSPlusRawVolumeManipulator>(s, t);
    allocation = std::make_unique<RelocatedAllocationFile>(*m, allocationFork, bitmap, m->SrcBlockCount(), m->DestBlockCount());
    journal = std::make_unique<JournalSpecialFile>(s.journalInfoFileId, infoFork, s.journalBufferFileId, journalFork,
                                                   *m, *allocation, t.Log());
    extents = std::make_unique<RelocatedExtentsOverflowFile>(*m, *allocation, extentsFork, s.extentsMeta.nodeSize);
    catalog = std::make_unique<RelocatedCatalogFile>(*m, *allocation, *extents, *journal, catalogFork, s.catalogMeta.nodeSize);
    attributes = std::make_unique<RelocatedAttributesFile>(*m, *allocation, *extents, attributesFork,
                                                  static_cast<unsigned short>(s.attributesMeta.nodeSize));
    startup = std::make_unique<StartupFile>(*m, *allocation, startupFork);
    for (RelocatedSpecialFile* f : Others()) extents->ExtentsForFile(*f);
  }

  // The label change's stack: `p` is both volumes, all of it shared.
  static std::unique_ptr<Stack> OverOneVolume(HFSPlusProcessor& p) {
    p.overlapStart = static_cast<unsigned int>(p.BytesToBlocks(1536));
    p.overlapEnd = static_cast<unsigned int>(p.GetBlockCount());
    auto stack = std::make_unique<Stack>(p, p);
    for (RelocatedSpecialFile* f : stack->All()) {
      f->working = f->current;
      f->destination = f->current;
      f->workingCopyMade = 1;
    }
    // The allocation file is written from its whole blocks: the loaded
    // bits, then zeros.
    resizer::Bitmap& target = stack->allocation->targetBitmap;
    const unsigned long long bytes = std::min<unsigned long long>((stack->bitmap.Count() + 7) / 8, (target.Count() + 7) / 8);
    std::memcpy(target.Bits(), stack->bitmap.Bits(), bytes);
    return stack;
  }

  std::vector<RelocatedSpecialFile*> Others() { return {allocation.get(), &journal->infoBlockFile, &journal->journalBufferFile, startup.get()}; }
  std::vector<RelocatedSpecialFile*> All() {
    return {allocation.get(), &journal->infoBlockFile, &journal->journalBufferFile, extents.get(), catalog.get(),
            attributes.get(), startup.get()};
  }

  // The B-tree files keep their place as their working copy (the driver may
  // choose another; the walks do not care).
  void WorkInPlace() {
    for (RelocatedSpecialFile* f : All()) {
      f->working = f->current;
      f->workingCopyMade = 1;
    }
  }

  // The working copies where the allocation file puts them.
  void PlaceWorkingCopies() {
    for (RelocatedSpecialFile* f : {static_cast<RelocatedSpecialFile*>(extents.get()), static_cast<RelocatedSpecialFile*>(catalog.get()),
                           static_cast<RelocatedSpecialFile*>(attributes.get()), static_cast<RelocatedSpecialFile*>(startup.get())}) {
      allocation->DefineWorkingPlaceFor(*f);
      f->MakeWorkingCopy();
    }
    for (RelocatedSpecialFile* f : {static_cast<RelocatedSpecialFile*>(&journal->infoBlockFile),
                           static_cast<RelocatedSpecialFile*>(&journal->journalBufferFile)}) {
      f->working = f->current;
      f->workingCopyMade = 1;
    }
  }

  void Walk() {
    catalog->PrepareUserDataForMovingAndCorrectBTree();
    attributes->PrepareUserDataForMovingAndCorrectBTree();
    extents->Flush();
    catalog->Flush();
    attributes->Flush();
  }

  HFSPlusProcessor& source;
  HFSPlusProcessor& target;
  ::hfsplus::tHFSPlusForkData allocationFork{}, extentsFork{}, catalogFork{}, attributesFork{}, startupFork{},
      infoFork{}, journalFork{};
  resizer::Bitmap bitmap;
  std::unique_ptr<HFSPlusRawVolumeManipulator> m;
  std::unique_ptr<RelocatedAllocationFile> allocation;
  std::unique_ptr<JournalSpecialFile> journal;
  std::unique_ptr<RelocatedExtentsOverflowFile> extents;
  std::unique_ptr<RelocatedCatalogFile> catalog;
  std::unique_ptr<RelocatedAttributesFile> attributes;
  std::unique_ptr<StartupFile> startup;
};

struct Fork {
  unsigned int fileId = 0;
  unsigned char forkType = 0;
  unsigned long long logicalSize = 0;
  unsigned int totalBlocks = 0;
  std::vector<std::pair<unsigned int, unsigned int>> extents;  // (start, count), inline then overflow
};

// Every non-empty fork of every file record, with its overflow extents, as
// the trees in memory hold them now.
inline std::vector<Fork> ForksOf(Stack& s) {
  std::vector<Fork> out;
  std::vector<std::pair<unsigned int, ::hfsplus::tHFSPlusCatalogFile>> files;
  s.catalog->ForEachLeafNode(resizer::hfsplus::kDamagedCatalogFile, [&](unsigned int n) {
    EditorNodeBlock& b = s.catalog->Node(n);
    for (unsigned short i = 0; i < b.NumRecords(); ++i) {
      const unsigned short at = b.DataOffset(i);
      if (Common::LoadBE16(b.NodeRecord(i) + at) != ::hfsplus::kFileRecord) continue;
      ::hfsplus::tHFSPlusCatalogFile file{};
      std::memcpy(&file, b.NodeRecord(i) + at, sizeof file);
      files.emplace_back(file.fileID.Get(), file);
    }
  });
  for (auto& [id, file] : files) {
    for (const unsigned char type : {::hfsplus::kDataFork, ::hfsplus::kResourceFork}) {
      const ::hfsplus::tHFSPlusForkData& f = type == ::hfsplus::kDataFork ? file.dataFork : file.resourceFork;
      if (f.totalBlocks.Get() == 0) continue;
      Fork fork;
      fork.fileId = id;
      fork.forkType = type;
      fork.logicalSize = f.logicalSize.Get();
      fork.totalBlocks = f.totalBlocks.Get();
      ExtentsDescriptorArray list;
      list.SetState(VolumeState::kPast);
      list.Add(f.extents.extent, 8);
      if (RelocatedSpecialFile::IsForkHasMoreThanEightExtents(f)) s.extents->ExtentsForFile(id, type, list);
      for (unsigned int i = 0; i < list.Count(); ++i) fork.extents.emplace_back(list.Run(i).first, list.Run(i).Length());
      out.push_back(fork);
    }
  }
  return out;
}

inline unsigned long long BlocksOf(const Fork& f) {
  unsigned long long n = 0;
  for (const auto& e : f.extents) n += e.second;
  return n;
}

// The allocation file of the image (one or more inline extents) rewritten
// with `used`, bit-reversed as on disk, and the headers' free count to
// match.
inline void RewriteAllocation(const std::string& image, HFSPlusProcessor& p, const resizer::Bitmap& used) {
  const int fd = ::open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const unsigned long long blockBytes = p.BlockSize();
  const unsigned long long volumeStart = p.GetFirstSector() * p.GetSectorSize();
  unsigned long long byte = 0, set = 0;
  const unsigned long long blocks = p.GetBlockCount();
  for (unsigned long long b = 0; b < blocks; ++b)
    if (used.Count() > b && (used.Bits()[b / 8] >> (b % 8) & 1) != 0) ++set;
  for (const ::hfsplus::tHFSPlusExtentDescriptor& e : p.allocationFork.extents.extent) {
    for (unsigned int k = 0; k < e.blockCount.Get(); ++k) {
      std::vector<unsigned char> bytes(blockBytes, 0);
      for (unsigned long long i = 0; i < blockBytes; ++i, ++byte) {
        unsigned char v = 0;
        for (int bit = 0; bit < 8; ++bit) {
          const unsigned long long n = byte * 8 + bit;
          if (n < blocks && n < used.Count() && (used.Bits()[n / 8] >> (n % 8) & 1) != 0) v |= 0x80 >> bit;
        }
        bytes[i] = v;
      }
      const unsigned long long at = volumeStart + (static_cast<unsigned long long>(e.startBlock.Get()) + k) * blockBytes;
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    }
  }
  unsigned char word[4];
  Common::StoreBE32(word, static_cast<unsigned int>(blocks - set));
  const unsigned long long headers[2] = {volumeStart + 1024,
                                          volumeStart + p.GetFSSectors() * p.GetSectorSize() - 1024};
  for (const unsigned long long h : headers)
    ASSERT_EQ(::pwrite(fd, word, 4, static_cast<off_t>(h + offsetof(::hfsplus::tHFSPlusVolumeHeader, freeBlocks))), 4);
  ::close(fd);
}

// The driver's count of a source: the header blocks and every special
// file's blocks marked in a target bitmap of the source's size, the user
// blocks counted against it.
struct Counts {
  unsigned long long special = 0;  // the seven special files (and bad blocks)
  unsigned long long headers = 0;  // the first and last blocks the headers take
  unsigned long long user = 0;
  unsigned long long free = 0;     // CountFreeSpace of the source
};

inline Counts CountSource(Stack& s) {
  Counts c;
  RelocatedAllocationFile& a = *s.allocation;
  a.SizeTargetBitmap(a.sourceAllocationBlocks, VolumeState::kPast);
  const unsigned long long blocks = s.m->SrcBlockCount();
  const unsigned long long h = s.m->VolumeHeaderBlockCount(), tail = s.source.BytesToBlocks(1024);
  a.targetBitmap.SetRange(0, h, true);
  a.targetBitmap.SetRange(blocks - tail, blocks, true);
  c.headers = resizer::SimpleCount(a.targetBitmap, 0, blocks);
  for (RelocatedSpecialFile* f : s.All()) a.CountBlocksFor(*f);
  c.special = resizer::SimpleCount(a.targetBitmap, 0, blocks) - c.headers;
  c.user = a.CountUserBlocks(0, static_cast<unsigned int>(blocks));
  c.free = a.CountFreeSpace(VolumeState::kPast);
  return c;
}

// What a label change writes last (the volume header and its copy): the
// special files' forks, which growth may have changed, and the free count
// of the allocation file it wrote.
inline void WriteHeaders(const std::string& image, Stack& s, const resizer::Bitmap* usedBits = nullptr) {
  HFSPlusProcessor& p = s.source;
  const int fd = ::open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const unsigned long long volumeStart = p.GetFirstSector() * p.GetSectorSize();
  const unsigned long long headers[2] = {volumeStart + 1024, volumeStart + p.GetFSSectors() * p.GetSectorSize() - 1024};
  const std::pair<std::size_t, const ::hfsplus::tHFSPlusForkData*> forks[] = {
      {offsetof(::hfsplus::tHFSPlusVolumeHeader, allocationFile), &s.allocationFork},
      {offsetof(::hfsplus::tHFSPlusVolumeHeader, extentsFile), &s.extentsFork},
      {offsetof(::hfsplus::tHFSPlusVolumeHeader, catalogFile), &s.catalogFork},
      {offsetof(::hfsplus::tHFSPlusVolumeHeader, attributesFile), &s.attributesFork},
      {offsetof(::hfsplus::tHFSPlusVolumeHeader, startupFile), &s.startupFork}};
  unsigned long long used = 0;
  const resizer::Bitmap& bits = usedBits != nullptr ? *usedBits : s.allocation->targetBitmap;
  for (unsigned long long b = 0; b < p.GetBlockCount() && b < bits.Count(); ++b) used += bits.Bits()[b / 8] >> (b % 8) & 1;
  unsigned char word[4];
  Common::StoreBE32(word, static_cast<unsigned int>(p.GetBlockCount() - used));
  for (const unsigned long long h : headers) {
    for (const auto& [at, fork] : forks)
      ASSERT_EQ(::pwrite(fd, fork, sizeof *fork, static_cast<off_t>(h + at)), static_cast<ssize_t>(sizeof *fork));
    ASSERT_EQ(::pwrite(fd, word, 4, static_cast<off_t>(h + offsetof(::hfsplus::tHFSPlusVolumeHeader, freeBlocks))), 4);
  }
  ::close(fd);
}

}  // namespace HfsStack
