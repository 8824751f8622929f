#pragma once

// The snapshot-restore handler: the process-wide function that restores the
// data of a restore in snapshot-restore mode once its commit has laid the
// partitions out. It reads what the restore's reader collected (the restore
// context, the archive's location, its key and credentials) and answers 0
// on success. Nothing in this library installs one; a caller that offers
// snapshot restores does, and tests install doubles.

namespace Processor {
class ProgressCommit;
}

class SnapRestoreBackupImageReader;

namespace DaProcessor {

// `progress` is the commit's progress interface, null when there is none.
using SnapRestoreHandler = unsigned int (*)(SnapRestoreBackupImageReader* reader, Processor::ProgressCommit* progress);

// Installs `handler` (null: none) and answers the one in force before.
SnapRestoreHandler SetSnapRestoreHandler(SnapRestoreHandler handler);
SnapRestoreHandler GetSnapRestoreHandler();

}  // namespace DaProcessor
