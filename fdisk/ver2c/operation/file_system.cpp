#include "fdisk/ver2c/operation/file_system.h"

#include <algorithm>
#include <cstring>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"

namespace Fdisk {

namespace Key = NamedVars::Key;

void FileSystem::State::ScanDetected() {
  if (m_fs.IsDetected()) return;
  Common::Error error = m_fs.Detect();
  if (error.Failed()) throw Fdisk::Error(error);
}

void FileSystem::State::ScanFastChecked() {
  if (m_fs.IsFastCheked()) return;
  Common::Error error = m_fs.FastCheck();
  if (error.Failed()) throw Fdisk::Error(error);
}

void FileSystem::State::ScanChecked() {
  if (m_fs.IsChecked()) return;
  Common::Error error = m_fs.Check();
  if (error.Failed()) throw Fdisk::Error(error);
}

FileSystem::Impl::Impl(SimpleDisk* d) : disk(d) {
  base.Disk = d;
  base.SectorSize = d ? d->GetSectorSize() : 0;
  base.FirstSector = 0;
  base.Size = d ? d->GetMaxAbsSector() + 1 : 0;
  base.FSType = FsType::kNone;
  base.CandidateTypes = ~0u;
  params = base;
}

FileSystem::FileSystem(Volume& volume, SimpleDisk* disk)
    : m_volume(volume), m_impl(std::make_unique<Impl>(disk)), m_state(std::make_unique<DummyState>(*this)) {}

// The state goes first: it may refer to the implementation.
FileSystem::~FileSystem() {
  m_state.reset();
  m_impl.reset();
}

void FileSystem::Reset() { m_detected = m_fastChecked = m_checked = false; }

void FileSystem::SetState(std::unique_ptr<State> state) {
  if (state) m_state = std::move(state);
}

// Each run works on a copy: from the volume's own description for a
// detection, from what the last successful detection found for a check. Only
// a success keeps its result; a failure leaves record and flags as they were,
// since the imaging core rewrites the record it is given even when it fails.
Common::Error FileSystem::Run(Common::Error (PartitionParameters::*step)(), bool fromBase, bool& flag) {
  PartitionParameters work = fromBase || !m_detected ? m_impl->base : m_impl->params;
  Common::Error error = (work.*step)();
  if (error.IsSuccess()) {
    m_impl->params = work;
    flag = true;
  }
  return error;
}

Common::Error FileSystem::Detect() { return Run(&PartitionParameters::DetectFileSystem, true, m_detected); }
Common::Error FileSystem::Check() {
  return Run(static_cast<Common::Error (PartitionParameters::*)()>(&PartitionParameters::Check), false, m_checked);
}
Common::Error FileSystem::FastCheck() { return Run(&PartitionParameters::FastCheck, false, m_fastChecked); }

namespace file_system_cpp { namespace {

// The format request from the file-system keys, without the merge directory
// (handed back apart, the record owns its copy); a key of another value type
// throws.
FormatParameters FormatFromRequest(const NamedVars::VarContainer& request, Common::WString& mergeDir) {
  FormatParameters format;
  format.FS = NamedVars::GetOptional(request, Key::FS, FsType::kFat16);
  format.BlockSize = NamedVars::GetOptional(request, Key::BlockSize, static_cast<unsigned char>(0));
  format.ReservedSectors = NamedVars::GetOptional(request, Key::ReservedSectors, static_cast<unsigned short>(0));
  format.FATCount = NamedVars::GetOptional(request, Key::FATCount, static_cast<unsigned char>(0));
  format.RootSize = NamedVars::GetOptional(request, Key::RootSize, static_cast<unsigned short>(0));
  format.Enable64KClusters = NamedVars::GetOptional(request, Key::Enable64KClusters, false);
  format.BytesPerInode = NamedVars::GetOptional(request, Key::BytesPerInode, 0u);
  format.FSOptions = NamedVars::GetOptional(request, Key::FSOptions, 0u);
  format.FSOptionsMask = NamedVars::GetOptional(request, Key::FSOptionsMask, 0u);
  format.DisableFitting = NamedVars::GetOptional(request, Key::DisableFitting, false);
  format.MinimizeSize = NamedVars::GetOptional(request, Key::MinimizeSize, false);
  format.NewSerialNumber = NamedVars::GetOptional(request, Key::NewSerialNumber, false);
  format.ExtPartitionStart = NamedVars::GetOptional(request, Key::ExtPartitionStart, 0u);
  format.DoNotFixGeometry = NamedVars::GetOptional(request, Key::DoNotFixGeometry, false);
  format.Callback = NamedVars::GetOptional(request, Key::Callback, static_cast<ResizerCallback*>(nullptr));
  mergeDir = NamedVars::GetOptional(request, Key::MergeDirName, Common::WString());
  return format;
}

} }  // namespace file_system_cpp

void FileSystem::CheckFormatRequest(const NamedVars::VarContainer& request) {
  Common::WString mergeDir;
  (void)file_system_cpp::FormatFromRequest(request, mergeDir);
}

Common::Error FileSystem::Format(const NamedVars::VarContainer& request) {
  Common::WString mergeDir;
  FormatParameters format = file_system_cpp::FormatFromRequest(request, mergeDir);
  const unsigned long long size = NamedVars::GetVerified(m_volume.GetProperties(), Key::Size);

  // Owned by the request record from here on, released below.
  if (!mergeDir.empty()) {
    format.MergeDirName = new unsigned short[mergeDir.size() + 1];
    std::copy(mergeDir.begin(), mergeDir.end(), format.MergeDirName);
    format.MergeDirName[mergeDir.size()] = 0;
  }
  PartitionParameters params = m_impl->base;
  params.SectorSize = m_impl->disk ? m_impl->disk->GetSectorSize() : 0;
  params.FirstSector = 0;
  params.Size = size;
  Common::Error error = params.Format(format);
  FreeFormatParameters(format);
  return error;
}

Common::Error FileSystem::Merge(Volume&, Volume&, NamedVars::VarContainer&) {
  return MakeError(COMMON_LOCATION, ErrorCode::kNotImplemented);
}
Common::Error FileSystem::Resize(Volume&, NamedVars::VarContainer&) {
  return MakeError(COMMON_LOCATION, ErrorCode::kNotImplemented);
}
Common::Error FileSystem::Label(NamedVars::VarContainer&) {
  return MakeError(COMMON_LOCATION, ErrorCode::kNotImplemented);
}

NamedVars::VarContainer& FAT_State::GetDetectParameters() {
  ScanDetected();
  return m_vars;
}
NamedVars::VarContainer& FAT_State::GetFastCheckParameters() {
  ScanFastChecked();
  return m_vars;
}
NamedVars::VarContainer& FAT_State::GetCheckParameters() {
  ScanChecked();
  return m_vars;
}

}  // namespace Fdisk
