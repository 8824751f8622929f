#include "linex/dsk_supp/vol_id_resources.h"

#include "common/endian.h"
#include "linex/dsk_supp/device_requests.h"
#include "linex/dsk_supp/software_devices.h"
#include "linex/dsk_supp/unix_vol_id.h"
#include "linex/system.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <scsi/sg.h>
#include <thread>
#include <unistd.h>

namespace dsk_supp {

unsigned int DeviceKey(unsigned int major, unsigned int minor) {
  return ((major & 0xFFFu) << 8) | (minor & 0xFFu) | ((minor >> 8) << 20);
}

unsigned int GetPageSize() {
  static const unsigned int size = [] {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<unsigned int>(page) : 4096u;
  }();
  return size;
}

// --- device objects -------------------------------------------------------

DeviceObject::DeviceObject(DeviceObjectHolder& holder) : m_holder(holder) {
  m_holder.m_mutex.lock();
}

DeviceObject::~DeviceObject() { m_holder.m_mutex.unlock(); }

int DeviceObject::Descriptor() const { return m_holder.m_fd; }

long long DeviceObject::PRead(void* buffer, unsigned long long length, unsigned long long offset) {
  ssize_t done;
  do {
    done = pread(m_holder.m_fd, buffer, length, static_cast<off_t>(offset));
  } while (done < 0 && errno == EINTR);
  return done;
}

long long DeviceObject::PWrite(const void* buffer, unsigned long long length,
                               unsigned long long offset) {
  int fd = m_holder.GetWriteFD();
  ssize_t done;
  do {
    done = pwrite(fd, buffer, length, static_cast<off_t>(offset));
  } while (done < 0 && errno == EINTR);
  return done;
}

int DeviceObject::IOCtl(unsigned long request) {
  return GetDeviceRequests().Ioctl(m_holder.m_fd, request, 0ul);
}

int DeviceObject::IOCtl(unsigned long request, unsigned long number) {
  return GetDeviceRequests().Ioctl(m_holder.m_fd, request, number);
}

int DeviceObject::IOCtl(unsigned long request, void* pointer) {
  return GetDeviceRequests().Ioctl(m_holder.m_fd, request, pointer);
}

int DeviceObject::FCntl(int command) { return fcntl(m_holder.m_fd, command); }

int DeviceObject::FCntl(int command, long number) { return fcntl(m_holder.m_fd, command, number); }

int OpenAndCheck(const std::string& path, int flags, int* openError) {
  const unsigned int page = GetPageSize();
  Common::AlignedBuffer buffer;
  if (buffer.Allocate(page, page) != Common::AlignedBuffer::Result::kDone) {
    if (openError) *openError = ENOMEM;
    return -1;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t got;
      do {
        got = pread(fd, buffer.Data(), page, 0);
      } while (got < 0 && errno == EINTR);
      if (got == static_cast<ssize_t>(page)) {
        if (openError) *openError = 0;
        return fd;
      }
      // A node that cannot deliver its first page is no usable device.
      int error = got < 0 ? errno : EIO;
      close(fd);
      if (openError) *openError = error;
      return -1;
    }
    int error = errno;
    if (openError) *openError = error;
    if (error != ENOENT) return -1;
    // udev may not have made the node yet.
    if (attempt + 1 < 5) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return -1;
}

DeviceObjectHolder::DeviceObjectHolder(const std::string& path, int flags)
    : m_path(path), m_flags(flags) {
  if (!LinuxEx::GetKernelVer()) LinuxEx::GetRawDevice(m_path, m_raw);
}

DeviceObjectHolder::~DeviceObjectHolder() {
  Close();
  if (m_raw != -1) LinuxEx::ReleaseRawDevice(m_raw);
}

bool DeviceObjectHolder::OpenFirstTime() {
  m_openedOnce = true;
  if (m_flags == -1) {
    m_flags = O_RDONLY | (LinuxEx::GetKernelVer() ? O_DIRECT : 0);
    m_fd = OpenAndCheck(m_path, m_flags, &m_lastOpenError);
  } else {
    m_fd = open(m_path.c_str(), m_flags | O_CLOEXEC);
    m_lastOpenError = m_fd < 0 ? errno : 0;
  }
  return m_fd >= 0;
}

bool DeviceObjectHolder::Open() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_fd >= 0) return true;
  if (m_openedOnce) {
    m_fd = open(m_path.c_str(), m_flags | O_CLOEXEC);
    m_lastOpenError = m_fd < 0 ? errno : 0;
  } else {
    OpenFirstTime();
  }
  // The snapshot module is told of new descriptors through its control
  // device; without one there is nobody to tell.
  return m_fd >= 0;
}

bool DeviceObjectHolder::Follow(const std::string& path, bool evenIfOpen) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_fd >= 0 && !evenIfOpen) return false;
  Close();
  if (m_raw != -1) LinuxEx::ReleaseRawDevice(m_raw);
  m_raw = -1;
  m_path = path;
  if (!LinuxEx::GetKernelVer()) LinuxEx::GetRawDevice(m_path, m_raw);
  m_lastOpenError = 0;
  return true;
}

std::unique_ptr<DeviceObject> DeviceObjectHolder::Get() {
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(m_mutex);
      if (m_fd >= 0) return std::make_unique<DeviceObject>(*this);
    }
    if (!Open()) return nullptr;
  }
}

int DeviceObjectHolder::GetWriteFD() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if ((m_flags & O_ACCMODE) == O_RDWR) return m_fd;
  int fd = open(m_path.c_str(), (m_flags & ~O_ACCMODE) | O_RDWR | O_CLOEXEC);
  if (fd < 0) return m_fd;
  // Keep the descriptor number, so that the snapshot module and any lock
  // taken on it still see the same descriptor.
  if (m_fd >= 0 && dup3(fd, m_fd, O_CLOEXEC) >= 0) {
    close(fd);
  } else {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }
  m_flags = (m_flags & ~O_ACCMODE) | O_RDWR;
  return m_fd;
}

bool DeviceObjectHolder::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_fd < 0) return true;
  int result = close(m_fd);
  if (m_flags != -1) m_flags &= ~O_ACCMODE;
  m_fd = -1;
  return result == 0;
}

// --- identify -------------------------------------------------------------

void FixString(unsigned char* buffer, std::size_t length) {
  for (std::size_t i = 0; i + 1 < length; i += 2) std::swap(buffer[i], buffer[i + 1]);
  std::size_t from = 0;
  while (from < length && buffer[from] == ' ') ++from;
  std::size_t to = 0;
  for (std::size_t i = from; i < length && buffer[i] != 0; ++i) {
    if (buffer[i] == ' ' && (i + 1 == length || buffer[i + 1] == ' ' || buffer[i + 1] == 0)) continue;
    buffer[to++] = buffer[i];
  }
  std::memset(buffer + to, 0, length - to);
}

void FixATAResponse(unsigned char* block) {
  FixString(block + 54, 40);
  block[93] = 0;
  FixString(block + 46, 8);
  FixString(block + 20, 20);
}

bool CheckSense(const unsigned char* sense, std::size_t length) {
  if (length < 3) return false;
  unsigned char code = sense[0] & 0x7F;
  if ((code & 0x70) != 0x70) return false;
  unsigned char key = code < 0x72 ? (sense[2] & 0x0F) : (sense[1] & 0x0F);
  return key == 0;
}

UnixVolIDResources::UnixVolIDResources(const UnixVolID& vol, int flags)
    : m_node(vol.dev_path), m_mainHolder(std::make_unique<DeviceObjectHolder>(vol.dev_path, flags)) {
  if (m_mainHolder->IsRaw()) m_realHolder = std::make_unique<DeviceObjectHolder>(vol.dev_path, 0x1000);

  // Identify: the kernel's copy first; a block it refuses or that belongs
  // to no ATA disk leaves the drive-command and pass-through ways.
  bool kernel = IdentifyATAviaKernel();
  bool atapi = kernel && (Common::LoadLE16(m_identity->data()) & 0x8000) != 0;
  if (!atapi && !vol.GetIsCdrom()) {
    if (vol.iface == 3 || vol.iface == 11) {
      if (!IdentifyATA(vol)) IdentifyATAOverSCSI(vol);
    } else if (vol.iface == 1 || vol.iface == 7) {
      IdentifyATAOverSCSI(vol);
    }
  }

  LinuxEx::scsi_request record{};
  if (GetDeviceRequests().Inquiry(vol.dev_path.c_str(), record)) m_inquiry = record;
}

UnixVolIDResources::~UnixVolIDResources() = default;

std::unique_ptr<DeviceObject> UnixVolIDResources::GetDevice() { return m_mainHolder->Get(); }

std::unique_ptr<DeviceObject> UnixVolIDResources::GetRealDevice() {
  return m_realHolder ? m_realHolder->Get() : m_mainHolder->Get();
}

void UnixVolIDResources::Close() {
  if (m_realHolder) m_realHolder->Close();
  m_mainHolder->Close();
}

void UnixVolIDResources::FollowNode(const UnixVolID& vol) {
  std::lock_guard<std::mutex> lock(m_nodeMutex);
  if (vol.dev_path.empty() || vol.dev_path == m_node) return;
  if (!m_mainHolder->Follow(vol.dev_path, false)) return;
  m_node = vol.dev_path;
  if (m_realHolder) m_realHolder->Follow(m_node, true);
}

unsigned char* UnixVolIDResources::GetAlignedBuffer() {
  std::lock_guard<std::recursive_mutex> lock(m_bufferMutex);
  if (!m_buffer) {
    const unsigned int page = GetPageSize();
    if (m_buffer.Allocate(static_cast<std::size_t>(page) * kAlignedBufferPages, page) !=
        Common::AlignedBuffer::Result::kDone)
      return nullptr;
  }
  return m_buffer.Data();
}

bool UnixVolIDResources::IdentifyATAviaKernel() {
  auto device = GetRealDevice();
  if (!device) return false;
  IdentifyBlock block{};
  if (device->IOCtl(kHdioGetIdentity, block.data()) != 0) return false;
  m_identity = block;
  return true;
}

bool UnixVolIDResources::IdentifyATA(const UnixVolID&) {
  auto device = GetRealDevice();
  if (!device) return false;
  std::array<unsigned char, 4 + 512> buffer{};
  buffer[0] = 0xEC;  // IDENTIFY DEVICE
  buffer[3] = 1;     // one sector
  if (device->IOCtl(kHdioDriveCmd, buffer.data()) != 0) return false;
  IdentifyBlock block;
  std::memcpy(block.data(), buffer.data() + 4, block.size());
  FixATAResponse(block.data());
  m_identity = block;
  return true;
}

bool UnixVolIDResources::IdentifyATAOverSCSI(const UnixVolID&) {
  auto device = GetRealDevice();
  if (!device) return false;
  IdentifyBlock block{};
  unsigned char command[16] = {};
  command[0] = 0x85;  // ATA PASS-THROUGH(16)
  command[1] = 0x08;  // PIO data-in
  command[2] = 0x2E;
  command[6] = 1;
  command[14] = 0xEC;  // IDENTIFY DEVICE
  unsigned char sense[32] = {};
  sg_io_hdr_t header{};
  header.interface_id = 'S';
  header.dxfer_direction = SG_DXFER_FROM_DEV;
  header.cmd_len = sizeof(command);
  header.mx_sb_len = sizeof(sense);
  header.dxfer_len = block.size();
  header.dxferp = block.data();
  header.cmdp = command;
  header.sbp = sense;
  header.timeout = 20000;
  if (device->IOCtl(kSgIo, &header) != 0) return false;
  bool clean = header.host_status == 0 && (header.driver_status & 0x0F) == 0 && header.status == 0;
  if (!clean && !CheckSense(sense, header.sb_len_wr ? header.sb_len_wr : sizeof(sense))) return false;
  FixATAResponse(block.data());
  m_identity = block;
  return true;
}

// --- the container --------------------------------------------------------

namespace vol_id_resources_cpp { namespace {
struct ResourcesContainerState {
  std::mutex mutex;
  std::map<unsigned int, std::unique_ptr<UnixVolIDResources>> records;
};
ResourcesContainerState& ResourcesContainer() {
  static ResourcesContainerState state;
  return state;
}
} }  // namespace vol_id_resources_cpp

UnixVolIDResources* GetUnixVolIDResources(unsigned int major, unsigned int minor) {
  vol_id_resources_cpp::ResourcesContainerState& c = vol_id_resources_cpp::ResourcesContainer();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.records.find(DeviceKey(major, minor));
  return it == c.records.end() ? nullptr : it->second.get();
}

UnixVolIDResources* CreateUnixVolIDResources(const UnixVolID& vol, int flags) {
  auto record = std::make_unique<UnixVolIDResources>(vol, flags);
  vol_id_resources_cpp::ResourcesContainerState& c = vol_id_resources_cpp::ResourcesContainer();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto& slot = c.records[DeviceKey(vol.major, vol.minor)];
  slot = std::move(record);
  return slot.get();
}

bool EraseUnixVolIDResources(unsigned int major, unsigned int minor) {
  std::unique_ptr<UnixVolIDResources> gone;
  vol_id_resources_cpp::ResourcesContainerState& c = vol_id_resources_cpp::ResourcesContainer();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.records.find(DeviceKey(major, minor));
  if (it == c.records.end()) return false;
  gone = std::move(it->second);
  c.records.erase(it);
  return true;
}

void EraseAllUnixVolIDResourcesForTesting() {
  std::map<unsigned int, std::unique_ptr<UnixVolIDResources>> gone;
  vol_id_resources_cpp::ResourcesContainerState& c = vol_id_resources_cpp::ResourcesContainer();
  std::lock_guard<std::mutex> lock(c.mutex);
  gone.swap(c.records);
}

}  // namespace dsk_supp

// --- the identity's side ----------------------------------------------------

dsk_supp::UnixVolIDResources* UnixVolID::GetResources() {
  if (auto* found = dsk_supp::GetUnixVolIDResources(major, minor)) {
    // The record outlives the node it was opened by: a root switch or a
    // renamed node leaves the numbers and moves the path.
    found->FollowNode(*this);
    return found;
  }
  const int openFlags = (GetIsCdrom() || GetIsFloppy()) ? O_NONBLOCK : -1;
  return dsk_supp::CreateUnixVolIDResources(*this, openFlags);
}

void UnixVolID::ReleaseResources() {
  if (auto* own = dsk_supp::GetUnixVolIDResources(major, minor)) own->Close();
  if (!IsDisk()) return;
  for (unsigned int index : dsk_supp::PartIndexesbyDisk(major, minor)) {
    UnixVolID part;
    if (!dsk_supp::VolIDbyIndex(index, part)) continue;
    if (auto* r = dsk_supp::GetUnixVolIDResources(part.major, part.minor)) r->Close();
  }
}

bool UnixVolID::HandleDiskResources(int op) {
  unsigned int index = 0;
  if (!dsk_supp::IndexbyDev(major, minor, index)) return false;
  return dsk_supp::HandleDiskVolumesResources(index, static_cast<unsigned int>(getpid()) + 1, op);
}

void UnixVolID::SetCurrLock(int level) { GetResources()->lock_level = level; }
int UnixVolID::GetCurrLock() { return GetResources()->lock_level; }
void UnixVolID::LockAlignedBuffer() { GetResources()->AlignedBufferMutex().lock(); }
void UnixVolID::UnlockAlignedBuffer() { GetResources()->AlignedBufferMutex().unlock(); }
unsigned char* UnixVolID::GetAlignedBuffer() { return GetResources()->GetAlignedBuffer(); }
bool UnixVolID::CheckAlignedBuffer() { return GetAlignedBuffer() != nullptr; }
