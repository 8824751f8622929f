#include "da_api/fs_callbacks.h"

#include "fdisk/da_services.h"
#include "fdisk/fs_state.h"
#include "fdisk/holder.h"
#include "fdisk/raw_scheme.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/parameters.h"

namespace fs_callbacks_cpp { namespace {

int IsRawPSAnswer(Fdisk::SimpleDisk* disk) { return IsRawPSCallBack(disk) ? 1 : 0; }

// The whole disk as one partition; false for a disk of no sectors.
bool WholeDisk(PartitionParameters& params, Fdisk::SimpleDisk* disk) {
  const unsigned long long last = disk->GetMaxAbsSector();
  if (last == ~0ull || disk->GetSectorSize() == 0) return false;
  SetArea(&params, disk, 0, last + 1);
  return true;
}

} }  // namespace fs_callbacks_cpp

void SetFSCallBacks() {
  SetGetFat16TypeCallBack(&GetFat16TypeCallBack);
  SetIsRawPSCallBack(&fs_callbacks_cpp::IsRawPSAnswer);
  SetDestroyRawPSCallBack(&DestroyRawPSCallBack);
}

void ResetFSCallBacks() {
  SetGetFat16TypeCallBack(nullptr);
  SetIsRawPSCallBack(nullptr);
  SetDestroyRawPSCallBack(nullptr);
}

unsigned char GetFat16TypeCallBack(holder* h) {
  if (!h || !h->IsPartition()) return 0x06;
  const unsigned char base = h->GetSize() > 65535 ? 0x06 : 0x04;
  const std::shared_ptr<virt_fs> fs = GetVirtFs(h);
  return fs && (fs->FSOptions & 0x1) ? 0x01 : base;
}

bool IsRawPSCallBack(Fdisk::SimpleDisk* disk) {
  if (!disk) return false;
  PartitionParameters params;
  if (!fs_callbacks_cpp::WholeDisk(params, disk)) return false;
  params.CandidateTypes = ~0u;
  const Common::Error error = params.DetectFileSystem();
  return error.GetCode() == 0 && static_cast<int>(params.FSType) != 0;
}

Common::Error DestroyRawPSCallBack(Fdisk::SimpleDisk* disk) {
  PartitionParameters params;
  if (!disk || !fs_callbacks_cpp::WholeDisk(params, disk)) return Common::Error();
  return params.Format(FormatParameters());
}
