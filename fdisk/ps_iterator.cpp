#include "fdisk/ps_iterator.h"

#include <algorithm>
#include <vector>

#include "common/text_table.h"
#include "fdisk/classic_errors.h"
#include "fdisk/computer.h"
#include "fdisk/gpt_iterator.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/raw_holder.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_handler.h"

// ---- BaseHolderIterator ----

BaseHolderIterator::BaseHolderIterator(AllPSHolderIterator& owner)
    : m_disk(owner.GetDisk()), m_ps(owner.GetWorkingPS()), m_flags(owner.GetFlags()), m_owner(&owner) {}

bool BaseHolderIterator::IsEqu(const BaseHolderIterator*) const { return false; }
void BaseHolderIterator::AssignNonMsStyleLetters(char&, char&) {}
bool BaseHolderIterator::While(void (*)(void*), void*) { return false; }
DiskPS* BaseHolderIterator::GetPreviousPSState() const { return m_owner->GetPreviousPS(); }
void BaseHolderIterator::SetNTSignature(unsigned int signature) { m_owner->SetNTSignature(signature); }

// ---- AllPSHolderIterator ----

AllPSHolderIterator::AllPSHolderIterator(stddisk* disk, unsigned int flags, DiskPS* ps)
    : m_disk(disk), m_flags(flags) {
  if (!ps && disk) ps = disk->GetDiskPS(kPSCurrent);
  m_previous = ps;
  if (!ps) return;
  if (ps->IsFilled()) m_flags &= ~kIterLoad;
  m_working = new DiskPS(*ps);
  // Only a load builds a structure that is not there yet: holders built by
  // any other walk would belong to nothing.
  if (!ps->IsFilled() && !(m_flags & kIterLoad)) m_finished = true;
  if (!ps->IsFilled()) {
    m_working->loadError = Common::Error();
    m_working->type = kPSTypeUnsupported;
    m_working->unsupCode = kUnsupNotRecognised;
    m_working->guid = FdiskGuid();
  }
}

namespace ps_iterator_cpp { namespace {

// Marks damaged every partition or table of a freshly loaded MBR or GPT
// structure that overlaps another one. A load walks without the overlap
// check of edits, so this is done once, after it, by one sorted sweep.
void MarkLoadedOverlaps(stddisk* disk, DiskPS* ps) {
  if (!disk || !ps || (ps->type != kPSTypeMbr && ps->type != kPSTypeGpt)) return;
  std::vector<holder*> holders;
  {
    AllPSHolderIterator it(disk, kIterPlain, ps);
    do {
      if (it.Do() || it.GetType() == 0) continue;
      holder* h = it.GetHolderPtr();
      if (h && !h->IsFree() && h->GetSize() != 0 && (h->IsPartition() || h->IsTable())) holders.push_back(h);
    } while (it.While(nullptr, nullptr));
  }
  std::sort(holders.begin(), holders.end(),
            [](const holder* a, const holder* b) { return a->GetStart() < b->GetStart(); });
  holder* reach = nullptr;  // the holder seen so far that ends last
  for (holder* h : holders) {
    if (reach && h != reach && h->GetStart() <= reach->GetEnd()) {
      h->SetFlags(h->GetFlags() | kHolderDamaged);
      reach->SetFlags(reach->GetFlags() | kHolderDamaged);
    }
    if (!reach || h->GetEnd() > reach->GetEnd()) reach = h;
  }
}

} }  // namespace ps_iterator_cpp

AllPSHolderIterator::~AllPSHolderIterator() {
  delete m_scheme;
  bool published = false;
  if (m_previous && m_working) {
    if (m_flags & kIterLoad) {
      *m_previous = *m_working;
      published = true;
    }
  }
  delete m_working;
  m_working = nullptr;
  if ((m_flags & kIterLoad) && m_disk && m_previous) m_disk->SetNtSerial(m_ntSignature);
  if (published) ps_iterator_cpp::MarkLoadedOverlaps(m_disk, m_previous);
}

void AllPSHolderIterator::RecordWriteError(const Common::Error& error) {
  if (error.IsSuccess()) return;
  if (m_writeError.IsSuccess()) m_writeError = error;
  if (m_disk) m_disk->SetChangeError(error);
}

bool AllPSHolderIterator::Do() {
  if (!m_working) {
    if (!m_disk) return true;
    if (!m_listStarted) {
      m_listStarted = true;
      m_listHolder = m_disk->GetHolderList().GetFirst();
    } else if (m_listHolder) {
      m_listHolder = m_listHolder->GetNext();
    }
    return m_listHolder == nullptr;
  }
  if (!m_disk || m_finished) return true;
  unsigned int next = 0;
  for (;;) {
    if (m_scheme) {
      if (!m_scheme->Do()) return false;
      delete m_scheme;
      m_scheme = nullptr;
    }
    if (next != 0) m_state = next;
    switch (m_state) {
      case kPSTypeRaw:
        m_scheme = CreateRawHolderIterator(*this);
        next = kPSTypeMbr;
        break;
      case kPSTypeMbr:
        m_scheme = CreateMbrHolderIterator(*this);
        next = kPSTypeUnsupported;
        break;
      case kPSTypeUnsupported:
        m_scheme = CreateUnsupHolderIterator(*this);
        if (!m_scheme->Do()) return false;
        delete m_scheme;
        m_scheme = nullptr;
        return true;
      default:
        return true;
    }
  }
}

bool AllPSHolderIterator::While(void (*fn)(void*), void* ctx) {
  if (!m_working) return m_listHolder != nullptr;
  if (!m_disk || m_finished) return false;
  for (;;) {
    if (m_scheme) {
      if (m_scheme->While(fn, ctx)) return true;
      const bool stop = m_scheme->NeedBreak();
      delete m_scheme;
      m_scheme = nullptr;
      if (stop) break;
    }
    if (m_state == kPSTypeMbr) {
      m_scheme = CreateGptHolderIterator(*this);
      m_state = kPSTypeGpt;
      continue;
    }
    if (m_state == kPSTypeGpt) m_state = kPSTypeUnsupported;
    break;
  }

  m_finished = true;
  holder* root = m_working->main ? m_working->main : m_working->mbr;
  if (!root || !root->IsTable()) return false;
  if (!root->GetVolHandler()) {
    const da_computer* computer = m_disk->GetComputer();
    const unsigned int startup = computer ? computer->GetStartupFlags() : 0;
    const unsigned int code = m_working->unsupCode;
    if ((code == 0x42 && (startup & kStartupProtectLdm)) || (code == 0xEE && (startup & kStartupProtectGpt))) {
      root->SetVolHandler(new ProtectiveVolHandler());
    }
    if (!root->GetVolHandler()) root->SetVolHandler(new vol_handler(0));
  }
  return false;
}

holder* AllPSHolderIterator::GetHolderPtr() const {
  if (!m_working) return m_listHolder;
  return m_scheme ? m_scheme->GetHolderPtr() : nullptr;
}

unsigned char AllPSHolderIterator::GetType() const {
  if (!m_working) {
    if (!m_listHolder || m_listHolder->IsFree()) return 0;
    const unsigned char type = m_listHolder->GetPartitionType();
    return type ? type : 7;
  }
  return m_scheme ? m_scheme->GetType() : 0;
}

bool AllPSHolderIterator::IsEqu(const AllPSHolderIterator& other) const {
  return m_scheme && other.m_scheme && m_scheme->IsEqu(other.m_scheme);
}

void AllPSHolderIterator::AssignOrderAndNumbers() {
  if (m_scheme) m_scheme->AssignOrderAndNumbers();
}

void AllPSHolderIterator::AssignNonMsStyleLetters(char& a, char& b) {
  if (m_scheme) m_scheme->AssignNonMsStyleLetters(a, b);
}

// ---- scheme set-up and tear-down ----

Common::Error InitPS(unsigned int type, stddisk* disk, InitPSData* data, bool commit) {
  if (!disk) {
    if (data && data->volHandler) data->volHandler->Release();
    delete data;
    return Common::Error();
  }
  Common::Error result;
  switch (type) {
    case kPSTypeMbr:
      result = InitMbr(disk, data, commit);
      break;
    case kPSTypeGpt:
      result = InitGpt(disk, data, commit);
      break;
    case kPSTypeRaw:
      result = InitRawPS(disk, data, commit);
      break;
    default:
      result = InitUnsupPS(disk, data, commit);
      break;
  }
  if (data) {
    vol_handler* handler = data->volHandler;
    data->volHandler = nullptr;
    if (holder* mainHolder = disk->GetMainPSHolder(kPSCurrent)) {
      mainHolder->SetVolHandler(handler);
    } else if (handler) {
      handler->Release();
    }
    delete data;
  }
  TreeOperation(disk->GetComputer(), commit, disk, tree_operation_plain);
  if (commit) disk->SetSyncPending(true);
  return result;
}

Common::Error DestroyPS(stddisk* disk, InitPSData** data, bool commit) {
  if (!disk) return Common::Error();
  holder* mainHolder = disk->GetMainPSHolder(kPSCurrent);
  if (data) {
    if (!*data) *data = new InitPSData();
    if (mainHolder && mainHolder->GetVolHandler()) {
      if ((*data)->volHandler) (*data)->volHandler->Release();
      (*data)->volHandler = mainHolder->DetachVolHandler();
    }
  }
  Common::Error result;
  if (commit) {
    if (mainHolder) result = mainHolder->DestroyPS(data ? *data : nullptr);
    disk->SetSyncPending(true);
  }
  disk->DestroyHolderList();
  return result;
}

Common::Error InitMbr(stddisk* disk, InitPSData* data, bool commit) {
  DiskPS* ps = disk ? disk->GetDiskPS(kPSCurrent) : nullptr;
  if (!ps) return Common::Error();
  holder* root = new MbrTableHolder(disk, 0, 0, nullptr);
  ps->mbr = root;
  if (commit) {
    root->SetWriteFlag(true);
    if (adv_boot* boot = disk->GetMbrExt()) boot->writeBootCode = 1;
    if (data) disk->SetNtSerial(data->ntSignature);
  }
  ps->type = kPSTypeMbr;
  ps->unsupCode = 0;
  return Common::Error();
}

Common::Error InitGpt(stddisk* disk, InitPSData* data, bool commit) {
  if (!disk || !disk->GetDiskPS(kPSCurrent)) return Common::Error();
  Common::Error error = InitMbr(disk, data, commit);
  if (error.Failed()) return error;
  return BuildEmptyGpt(disk, data, commit);
}

Common::Error InitRawPS(stddisk* disk, InitPSData*, bool) {
  DiskPS* ps = disk ? disk->GetDiskPS(kPSCurrent) : nullptr;
  if (!ps) return Common::Error();
  ps->main = new RawMetaHolder(disk);
  ps->type = kPSTypeRaw;
  ps->unsupCode = 0;
  return Common::Error();
}

Common::Error InitUnsupPS(stddisk* disk, InitPSData*, bool) {
  DiskPS* ps = disk ? disk->GetDiskPS(kPSCurrent) : nullptr;
  if (!ps) return Common::Error();
  ps->main = new UnsupHolder(disk);
  ps->type = kPSTypeUnsupported;
  ps->unsupCode = kUnsupNotRecognised;
  return Common::Error();
}
