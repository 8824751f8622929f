#pragma once

// The record through which the volume layer talks to whoever opened or
// created an archive: the requester fills it, calls Process, and reads the
// handler's answer back from the same record.

#include "common/error.h"
#include "common/export.h"

class KESTROM_EXPORT ArchiveCallback {
 public:
  enum Kind : unsigned int {
    kNothing = 1,        // after Reset
    kVolumeNeeded = 2,   // reader: a volume failed to open; writer: about to create one
    kVolumeClosed = 3,   // writer: a volume was completed and closed
    kTapeRequest5 = 5,   // tape writer's own requests
    kTapeRequest6 = 6,
  };
  enum Answer : unsigned int {
    kGoOn = 0,
    kCancel = 1,
    kFormat = 2,  // writer only: format the medium first
  };

  ArchiveCallback() = default;
  ArchiveCallback(const ArchiveCallback&) = delete;
  ArchiveCallback& operator=(const ArchiveCallback&) = delete;
  virtual ~ArchiveCallback();

  // Reads the request and writes the answer.
  virtual void Process() = 0;

  void Reset();
  // Copies every field (the error handle is shared).
  void CopyFrom(const ArchiveCallback& other);

  unsigned int kind = kNothing;
  Common::Error error;
  bool volumeRequest = false;
  unsigned int answer = kGoOn;
  unsigned long long volumeNumber = 0;
  unsigned int readCount = 0;
  unsigned int volumeId = 0;
  unsigned long long archiveId = 0;
  unsigned long long volumeSize = 0;
  Common::WString volumeName;
  Common::WString nextVolumeName;
  // Credentials for the location of the next volume name: handed on in one
  // "SPWD" request and kept nowhere else.
  Common::WString userName;
  Common::WString password;
};
