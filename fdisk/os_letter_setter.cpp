#include "fdisk/os_letter_setter.h"

namespace os_letter_setter_cpp { namespace {

SingleOsLetterSetterProvider g_provider = nullptr;

} }  // namespace os_letter_setter_cpp

void SetSingleOsLetterSetterProvider(SingleOsLetterSetterProvider provider) { os_letter_setter_cpp::g_provider = provider; }

kiv::SingleOsLetterSetter* DaGetSingleOsLetterSetter() { return os_letter_setter_cpp::g_provider ? os_letter_setter_cpp::g_provider() : nullptr; }
