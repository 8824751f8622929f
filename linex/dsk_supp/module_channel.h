#pragma once

// The seam between the device maps and the snapshot kernel module: loading
// it, asking /proc/modules whether it is there, and its control node, which
// carries ioctl requests and 32-byte notification records. The default
// channel talks to the kernel; tests install an in-process stand-in
// (testing/snapshot_module_standin.h), since the module itself is not part
// of this machine.

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace dsk_supp {

// The control node's request numbers (type 0x2A, direction 1 = written by us).
namespace SnapRequest {
constexpr unsigned long kSessionOpen = 0x400C2A00;
constexpr unsigned long kStart = 0x2A01;
constexpr unsigned long kSessionInfo = 0x400C2A06;
constexpr unsigned long kDeviceInfo = 0x40142A07;
constexpr unsigned long kLockFull = 0x40082A08;
constexpr unsigned long kUnlockFull = 0x40082A09;
constexpr unsigned long kRelease = 0x2A0A;
constexpr unsigned long kMsgPending = 0x40082A0B;
constexpr unsigned long kRegisterFd = 0x40042A0C;
constexpr unsigned long kLockFast = 0x40082A14;
constexpr unsigned long kUnlockFast = 0x40082A15;
// The snapshot session's requests.
constexpr unsigned long kSetBitmap = 0x40102A02;
constexpr unsigned long kNextChanged = 0x40082A03;
constexpr unsigned long kRead = 0x40202A04;
constexpr unsigned long kFreeRange = 0x40102A05;
constexpr unsigned long kReadCache = 0x400C2A0D;
constexpr unsigned long kMakeBlockDevice = 0x400C2A0E;
constexpr unsigned long kExt2Bitmap = 0x40202A13;
constexpr unsigned long kCacheProbe = 0x2A14;  // not kLockFast: the size differs
constexpr unsigned long kExt4Bitmap = 0x40282A16;
constexpr unsigned long kSetVeid = 0x40082A17;
}  // namespace SnapRequest

// Argument records, as the module reads them (host order, 64-bit pointers).
struct SnapDeviceNumbers {
  unsigned int major;
  unsigned int minor;
};
static_assert(sizeof(SnapDeviceNumbers) == 8);

struct SnapSessionOpen {
  unsigned int major;
  unsigned int minor;
  unsigned int mode;  // 1 snapshot session, 0 lock session
};
static_assert(sizeof(SnapSessionOpen) == 12);

struct SnapDeviceInfo {
  unsigned int major;
  unsigned int minor;
  unsigned char* reply;  // 64 bytes, zeroed by the caller
  unsigned int replyLength;
  unsigned int pad;
};
static_assert(sizeof(SnapDeviceInfo) == 24 && sizeof(void*) == 8);

// The snapshot session's records. The numbers above encode each size.
#pragma pack(push, 4)
struct SnapBuffer {
  unsigned char* buffer;
  unsigned int length;
};
#pragma pack(pop)
static_assert(sizeof(SnapBuffer) == 12);

struct SnapSetBitmap {
  unsigned long long bits;
  const unsigned char* bitmap;  // bit i = block i, least significant bit first
};
static_assert(sizeof(SnapSetBitmap) == 16);

struct SnapNextChanged {
  unsigned long long* next;  // all ones: no more
};
static_assert(sizeof(SnapNextChanged) == 8);

struct SnapRead {
  unsigned long long firstBlock;
  unsigned int blocks;
  unsigned int options;  // bit 0: the snapshot's read option
  void* shared;
  unsigned long long backlog;  // filled by the module
};
static_assert(sizeof(SnapRead) == 32);

struct SnapFreeRange {
  unsigned long long firstBlock;
  unsigned long long blocks;
};
static_assert(sizeof(SnapFreeRange) == 16);

// Pointed to by the SnapBuffer of kReadCache (length 24).
struct SnapCacheRun {
  unsigned long long firstBlock;  // filled by the module; all ones: nothing waiting
  unsigned int blocks;            // filled by the module
  unsigned int bufferLength;
  unsigned char* buffer;
};
static_assert(sizeof(SnapCacheRun) == 24);

struct SnapMakeBlockDevice {
  unsigned int major;  // filled by the module
  unsigned int minor;  // filled by the module
  int cacheFd;
};
static_assert(sizeof(SnapMakeBlockDevice) == 12);

struct SnapExt2Bitmap {
  unsigned long long blockCount;
  unsigned char* bitmap;
  unsigned int blockSize;
  unsigned int firstDataBlock;
  unsigned int blocksPerGroup;
  unsigned int groupCount;
};
static_assert(sizeof(SnapExt2Bitmap) == 32);

struct SnapExt4Group {
  unsigned long long block;
  unsigned int index;       // in the caller's list
  unsigned char hasBitmap;  // 1 when the caller's flag was 0
  unsigned char zero;
  unsigned char pad[2];
};
static_assert(sizeof(SnapExt4Group) == 16);

struct SnapExt4Bitmap {
  SnapExt2Bitmap common;
  const SnapExt4Group* groups;  // sorted by block
};
static_assert(sizeof(SnapExt4Bitmap) == 40);

struct SnapSetVeid {
  unsigned int one;
  unsigned int veid;
};
static_assert(sizeof(SnapSetVeid) == 8);

// The session information: a 196-byte reply.
constexpr std::size_t kSessionInfoLength = 196;
constexpr std::size_t kSessionInfoBlockSizeAt = 16;
constexpr std::size_t kSessionInfoSharedSizeAt = 20;

// Offsets inside the device-information reply.
constexpr std::size_t kDeviceInfoReplyLength = 64;
constexpr std::size_t kDeviceInfoSizeAt = 12;
constexpr std::size_t kDeviceInfoStartAt = 20;

// One notification record.
constexpr std::size_t kSnapMessageLength = 32;

class ModuleChannel {
 public:
  virtual ~ModuleChannel() = default;
  // "/sbin/modprobe <name>": the child's exit status, -1 when it could not run.
  virtual int LoadModule(const std::string& name);
  // Whether /proc/modules (under the system root) lists a module whose name
  // begins with "quillet".
  virtual bool ModuleLoaded();
  // Opens the control node read-write, close-on-exec and non-blocking:
  // a descriptor, or -1 with errno.
  virtual int Open(const std::string& node);
  virtual int Ioctl(int fd, unsigned long request, void* argument);
  // Writes one record without waiting: the bytes written, -1 with errno
  // (EAGAIN when nobody drains the node).
  virtual ssize_t Write(int fd, const void* record, std::size_t length);
  virtual int Close(int fd);
};

// The installed channel (the kernel's when none is installed).
ModuleChannel& GetModuleChannel();
// Tests only: installs `channel` (not owned; null puts the kernel back).
void SetModuleChannel(ModuleChannel* channel);

}  // namespace dsk_supp
