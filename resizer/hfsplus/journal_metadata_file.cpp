#include "resizer/hfsplus/journal_metadata_file.h"

#include "resizer/hfsplus/hfsplus_damage.h"

namespace resizer::hfsplus {

namespace journal_metadata_file_cpp { namespace {

bool HasJournalFiles(const HFSPlusRawVolumeManipulator& m) {
  return m.Context().journalInfoBlockFileId != 0 && m.Context().journalFileId != 0;
}

// The first block of `working` to the first block of `destination`, when
// the two places differ.
void MoveFirstBlock(RelocatedSpecialFile& file, const char* corrupted) {
  if (!HasJournalFiles(file.manipulator) || file.working.Count() == 0) return;
  if (file.destination.Count() == 0) hfsplus_damage::ThrowFile(COMMON_LOCATION, file.fileId, corrupted);
  if (!file.IsStatesAreNotEqual(file.working, file.destination)) return;
  const BlockRange from = file.working.ExtractExtentPartByBlockIndex(0);
  const BlockRange to = file.destination.ExtractExtentPartByBlockIndex(0);
  if (from.IsEmpty() || to.IsEmpty()) ThrowInternal(COMMON_LOCATION, "Internal error: Cannot move file on a new location");
  const AreaLimitsPair<unsigned int> pair(BlockRange(from.first, from.first), BlockRange(to.first, to.first));
  file.manipulator.CopyToDestinationPlace(pair, file.working.State(), DisplayOrNot::NoDisplay);
}

} }  // namespace journal_metadata_file_cpp

JournalInfoBlockSpecialFile::JournalInfoBlockSpecialFile(unsigned int id, HFSPlusRawVolumeManipulator& m,
                                                         VolumeBitmapConverter& c, ::hfsplus::tHFSPlusForkData& f)
    : RelocatedSpecialFile(id, m, f), converter(c) {
  manipulator.Context().journalInfoBlockFileId = id;
}

void JournalInfoBlockSpecialFile::Flush() { journal_metadata_file_cpp::MoveFirstBlock(*this, "Journal info block is corrupted"); }

JournalBufferSpecialFile::JournalBufferSpecialFile(unsigned int id, HFSPlusRawVolumeManipulator& m,
                                                   VolumeBitmapConverter& c, ::hfsplus::tHFSPlusForkData& f)
    : RelocatedSpecialFile(id, m, f), converter(c) {
  manipulator.Context().journalFileId = id;
}

void JournalBufferSpecialFile::Flush() { journal_metadata_file_cpp::MoveFirstBlock(*this, "Journal buffer is corrupted"); }

void JournalBufferSpecialFile::CorrectSize() {
  if (!journal_metadata_file_cpp::HasJournalFiles(manipulator)) return;
  const unsigned int blocks = manipulator.JournalBufferBlockCountForFutureVolume();
  const unsigned long long bytes = static_cast<unsigned long long>(blocks) *
                                   manipulator.SectorSize(destination.State()) * manipulator.BlockSize();
  // The journal's size is a 32-bit count of bytes on the target.
  if (bytes > 0xFFFFFFFFull)
    ThrowDamage<InvalidBlockList>(COMMON_LOCATION, hfsplus_damage::FileKind(fileId), fileId, kDamageNoOffset,
                                  "Journal buffer is corrupted: %llu bytes on the target", bytes);
  fork.logicalSize.Set(bytes);
  fork.totalBlocks.Set(blocks);
}

JournalSpecialFile::JournalSpecialFile(unsigned int infoId, ::hfsplus::tHFSPlusForkData& infoFork,
                                       unsigned int journalId, ::hfsplus::tHFSPlusForkData& journalFork,
                                       HFSPlusRawVolumeManipulator& m, VolumeBitmapConverter& c,
                                       EditorJournal& j)
    : journal(j), infoBlockFile(infoId, m, c, infoFork), journalBufferFile(journalId, m, c, journalFork) {}

void JournalSpecialFile::Flush() {
  if (!journal_metadata_file_cpp::HasJournalFiles(infoBlockFile.manipulator)) return;
  infoBlockFile.Flush();
  journalBufferFile.Flush();
  journal.Initialize(infoBlockFile.fork, journalBufferFile.fork);
}

}  // namespace resizer::hfsplus
