#pragma once

// A plain classic computer over image files, for tests of the classic disk
// model: one image disk per file (BIOS numbers 0x80 up and platform disk
// indexes 1 up, in the given order), chosen startup flags and platform free
// letters, the structures loaded, numbered and lettered. The platform can
// also offer volumes (for the native volume refresh) and make volume
// handlers (for the hooked one); the letters its handlers hold are taken
// out of the platform's free letters, as a real platform does.
// Header-only, so that the testing library needs nothing of the disk model.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/letters.h"
#include "fdisk/plain_computer.h"
#include "fdisk/plain_disk.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_handler.h"
#include "testing/classic_disk.h"

namespace Testing {

// The letters that the platform's volumes hold ('C'..'Z'); shared by the
// handlers, which may outlive the computer inside holders.
struct PlatformLetterBook {
  std::multiset<char> held;
};

// A volume of the test platform: where it lies, its letter, GUID and device.
class ClassicTestVolHandler : public vol_handler {
 public:
  ClassicTestVolHandler(std::shared_ptr<PlatformLetterBook> book, unsigned int index)
      : vol_handler(0), m_book(std::move(book)), m_index(index) {}
  ~ClassicTestVolHandler() override { SetLetterHeld(0); }

  unsigned int GetIndex() const override { return m_index; }
  long long GetHandle() const override { return 0; }
  unsigned long long HandlerGetUnixDev() const override { return m_device; }
  Common::Error VolGetLetter(char& letter) const override {
    letter = m_letter;
    return Common::Error();
  }
  Common::Error VolSetLetter(char letter, bool& changed) override {
    changed = letter != m_letter;
    ++m_letterSets;
    SetLetterHeld(letter);
    return Common::Error();
  }
  Common::Error VolGetFlags(unsigned int& flags) const override {
    flags = 0;
    return m_flagsFail ? Common::Error(COMMON_LOCATION, 0x100083, "volume gone") : Common::Error();
  }
  Common::Error VolGetGuid(const FdiskGuid*& guid) const override {
    guid = m_hasGuid ? &m_guid : nullptr;
    return Common::Error();
  }
  Common::Error VolGetLocations(const vol_location*& locations, unsigned int& count,
                                Fdisk::PS::Type& type) const override {
    locations = m_locations.empty() ? nullptr : m_locations.data();
    count = static_cast<unsigned int>(m_locations.size());
    type = static_cast<Fdisk::PS::Type>(m_type);
    return Common::Error();
  }
  unsigned long long VolGetSize() const override { return m_size; }
  // The platform makes the volume with the letter asked for.
  Common::Error VolCreateInt(smart_op_disk*, unsigned long long, unsigned long long, char letter) override {
    ++m_creates;
    SetLetterHeld(letter);
    return Common::Error();
  }
  Common::Error VolUnlock() override { return Common::Error(); }

  // Platform disk numbers in the locations (the disk id is the model's).
  void SetLocations(std::vector<vol_location> locations, unsigned int type) {
    m_locations = std::move(locations);
    m_type = type;
  }
  void SetGuid(const FdiskGuid& guid) {
    m_guid = guid;
    m_hasGuid = true;
  }
  void SetDevice(unsigned long long device) { m_device = device; }
  void SetSize(unsigned long long size) { m_size = size; }
  void SetFlagsFail(bool fail) { m_flagsFail = fail; }
  // The letter as the platform has it, without counting a letter change.
  void SetPlatformLetter(char letter) { SetLetterHeld(letter); }
  char Letter() const { return m_letter; }
  unsigned int LetterSets() const { return m_letterSets; }
  unsigned int Creates() const { return m_creates; }

 private:
  void SetLetterHeld(char letter) {
    if (m_letter >= 'C' && m_letter <= 'Z') {
      auto it = m_book->held.find(m_letter);
      if (it != m_book->held.end()) m_book->held.erase(it);
    }
    m_letter = letter;
    if (m_letter >= 'C' && m_letter <= 'Z') m_book->held.insert(m_letter);
  }

  std::shared_ptr<PlatformLetterBook> m_book;
  unsigned int m_index;
  char m_letter = 0;
  unsigned int m_letterSets = 0;
  unsigned int m_creates = 0;
  bool m_flagsFail = false;
  bool m_hasGuid = false;
  FdiskGuid m_guid;
  unsigned long long m_device = 0;
  unsigned long long m_size = 2048;
  unsigned int m_type = 0;
  std::vector<vol_location> m_locations;
};

// An image disk that knows its platform disk index.
class ClassicPlatformDisk : public ClassicImageDisk {
 public:
  ClassicPlatformDisk(const std::string& path, unsigned int index) : ClassicImageDisk(path), m_index(index) {}
  unsigned int GetIndex() const override { return m_index; }

 private:
  unsigned int m_index;
};

class ClassicTestComputer : public plain_computer {
 public:
  // The disks are opened, loaded and lettered at once (platform state 3).
  explicit ClassicTestComputer(const std::vector<std::string>& images, unsigned int startupFlags = 0,
                               unsigned int freeLetters = 0xFFFFFF)
      : m_images(images), m_freeLetters(freeLetters) {
    // Constructed, so that the model's look-ups see it.
    da_computer::Construct();
    SetStartupFlags(startupFlags);
    SetPlatformState(kPlatformStateReady);
    SetCurrentFreeLetters(freeLetters);
    SetCommittedFreeLetters(freeLetters);
    for (std::size_t i = 0; i < images.size(); ++i) {
      stddisk* disk = nullptr;
      (void)SbOpenDisk(static_cast<unsigned int>(i + 1), disk);
      AddDisk(disk);
      LoadDiskPs(disk);
    }
    Refresh();
  }

  // With no disk opened yet: the platform is still unread (state 0), and
  // its startup flags, state and disks come when the model asks for them
  // (RefreshStartupFlags gives the flags and platform state chosen here).
  // Not yet loaded either: Construct(flags) reads the machine, or
  // da_computer::Construct() only joins the loaded computers.
  struct Unopened {};
  ClassicTestComputer(Unopened, const std::vector<std::string>& images, unsigned int startupFlags,
                      unsigned int freeLetters = 0xFFFFFF, unsigned int platformState = kPlatformStateReady)
      : m_images(images),
        m_freeLetters(freeLetters),
        m_platformFlags(startupFlags),
        m_platformState(platformState),
        m_loadOnOpen(true) {}

  // A test computer lives on the stack and never goes through Destroy.
  ~ClassicTestComputer() override {
    for (ClassicTestVolHandler* v : m_volumes)
      if (v) v->Release();
    GetLoadedComputers().Remove(this);
  }

  // Renumbers, rebuilds the free space and gives the letters again.
  bool Refresh() { return TreeOperation(this, false, nullptr, tree_operation_plain); }

  ClassicImageDisk* Disk(unsigned int n) { return static_cast<ClassicImageDisk*>(GetDisks().GetByOrdinal(n)); }

  // The platform's volumes (index = position + 1); the computer keeps one
  // reference of each.
  ClassicTestVolHandler* AddVolume() {
    auto* v = new ClassicTestVolHandler(m_book, static_cast<unsigned int>(m_volumes.size() + 1));
    m_volumes.push_back(v);
    return v;
  }
  // The platform no longer opens the volume (its index stays taken).
  void DropVolume(unsigned int index) {
    if (index < 1 || index > m_volumes.size() || !m_volumes[index - 1]) return;
    m_volumes[index - 1]->Release();
    m_volumes[index - 1] = nullptr;
  }
  ClassicTestVolHandler* Volume(unsigned int index) const {
    return index >= 1 && index <= m_volumes.size() ? m_volumes[index - 1] : nullptr;
  }
  // Whether CreateVolHandler makes handlers (it makes none by default).
  void SetMakesHandlers(bool value) { m_makesHandlers = value; }
  unsigned int HandlersMade() const { return m_handlersMade; }
  void SetFreeLetters(unsigned int bitmap) { m_freeLetters = bitmap; }
  unsigned int StartupCalls() const { return m_startups; }
  unsigned int StartupFlagReads() const { return m_flagReads; }

  bool IsReadWrite() const override { return true; }
  bool PlatformRefresh(unsigned int flags) override { return SbPlatformRefresh(flags); }
  Common::Error RefreshStartupFlags(unsigned int) override {
    ++m_flagReads;
    SetStartupFlags(GetStartupFlags() | m_platformFlags);
    SetPlatformState(m_platformState);
    return Common::Error();
  }
  // The free letters less those the platform's volumes hold; counted from
  // 'A' under the native volume refresh, from 'C' otherwise.
  Common::Error SbGetFreeLetters(unsigned long& bitmap) override {
    unsigned int free = m_freeLetters;
    for (char c : m_book->held) free &= ~(1u << (c - 'C'));
    bitmap = (GetStartupFlags() & kStartupNativeVolumeRefresh) ? static_cast<unsigned long>(free) << 2 : free;
    return Common::Error();
  }
  Common::Error SbGetDiskCnt(unsigned int& count) override {
    count = static_cast<unsigned int>(m_images.size());
    return Common::Error();
  }
  // Under Unopened, the platform hands out disks with their structure read.
  Common::Error SbOpenDisk(unsigned int index, stddisk*& disk) override {
    ++m_diskOpens;
    disk = nullptr;
    if (index < 1 || index > m_images.size()) return Common::Error();
    auto* image = new ClassicPlatformDisk(m_images[index - 1], index);
    image->SetBiosNumber(static_cast<unsigned char>(0x80 + index - 1));
    if (index <= m_ifaces.size()) {
      const Iface& f = m_ifaces[index - 1];
      image->SetIface(f.type, f.host, f.bus, f.target);
    }
    disk = image;
    if (m_loadOnOpen) {
      image->SetComputer(this);
      LoadDiskPs(image);
    }
    return Common::Error();
  }
  unsigned int DiskOpens() const { return m_diskOpens; }
  // The interface the platform reports for each disk it opens later, in
  // image order.
  struct Iface {
    unsigned int type = 0;
    unsigned int host = 0;
    unsigned int bus = 0;
    unsigned int target = 0;
  };
  void SetIfaces(std::vector<Iface> ifaces) { m_ifaces = std::move(ifaces); }
  Common::Error SbGetVolumeCnt(unsigned int& count) override {
    count = static_cast<unsigned int>(m_volumes.size());
    return Common::Error();
  }
  Common::Error SbOpenVolume(unsigned int index, vol_handler*& handler) override {
    handler = Volume(index);
    if (handler) handler->AddRef();
    return Common::Error();
  }
  vol_handler* CreateVolHandler() override {
    if (!m_makesHandlers) return nullptr;
    ++m_handlersMade;
    return new ClassicTestVolHandler(m_book, 0);
  }
  void Startup() override { ++m_startups; }
  Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) override {
    return da_computer::GetUefiBootVariables(h, entries);
  }
  Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) override {
    return da_computer::SetUefiBootVariables(h, entries);
  }
  void StopNotifications() override {}

 private:
  std::vector<std::string> m_images;
  unsigned int m_freeLetters;
  unsigned int m_platformFlags = 0;
  unsigned int m_platformState = kPlatformStateReady;
  std::shared_ptr<PlatformLetterBook> m_book = std::make_shared<PlatformLetterBook>();
  std::vector<ClassicTestVolHandler*> m_volumes;
  bool m_makesHandlers = false;
  unsigned int m_handlersMade = 0;
  unsigned int m_startups = 0;
  unsigned int m_flagReads = 0;
  unsigned int m_diskOpens = 0;
  bool m_loadOnOpen = false;
  std::vector<Iface> m_ifaces;
};

}  // namespace Testing
