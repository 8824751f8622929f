#include "common/endian.h"
#include "fdisk/plain_disk.h"

#include <cstring>

#include "fdisk/chs.h"
#include "fdisk/callbacks.h"
#include "fdisk/computer.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/vol_handler.h"

namespace plain_disk_cpp { namespace {

// Tears down every holder of a structure: the walk lists them all in the
// disk's current list, which then destroys them.
void DestroyStructure(plain_disk& disk, DiskPS* ps) {
  if (!ps || !ps->IsFilled()) return;
  // A structure marked unsupported after it was read (a disk that became a
  // hidden RAID member) still owns the holders read before: the walk must
  // reach them, so the mark goes first.
  ps->unsupCode = 0;
  disk.GetHolderList().Clear();
  AllPSHolderIterator it(&disk, kIterListAll, ps);
  do {
    (void)it.Do();
  } while (it.While(nullptr, nullptr));
}

} }  // namespace plain_disk_cpp

create_part_params::~create_part_params() {
  if (volHandler) volHandler->Release();
}

plain_disk::plain_disk() = default;

plain_disk::~plain_disk() {
  CompressHolderList();
  plain_disk_cpp::DestroyStructure(*this, &m_original);
  GetHolderList().Clear();
  plain_disk_cpp::DestroyStructure(*this, &m_current);
  GetHolderList().Clear();
  m_current.Reset();
  m_original.Reset();
  delete[] m_biosExt;
  delete[] m_biosEdd;
}

bool plain_disk::IsCreatable(unsigned int kind, unsigned int mode) const {
  if (kind > 2 || mode > 4) return false;
  return m_creatable[kind][mode] != 0;
}

void plain_disk::SetCreatable(unsigned int kind, unsigned int mode, bool value) {
  if (kind > 2 || mode > 4) return;
  m_creatable[kind][mode] = value ? 1 : 0;
}

void plain_disk::CommitPartStrucData() {
  m_committedLdmUnderlay = m_ldmUnderlay;
  m_committedUserLba = m_userLba;
}

void plain_disk::DiscardPartStrucData() {
  m_ldmUnderlay = m_committedLdmUnderlay;
  m_userLba = m_committedUserLba;
}

const DiskPS* plain_disk::GetDiskPS(unsigned int selector) const {
  switch (selector) {
    case kPSCurrent:
      return &m_current;
    case kPSOriginal:
      return &m_original;
    case kPSOriginalOrCurrent:
      return m_original.IsFilled() ? &m_original : &m_current;
    default:
      return nullptr;
  }
}

DiskPS* plain_disk::GetDiskPS(unsigned int selector) {
  return const_cast<DiskPS*>(static_cast<const plain_disk*>(this)->GetDiskPS(selector));
}

unsigned int plain_disk::GetPSType(unsigned int selector) const {
  const DiskPS* ps = GetDiskPS(selector);
  return ps ? ps->type : 0;
}

holder* plain_disk::GetMainPSHolder(unsigned int selector) const {
  const DiskPS* ps = GetDiskPS(selector);
  if (!ps) return nullptr;
  return ps->main ? ps->main : ps->mbr;
}

holder* plain_disk::GetMbr(unsigned int selector) const {
  const DiskPS* ps = GetDiskPS(selector);
  return ps ? ps->mbr : nullptr;
}

Common::Error plain_disk::FixPSSize(bool mark) {
  holder* mainHolder = GetMainPSHolder(kPSCurrent);
  return mainHolder ? mainHolder->FixPSSize(mark) : Common::Error();
}

void plain_disk::CompressHolderList() {
  holder_list& list = GetHolderList();
  while (holder* h = list.GetFirst()) {
    list.Remove(h);
    h->SetSortLink(nullptr);
    if (h->IsFree()) delete h;
  }
}

void plain_disk::DestroyHolderList() {
  CompressHolderList();
  if (m_current.IsFilled()) {
    // As in DestroyStructure: an unsupported mark must not hide holders.
    m_current.unsupCode = 0;
    AllPSHolderIterator it(this, kIterListAll, &m_current);
    do {
      (void)it.Do();
    } while (it.While(nullptr, nullptr));
  }
  GetHolderList().Clear();
  m_current.Reset();
}

void plain_disk::SwapBiosExtFlag(bool& value) {
  const bool old = m_biosExtFlag != 0;
  m_biosExtFlag = value ? 1 : 0;
  value = old;
}

bool plain_disk::ProcessBiosInfo() {
  m_biosExtFlag = 0;
  Fdisk::Locus& locus = MaxLocus();
  if (locus.sector == 0) return false;
  unsigned long long last = 0;
  CalcSector(last, locus, locus);
  SetMaxAbsSector(last);
  m_lastMsdosSector = last;
  if (m_biosExt) {
    const unsigned int bytesPerSector = Common::LoadLE16(m_biosExt + 27);
    if (bytesPerSector == 0 || bytesPerSector == 512) {
      const unsigned long long total = Common::LoadLE64(m_biosExt + 19);
      if (total > GetMaxAbsSector()) {
        SetMaxAbsSector(total - 1);
        locus.cylinder = (total - 1) / (locus.head + 1ull) / locus.sector;
      }
      m_biosExtFlag = 1;
    }
  }
  return true;
}

void plain_disk::SetBiosExtParams(const unsigned char* record) {
  delete[] m_biosExt;
  m_biosExt = nullptr;
  if (!record) return;
  m_biosExt = new unsigned char[kBiosExtParamsSize];
  std::memcpy(m_biosExt, record, kBiosExtParamsSize);
}

void plain_disk::SetBiosEddParams(const unsigned char* record) {
  delete[] m_biosEdd;
  m_biosEdd = nullptr;
  if (!record) return;
  m_biosEdd = new unsigned char[kBiosEddParamsSize];
  std::memcpy(m_biosEdd, record, kBiosEddParamsSize);
}

local_disk::local_disk() {
  if (da_computer* computer = GetLocalComputer()) SetComputer(computer);
}

Common::Error local_disk::Deploy(Fdisk::PS::Type type, DiskGroupParameters* params) {
  return ::Deploy(this, type, params);
}

void LoadDiskPs(stddisk* disk) {
  if (!disk) return;
  AllPSHolderIterator it(disk, kIterLoad | kIterPlain, nullptr);
  do {
    (void)it.Do();
  } while (it.While(nullptr, nullptr));
}

bool AreDiskPssEqu(stddisk* disk) {
  if (!disk) return false;
  DiskPS* current = disk->GetDiskPS(kPSCurrent);
  DiskPS* original = disk->GetDiskPS(kPSOriginal);
  if (!current || !original) return false;
  AllPSHolderIterator a(disk, kIterPlain, current);
  AllPSHolderIterator b(disk, kIterPlain, original);
  for (;;) {
    (void)a.Do();
    (void)b.Do();
    if (!a.IsEqu(b)) return false;
    const bool moreA = a.While(nullptr, nullptr);
    const bool moreB = b.While(nullptr, nullptr);
    if (moreA != moreB) return false;
    if (!moreA) break;
  }
  return current->IsEquData(*original);
}

void CloneDisk(stddisk* target, DiskPS* targetPS, stddisk* source, DiskPS* sourcePS) {
  if (!target || !targetPS || !source) return;
  if (!sourcePS) sourcePS = source->GetDiskPS(kPSCurrent);
  if (!sourcePS) return;
  holder* parent = nullptr;
  AllPSHolderIterator it(source, kIterPlain, sourcePS);
  do {
    if (!it.Do() && it.GetType() != 0) {
      if (const holder* h = it.GetHolderPtr()) {
        holder* copy = h->CloneForDisk(target, *targetPS, parent);
        if (copy && h->IsTable()) parent = copy;
      }
    }
  } while (it.While(MyExitFunc, &parent));
  targetPS->CloneData(*sourcePS);
}
