// The resize driver: turns the source volume into a valid volume of the
// target's geometry. The order matters: special files to their working
// places, user data to their places, the trees to their working places,
// special files to their destinations, the allocation file, and the two
// volume headers last, so an interrupted resize never leaves a target whose
// headers describe data not yet there.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/hfsplus/allocation_file.h"
#include "resizer/hfsplus/attributes_file.h"
#include "resizer/hfsplus/catalog_file.h"
#include "resizer/hfsplus/extents_overflow_file.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/hfsplus/journal_metadata_file.h"
#include "resizer/hfsplus/raw_volume_manipulator.h"
#include "resizer/hfsplus/rollback_log.h"

namespace resizer {

using hfsplus::RelocatedAllocationFile;
using hfsplus::RelocatedAttributesFile;
using hfsplus::RelocatedCatalogFile;
using hfsplus::RelocatedExtentsOverflowFile;
using hfsplus::JournalSpecialFile;
using hfsplus::RelocatedSpecialFile;
using hfsplus::StartupFile;

namespace fs_hfsplus_resize_cpp { namespace {

constexpr unsigned int kVolumeUnmounted = 1u << 8;
constexpr unsigned int kVolumeInconsistent = 1u << 11;


} }  // namespace fs_hfsplus_resize_cpp

void HFSPlusProcessor::GetVolumeHeader(::hfsplus::tHFSPlusVolumeHeader& header) {
  std::memset(&header, 0, sizeof header);
  const unsigned short signature = GetSignature();
  std::memcpy(header.signature, &signature, 2);
  const unsigned short version = GetVersion();
  std::memcpy(header.version.b, &version, 2);
  header.attributes.Set(attributes);
  header.lastMountedVersion[0] = static_cast<unsigned char>(lastMountedVersion >> 24);
  header.lastMountedVersion[1] = static_cast<unsigned char>(lastMountedVersion >> 16);
  header.lastMountedVersion[2] = static_cast<unsigned char>(lastMountedVersion >> 8);
  header.lastMountedVersion[3] = static_cast<unsigned char>(lastMountedVersion);
  header.journalInfoBlock.Set(journalInfoBlock);
  header.createDate.Set(createDate);
  header.backupDate.Set(backupDate);
  header.checkedDate.Set(checkedDate);
  header.fileCount.Set(hfsFileCount);
  header.folderCount.Set(folderCount);
  header.freeBlocks.Set(static_cast<unsigned int>(freeBlocks));
  header.nextAllocation.Set(nextAllocation);
  header.rsrcClumpSize.Set(rsrcClumpSize);
  header.dataClumpSize.Set(dataClumpSize);
  header.nextCatalogID.Set(nextCatalogID);
  header.writeCount.Set(writeCount);
  header.encodingsBitmap.Set(encodingsBitmap);
  std::memcpy(header.finderInfo, finderInfo, sizeof finderInfo);
  header.blockSize.Set(BlockSize());
  header.totalBlocks.Set(static_cast<unsigned int>(blockCount));
  currentTime = static_cast<unsigned int>(static_cast<unsigned long long>(std::time(nullptr)) +
                                          ::hfsplus::kHfsEpochToUnixSeconds);
  header.modifyDate.Set(currentTime);
  header.allocationFile = allocationFork;
  header.extentsFile = extentsFork;
  header.catalogFile = catalogFork;
  header.attributesFile = attributesFork;
  header.startupFile = startupFork;
}

void HFSPlusProcessor::WriteKept(unsigned long long sector, unsigned long long count, const void* buffer) {
  if (rollback != nullptr) rollback->Keep(*this, sector, count);
  Write(sector, count, buffer);
}

void HFSPlusProcessor::Resize(FSProcessor* source) {
  auto* from = dynamic_cast<HFSPlusProcessor*>(source);
  if (from == nullptr || from == this) throw ResizeImpossible(COMMON_LOCATION);
  from->ResizeTo(*this);
}

void HFSPlusProcessor::ResizeTo(HFSPlusProcessor& target) {
  if (target.GetSectorSize() != sectorSize || target.BlockSize() != BlockSize())
    throw ResizeImpossible(COMMON_LOCATION);
  RecoverJournal();
  // The journal is relocated through its two files' catalog records; a
  // journaled volume whose records were not found would keep its old
  // journal as a user file beside the new one. Refused before any write.
  if (journalInfoBlock != 0 && (journalInfoFileId == 0 || journalBufferFileId == 0))
    throw ResizeImpossible(COMMON_LOCATION);

  // The boot area is read before anything is written: a target earlier on
  // the same disk may overwrite these sectors with moved data.
  std::vector<unsigned char> boot(::hfsplus::kVolumeHeaderOffset, 0);
  {
    const unsigned long long sectors = BytesToSectors(::hfsplus::kVolumeHeaderOffset);
    AlignedBuffer first;
    first.Allocate(sectors * sectorSize, std::max(8u, sectorSize));
    ReadByMeansOfRealReplay(0, sectors - 1, first.Data());
    std::memcpy(boot.data(), first.Data(), boot.size());
  }

  target.attributes = attributes;
  target.lastMountedVersion = lastMountedVersion;
  target.createDate = createDate;
  target.backupDate = backupDate;
  target.checkedDate = checkedDate;
  target.hfsFileCount = hfsFileCount;
  target.folderCount = folderCount;
  target.rsrcClumpSize = rsrcClumpSize;
  target.dataClumpSize = dataClumpSize;
  target.nextCatalogID = nextCatalogID;
  target.writeCount = writeCount;
  target.encodingsBitmap = encodingsBitmap;
  std::memcpy(target.finderInfo, finderInfo, sizeof finderInfo);
  unsigned long long id = 0;
  std::memcpy(&id, target.volumeId, 8);
  target.finderInfo[6].Set(static_cast<unsigned int>(id >> 32));
  target.finderInfo[7].Set(static_cast<unsigned int>(id));

  target.allocationFork = allocationFork;
  target.extentsFork = extentsFork;
  target.catalogFork = catalogFork;
  target.attributesFork = attributesFork;
  target.startupFork = startupFork;
  target.extentsMeta = extentsMeta;
  target.catalogMeta = catalogMeta;
  target.attributesMeta = attributesMeta;
  target.journalInfoFileId = journalInfoFileId;
  target.journalInfoFork = journalInfoFork;
  target.journalBufferFileId = journalBufferFileId;
  target.journalBufferFork = journalBufferFork;
  std::memcpy(target.label, label, sizeof label);
  resizeTarget = &target;

  // A refusal met after the first write (damage the walks find, no room,
  // a cancel) puts back what was overwritten of the source, so the source
  // stays the volume it was. The headers go last, so only a failure after
  // them leaves the target.
  hfsplus::RollbackLog undo(*this);
  rollback = target.rollback = &undo;
  try {
    ResizeWithRollback(target, boot);
  } catch (...) {
    rollback = target.rollback = nullptr;
    resizeTarget = nullptr;
    undo.Rollback();
    throw;
  }
  rollback = target.rollback = nullptr;
}

void HFSPlusProcessor::ResizeWithRollback(HFSPlusProcessor& target, const std::vector<unsigned char>& boot) {
  auto m = std::make_unique<HFSPlusRawVolumeManipulator>(*this, target);
  auto allocation =
      std::make_unique<RelocatedAllocationFile>(*m, target.allocationFork, usedBlocks, m->SrcBlockCount(), m->DestBlockCount());
  auto extents = std::make_unique<RelocatedExtentsOverflowFile>(*m, *allocation, target.extentsFork, extentsMeta.nodeSize);
  auto journalFiles = std::make_unique<JournalSpecialFile>(journalInfoFileId, target.journalInfoFork,
                                                           journalBufferFileId, target.journalBufferFork, *m,
                                                           *allocation, target.Log());
  auto catalog =
      std::make_unique<RelocatedCatalogFile>(*m, *allocation, *extents, *journalFiles, target.catalogFork, catalogMeta.nodeSize);
  auto attributesFile = std::make_unique<RelocatedAttributesFile>(*m, *allocation, *extents, target.attributesFork,
                                                         static_cast<unsigned short>(attributesMeta.nodeSize));
  auto startup = std::make_unique<StartupFile>(*m, *allocation, target.startupFork);
  RelocatedSpecialFile* const specialFiles[] = {allocation.get(), &journalFiles->infoBlockFile,
                                       &journalFiles->journalBufferFile, extents.get(), catalog.get(),
                                       attributesFile.get(), startup.get()};

  for (RelocatedSpecialFile* f : specialFiles)
    if (f != extents.get()) extents->ExtentsForFile(*f);

  // The source's metadata, to count the user blocks that will be copied.
  const unsigned int h = m->VolumeHeaderBlockCount();
  const unsigned long long sourceBlocks = m->SrcBlockCount(), tail = BytesToBlocks(1024);
  allocation->SizeTargetBitmap(allocation->sourceAllocationBlocks, VolumeState::kPast);
  allocation->targetBitmap.SetRange(0, h, true);
  allocation->targetBitmap.SetRange(sourceBlocks - std::min(tail, sourceBlocks), sourceBlocks, true);
  for (RelocatedSpecialFile* f : specialFiles) allocation->CountBlocksFor(*f);
  const unsigned long long userBlocksCopied = allocation->CountUserBlocksThatWillBeCopied();
  allocation->SizeTargetBitmap(m->AllocationFileBlockCountForFutureVolume(), VolumeState::kFuture);

  const unsigned long long targetSpb = target.GetBlockSectors();
  const unsigned long long tailSectors = BytesToSectors(1024);
  const unsigned long long total = tailSectors + (h + userBlocksCopied) * targetSpb;

  extents->MarkBadBlocksAsUnusedOnDestinationVolume();
  if (m->IsVolumesNotIntersectReally()) {
    for (RelocatedSpecialFile* f : specialFiles) allocation->ExcludeSpecialFileFromInitialBitmap(*f);
    // The catalog walk places the journal when it meets the journal's
    // records, before most user forks have left the special-files area; a
    // target at its minimal size has its one run only there.
    allocation->ReleaseSpecialFilesAreaOfDisjointSource();
  }

  for (RelocatedSpecialFile* f : specialFiles) {
    if (f == &journalFiles->infoBlockFile || f == &journalFiles->journalBufferFile) {
      f->working = f->current;
      f->workingCopyMade = 1;
    } else {
      allocation->DefineWorkingPlaceFor(*f);
      if (f != allocation.get()) f->MakeWorkingCopy();
    }
    if (f != extents.get()) extents->DeleteAllExtentRecordsForFileId(f->fileId, ::hfsplus::kDataFork);
  }

  m->InitProgress(total);
  journalFiles->journalBufferFile.CorrectSize();
  catalog->PrepareUserDataForMovingAndCorrectBTree();
  attributesFile->PrepareUserDataForMovingAndCorrectBTree();
  allocation->MoveUserDataOnDestinationVolume();
  allocation->CorrectSize();
  extents->Flush();
  catalog->Flush();
  attributesFile->Flush();

  for (RelocatedSpecialFile* f : specialFiles) {
    if (f == extents.get()) continue;
    allocation->DefineDestinationPlaceFor(*f);
    if (f == catalog.get()) catalog->MoveWorkingCopyToDestinationPlace();
    if (f == attributesFile.get()) attributesFile->MoveWorkingCopyToDestinationPlace();
    if (f == startup.get()) startup->Flush();
    extents->CorrectForkData(*f);
  }
  extents->Flush();
  allocation->DefineDestinationPlaceFor(*extents);
  extents->MoveWorkingCopyToDestinationPlace();
  extents->CorrectForkData(*extents);
  journalFiles->Flush();

  target.journalInfoBlock =
      journalInfoFileId == 0 ? 0 : target.journalInfoFork.extents.extent[0].startBlock.Get();
  const unsigned long long targetBlocks = m->DestBlockCount();
  allocation->targetBitmap.SetRange(0, h, true);
  allocation->targetBitmap.SetRange(targetBlocks - std::min(target.BytesToBlocks(1024), targetBlocks), targetBlocks,
                                    true);
  allocation->Flush();
  // On HFSX the next allocation lies past the metadata zone the target's
  // size gives it, as a new volume has it; the first free block may lie
  // inside that zone. From the start again when nothing is free past it.
  target.PlanResizedMetadataZone();
  const unsigned long long pastZone = target.GetNextAllocation(h);
  unsigned long long firstFree =
      pastZone < targetBlocks ? allocation->targetBitmap.FindZero(pastZone, 0, targetBlocks) : ~0ull;
  if (firstFree >= targetBlocks) firstFree = allocation->targetBitmap.FindZero(0, 0, targetBlocks);
  if (firstFree < targetBlocks && firstFree < 0xFFFFFFFFull) target.nextAllocation = static_cast<unsigned int>(firstFree);
  target.freeBlocks = allocation->CountFreeSpace(VolumeState::kFuture);
  target.attributes = (target.attributes | fs_hfsplus_resize_cpp::kVolumeUnmounted) & ~fs_hfsplus_resize_cpp::kVolumeInconsistent;

  // Both headers last: the boot bytes kept, the rest of the header blocks
  // zero, the alternate copy 1,024 bytes before the end.
  ::hfsplus::tHFSPlusVolumeHeader header;
  target.GetVolumeHeader(header);
  const unsigned long long headerSectors = h * targetSpb;
  if (headerSectors * sectorSize > static_cast<unsigned long long>(m->BufferSectors()) * sectorSize ||
      headerSectors * sectorSize < ::hfsplus::kVolumeHeaderOffset + sizeof header)
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "volume header", kDamageSingle, ::hfsplus::kVolumeHeaderOffset,
                                  "%s: header blocks of %llu sectors", hfsplus::kDamagedExtentRun, headerSectors);
  unsigned char* buffer = m->Buffer();
  std::memset(buffer, 0, headerSectors * sectorSize);
  std::memcpy(buffer, boot.data(), boot.size());
  if (!::hfsplus::EncodeTo(header, std::span<unsigned char>(buffer + ::hfsplus::kVolumeHeaderOffset, sizeof header)))
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "volume header", kDamageSingle, ::hfsplus::kVolumeHeaderOffset,
                                  "%s: the target's header", hfsplus::kDamagedExtentRun);
  m->WriteToDestination(0, static_cast<unsigned int>(headerSectors), DisplayOrNot::Display);

  const unsigned long long n = BytesToSectors(1024);
  const unsigned int within = (1024 % sectorSize) == 0 ? 0 : sectorSize - 1024 % sectorSize;
  std::memset(buffer, 0, n * sectorSize);
  if (!::hfsplus::EncodeTo(header, std::span<unsigned char>(buffer + within, sizeof header)))
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, "alternate volume header", kDamageSingle,
                                  (target.GetFSSectors() - n) * sectorSize + within, "%s: the target's header",
                                  hfsplus::kDamagedExtentRun);
  m->WriteToDestination(target.GetFSSectors() - n, static_cast<unsigned int>(n), DisplayOrNot::Display);

  m->DisplayProgress();
  m->CheckSectorsCopied();

  allocation->targetBitmap.Shrink(targetBlocks);
  usedBlocks = allocation->targetBitmap;
  startup.reset();
  attributesFile.reset();
  catalog.reset();
  journalFiles.reset();
  extents.reset();
  allocation.reset();
  m.reset();
}

}  // namespace resizer
