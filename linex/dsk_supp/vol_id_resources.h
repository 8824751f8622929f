#pragma once

// The open resources of one local device, shared by every copy of its
// identity: the descriptor holders, the 64-page bounce buffer, the ATA
// identify block and the SCSI inquiry answer. One process-wide container
// keeps them by device number.

#include "linex/scsi.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/aligned_buffer.h"

class UnixVolID;

namespace dsk_supp {

// The kernel's 32-bit device encoding of a major and minor.
unsigned int DeviceKey(unsigned int major, unsigned int minor);
// The system's page size.
unsigned int GetPageSize();
// The bounce buffer's length in pages.
constexpr unsigned int kAlignedBufferPages = 64;

class DeviceObjectHolder;

// Scoped access to an open device: holds its holder's mutex from creation
// to destruction, so I/O on one device runs one request at a time.
class DeviceObject {
 public:
  explicit DeviceObject(DeviceObjectHolder& holder);
  ~DeviceObject();
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;

  long long PRead(void* buffer, unsigned long long length, unsigned long long offset);
  long long PWrite(const void* buffer, unsigned long long length, unsigned long long offset);
  int IOCtl(unsigned long request);
  int IOCtl(unsigned long request, unsigned long number);
  int IOCtl(unsigned long request, void* pointer);
  int FCntl(int command);
  int FCntl(int command, long number);
  int Descriptor() const;

 private:
  DeviceObjectHolder& m_holder;
};

// One descriptor of a device path, opened lazily. Open flags -1 mean the
// default: read-only and, on current kernels, O_DIRECT, with a checked first
// open.
class DeviceObjectHolder {
 public:
  DeviceObjectHolder(const std::string& path, int flags);
  ~DeviceObjectHolder();
  DeviceObjectHolder(const DeviceObjectHolder&) = delete;
  DeviceObjectHolder& operator=(const DeviceObjectHolder&) = delete;

  bool Open();
  // Opens `path` from now on (a device's node can move while its numbers
  // stay: a new root, a renamed node). `evenIfOpen` closes an open
  // descriptor first; without it an open one stays, and with it the old
  // path (what is open still reaches the device, and the locks taken on it
  // stay): false then.
  bool Follow(const std::string& path, bool evenIfOpen);
  // The device object, or none when the device cannot be opened.
  std::unique_ptr<DeviceObject> Get();
  // The descriptor, reopened for reading and writing on first use.
  int GetWriteFD();
  bool Close();
  bool IsRaw() const { return m_raw != -1; }
  bool IsOpen() const { return m_fd >= 0; }
  int GetFlags() const { return m_flags; }
  const std::string& GetPath() const { return m_path; }
  // errno of the last open that failed (0 after a successful one).
  int GetLastOpenError() const { return m_lastOpenError; }

 private:
  friend class DeviceObject;
  bool OpenFirstTime();

  std::string m_path;
  int m_flags;
  std::recursive_mutex m_mutex;
  int m_fd = -1;
  int m_raw = -1;
  bool m_openedOnce = false;
  int m_lastOpenError = 0;
};

// Opens `path` with `flags` and reads one page at offset 0: the descriptor
// when the page comes back whole, else -1. A node that is not there yet
// (ENOENT) is tried five times, 200 ms apart.
int OpenAndCheck(const std::string& path, int flags, int* openError = nullptr);

// In place: swaps the bytes of each 16-bit word, drops leading spaces and
// every space followed by a space, a NUL or the end, and zero-fills the rest.
void FixString(unsigned char* buffer, std::size_t length);
// Model, firmware and serial of a raw 512-byte identify block put in order.
void FixATAResponse(unsigned char* block);
bool CheckSense(const unsigned char* sense, std::size_t length);

class UnixVolIDResources {
 public:
  using IdentifyBlock = std::array<unsigned char, 512>;

  UnixVolIDResources(const UnixVolID& vol, int flags);
  ~UnixVolIDResources();
  UnixVolIDResources(const UnixVolIDResources&) = delete;
  UnixVolIDResources& operator=(const UnixVolIDResources&) = delete;

  std::unique_ptr<DeviceObject> GetDevice();
  // The holder for the sector-size, size and identify requests: the block
  // device itself when the main holder is bound to a raw device.
  std::unique_ptr<DeviceObject> GetRealDevice();
  DeviceObjectHolder& MainHolder() { return *m_mainHolder; }
  void Close();
  // Where `vol`'s node now is: once the device's descriptor is closed, the
  // holders open there when it moved. The identify block and the inquiry
  // answer stay: they belong to the device numbers, not to the node.
  void FollowNode(const UnixVolID& vol);
  bool IsRaw() const { return m_mainHolder->IsRaw(); }
  const IdentifyBlock* GetIdentity() const { return m_identity ? &*m_identity : nullptr; }
  const LinuxEx::scsi_request* GetInquiry() const { return m_inquiry ? &*m_inquiry : nullptr; }
  int GetFlags() const { return m_mainHolder->GetFlags(); }

  int lock_level = 0;

  // The 64-page buffer, allocated on first use; null when it cannot be.
  unsigned char* GetAlignedBuffer();
  std::recursive_mutex& AlignedBufferMutex() { return m_bufferMutex; }

 private:
  bool IdentifyATAviaKernel();
  bool IdentifyATA(const UnixVolID& vol);
  bool IdentifyATAOverSCSI(const UnixVolID& vol);

  std::mutex m_nodeMutex;
  std::string m_node;
  std::unique_ptr<DeviceObjectHolder> m_mainHolder;
  std::unique_ptr<DeviceObjectHolder> m_realHolder;
  std::recursive_mutex m_bufferMutex;
  Common::AlignedBuffer m_buffer;
  std::optional<IdentifyBlock> m_identity;
  std::optional<LinuxEx::scsi_request> m_inquiry;
};

// The process-wide container.
UnixVolIDResources* GetUnixVolIDResources(unsigned int major, unsigned int minor);
UnixVolIDResources* CreateUnixVolIDResources(const UnixVolID& vol, int flags);
bool EraseUnixVolIDResources(unsigned int major, unsigned int minor);
// Tests only: every device's record goes (with the maps' reset).
void EraseAllUnixVolIDResourcesForTesting();

}  // namespace dsk_supp
