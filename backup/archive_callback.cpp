#include "backup/archive_callback.h"

ArchiveCallback::~ArchiveCallback() = default;

void ArchiveCallback::Reset() {
  kind = kNothing;
  error = Common::Error();
  volumeRequest = false;
  answer = kGoOn;
  volumeNumber = 0;
  readCount = 0;
  volumeId = 0;
  archiveId = 0;
  volumeSize = 0;
  volumeName.clear();
  nextVolumeName.clear();
  userName.clear();
  password.clear();
}

void ArchiveCallback::CopyFrom(const ArchiveCallback& other) {
  if (this == &other) return;
  kind = other.kind;
  error = other.error;
  volumeRequest = other.volumeRequest;
  answer = other.answer;
  volumeNumber = other.volumeNumber;
  readCount = other.readCount;
  volumeId = other.volumeId;
  archiveId = other.archiveId;
  volumeSize = other.volumeSize;
  volumeName = other.volumeName;
  nextVolumeName = other.nextVolumeName;
  userName = other.userName;
  password = other.password;
}
