#pragma once

// The kernel's device events (uevents) as the engine hears them: one
// process-wide listener on the kernel's event socket, with a watch on the
// software-RAID status file that stands in for RAID events. Listeners get
// each burst of events as one array, on the listener's thread.
//
// The event socket sits behind `HotplugSource`: the kernel's form opens
// the uevent netlink socket; tests install one that reads datagrams from a
// socket pair, each prefixed by the sender's port id.

#include "linex/snap_message.h"

#include <cstddef>
#include <string>
#include <sys/types.h>

// One event; each field points at a NUL-ended value or is null when the
// key was absent. The texts live only as long as the callback runs.
struct LinuxKernelHotplugMessage {
  const char* action = nullptr;
  const char* devpath = nullptr;
  const char* devtype = nullptr;
  const char* major = nullptr;
  const char* minor = nullptr;
  const char* subsystem = nullptr;
};

namespace LinuxEx {

// An array of events ended by one whose action is null.
using HotplugCallback = void (*)(const LinuxKernelHotplugMessage* events, void* data);

// The first registration starts the listener; when that fails (no netlink,
// a refused bind) no registration is ever accepted. True when appended.
bool RegisterHotplugCallback(HotplugCallback callback, void* data);
// Removes every entry with `callback`; waits for a delivery under way.
void UnregisterHotplugCallback(HotplugCallback callback);

// The software-RAID status file the listener watches once it starts
// (the default is "/proc/mdstat"); its user sets it before registering.
void SetHotplugRaidStatusPath(const std::string& path);

// The exit handling: stops and destroys the listener; registration is
// refused from then on.
void DestroyHotplugNotifier();

// Where the listener's descriptors come from.
class HotplugSource {
 public:
  virtual ~HotplugSource() = default;
  // The event socket, -1 when it cannot be had.
  virtual int OpenEventSocket();
  // Receives one datagram without waiting into `buffer`: its length (as
  // sent, which may exceed `length` when it was cut), -1 when none.
  // `sender` is the sender's port id (0 for the kernel).
  virtual ssize_t Receive(int fd, void* buffer, std::size_t length, unsigned int& sender);
  // The RAID status file's descriptor, -1 when it cannot be opened, and the
  // poll events that signal its change.
  virtual int OpenRaidStatus(const std::string& path);
  virtual short RaidStatusEvents();
  // Consumes the change signal so the next change signals again.
  virtual void RearmRaidStatus(int fd);
  virtual void Close(int fd);
};

// Tests only: installs `source` (not owned; null puts the kernel's back)
// and forgets the listener (stopped first), as at process start.
void ResetHotplugForTesting(HotplugSource* source);

}  // namespace LinuxEx

// Sets the six fields from one datagram of `length` bytes whose last byte
// is NUL; absent keys stay null.
void InitHotplugMessageViaNetlinkRawBuffer(LinuxKernelHotplugMessage& message, const char* buffer,
                                           std::size_t length);
// The value of `token` ("ACTION=") in a datagram: only a field that
// begins with it counts. Null when absent or when the datagram does not
// end in NUL.
const char* GetTokenValue(const char* buffer, std::size_t length, const char* token);
// The form a hot-plug program started by the kernel receives: the
// variables ACTION, DEVPATH, DEVTYPE, MAJOR, MINOR and SUBSYSTEM.
void InitHotplugMessageViaEnvironment(LinuxKernelHotplugMessage& message);
// A raw device record (0x100-0x105) of a block, CD or floppy event; false
// for any other event, and for one whose numbers are not whole decimal
// numbers of 32 bits.
bool ConvertHotplugMessageToQuilletAPIMessage(const LinuxKernelHotplugMessage* message, snap_message* record);
