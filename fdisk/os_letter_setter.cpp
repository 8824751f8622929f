#include "fdisk/os_letter_setter.h"

namespace {

SingleOsLetterSetterProvider g_provider = nullptr;

}  // namespace

void SetSingleOsLetterSetterProvider(SingleOsLetterSetterProvider provider) { g_provider = provider; }

kiv::SingleOsLetterSetter* DaGetSingleOsLetterSetter() { return g_provider ? g_provider() : nullptr; }
