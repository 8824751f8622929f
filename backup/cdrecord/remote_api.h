#pragma once

// The recorders of a computer for the backup operations to offer: the
// local machine's CD/DVD recorders and tape drives, each kind asked of the
// system once per process and kept until discarded. Another computer's
// recorders come from a hook, when one is installed.

#include "backup/deviceid.h"
#include "backup/tape_drive.h"

namespace backupmedia {

// (computer, kind, list); a kind of 0 and a null list: forget what was
// listed for that computer.
using RemoteRecorderListFunction = void (*)(const void* computer, unsigned int kind, RecorderList* list);
void SetRemoteRecorderListHook(RemoteRecorderListFunction hook);

// Appends the recorders of `kind` (134 CD/DVD, 135 tape) of `computer`
// (null: this machine).
void GetRemoteRecordersList(const void* computer, unsigned int kind, RecorderList& list);
void DiscardRemoteRecordersList(const void* computer);

// Where the tape listing looks (null: the machine's nodes). The record
// must outlive its use.
void SetTapeDiscoveryForTesting(const TapeDiscovery* where);

}  // namespace backupmedia
