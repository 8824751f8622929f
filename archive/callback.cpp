#include "archive/callback.h"

namespace Archive {

Progress::~Progress() = default;
BackupCallback::~BackupCallback() = default;
RestoreCallback::~RestoreCallback() = default;
FileFilterer::~FileFilterer() = default;
DirSnapshotCreator::~DirSnapshotCreator() = default;

int BackupCallback::OnError(const i_dir::dir_and_ident&, const Common::Error&) { return kOnErrorFail; }
void BackupCallback::OnPitCreated(const Common::GuidTemplate<Common::LittleEndian>&) {}
void BackupCallback::OnFileBackuped(const Common::WString&, long long) {}

int RestoreCallback::OnError(rio_dir*, const Common::WString&, const Common::Error&) { return kOnErrorFail; }
void RestoreCallback::OnBeforeRestoreItem(i_dir*, const Common::WString&) {}
void RestoreCallback::OnFileRestored(i_dir*, const Common::WString&) {}

}  // namespace Archive
