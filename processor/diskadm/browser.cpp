#include "processor/diskadm/browser.h"

#include "processor/diskadm/computer.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/disk.h"
#include "processor/diskadm/disk_space.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/factories.h"

namespace DaProcessor {

namespace browser_cpp { namespace {

Processor::AutoRef<BrowserItem> ItemOf(const Processor::AutoRef<Holder>& holder) {
  return holder.QueryInterface<BrowserItem>();
}

} }  // namespace browser_cpp

Processor::Browser::Iterator* DaBrowser::_CreateIterator(Processor::Interface* parent) {
  if (parent != nullptr) return new BrowserIterator(Processor::InterfaceCast<BrowserItem>(parent));
  const Processor::AutoRef<Holder> computer = CreateComputer(kCurrentId);
  return new BrowserIterator(browser_cpp::ItemOf(computer));
}

BrowserIterator::BrowserIterator(const Processor::AutoRef<BrowserItem>& item) {
  if (item) m_parent = item->Clone().QueryInterface<BrowserItem>();
  next();
}

void BrowserIterator::next() {
  const Processor::AutoRef<BrowserItem> before = m_current;
  if (!m_parent) return;
  if (m_parent.QueryInterface<Computer>()) {
    StepInComputer();
  } else if (m_parent.QueryInterface<DiskSpace>()) {
    StepInDiskSpace();
  } else if (m_parent.QueryInterface<Disk>()) {
    StepInDisk();
  }
  if (m_current == before) m_current.Reset();
}

void BrowserIterator::StepInComputer() {
  const Processor::AutoRef<Computer> computer = m_parent.QueryInterface<Computer>();
  const CurrentSection section;
  DaSet(prop_computer, computer->GetId());
  if (const Processor::AutoRef<Archive> archive = m_parent.QueryInterface<Archive>())
    DaSet(prop_archive_pit_cur, archive->GetPit());
  DaSet(prop_cur_disk, static_cast<unsigned int>(m_lastDisk));
  DaSet(prop_disk_next, 0);
  m_lastDisk = static_cast<int>(static_cast<unsigned int>(DaGet(prop_cur_disk)));
  if (m_lastDisk != 0) m_current = browser_cpp::ItemOf(CreateDisk(static_cast<unsigned int>(m_lastDisk)));
}

void BrowserIterator::StepInDisk() {
  const Processor::AutoRef<Disk> disk = m_parent.QueryInterface<Disk>();
  const CurrentSection section;
  if (m_current) {
    const Processor::AutoRef<Holder> holder = m_current.QueryInterface<Holder>();
    if (!holder) Processor::RaiseNullReferenceException();
    if (!holder->MakeCurrent()) return;
    DaSet(prop_sort_disk, DaGet(prop_cur_disk));
  } else {
    // The disk's own computer and point in time first: a disk of an
    // archive or of another computer is not reached by its id alone.
    if (!disk->MakeCurrent()) return;
    DaSet(prop_cur_disk, disk->GetId());
    DaSet(prop_sort_disk, disk->GetId());
    DaSet(prop_holder, 0);
  }
  DaSet(prop_next_disk, 0);
  if (DaGet(prop_holder) != 0) {
    m_current = browser_cpp::ItemOf(CreateHolder());
  } else {
    m_current.Reset();
  }
}

void BrowserIterator::StepInDiskSpace() {
  if (m_current) return;
  m_current = m_parent->Clone().QueryInterface<BrowserItem>();
}

}  // namespace DaProcessor
