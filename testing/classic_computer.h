#pragma once

// A classic computer over image files, for tests of the classic disk model:
// one image disk per file (BIOS numbers 0x80 up in the given order), chosen
// startup flags and platform free letters, the structures loaded, numbered
// and lettered. Header-only, so that the testing library needs nothing of
// the disk model.

#include <string>
#include <vector>

#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/letters.h"
#include "fdisk/plain_disk.h"
#include "fdisk/tree_op.h"
#include "testing/classic_disk.h"

namespace Testing {

class ClassicTestComputer : public da_computer {
 public:
  explicit ClassicTestComputer(const std::vector<std::string>& images, unsigned int startupFlags = 0,
                               unsigned int freeLetters = 0xFFFFFF)
      : m_images(images), m_freeLetters(freeLetters) {
    // Constructed, so that the model's look-ups see it.
    Construct();
    SetStartupFlags(startupFlags);
    SetCurrentFreeLetters(freeLetters);
    SetCommittedFreeLetters(freeLetters);
    for (std::size_t i = 0; i < images.size(); ++i) {
      auto* disk = new ClassicImageDisk(images[i]);
      disk->SetBiosNumber(static_cast<unsigned char>(0x80 + i));
      AddDisk(disk);
      LoadDiskPs(disk);
    }
    Refresh();
  }

  // A test computer lives on the stack and never goes through Destroy.
  ~ClassicTestComputer() override { GetLoadedComputers().Remove(this); }

  // Renumbers, rebuilds the free space and gives the letters again.
  bool Refresh() { return TreeOperation(this, false, nullptr, tree_operation_plain); }

  ClassicImageDisk* Disk(unsigned int n) { return static_cast<ClassicImageDisk*>(GetDisks().GetByOrdinal(n)); }

  bool IsReadWrite() const override { return true; }
  Common::Error SbGetFreeLetters(unsigned long& bitmap) override {
    bitmap = m_freeLetters;
    return Common::Error();
  }
  Common::Error SbGetDiskCnt(unsigned int& count) override {
    count = static_cast<unsigned int>(m_images.size());
    return Common::Error();
  }
  Common::Error SbOpenDisk(unsigned int index, stddisk*& disk) override {
    disk = index >= 1 && index <= m_images.size() ? new ClassicImageDisk(m_images[index - 1]) : nullptr;
    return Common::Error();
  }

 private:
  std::vector<std::string> m_images;
  unsigned int m_freeLetters;
};

}  // namespace Testing
