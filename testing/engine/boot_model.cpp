#include "testing/boot_model.h"

namespace Testing {

TaggedDiskId::TaggedDiskId(unsigned int i) : id(i) {}

std::unique_ptr<kiv::disk_identifier> TaggedDiskId::Clone() const { return std::make_unique<TaggedDiskId>(id); }

bool TaggedDiskId::IsEqu(const kiv::disk_identifier* other) const {
  const auto* tagged = dynamic_cast<const TaggedDiskId*>(other);
  return tagged && tagged->id == id;
}

BootModelDisk& BootModelState::Disk(unsigned int c, unsigned int d) { return computers.at(c).disks.at(d); }

BootModelPartition& BootModelState::Partition(unsigned int c, unsigned int d, unsigned int p) {
  return Disk(c, d).partitions.at(p);
}

FileDisk* BootModelState::Image(unsigned int c, unsigned int d) {
  unsigned int flat = 0;
  for (unsigned int i = 0; i < c; ++i) flat += static_cast<unsigned int>(computers.at(i).disks.size());
  flat += d;
  if (images.size() <= flat) images.resize(flat + 1);
  if (!images[flat]) {
    const BootModelDisk& row = Disk(c, d);
    if (row.image.empty()) return nullptr;
    images[flat] = FileDisk::Open(row.image, row.sectorSize);
  }
  return images[flat].get();
}

namespace boot_model_detail {

Counted::Counted(StatePtr state) : m_state(std::move(state)) {
  ++m_state->live;
  ++m_state->made;
}

Counted::Counted(const Counted& other) : Counted(other.m_state) {}

Counted::~Counted() { --m_state->live; }

Common::Error OutOfRange() {
  return Common::Error(COMMON_LOCATION, Fdisk::ErrorCode::kInvalidParameter, TEXT_FDISK_ERROR_COMMON_INVALID_PARAMETER);
}

WindowDisk::WindowDisk(StatePtr state, FileDisk* image, unsigned long long first, unsigned long long size)
    : m_state(std::move(state)), m_image(image), m_first(first), m_size(size) {
  m_sectorSize = image->GetSectorSize();
  FdiskSetShape(m_maxLocus, m_maxAbsSector, size, FdiskGeometry{});
}

Common::Error WindowDisk::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) {
  if (start > m_size || count > m_size - start) return OutOfRange();
  return m_image->IoOp(op, m_first + start, buffer, count);
}

CountingRoot::CountingRoot(rio_dir* wrapped, StatePtr shared)
    : StateHolder{std::move(shared)}, rio_dir_delegate(wrapped) {
  ++state->mounts;
}

void CountingRoot::IOCTL(ioctl_argument& request) {
  if (request.code == kIoctlDriverDismount) ++state->dismounts;
  rio_dir_delegate::IOCTL(request);
}

Location::Location(StatePtr state, unsigned int c, BootModelExtent extent)
    : Counted(std::move(state)), m_c(c), m_extent(extent) {}

std::unique_ptr<kiv::volume_location> Location::Clone() const { return std::make_unique<Location>(*this); }

Partition::Partition(StatePtr state, unsigned int c, unsigned int d, unsigned int p)
    : Counted(std::move(state)), m_c(c), m_d(d), m_p(p) {}

unsigned int Partition::GetNumber(number_order order) const { return order < 4 ? Row().numbers[order] : 0; }

char Partition::GetLetter(letter_order order) const { return order < 9 ? Row().letters[order] : 0; }

char Partition::GetAssignedLetter() const { return Row().assignedLetter; }

std::unique_ptr<kiv::partition_info> Partition::Clone() const { return std::make_unique<Partition>(*this); }

Common::Error Partition::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) {
  const BootModelPartition& row = Row();
  if (sector > row.size || count > row.size - sector) return OutOfRange();
  FileDisk* image = State()->Image(m_c, m_d);
  if (!image) return OutOfRange();
  return image->IoOp(op, row.begin + sector, buffer, count);
}

unsigned int Partition::GetClusterSize() const { return Row().clusterSize; }

unsigned int Partition::GetFatSize() const { return Row().fatSize; }

unsigned int Partition::GetFatCnt() const { return Row().fatCount; }

unsigned int Partition::GetRootSize() const { return Row().rootEntries; }

unsigned int Partition::GetBootSize() const { return Row().bootSectors; }

fs_type Partition::GetFsType() const { return static_cast<fs_type>(Row().fs); }

unsigned char Partition::GetPartitionType() const { return Row().partitionType; }

std::unique_ptr<rio_dir> Partition::MountRootFolder() const {
  const BootModelPartition& row = Row();
  if (row.ownDriver) {
    FileDisk* image = State()->Image(m_c, m_d);
    if (!image) return nullptr;
    rio_dir* root = MountFileSystemFunction::Default().Mount(image, row.begin, row.size);
    if (!root) return nullptr;
    return std::make_unique<CountingRoot>(root, State());
  }
  if (!row.mountId) return nullptr;
  rio_dir* root = MountFileSystemFunction::Default().Mount(row.mountId, MountFileSystemFunction::MountMode::Default);
  if (!root) return nullptr;
  return std::make_unique<CountingRoot>(root, State());
}

std::unique_ptr<kiv::partition_identifier> Partition::GetIdentifier() const {
  return Row().id ? std::make_unique<TaggedPartitionId>(Row().id) : nullptr;
}

std::unique_ptr<kiv::partition_identifier> Partition::GetRestoredIdentifier() const {
  return Row().restoredId ? std::make_unique<TaggedPartitionId>(Row().restoredId) : nullptr;
}

kiv::GUID Partition::GetGuid() const { return Row().guid; }

kiv::GUID Partition::GetType() const { return Row().type; }

std::string Partition::GetSerialNumber() const { return Row().serial; }

kiv::wstring Partition::GetLabel() const { return Row().label; }

kiv::wstring Partition::GetDeviceName() const { return Row().deviceName; }

kiv::wstring Partition::GetHumanReadableDeviceName() const {
  return Row().humanReadableName ? *Row().humanReadableName : Row().deviceName;
}

std::unique_ptr<Fdisk::SimpleDisk> Partition::GetSimpleDisk() const {
  FileDisk* image = State()->Image(m_c, m_d);
  if (!image) return nullptr;
  return std::make_unique<WindowDisk>(State(), image, Row().begin, Row().size);
}

kiv::wstring Partition::GetStrid() const { return Row().strid; }

bool Partition::IsPrimary() const { return Row().primary; }

bool Partition::IsActive() const { return Row().active; }

unsigned int Partition::GetIndex() const { return Row().index; }

kiv::volume_location_list Partition::GetLocations() const {
  kiv::volume_location_list out;
  for (const BootModelExtent& extent : Row().extents) out.push_back(std::make_shared<Location>(State(), m_c, extent));
  return out;
}

unsigned int Partition::GetSectorSize() const { return State()->Disk(m_c, m_d).sectorSize; }

Common::Error Partition::SetLabel(const kiv::wstring& label) {
  BootModelPartition& row = State()->Partition(m_c, m_d, m_p);
  if (FileDisk* image = State()->Image(m_c, m_d)) {
    const std::string bytes = Common::WStringToUtf8(label);
    if (bytes.size() > 16) return OutOfRange();
    std::vector<unsigned char> head(8192);
    if (row.size < head.size() / 512) return OutOfRange();
    Common::Error error = image->IoOp(Fdisk::DiskOpRead, row.begin, head.data(), head.size() / 512);
    if (error.Failed()) return error;
    std::size_t field = 0;
    if (Common::LoadLE16(head.data() + 1024 + 0x38) == 0xEF53 &&
        (Common::LoadLE32(head.data() + 1024 + 0x64) & 0x400) == 0)
      field = 1024 + 0x78;
    else if (std::memcmp(head.data() + 4096 - 10, "SWAPSPACE2", 10) == 0)
      field = 0x41C;
    if (field == 0) return OutOfRange();
    std::memset(head.data() + field, 0, 16);
    std::memcpy(head.data() + field, bytes.data(), bytes.size());
    error = image->IoOp(Fdisk::DiskOpWrite, row.begin, head.data(), head.size() / 512);
    if (error.Failed()) return error;
  }
  row.label = label;
  return Common::Error();
}

Disk::Disk(StatePtr state, unsigned int c, unsigned int d) : Counted(std::move(state)), m_c(c), m_d(d) {}

unsigned int Disk::GetBiosNumber() const { return Row().biosNumber; }

kiv::GUID Disk::GetGuid() const { return Row().guid; }

unsigned int Disk::GetNtSerial() const { return Row().ntSerial; }

std::unique_ptr<kiv::partition_iterator> Disk::GetIterator() const {
  if (Row().noIterator) return nullptr;
  using It = Rows<kiv::partition_iterator, kiv::partition_info>;
  return std::make_unique<It>(State(), std::vector<unsigned int>{m_c, m_d},
                              static_cast<unsigned int>(Row().partitions.size()), Row().nullAt,
                              [](const StatePtr& s, const std::vector<unsigned int>& w,
                                 unsigned int i) -> std::unique_ptr<kiv::partition_info> {
                                return std::make_unique<Partition>(s, w[0], w[1], i);
                              });
}

std::unique_ptr<kiv::disk_info> Disk::Clone() const { return std::make_unique<Disk>(*this); }

Common::Error Disk::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) {
  FileDisk* image = State()->Image(m_c, m_d);
  if (!image) return OutOfRange();
  return image->IoOp(op, sector, buffer, count);
}

unsigned int Disk::GetSectorSize() const { return Row().sectorSize; }

void Disk::GetMaxLocus(Fdisk::Locus& locus) const {
  unsigned long long max = 0;
  FdiskSetShape(locus, max, Row().sectors, FdiskGeometry{});
}

Common::Error Disk::ActivateSector(const kiv::disk_info*, unsigned long long, void*) const { return Common::Error(); }

std::unique_ptr<kiv::volume_location> Disk::GetLocationBySector(unsigned long long sector) const {
  const BootModelDisk& row = Row();
  for (const BootModelPartition& p : row.partitions)
    if (sector >= p.begin && sector - p.begin < p.size)
      return std::make_unique<Location>(State(), m_c, BootModelExtent{m_d, p.begin, p.size});
  return nullptr;
}

std::unique_ptr<kiv::disk_identifier> Disk::GetIdentifier() const {
  return Row().id ? std::make_unique<TaggedDiskId>(Row().id) : nullptr;
}

std::unique_ptr<kiv::disk_identifier> Disk::GetRestoredIdentifier() const {
  return Row().restoredId ? std::make_unique<TaggedDiskId>(Row().restoredId) : nullptr;
}

std::unique_ptr<kiv::pit_identifier> Disk::GetPitIdentifier() const {
  if (Row().pit < 0) return nullptr;
  return std::make_unique<TaggedPitId>(State()->computers.at(m_c).id, Row().pit);
}

std::unique_ptr<Fdisk::SimpleDisk> Disk::GetSimpleDisk() const {
  FileDisk* image = State()->Image(m_c, m_d);
  if (!image) return nullptr;
  return std::make_unique<WindowDisk>(State(), image, 0, image->GetMaxAbsSector() + 1);
}

Fdisk::PS::Type Disk::GetPSType() const { return static_cast<Fdisk::PS::Type>(Row().psType); }

unsigned char Disk::GetPartitionSchemeType() const { return Row().schemeType; }

kiv::wstring Disk::GetStrid() const { return Row().strid; }

unsigned int Disk::GetInterface() const { return Row().interfaceType; }

unsigned int Disk::GetHost() const { return Row().host; }

unsigned int Disk::GetBus() const { return Row().bus; }

unsigned int Disk::GetTarget() const { return Row().target; }

Computer::Computer(StatePtr state, unsigned int c) : Counted(std::move(state)), m_c(c) {}

std::unique_ptr<kiv::disk_iterator> Computer::GetIterator() const {
  if (Row().noIterator) return nullptr;
  using It = Rows<kiv::disk_iterator, kiv::disk_info>;
  return std::make_unique<It>(
      State(), std::vector<unsigned int>{m_c}, static_cast<unsigned int>(Row().disks.size()), Row().nullAt,
      [](const StatePtr& s, const std::vector<unsigned int>& w, unsigned int i) -> std::unique_ptr<kiv::disk_info> {
        return std::make_unique<Disk>(s, w[0], i);
      });
}

std::unique_ptr<kiv::computer_info> Computer::Clone() const { return std::make_unique<Computer>(*this); }

bool Computer::IsLocal() const { return Row().kind == BootModelComputer::Kind::kLocal; }

bool Computer::IsArchive() const { return Row().kind == BootModelComputer::Kind::kArchive; }

bool Computer::IsEmulated() const { return Row().kind == BootModelComputer::Kind::kEmulated; }

bool Computer::IsOffline() const { return Row().offline; }

kiv::BootType Computer::GetBootType() const { return Row().uefi ? kiv::BootTypeUefi : kiv::BootTypeBios; }

std::unique_ptr<kiv::partition_info> Computer::GetPartitionByDir(const i_dir*) const { return nullptr; }

Common::Error Computer::ResolveStrid(const kiv::wstring& strid, std::unique_ptr<kiv::partition_info>& partition,
                                     std::unique_ptr<kiv::disk_info>& disk) const {
  const BootModelComputer& row = Row();
  for (unsigned int d = 0; d < row.disks.size(); ++d) {
    if (!row.disks[d].strid.empty() && row.disks[d].strid == strid) {
      partition.reset();
      disk = std::make_unique<Disk>(State(), m_c, d);
      return Common::Error();
    }
    for (unsigned int p = 0; p < row.disks[d].partitions.size(); ++p) {
      if (!row.disks[d].partitions[p].strid.empty() && row.disks[d].partitions[p].strid == strid) {
        partition = std::make_unique<Partition>(State(), m_c, d, p);
        disk = std::make_unique<Disk>(State(), m_c, d);
        return Common::Error();
      }
    }
  }
  return OutOfRange();
}

std::unique_ptr<kiv::volume_location> Computer::GetActivatableVolumeLocation(i_dir*) const { return nullptr; }

std::unique_ptr<kiv::computer_identifier> Computer::GetIdentifier() const {
  return Row().id ? std::make_unique<TaggedComputerId>(Row().id) : nullptr;
}

Workspace::Workspace(StatePtr state) : Counted(std::move(state)) {}

std::unique_ptr<kiv::computers_workspace> Workspace::Clone() const { return std::make_unique<Workspace>(*this); }

std::unique_ptr<kiv::computer_iterator> Workspace::GetIterator() const {
  if (State()->noIterator) return nullptr;
  using It = Rows<kiv::computer_iterator, kiv::computer_info>;
  return std::make_unique<It>(
      State(), std::vector<unsigned int>{}, static_cast<unsigned int>(State()->computers.size()), -1,
      [](const StatePtr& s, const std::vector<unsigned int>&, unsigned int i) -> std::unique_ptr<kiv::computer_info> {
        return std::make_unique<Computer>(s, i);
      });
}

bool Workspace::IsExistPendingOperations() const { return false; }

void Workspace::RetainPartition(kiv::partition_info*, int) {}

void Workspace::RefreshNotifyPrevent(bool) {}

std::unique_ptr<kiv::disk_info> Location::GetDisk() const {
  return std::make_unique<Disk>(State(), m_c, m_extent.disk);
}

std::unique_ptr<kiv::disk_info> Partition::GetOwner() const { return std::make_unique<Disk>(State(), m_c, m_d); }

std::unique_ptr<kiv::computer_info> Disk::GetOwner() const { return std::make_unique<Computer>(State(), m_c); }

}  // namespace boot_model_detail

BootModel::BootModel() : m_state(std::make_shared<BootModelState>()) {}

BootModel::BootModel(std::vector<BootModelComputer> computers) : BootModel() {
  m_state->computers = std::move(computers);
}

std::unique_ptr<kiv::computers_workspace> BootModel::Workspace() const {
  return std::make_unique<boot_model_detail::Workspace>(m_state);
}

std::unique_ptr<kiv::computer_info> BootModel::Computer(unsigned int c) const {
  return std::make_unique<boot_model_detail::Computer>(m_state, c);
}

std::unique_ptr<kiv::disk_info> BootModel::Disk(unsigned int c, unsigned int d) const {
  return std::make_unique<boot_model_detail::Disk>(m_state, c, d);
}

std::unique_ptr<kiv::partition_info> BootModel::Partition(unsigned int c, unsigned int d, unsigned int p) const {
  return std::make_unique<boot_model_detail::Partition>(m_state, c, d, p);
}

BootModelDisk DiskRowFromImage(const std::string& path, unsigned int sectorSize) {
  BootModelDisk row;
  row.image = path;
  row.sectorSize = sectorSize;
  std::unique_ptr<FileDisk> image = FileDisk::Open(path, sectorSize);
  if (!image) return row;
  row.sectors = image->GetMaxAbsSector() + 1;
  std::vector<unsigned char> sector(sectorSize);
  if (!image->IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1).IsSuccess()) return row;
  Fdisk::Mbr::PartitionTableData mbr;
  if (!mbr.DecodeFrom(sector) || !mbr.HasSignature()) return row;
  row.ntSerial = Common::LoadLE32(sector.data() + 440);
  bool protective = false;
  for (unsigned int slot = 0; slot < 4; ++slot) {
    const Fdisk::Mbr::PartitionTableEntry entry = mbr.GetEntry(slot);
    if (entry.IsFree()) continue;
    if (entry.GetStoredType() == 0xEE) protective = true;
    if (entry.GetStoredType() == 0x05 || entry.GetStoredType() == 0x0F || entry.GetStoredType() == 0xEE) continue;
    BootModelPartition p;
    p.begin = entry.GetStart();
    p.size = entry.GetCount();
    p.partitionType = static_cast<unsigned char>(entry.GetStoredType());
    p.active = entry.GetStatus() == 0x80;
    p.index = slot;
    p.numbers[0] = p.numbers[1] = p.numbers[2] = p.numbers[3] = slot + 1;
    row.partitions.push_back(p);
  }
  if (!protective) return row;
  row.psType = Fdisk::PS::Gpt;
  row.partitions.clear();
  if (!image->IoOp(Fdisk::DiskOpRead, 1, sector.data(), 1).IsSuccess()) return row;
  Fdisk::Gpt::PartitionTableHeader header;
  if (!header.DecodeFrom(sector) || !header.HasSignature()) return row;
  row.guid = header.GetDiskGUID();
  const unsigned long long count = header.GetNumberOfPartitionEntries();
  const unsigned long long entrySize = header.GetSizeOfPartitionEntry();
  if (entrySize < Fdisk::Gpt::kEntrySize || count * entrySize > Fdisk::Gpt::kMaxArrayBytes) return row;
  const unsigned long long arraySectors = (count * entrySize + sectorSize - 1) / sectorSize;
  std::vector<unsigned char> array(arraySectors * sectorSize);
  if (!image->IoOp(Fdisk::DiskOpRead, header.GetPartitionEntryLBA(), array.data(), arraySectors).IsSuccess())
    return row;
  for (unsigned int i = 0; i < count; ++i) {
    Fdisk::Gpt::SmartPartitionEntry entry;
    if (!entry.DecodeFrom(std::span<const unsigned char>(array).subspan(i * entrySize)) || entry.IsFree()) continue;
    BootModelPartition p;
    p.begin = entry.GetStartingLBA();
    p.size = entry.GetEndingLBA() + 1 - entry.GetStartingLBA();
    p.guid = entry.GetUniquePartitionGUID();
    p.type = entry.GetPartitionTypeGUID();
    p.partitionType = p.type == Fdisk::Gpt::GuidEfiSystem() ? kiv::kEfiSystemPartitionType : 0;
    p.index = i;
    p.numbers[0] = p.numbers[1] = p.numbers[2] = p.numbers[3] = i + 1;
    row.partitions.push_back(p);
  }
  return row;
}

bool ReadFatGeometry(const std::string& image, BootModelPartition& row, unsigned int sectorSize) {
  std::unique_ptr<FileDisk> disk = FileDisk::Open(image, sectorSize);
  if (!disk) return false;
  std::vector<unsigned char> sector(sectorSize);
  if (!disk->IoOp(Fdisk::DiskOpRead, row.begin, sector.data(), 1).IsSuccess()) return false;
  unsigned char boot[resizer::kBootSectorBytes];
  std::memcpy(boot, sector.data(), sizeof boot);
  const auto fields = resizer::BootSectorFields::DecodeFrom(boot);
  if (fields.bytesPerSector == 0 || fields.sectorsPerCluster == 0 || fields.fatCount <= 0) return false;
  const bool fat32 = fields.fatSectors16 == 0;
  row.fs = fat32 ? 13 : 12;
  row.clusterSize = fields.sectorsPerCluster;
  row.fatSize = fat32 ? fields.fatSectors32 : fields.fatSectors16;
  row.fatCount = static_cast<unsigned int>(fields.fatCount);
  row.rootEntries = fields.rootEntries;
  row.bootSectors = fields.reservedSectors;
  return true;
}

bool ReadFileSystemIdentity(const std::string& image, BootModelPartition& row, unsigned int sectorSize) {
  std::unique_ptr<FileDisk> disk = FileDisk::Open(image, sectorSize);
  if (!disk) return false;
  const unsigned int sectors = 8192 / sectorSize;
  std::vector<unsigned char> head(sectors * sectorSize);
  if (!disk->IoOp(Fdisk::DiskOpRead, row.begin, head.data(), sectors).IsSuccess()) return false;
  auto text = [&](unsigned int at, unsigned int length) {
    kiv::wstring out;
    for (unsigned int i = 0; i < length && head[at + i]; ++i) out.push_back(head[at + i]);
    return out;
  };
  if (Common::LoadLE16(head.data() + 1024 + 0x38) == 0xEF53) {
    const unsigned int incompat = Common::LoadLE32(head.data() + 1024 + 0x60);
    const unsigned int compat = Common::LoadLE32(head.data() + 1024 + 0x5C);
    row.fs = (incompat & 0x40) ? 4 : (compat & 0x4) ? 5 : 6;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 1024 + 0x68), 16);
    row.label = text(1024 + 0x78, 16);
    return true;
  }
  for (unsigned int page = 4096; page <= 8192 - 10; page *= 2) {
    if (std::memcmp(head.data() + page - 10, "SWAPSPACE2", 10) != 0) continue;
    row.fs = 15;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 0x40C), 16);
    row.label = text(0x41C, 16);
    return true;
  }
  if (std::memcmp(head.data() + 3, "NTFS    ", 8) == 0) {
    row.fs = 10;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 0x48), 8);
    row.label.clear();
    return true;
  }
  auto trimmed = [&](unsigned int at) {
    kiv::wstring label = text(at, 11);
    while (!label.empty() && label.back() == u' ') label.pop_back();
    return label == Common::Utf8ToWString("NO NAME") ? kiv::wstring() : label;
  };
  if (std::memcmp(head.data() + 0x52, "FAT32", 5) == 0) {
    row.fs = 13;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 0x43), 4);
    row.label = trimmed(0x47);
    return true;
  }
  if (std::memcmp(head.data() + 0x36, "FAT1", 4) == 0) {
    row.fs = 12;
    row.serial.assign(reinterpret_cast<const char*>(head.data() + 0x27), 4);
    row.label = trimmed(0x2B);
    return true;
  }
  return false;
}

}  // namespace Testing
