#pragma once

// The letters of a computer's single operating system for the classic
// model's volume refresh: when exactly one system is installed, each volume
// it knows under a drive letter keeps that letter, and those letters are
// not handed to other volumes. One setter is installed at load.

#include <memory>

#include "common/error.h"
#include "fdisk/os_letter_setter.h"
#include "products/kiv/kiv_da/kiv_da.h"
#include "products/kiv/os_enum/os_info.h"

namespace kiv {

constexpr unsigned int kKivNotSingleOs = 0x390008;
constexpr unsigned int kKivNoLetter = 0x390021;
constexpr unsigned int kKivNoEngineComputer = 0x600005;

// 'C' to 'Z' only.
bool IsLetterValid(int character);
// The upper-case letter C to Z that begins the mount point; 0x390021
// otherwise (the letter is written all the same when it converts).
Common::Error ObtainLetterFromMountPoint(const wstring& mountPoint, char& letter);
// 0x390008 for none or more than one (then `os` keeps the first).
Common::Error FindSingleOsOnComputer(const std::shared_ptr<computer_info>& computer, std::shared_ptr<os_info>& os);

class SingleOsLetterSetterImpl : public SingleOsLetterSetter {
 public:
  void FixFreeLetters(unsigned long& freeLetters) override;
  // Never throws: no engine computer for the classic one is 0x600005, and
  // a failure of the detection is its error; either keeps the stored list.
  Common::Error Init(da_computer* computer) override;
  Common::Error GetHolderLetter(holder* h, char& letter) override;

  // The partitions found by the last successful Init.
  const mounted_partition_list& Stored() const { return m_mounted; }

 private:
  mounted_partition_list m_mounted;
};

// The setter installed at load.
SingleOsLetterSetterImpl& InstalledSingleOsLetterSetter();

}  // namespace kiv
