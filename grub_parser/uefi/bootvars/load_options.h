#pragma once

// EFI load options (the value of a Boot#### variable): attributes, the
// device-path list's length, a description, the device-path nodes and
// optional data that belongs to the caller. LoadOptions is the interface the
// boot-entry accessors and the boot-manager model use; LoadOptionsImpl is the
// one implementation, with the parser (Fill) and the writer (ToArray).
//
// Input is hostile: Fill reads only the bytes its Parser was given, every
// node consumes exactly its Length, and any breach is kUefiNoDevicePath.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "common/text.h"
#include "grub_parser/uefi/bootvars/uefi_errors.h"

namespace Fdisk {
namespace PS {
enum Type : unsigned int;
}  // namespace PS
}  // namespace Fdisk

namespace Uefi {

using GUID = Common::GuidTemplate<Common::LittleEndian>;
using Bytes = std::vector<unsigned char>;

// Device-path node kinds that are parsed and built.
constexpr unsigned char kMediaDevicePath = 0x04;
constexpr unsigned char kHardDriveSubType = 0x01;
constexpr unsigned char kFilePathSubType = 0x04;
constexpr unsigned char kEndDevicePath = 0x7F;
constexpr unsigned char kEndEntireSubType = 0xFF;
constexpr unsigned char kEndInstanceSubType = 0x01;
constexpr unsigned int kNodeHeaderSize = 4;
constexpr unsigned int kHardDriveNodeSize = 42;
// MBRType and SignatureType values of a hard-drive node.
constexpr unsigned char kMbrKind = 1;
constexpr unsigned char kGptKind = 2;

// The 4-byte header every device-path node begins with.
struct EfiDevicePath {
  unsigned char Type = 0;
  unsigned char SubType = 0;
  std::uint16_t Length = 0;  // the node's whole length, header included
  virtual ~EfiDevicePath() = default;
};

// The hard-drive node: the 42 bytes of the node as they stand (header
// included); the accessors read and write its fields little-endian.
struct HardDrivePath : EfiDevicePath {
  unsigned char raw[kHardDriveNodeSize] = {};

  std::uint32_t PartitionNumber() const;
  std::uint64_t PartitionStart() const;
  std::uint64_t PartitionSize() const;
  const unsigned char* PartitionSignature() const { return raw + 24; }
  unsigned char* PartitionSignature() { return raw + 24; }
  unsigned char MBRType() const { return raw[40]; }
  unsigned char SignatureType() const { return raw[41]; }
  void SetPartitionNumber(unsigned int value);
  void SetPartitionStart(std::uint64_t value);
  void SetPartitionSize(std::uint64_t value);
  // A new node: header 04 01 2A 00, zeros, and both kind bytes `kind`.
  static std::shared_ptr<HardDrivePath> CreateNew(unsigned char kind);
};

// The file-path node: the path as UTF-16 text (without its zero unit).
struct FileDevicePath : EfiDevicePath {
  Common::WString path;
};

// Any other node: its body (Length - 4 bytes) kept unchanged.
struct CommonDevicePath : EfiDevicePath {
  Bytes body;
};

using DevicePathPtr = std::shared_ptr<EfiDevicePath>;

// A read cursor over a byte range. It never moves past its end: a read that
// would is refused and leaves the cursor where it was.
class Parser {
 public:
  Parser(const void* bytes, int size);

  int Left() const { return m_left; }
  const unsigned char* Position() const { return m_pos; }
  bool Read(void* out, unsigned int size);
  bool Peek(void* out, unsigned int size) const;
  bool Skip(unsigned int size);
  // Zero-terminated strings at the cursor; the cursor moves past the
  // terminator. Null when the terminator is not within the bytes left (the
  // cursor then stays). The caller frees the copy with delete[].
  char* GetCHAR8();
  unsigned short* GetCHAR16();

 private:
  const unsigned char* m_pos;
  int m_left;
};

// An appendable byte vector.
class Constructor {
 public:
  void Add(const void* bytes, std::size_t size);
  void AddUint16(std::uint16_t value);
  void AddUint32(std::uint32_t value);
  void AddCHAR8(const char* text);
  void AddCHAR16(const unsigned short* text);
  void Get(void*& bytes, unsigned long& size);
  const Bytes& Data() const { return m_bytes; }
  std::size_t Size() const { return m_bytes.size(); }

 private:
  Bytes m_bytes;
};

// The counted-string record of the firmware interfaces.
struct _UNICODE_STRING {
  std::uint16_t Length = 0;
  std::uint16_t MaximumLength = 0;
  const unsigned short* Buffer = nullptr;
};
Common::Error InitUnicodeString(_UNICODE_STRING* out, const unsigned short* text);

class LoadOptions {
 public:
  virtual ~LoadOptions() = default;

  // Puts a new empty LoadOptionsImpl (attributes 1) in `out`; never fails.
  static Common::Error CreateNew(std::shared_ptr<LoadOptions>& out);

  virtual Common::Error FixHardDriveDevicePathFromTemplate(std::shared_ptr<LoadOptions>& templ) = 0;
  virtual Common::Error GetDescription(Common::WString& out) const = 0;
  virtual Common::Error GetPath(Common::WString& out) const = 0;
  virtual Common::Error GetPartitionGUID(GUID& out) const = 0;
  virtual Common::Error GetPartitionStart(unsigned long long& out) const = 0;
  virtual Common::Error GetPartitionSize(unsigned long long& out) const = 0;
  virtual Common::Error GetNtSignature(unsigned int& out) const = 0;
  virtual Common::Error GetPartitionNumber(unsigned int& out) const = 0;
  virtual Common::Error GetDiskType(Fdisk::PS::Type& out) const = 0;
  virtual Common::Error SetDescription(const Common::WString& text) = 0;
  virtual Common::Error SetPath(const Common::WString& path) = 0;
  virtual Common::Error SetPartitionGUID(const GUID& guid) = 0;
  virtual Common::Error SetNtSignature(unsigned int value) = 0;
  virtual Common::Error SetPartitionStart(unsigned long long& value) = 0;
  virtual Common::Error SetPartitionSize(unsigned long long& value) = 0;
  virtual Common::Error SetPartitionNumber(unsigned int value) = 0;
};

class LoadOptionsImpl : public LoadOptions {
 public:
  // Parses an EFI_LOAD_OPTION up to the end of its device-path list; the
  // optional data stays unread in `parser`. On failure the fields and nodes
  // read so far stay.
  Common::Error Fill(Parser& parser);
  // Appends the EFI_LOAD_OPTION without optional data and stores the list
  // length it computed. Lengths that do not fit their 16-bit fields give
  // kUefiBadLoadOption and append nothing.
  Common::Error ToArray(Constructor& out) const;
  Common::Error Verify() const;

  bool FindDevicePath(DevicePathPtr& out, unsigned char type, unsigned char subType) const;
  bool IsMediaDevicePath() const;
  bool IsEmpty() const { return nodes.empty(); }
  Common::Error CreateMbrDevicePathIfNeeded(HardDrivePath*& out);
  Common::Error CreateGptDevicePathIfNeeded(HardDrivePath*& out);
  Common::Error CreatePathDevicePathIfNeeded(FileDevicePath*& out);

  Common::Error FixHardDriveDevicePathFromTemplate(std::shared_ptr<LoadOptions>& templ) override;
  Common::Error GetDescription(Common::WString& out) const override;
  Common::Error GetPath(Common::WString& out) const override;
  Common::Error GetPartitionGUID(GUID& out) const override;
  Common::Error GetPartitionStart(unsigned long long& out) const override;
  Common::Error GetPartitionSize(unsigned long long& out) const override;
  Common::Error GetNtSignature(unsigned int& out) const override;
  Common::Error GetPartitionNumber(unsigned int& out) const override;
  Common::Error GetDiskType(Fdisk::PS::Type& out) const override;
  Common::Error SetDescription(const Common::WString& text) override;
  Common::Error SetPath(const Common::WString& path) override;
  Common::Error SetPartitionGUID(const GUID& guid) override;
  Common::Error SetNtSignature(unsigned int value) override;
  Common::Error SetPartitionStart(unsigned long long& value) override;
  Common::Error SetPartitionSize(unsigned long long& value) override;
  Common::Error SetPartitionNumber(unsigned int value) override;

  std::uint32_t attributes = 1;
  mutable std::uint16_t pathListLength = 0;
  Common::WString description;
  std::vector<DevicePathPtr> nodes;

 private:
  HardDrivePath* FirstHardDrive() const;
  Common::Error CreateHardDriveIfNeeded(HardDrivePath*& out, unsigned char kind);
};

}  // namespace Uefi
