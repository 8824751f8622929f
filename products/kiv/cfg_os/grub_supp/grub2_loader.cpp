#include "products/kiv/cfg_os/grub_supp/grub2_loader.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "common/text_table.h"
#include "fdisk/ver2c/format_message.h"
#include "file/file.h"
#include "file/file_error.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv::Grub2 {

namespace grub2_loader_cpp { namespace {

constexpr const char* kCoreFile = "core.img";
// Where GRUB 1.99 and later keep it, below their directory.
constexpr const char* kPlatformCoreFile = "i386-pc/core.img";

Common::WString Format(const unsigned short* templateText, std::initializer_list<Common::WString> arguments) {
  Fdisk::FormatMessage message(templateText);
  for (const Common::WString& argument : arguments) message << argument.c_str();
  return Common::WString(message.Text().begin(), message.Text().end());
}

Common::WString Decimal(unsigned long long n) {
  const std::string text = std::to_string(n);
  return Common::WString(text.begin(), text.end());
}

Common::WString Widen(const std::string& text) { return Common::WString(text.begin(), text.end()); }

Common::WString StridOf(const disk_info* disk) { return disk ? disk->GetStrid() : Common::WString(); }
Common::WString StridOf(const partition_info* partition) {
  return partition ? partition->GetStrid() : Common::WString();
}

Common::Error Failed(const std::shared_ptr<GrubLayout>& layout, const Common::Error& cause) {
  Common::Error error = MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_GRUB2_FAILED_PROCESS),
                                           StridOf(layout ? layout->GetRootDisk() : nullptr));
  error.AddSuberror(cause);
  return error;
}

// Steps shared by both factories: the boot drive, where the core image
// lies, and the core image itself.
std::unique_ptr<DiskBoot> ReadCore(const MBR& boot, GrubLayout& layout) {
  if (boot.BootDrive() < 0x80) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_UNSUPPORTED_BOOTDEVICE);
  }
  BootLocation location(boot, layout);
  if (!location.IsSupported()) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_UNSUPPORTED_MODE);
  return std::make_unique<DiskBoot>(boot, location.TakeBootDisk());
}

} }  // namespace grub2_loader_cpp

std::shared_ptr<GrubLoader> CreateLoader(const MBR& boot, std::shared_ptr<GrubLayout> layout) {
  try {
    if (!layout) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_FILE);
    std::unique_ptr<DiskBoot> core = grub2_loader_cpp::ReadCore(boot, *layout);
    return std::make_shared<EmbeddedGrubLoader>(layout, std::move(core));
  } catch (const Common::Error& cause) {
    throw grub2_loader_cpp::Failed(layout, cause);
  }
}

std::shared_ptr<GrubActivator> CreateActivator(const MBR& boot, std::shared_ptr<GrubLayout> layout) {
  try {
    if (!layout) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_FILE);
    if (boot.BootDrive() < 0x80) {
      throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_UNSUPPORTED_BOOTDEVICE);
    }
    BootLocation location(boot, *layout);
    if (!location.IsSupported()) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_UNSUPPORTED_MODE);
    auto image = std::make_unique<Boot>();
    image->layout = layout;
    image->content = boot;
    image->cache = boot;
    auto core = std::make_unique<DiskBoot>(boot, location.TakeBootDisk());
    return EmbeddedGrubActivator::Create(layout, std::move(image), std::move(core));
  } catch (const Common::Error& cause) {
    throw grub2_loader_cpp::Failed(layout, cause);
  }
}

// ---------------------------------------------------------------------------

EmbeddedGrubLoader::EmbeddedGrubLoader(std::shared_ptr<GrubLayout> layout, std::unique_ptr<DiskBoot> diskBoot)
    : m_layout(std::move(layout)), m_diskBoot(std::move(diskBoot)) {
  std::shared_ptr<BootInformation> header = m_diskBoot->GetGrub2HeaderImpl();
  if (!header) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_FILE);
  disk_info& disk = m_diskBoot->GetDisk();
  std::unique_ptr<partition_info> candidate;
  if (header->GetBootPartition() >= 0) {
    candidate = m_layout->FindPartitionByIndex(disk, static_cast<unsigned int>(header->GetBootPartition()));
  }
  std::unique_ptr<partition_iterator> it = disk.GetIterator();
  if (!candidate && it && it->IsValid()) {
    candidate = it->GetObject();
    it->Next();
  }
  std::string prefix = RemoveGrubDevice(header->GetBootPrefix());
  if (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  while (candidate) {
    std::string path = prefix + "/grub.cfg";
    GrubPartitionHelper helper(candidate.get());
    std::unique_ptr<ri_file> file = helper.GetFile(path);
    if (!file) file = helper.GetGrubConfig(path);
    if (file) {
      m_bootPartition = std::move(candidate);
      m_configPath = path;
      break;
    }
    // Not this one: the next partition of the disk, if any.
    if (!(it && it->IsValid())) throw Common::Error(COMMON_LOCATION, kKivGrub2NoConfig);
    candidate = it->GetObject();
    it->Next();
  }
  if (m_bootPartition) {
    DoMessage(grub2_loader_cpp::Format(TEXT_KIV_GRUB2_ACTIVATED_LOADER, {grub2_loader_cpp::StridOf(&disk), grub2_loader_cpp::StridOf(m_bootPartition.get())}));
  } else {
    DoMessage(grub2_loader_cpp::Format(TEXT_KIV_GRUB2_LOADER, {grub2_loader_cpp::StridOf(&disk)}));
  }
}

std::string EmbeddedGrubLoader::GetBootConfigPath() const {
  std::string path = RemoveGrubDevice(m_configPath);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// ---------------------------------------------------------------------------

std::string CalculateBootPrefix(const GrubPartitionHelper& helper) {
  std::string found;
  if (!helper.FindFile("grub.cfg", found)) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_PARTITION);
  }
  const auto slash = found.find_last_of('/');
  std::string prefix = slash == std::string::npos ? std::string() : found.substr(0, slash);
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  return prefix;
}

std::unique_ptr<DiskBoot> CreateDiskBootInTrack0(disk_info& disk, const GrubPartitionHelper& helper) {
  std::string found;
  std::unique_ptr<ri_file> file = helper.FindFile(grub2_loader_cpp::kCoreFile, found);
  if (!file) file = helper.FindFile(grub2_loader_cpp::kPlatformCoreFile, found);
  if (!file) {
    throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_NOT_FOUND),
                             std::string(grub2_loader_cpp::kCoreFile));
  }
  const long long size = file->Size();
  if (size < 0) throw file->GetError();
  const unsigned long long n = static_cast<unsigned long long>(size);
  const unsigned long long s = disk.GetSectorSize();
  if (s == 0 || n < 2 * s) {
    throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_INVALID_STRUCTURE),
                             std::string(grub2_loader_cpp::kCoreFile));
  }
  const DiskHelper::Chunk track = DiskHelper(&disk).GetTrack0();
  if (track.size > ~0ull / s || s * track.size < n) {
    throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_TOO_LARGE_TO_EMBED),
                             grub2_loader_cpp::Widen(grub2_loader_cpp::kCoreFile), n);
  }
  const unsigned long long sectors = (n + s - 1) / s;
  // Track 0 is ours only on an MBR disk and before its first partition.
  if (!IsTrack0RunFree(disk, sectors)) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_LOCATION);
  }
  if (n > kCoreMemoryEnd) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_FILE);
  std::vector<unsigned char> bytes(static_cast<size_t>(n), 0);
  unsigned long done = 0;
  file->Read(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
  if (!file->IsErrorPending() && done < bytes.size()) {
    file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  }
  if (file->IsErrorPending()) throw file->GetError();
  return DiskBoot::CreateFromData(disk, {DiskHelper::Chunk{1, sectors}}, bytes);
}

// ---------------------------------------------------------------------------

void Boot::Commit() {
  if (cache.bytes == content.bytes) {
    DebugTrace("MBR is not changed");
    return;
  }
  Fdisk::SimpleDisk* device = layout ? layout->GetBootDevice() : nullptr;
  if (!device) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_FILE);
  // The table may have changed since the copy was read (a restore writes it
  // after the boot track); only the boot image's bytes are ours to write.
  MBR now;
  Common::Error error = device->IoOp(Fdisk::DiskOpRead, 0, now.bytes.data(), 1);
  if (error.Failed()) throw error;
  std::copy(cache.bytes.begin(), cache.bytes.begin() + MBR::kImageEnd, now.bytes.begin());
  error = device->IoOp(Fdisk::DiskOpWrite, 0, now.bytes.data(), 1);
  if (error.Failed()) throw error;
  cache = now;
  content = now;
  DebugTrace("MBR saved");
}

std::shared_ptr<EmbeddedGrubActivator> EmbeddedGrubActivator::Create(std::shared_ptr<GrubLayout> layout,
                                                                     std::unique_ptr<Boot> boot,
                                                                     std::unique_ptr<DiskBoot> diskBoot) {
  auto loader = std::make_shared<EmbeddedGrubLoader>(layout, std::move(diskBoot));
  return std::make_shared<EmbeddedGrubActivator>(loader, std::move(layout), std::move(boot));
}

EmbeddedGrubActivator::EmbeddedGrubActivator(std::shared_ptr<GrubLoader> delegate, std::shared_ptr<GrubLayout> layout,
                                             std::unique_ptr<Boot> boot)
    : DelegatedGrubActivator(std::move(delegate)), m_layout(std::move(layout)), m_boot(std::move(boot)) {
  if (!m_delegate || !m_layout || !m_boot) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_FILE);
  }
}

Common::Error EmbeddedGrubActivator::Activate(partition_info& partition) {
  const Common::WString diskName = grub2_loader_cpp::StridOf(m_delegate->GetBootDisk());
  const Common::WString partitionName = partition.GetStrid();
  try {
    DoMessage(grub2_loader_cpp::Format(TEXT_KIV_GRUB2_ACTIVATE_LOADER, {diskName, partitionName}));
    // The installed core says which GRUB this is: 2.00 and later are never
    // re-installed, whatever the partition holds.
    if (auto* installed = dynamic_cast<EmbeddedGrubLoader*>(m_delegate.get())) {
      if (installed->GetDiskBoot().GetGrub2HeaderImpl()->GetKind() == BootInformation::Kind::kGrub200) {
        throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_NOT_REINSTALLED);
      }
    }
    std::unique_ptr<disk_info> disk = m_layout->FindPartitionOwner(partition);
    if (!disk) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_PARTITION);
    GrubPartitionHelper helper(&partition);
    std::unique_ptr<DiskBoot> core = CreateDiskBootInTrack0(*disk, helper);
    const std::string prefix = CalculateBootPrefix(helper);

    disk_info* root = m_layout->GetRootDisk();
    const unsigned int drive =
        root && root->GetBiosNumber() == disk->GetBiosNumber() ? 0xFFu : disk->GetBiosNumber();
    if (drive != m_boot->cache.BootDrive()) {
      DoMessage(grub2_loader_cpp::Format(TEXT_KIV_GRUB_CHANGE_BOOTDISK, {grub2_loader_cpp::Decimal(m_boot->cache.BootDrive()), grub2_loader_cpp::Decimal(drive)}));
      m_boot->cache.SetBootDrive(drive);
    }
    const DiskBootBlock first = core->GetBlocks().at(0);
    m_boot->cache.SetKernelAddress((m_boot->cache.KernelAddress() & 0xF) | (static_cast<unsigned int>(first.segment) << 4));
    m_boot->cache.SetKernelSector(first.start);

    core->ObtainCacheIfNeeded();
    std::vector<unsigned char>& cache = core->GetCache();
    // The header is the core's second 512 bytes on every disk.
    if (cache.size() < 2 * kCoreSectorSize) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_INVALID_CORE_FILE);
    std::shared_ptr<BootInformation> header =
        BootInformation::Create(cache.data() + kCoreSectorSize, kCoreSectorSize, false);
    // GRUB 2.00 and later keep no install fields in the header: the bytes
    // a re-install would set are a length and code.
    if (header->GetKind() == BootInformation::Kind::kGrub200) {
      throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB2_NOT_REINSTALLED);
    }
    header->SetBootPartition(helper.GetIndex());
    header->SetBootPrefix(prefix);
    core->AffectBootLocation();

    const std::vector<unsigned char>& content = core->GetContent();
    if (content.size() < cache.size() || !std::equal(cache.begin(), cache.end(), content.begin())) {
      DiskHelper(disk.get()).WriteFragmentedData(core->GetRuns(), cache);
      core->SetContent(cache);
      DebugTrace("DiskBoot saved");
    } else {
      DebugTrace("DiskBoot image is not changed");
    }
    m_boot->Commit();
    m_delegate = std::make_shared<EmbeddedGrubLoader>(m_layout, std::move(core));
    return Common::Error();
  } catch (const Common::Error& cause) {
    Common::Error error(COMMON_LOCATION, kKivGrubStage,
                        grub2_loader_cpp::Format(TEXT_KIV_GRUB2_ACTIVATE_ERROR, {diskName, partitionName}).c_str());
    error.AddSuberror(cause);
    return error;
  }
}

}  // namespace kiv::Grub2

namespace kiv {

bool IsExistGrub(const unsigned char* sector) {
  if (!sector) return false;
  Grub1::MBR legacy;
  std::copy(sector, sector + legacy.bytes.size(), legacy.bytes.begin());
  if (legacy.Check()) return true;
  Grub2::MBR boot;
  boot.bytes = legacy.bytes;
  return boot.Check();
}

}  // namespace kiv
