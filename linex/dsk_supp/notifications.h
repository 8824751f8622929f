#pragma once

// The process's device notifications. Every change of the machine's disks
// and volumes travels as a `snap_message`: the snapshot module's records
// and the engine's own come back through the module's control node (or the
// FIFO that stands in for it) to one reader thread; the kernel's hot-plug
// events come from the hot-plug listener. Raw records go to the kernel
// list as arrays ended by a record of type 0; the device maps' handler
// there reloads the maps and sends translated records (types 1-5) on to
// the plain list, one at a time, through a holding queue that merges what
// arrives while a hold is open.

#include "linex/snap_message.h"

#include <cstdint>

class UnixVolID;

namespace LinuxEx {

using QuilletCallback = void (*)(const snap_message* records, void* data);

// Plain list: translated records, one per call. False only once the
// dispatcher is finalised.
bool RegisterQuilletCallBack(QuilletCallback callback, void* data);
void UnregisterQuilletCallBack(QuilletCallback callback);
// Kernel list: raw record arrays. The first registration starts the
// reader thread; false when finalised or when the thread cannot start.
bool RegisterKernQuilletCallBack(QuilletCallback callback, void* data);
// When the kernel list becomes empty the reader is stopped (and waited for).
void UnregisterKernQuilletCallBack(QuilletCallback callback);
// Hands one record to the holding queue, on the caller's thread: records
// that leave it are delivered to the plain list before this returns.
void SendQuilletAPINotification(const snap_message& record);
// Holds (they nest): while one is open, translated records are merged and
// delivered when the last hold ends.
void SuspendCallbacks();
void ResumeCallbacks();
// Whether a reader thread runs, so that records written to the control
// node come back to the plain list.
bool NotificationReaderRunning();

}  // namespace LinuxEx

class dsk_notify {
 public:
  // Reader states.
  enum : int {
    kRunning = 0,
    kStopped = 1,
    kStartFailed = 2,
    kReadFailed = 4,
    kStopRequested = 5,
    kFinalized = 6,
  };

  static dsk_notify& GetInstance();
  // Stops the reader and waits for its end.
  void StopNotificationThread();
  void Uninitialize() { StopNotificationThread(); }
  // Stops the reader; no registration is accepted after this.
  void Finalize();
  int State() const;
  // Appends a terminator and delivers the array to the kernel list.
  void InvokeKernelCallbacks(const snap_message* records, unsigned int count);

  // Tests only: the state as at process start (the reader stopped, both
  // lists and the queue empty, no hold open).
  void ResetForTesting();
};

namespace dsk_supp {

// The device maps' kernel-list callback: drops a partition's arrival and
// removal within one array, and repeats, then handles each record.
void LinexHandleQuilletNotify(const snap_message* records, void* data);
// Waits for the device, reloads the maps and sends the translated record
// (and, until the kernel reported a change of its own, the disk's record
// for a partition that came or went).
void LinexHandleQuilletMessageNotify(const snap_message& record);
// Tests only: forgets that a raw change record was seen.
void ResetKernelEventsForTesting();

}  // namespace dsk_supp

// The type-3 record of the disk that holds the volume `identity`; false
// when the maps do not know the volume or its disk.
bool ConstructSbeDriveMessage(const UnixVolID& identity, snap_message& record);
