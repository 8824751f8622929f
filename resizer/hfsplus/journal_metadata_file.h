#pragma once

// The two journal files of a volume during a resize or a label change: the
// journal info block and the journal buffer. Building them names their
// catalog node IDs in the resize's own context (never process-wide), so the
// catalog gives their records the places chosen here. A resize moves only
// the first block of each (the info block, the journal header) and then
// initialises an empty journal of the target's size at the new place; the
// source's transactions are read through its journal, not carried over.

#include "resizer/hfsplus/hfsplus_journal.h"
#include "resizer/hfsplus/metadata_file.h"

namespace resizer::hfsplus {

class JournalInfoBlockSpecialFile : public RelocatedSpecialFile {
 public:
  JournalInfoBlockSpecialFile(unsigned int fileId, HFSPlusRawVolumeManipulator& manipulator,
                              VolumeBitmapConverter& converter, ::hfsplus::tHFSPlusForkData& fork);
  // Copies the file's first block to its destination when it moves.
  void Flush() override;

  VolumeBitmapConverter& converter;
};

class JournalBufferSpecialFile : public RelocatedSpecialFile {
 public:
  JournalBufferSpecialFile(unsigned int fileId, HFSPlusRawVolumeManipulator& manipulator,
                           VolumeBitmapConverter& converter, ::hfsplus::tHFSPlusForkData& fork);
  // Copies the block of the journal header to its destination when it moves.
  void Flush() override;
  // The journal's size on the target, into the fork.
  void CorrectSize();

  VolumeBitmapConverter& converter;
};

class JournalSpecialFile {
 public:
  JournalSpecialFile(unsigned int infoBlockFileId, ::hfsplus::tHFSPlusForkData& infoBlockFork,
                     unsigned int journalFileId, ::hfsplus::tHFSPlusForkData& journalFork,
                     HFSPlusRawVolumeManipulator& manipulator, VolumeBitmapConverter& converter,
                     EditorJournal& journal);
  JournalSpecialFile(const JournalSpecialFile&) = delete;
  JournalSpecialFile& operator=(const JournalSpecialFile&) = delete;
  virtual ~JournalSpecialFile() = default;

  // Moves both first blocks and writes an empty journal of the fork's size
  // (and its info block) at the new place.
  void Flush();

  EditorJournal& journal;
  JournalInfoBlockSpecialFile infoBlockFile;
  JournalBufferSpecialFile journalBufferFile;
};

}  // namespace resizer::hfsplus
