#include "grub_parser/uefi/bootvars/load_options.h"

#include <cstring>

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/ver2c/ps_driver.h"
#include "grub_parser/uefi/bootvars/uefi_errors.h"

namespace Uefi {

namespace load_options_cpp { namespace {

// Offsets within the 42 bytes of a hard-drive node.
constexpr unsigned int kHdNumber = 4;
constexpr unsigned int kHdStart = 8;
constexpr unsigned int kHdSize = 16;
constexpr unsigned int kHdSignature = 24;
constexpr unsigned int kHdMbrType = 40;
constexpr unsigned int kHdSignatureType = 41;
static_assert(kHdSignature + 16 == kHdMbrType && kHdSignatureType + 1 == kHardDriveNodeSize);

Common::Error BadPath(unsigned long long location) {
  return Common::Error(location, kUefiNoDevicePath, TEXT_UEFI_INCORRECT_PATH_TYPE);
}

Common::Error BadLoadOption(unsigned long long location) {
  return Common::Error(location, kUefiBadLoadOption, TEXT_UEFI_INVALID_LOAD_OPTION);
}

std::size_t TextUnits(const Common::WString& text) {
  const std::size_t zero = text.find(static_cast<unsigned short>(0));
  return zero == Common::WString::npos ? text.size() : zero;
}

} }  // namespace load_options_cpp

// ---- HardDrivePath

std::uint32_t HardDrivePath::PartitionNumber() const { return Common::LoadLE32(raw + load_options_cpp::kHdNumber); }
std::uint64_t HardDrivePath::PartitionStart() const { return Common::LoadLE64(raw + load_options_cpp::kHdStart); }
std::uint64_t HardDrivePath::PartitionSize() const { return Common::LoadLE64(raw + load_options_cpp::kHdSize); }
void HardDrivePath::SetPartitionNumber(unsigned int value) { Common::StoreLE32(raw + load_options_cpp::kHdNumber, value); }
void HardDrivePath::SetPartitionStart(std::uint64_t value) { Common::StoreLE64(raw + load_options_cpp::kHdStart, value); }
void HardDrivePath::SetPartitionSize(std::uint64_t value) { Common::StoreLE64(raw + load_options_cpp::kHdSize, value); }

std::shared_ptr<HardDrivePath> HardDrivePath::CreateNew(unsigned char kind) {
  auto node = std::make_shared<HardDrivePath>();
  node->Type = kMediaDevicePath;
  node->SubType = kHardDriveSubType;
  node->Length = kHardDriveNodeSize;
  node->raw[0] = kMediaDevicePath;
  node->raw[1] = kHardDriveSubType;
  Common::StoreLE16(node->raw + 2, kHardDriveNodeSize);
  node->raw[load_options_cpp::kHdMbrType] = kind;
  node->raw[load_options_cpp::kHdSignatureType] = kind;
  return node;
}

// ---- Parser

Parser::Parser(const void* bytes, int size)
    : m_pos(static_cast<const unsigned char*>(bytes)), m_left(size < 0 || !bytes ? 0 : size) {}

bool Parser::Peek(void* out, unsigned int size) const {
  if (size > static_cast<unsigned int>(m_left)) return false;
  if (size) std::memcpy(out, m_pos, size);
  return true;
}

bool Parser::Read(void* out, unsigned int size) {
  if (!Peek(out, size)) return false;
  return Skip(size);
}

bool Parser::Skip(unsigned int size) {
  if (size > static_cast<unsigned int>(m_left)) return false;
  m_pos += size;
  m_left -= static_cast<int>(size);
  return true;
}

char* Parser::GetCHAR8() {
  const void* zero = std::memchr(m_pos, 0, static_cast<std::size_t>(m_left));
  if (!zero) return nullptr;
  const std::size_t n = static_cast<const unsigned char*>(zero) - m_pos;
  char* out = new char[n + 1];
  std::memcpy(out, m_pos, n + 1);
  Skip(static_cast<unsigned int>(n + 1));
  return out;
}

unsigned short* Parser::GetCHAR16() {
  const std::size_t units = static_cast<std::size_t>(m_left) / 2;
  for (std::size_t i = 0; i < units; ++i) {
    if (Common::LoadLE16(m_pos + 2 * i) != 0) continue;
    unsigned short* out = new unsigned short[i + 1];
    for (std::size_t k = 0; k <= i; ++k) out[k] = Common::LoadLE16(m_pos + 2 * k);
    Skip(static_cast<unsigned int>(2 * (i + 1)));
    return out;
  }
  return nullptr;
}

// ---- Constructor

void Constructor::Add(const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  m_bytes.insert(m_bytes.end(), p, p + size);
}

void Constructor::AddUint16(std::uint16_t value) {
  unsigned char b[2];
  Common::StoreLE16(b, value);
  Add(b, 2);
}

void Constructor::AddUint32(std::uint32_t value) {
  unsigned char b[4];
  Common::StoreLE32(b, value);
  Add(b, 4);
}

void Constructor::AddCHAR8(const char* text) {
  if (text) Add(text, std::strlen(text));
  m_bytes.push_back(0);
}

void Constructor::AddCHAR16(const unsigned short* text) {
  for (; text && *text; ++text) AddUint16(*text);
  AddUint16(0);
}

void Constructor::Get(void*& bytes, unsigned long& size) {
  bytes = m_bytes.data();
  size = m_bytes.size();
}

Common::Error InitUnicodeString(_UNICODE_STRING* out, const unsigned short* text) {
  std::size_t n = 0;
  while (text && text[n]) ++n;
  // The counted form holds 16-bit lengths; a longer text is cut to what fits.
  if (n > 0xFFFF) n = 0xFFFF;
  out->Length = static_cast<std::uint16_t>(n);
  out->MaximumLength = static_cast<std::uint16_t>(n);
  out->Buffer = text;
  return Common::Error::Success();
}

// ---- LoadOptions

Common::Error LoadOptions::CreateNew(std::shared_ptr<LoadOptions>& out) {
  out = std::make_shared<LoadOptionsImpl>();
  return Common::Error::Success();
}

// ---- LoadOptionsImpl: parsing and writing

Common::Error LoadOptionsImpl::Fill(Parser& parser) {
  unsigned char head[6];
  if (!parser.Read(head, sizeof(head))) return load_options_cpp::BadPath(COMMON_LOCATION);
  attributes = Common::LoadLE32(head);
  pathListLength = Common::LoadLE16(head + 4);
  unsigned short* text = parser.GetCHAR16();
  if (!text) return load_options_cpp::BadPath(COMMON_LOCATION);
  description.assign(text);
  delete[] text;

  // The list must lie within the given bytes; each node then consumes
  // exactly its Length, which must hold at least its header and stay inside
  // the list, so the loop always advances and never leaves the list.
  if (pathListLength > parser.Left()) return load_options_cpp::BadPath(COMMON_LOCATION);
  unsigned int remaining = pathListLength;
  while (remaining > 0) {
    if (remaining < kNodeHeaderSize) return load_options_cpp::BadPath(COMMON_LOCATION);
    const unsigned char* at = parser.Position();
    const unsigned char type = at[0];
    const unsigned char subType = at[1];
    const unsigned int length = Common::LoadLE16(at + 2);
    if (length < kNodeHeaderSize || length > remaining) return load_options_cpp::BadPath(COMMON_LOCATION);

    DevicePathPtr node;
    if (type == kMediaDevicePath && subType == kHardDriveSubType) {
      if (length != kHardDriveNodeSize) return load_options_cpp::BadPath(COMMON_LOCATION);
      auto hd = std::make_shared<HardDrivePath>();
      std::memcpy(hd->raw, at, kHardDriveNodeSize);
      node = hd;
    } else if (type == kMediaDevicePath && subType == kFilePathSubType) {
      // The path ends at its zero unit, which must lie inside the node.
      auto file = std::make_shared<FileDevicePath>();
      const unsigned int units = (length - kNodeHeaderSize) / 2;
      bool ended = false;
      for (unsigned int i = 0; i < units; ++i) {
        const unsigned short unit = Common::LoadLE16(at + kNodeHeaderSize + 2 * i);
        if (unit == 0) {
          ended = true;
          break;
        }
        file->path.push_back(unit);
      }
      if (!ended) return load_options_cpp::BadPath(COMMON_LOCATION);
      node = file;
    } else if (type != kEndDevicePath) {
      auto other = std::make_shared<CommonDevicePath>();
      other->body.assign(at + kNodeHeaderSize, at + length);
      node = other;
    }
    if (node) {
      node->Type = type;
      node->SubType = subType;
      node->Length = static_cast<std::uint16_t>(length);
      nodes.push_back(node);
    }
    parser.Skip(length);
    remaining -= length;
  }
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::ToArray(Constructor& out) const {
  // Lengths first, in 64 bits: the list's and each node's are 16-bit fields,
  // and a silent wrap would write a corrupt entry.
  std::uint64_t total = kNodeHeaderSize;
  for (const auto& node : nodes) {
    if (!node) continue;
    std::uint64_t length = kNodeHeaderSize;
    if (dynamic_cast<const HardDrivePath*>(node.get())) {
      length = kHardDriveNodeSize;
    } else if (const auto* file = dynamic_cast<const FileDevicePath*>(node.get())) {
      length += 2 * (load_options_cpp::TextUnits(file->path) + 1);
    } else if (const auto* other = dynamic_cast<const CommonDevicePath*>(node.get())) {
      length += other->body.size();
    }
    if (length > 0xFFFF) return load_options_cpp::BadLoadOption(COMMON_LOCATION);
    total += length;
  }
  if (total > 0xFFFF) return load_options_cpp::BadLoadOption(COMMON_LOCATION);
  pathListLength = static_cast<std::uint16_t>(total);

  out.AddUint32(attributes);
  out.AddUint16(pathListLength);
  const Common::WString text = description.substr(0, load_options_cpp::TextUnits(description));
  out.AddCHAR16(text.c_str());
  for (const auto& node : nodes) {
    if (!node) continue;
    const unsigned char header[2] = {node->Type, node->SubType};
    if (const auto* hd = dynamic_cast<const HardDrivePath*>(node.get())) {
      unsigned char bytes[kHardDriveNodeSize];
      std::memcpy(bytes, hd->raw, sizeof(bytes));
      bytes[0] = kMediaDevicePath;
      bytes[1] = kHardDriveSubType;
      Common::StoreLE16(bytes + 2, kHardDriveNodeSize);
      out.Add(bytes, sizeof(bytes));
    } else if (const auto* file = dynamic_cast<const FileDevicePath*>(node.get())) {
      const Common::WString path = file->path.substr(0, load_options_cpp::TextUnits(file->path));
      out.Add(header, 2);
      out.AddUint16(static_cast<std::uint16_t>(kNodeHeaderSize + 2 * (path.size() + 1)));
      out.AddCHAR16(path.c_str());
    } else if (const auto* other = dynamic_cast<const CommonDevicePath*>(node.get())) {
      out.Add(header, 2);
      out.AddUint16(static_cast<std::uint16_t>(kNodeHeaderSize + other->body.size()));
      out.Add(other->body.data(), other->body.size());
    } else {
      // A bare header: a node without a body.
      out.Add(header, 2);
      out.AddUint16(kNodeHeaderSize);
    }
  }
  const unsigned char end[4] = {kEndDevicePath, kEndEntireSubType, 4, 0};
  out.Add(end, sizeof(end));
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::Verify() const {
  if (description.empty()) return load_options_cpp::BadLoadOption(COMMON_LOCATION);
  if (!IsMediaDevicePath()) return Common::Error::Success();
  Common::WString path;
  if (Common::Error e = GetPath(path); e.Failed()) return load_options_cpp::BadLoadOption(COMMON_LOCATION).AddSuberror(e);
  if (path.empty()) return load_options_cpp::BadLoadOption(COMMON_LOCATION);
  GUID guid;
  if (GetPartitionGUID(guid).Failed() || guid.IsNull()) {
    unsigned int signature = 0;
    if (Common::Error e = GetNtSignature(signature); e.Failed())
      return load_options_cpp::BadLoadOption(COMMON_LOCATION).AddSuberror(e);
  }
  unsigned long long value = 0;
  unsigned int number = 0;
  Fdisk::PS::Type type = Fdisk::PS::Unknown;
  Common::Error e = GetPartitionStart(value);
  if (e.IsSuccess()) e = GetPartitionSize(value);
  if (e.IsSuccess()) e = GetPartitionNumber(number);
  if (e.IsSuccess()) e = GetDiskType(type);
  if (e.Failed()) return load_options_cpp::BadLoadOption(COMMON_LOCATION).AddSuberror(e);
  return Common::Error::Success();
}

// ---- LoadOptionsImpl: nodes

bool LoadOptionsImpl::FindDevicePath(DevicePathPtr& out, unsigned char type, unsigned char subType) const {
  for (const auto& node : nodes) {
    // Only nodes of the class their kind names count: a caller may have put
    // a bare header of that kind in the list.
    if (type == kMediaDevicePath && subType == kHardDriveSubType && !dynamic_cast<HardDrivePath*>(node.get()))
      continue;
    if (type == kMediaDevicePath && subType == kFilePathSubType && !dynamic_cast<FileDevicePath*>(node.get()))
      continue;
    if (node && node->Type == type && node->SubType == subType) {
      out = node;
      return true;
    }
  }
  return false;
}

bool LoadOptionsImpl::IsMediaDevicePath() const {
  DevicePathPtr node;
  return FindDevicePath(node, kMediaDevicePath, kHardDriveSubType) &&
         FindDevicePath(node, kMediaDevicePath, kFilePathSubType);
}

HardDrivePath* LoadOptionsImpl::FirstHardDrive() const {
  DevicePathPtr node;
  if (!FindDevicePath(node, kMediaDevicePath, kHardDriveSubType)) return nullptr;
  return static_cast<HardDrivePath*>(node.get());
}

Common::Error LoadOptionsImpl::CreateHardDriveIfNeeded(HardDrivePath*& out, unsigned char kind) {
  out = FirstHardDrive();
  if (!out) {
    auto node = HardDrivePath::CreateNew(kind);
    out = node.get();
    nodes.push_back(node);
  }
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::CreateMbrDevicePathIfNeeded(HardDrivePath*& out) {
  return CreateHardDriveIfNeeded(out, kMbrKind);
}

Common::Error LoadOptionsImpl::CreateGptDevicePathIfNeeded(HardDrivePath*& out) {
  return CreateHardDriveIfNeeded(out, kGptKind);
}

Common::Error LoadOptionsImpl::CreatePathDevicePathIfNeeded(FileDevicePath*& out) {
  DevicePathPtr node;
  if (FindDevicePath(node, kMediaDevicePath, kFilePathSubType)) {
    out = static_cast<FileDevicePath*>(node.get());
    return Common::Error::Success();
  }
  auto file = std::make_shared<FileDevicePath>();
  file->Type = kMediaDevicePath;
  file->SubType = kFilePathSubType;
  out = file.get();
  nodes.push_back(file);
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::FixHardDriveDevicePathFromTemplate(std::shared_ptr<LoadOptions>& templ) {
  std::shared_ptr<HardDrivePath> copy;
  if (const auto* impl = dynamic_cast<const LoadOptionsImpl*>(templ.get())) {
    const HardDrivePath* source = impl->FirstHardDrive();
    if (!source) return load_options_cpp::BadPath(COMMON_LOCATION);
    copy = std::make_shared<HardDrivePath>(*source);
  } else {
    // Another implementation: rebuild the node from what it answers.
    if (!templ) return load_options_cpp::BadPath(COMMON_LOCATION);
    Fdisk::PS::Type type = Fdisk::PS::Unknown;
    unsigned int number = 0;
    unsigned long long start = 0, size = 0;
    Common::Error e = templ->GetDiskType(type);
    if (e.IsSuccess()) e = templ->GetPartitionNumber(number);
    if (e.IsSuccess()) e = templ->GetPartitionStart(start);
    if (e.IsSuccess()) e = templ->GetPartitionSize(size);
    if (e.Failed()) return e;
    copy = HardDrivePath::CreateNew(type == Fdisk::PS::Mbr ? kMbrKind : kGptKind);
    if (type == Fdisk::PS::Mbr) {
      unsigned int signature = 0;
      if (e = templ->GetNtSignature(signature); e.Failed()) return e;
      Common::StoreLE32(copy->PartitionSignature(), signature);
    } else {
      GUID guid;
      if (e = templ->GetPartitionGUID(guid); e.Failed()) return e;
      std::memcpy(copy->PartitionSignature(), guid.Bytes(), 16);
    }
    copy->SetPartitionNumber(number);
    copy->SetPartitionStart(start);
    copy->SetPartitionSize(size);
  }
  for (auto& node : nodes) {
    if (dynamic_cast<HardDrivePath*>(node.get()) && node->Type == kMediaDevicePath &&
        node->SubType == kHardDriveSubType) {
      node = copy;
      return Common::Error::Success();
    }
  }
  nodes.push_back(copy);
  return Common::Error::Success();
}

// ---- LoadOptionsImpl: getters and setters

Common::Error LoadOptionsImpl::GetDescription(Common::WString& out) const {
  out = description;
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::GetPath(Common::WString& out) const {
  DevicePathPtr node;
  if (!FindDevicePath(node, kMediaDevicePath, kFilePathSubType)) return load_options_cpp::BadPath(COMMON_LOCATION);
  out = static_cast<const FileDevicePath&>(*node).path;
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::GetPartitionNumber(unsigned int& out) const {
  const HardDrivePath* hd = FirstHardDrive();
  if (!hd) return load_options_cpp::BadPath(COMMON_LOCATION);
  out = hd->PartitionNumber();
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::GetPartitionStart(unsigned long long& out) const {
  const HardDrivePath* hd = FirstHardDrive();
  if (!hd) return load_options_cpp::BadPath(COMMON_LOCATION);
  out = hd->PartitionStart();
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::GetPartitionSize(unsigned long long& out) const {
  const HardDrivePath* hd = FirstHardDrive();
  if (!hd) return load_options_cpp::BadPath(COMMON_LOCATION);
  out = hd->PartitionSize();
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::GetDiskType(Fdisk::PS::Type& out) const {
  const HardDrivePath* hd = FirstHardDrive();
  if (!hd) return load_options_cpp::BadPath(COMMON_LOCATION);
  switch (hd->SignatureType()) {
    case kMbrKind: out = Fdisk::PS::Mbr; break;
    case kGptKind: out = Fdisk::PS::Gpt; break;
    default: out = Fdisk::PS::Unknown; break;
  }
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::GetNtSignature(unsigned int& out) const {
  Fdisk::PS::Type type = Fdisk::PS::Unknown;
  if (Common::Error e = GetDiskType(type); e.Failed()) return e;
  if (type != Fdisk::PS::Mbr)
    return Common::Error(COMMON_LOCATION, kUefiOtherDevicePathKind, TEXT_UEFI_WRONG_DISK_TYPE);
  out = Common::LoadLE32(FirstHardDrive()->PartitionSignature());
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::GetPartitionGUID(GUID& out) const {
  Fdisk::PS::Type type = Fdisk::PS::Unknown;
  if (Common::Error e = GetDiskType(type); e.Failed()) return e;
  if (type != Fdisk::PS::Gpt)
    return Common::Error(COMMON_LOCATION, kUefiOtherDevicePathKind, TEXT_UEFI_WRONG_DISK_TYPE);
  out = GUID::FromBytes(FirstHardDrive()->PartitionSignature());
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::SetDescription(const Common::WString& text) {
  description = text;
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::SetPath(const Common::WString& path) {
  FileDevicePath* file = nullptr;
  (void)CreatePathDevicePathIfNeeded(file);  // never fails
  file->path = path;
  // A path too long for the 16-bit Length is refused by ToArray.
  const std::uint64_t length = kNodeHeaderSize + 2 * (static_cast<std::uint64_t>(load_options_cpp::TextUnits(path)) + 1);
  file->Length = length > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(length);
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::SetNtSignature(unsigned int value) {
  HardDrivePath* hd = nullptr;
  (void)CreateMbrDevicePathIfNeeded(hd);  // never fails
  Common::StoreLE32(hd->PartitionSignature(), value);
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::SetPartitionGUID(const GUID& guid) {
  HardDrivePath* hd = nullptr;
  (void)CreateGptDevicePathIfNeeded(hd);  // never fails
  std::memcpy(hd->PartitionSignature(), guid.Bytes(), 16);
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::SetPartitionNumber(unsigned int value) {
  HardDrivePath* hd = nullptr;
  (void)CreateGptDevicePathIfNeeded(hd);  // never fails
  hd->SetPartitionNumber(value);
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::SetPartitionStart(unsigned long long& value) {
  HardDrivePath* hd = nullptr;
  (void)CreateGptDevicePathIfNeeded(hd);  // never fails
  hd->SetPartitionStart(value);
  return Common::Error::Success();
}

Common::Error LoadOptionsImpl::SetPartitionSize(unsigned long long& value) {
  HardDrivePath* hd = nullptr;
  (void)CreateGptDevicePathIfNeeded(hd);  // never fails
  hd->SetPartitionSize(value);
  return Common::Error::Success();
}

}  // namespace Uefi
