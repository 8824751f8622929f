#pragma once

// The letter setter through which a detected operating system's own drive
// letters take part in the letters of a hooked volume refresh. The boot
// model that detects systems supplies one; until it registers a provider,
// there is no setter and the refresh uses the platform's free letters alone.

#include "common/error.h"

class da_computer;
class holder;

namespace kiv {

class SingleOsLetterSetter {
 public:
  virtual ~SingleOsLetterSetter() = default;
  // Removes from the free-letters bitmap the letters the system reserves.
  virtual void FixFreeLetters(unsigned long& freeLetters) = 0;
  // Prepares the setter for a computer; a failure means "do not use me".
  virtual Common::Error Init(da_computer* computer) = 0;
  // The letter the system wants for the holder, 0 for none.
  virtual Common::Error GetHolderLetter(holder* h, char& letter) = 0;
};

}  // namespace kiv

using SingleOsLetterSetterProvider = kiv::SingleOsLetterSetter* (*)();
// Registers the provider of the process's setter (null: none).
void SetSingleOsLetterSetterProvider(SingleOsLetterSetterProvider provider);
// The process's setter, or null when there is none.
kiv::SingleOsLetterSetter* DaGetSingleOsLetterSetter();
