#pragma once

// The trace of the dynamic-disk code and the small helpers it shares: the
// printf-style trace line, the hex dump, the GUID trace, new binary GUIDs,
// database time stamps and the OEM-partition tests of the conversion to
// dynamic.
//
// Lines go out as debug events (level 1) of trace module 12 while the trace
// switch is on; they are diagnostics that nothing reads back. Each line is
// formatted in a buffer of the calling thread, so two engines refreshing on
// two threads never mix their text.

#include <functional>

namespace Fdisk {

namespace TraceModule {
constexpr unsigned int kLdm = 12;
}  // namespace TraceModule

// The longest dump text; a longer dump is cut at this many characters.
constexpr unsigned int kLdmMaxDump = 4095;

// Raises one trace event with this code and text while the trace switch is
// on. The pointer and length are accepted for the callers' sake and unused.
void LdmLog(unsigned int code, const char* text, const void* = nullptr, unsigned int = 0);
// Formats one line of at most 1023 characters (longer ones are cut) and
// passes it to LdmLog with the success code. The line is formatted whether
// or not the switch is on.
void LdmLogFast(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The trace switch; on when the library is loaded.
void LdmLogOn();
void LdmLogOff();
bool LdmLogIsOn();

// A hex dump of a byte range: the title, a line break, then "%02X " per
// byte with a line break after each full row of 16. Nothing happens while
// the dump switch is off, which it is at load.
void LdmDump(const char* title, const void* bytes, unsigned int length);
void LdmDumpOn();
void LdmDumpOff();

// Traces the prefix and the 16 bytes in storage order, upper-case, in four
// groups of four bytes ("%02X%02X%02X%02X-..."): not the usual GUID text.
void LdmLogGuid(const char* prefix, const void* guid16);

// Writes a new random version-4 GUID, 16 bytes in binary form.
void LdmGenerateBinGuid(void* guid16);
// The current time in the databases' unit: 100-nanosecond intervals since
// 1601-01-01 UTC.
unsigned long long LdmGetCurrentTimeStamp();

// Sources of new GUIDs and time stamps, replaced by tests so that written
// databases come out byte for byte the same. An empty function restores the
// system's own source. Not for use while the engine runs on other threads.
using LdmGuidSource = std::function<void(unsigned char* guid16)>;
using LdmClock = std::function<unsigned long long()>;
void LdmSetGuidSource(LdmGuidSource source);
void LdmSetClock(LdmClock clock);

// One MBR partition as the conversion to dynamic keeps it while the table
// is rebuilt; `notPrimary` is the partition status, zero for a primary
// entry and non-zero for any other.
struct MbrPortionInfo {
  unsigned int diskId = 0;
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned long long originalSize = 0;
  unsigned long long hiddenSectors = 0;
  unsigned int type = 0;
  unsigned int notPrimary = 0;
  unsigned char bootStatus = 0;
};

// Exchanges the contents of two descriptions; where they sit in their list
// stays as it was.
void SwapElements(MbrPortionInfo& a, MbrPortionInfo& b);

// True for the OEM service-partition types 0x12, 0x84, 0xA0, 0xDE and 0xFE.
bool IsOEMPortion(unsigned int mbrType);
bool DetectOemElement(MbrPortionInfo info);
// True for a primary entry whose type is not an OEM type.
bool DetectNotOemPrimaryElement(MbrPortionInfo info);

}  // namespace Fdisk
