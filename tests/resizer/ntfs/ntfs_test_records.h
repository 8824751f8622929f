#pragma once

// Hand-made FILE records and a small volume in memory for the record-model
// tests: the bytes are laid out here field by field, independent of the
// record class under test.

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "testing/fdisk_disks.h"
#include "tests/resizer/ntfs/ntfsinfo_extents.h"

namespace NtfsTest {

// A FILE record with its array at 0x30 (as ntfs-3g writes them) and its
// attributes from 0x38, built attribute by attribute.
class RecordBytes {
 public:
  explicit RecordBytes(unsigned int size = 1024, unsigned short flags = resizer::kRecordInUse,
                       unsigned short sequence = 1)
      : m_bytes(size, 0) {
    Common::StoreLE32(&m_bytes[0], resizer::kNTFSFileMagic);
    Common::StoreLE16(&m_bytes[4], 0x30);
    Common::StoreLE16(&m_bytes[6], static_cast<unsigned short>(size / 512 + 1));
    Common::StoreLE16(&m_bytes[0x10], sequence);
    Common::StoreLE16(&m_bytes[0x12], 1);
    Common::StoreLE16(&m_bytes[0x14], 0x38);
    Common::StoreLE16(&m_bytes[0x16], flags);
    Common::StoreLE32(&m_bytes[0x1C], size);
    Common::StoreLE16(&m_bytes[0x30], 0x0101);  // update sequence number
    m_position = 0x38;
  }

  void SetBase(unsigned long long record, unsigned short sequence) {
    Common::StoreLE64(&m_bytes[0x20], record | static_cast<unsigned long long>(sequence) << 48);
  }

  // A resident attribute with `value` behind a 24-byte header (and the name).
  unsigned int Resident(unsigned int type, const std::vector<unsigned char>& value, const char16_t* name = nullptr,
                        unsigned short id = 0) {
    const unsigned int nameBytes = NameBytes(name);
    const unsigned int valueOffset = (24 + nameBytes + 7) & ~7u;
    const unsigned int length = (valueOffset + static_cast<unsigned int>(value.size()) + 7) & ~7u;
    unsigned char* a = Header(type, length, 0, name, 24, id);
    Common::StoreLE32(a + 0x10, static_cast<unsigned int>(value.size()));
    Common::StoreLE16(a + 0x14, static_cast<unsigned short>(valueOffset));
    if (!value.empty()) std::memcpy(a + valueOffset, value.data(), value.size());
    return Advance(length);
  }

  struct Nonres {
    unsigned long long startVcn = 0;
    unsigned long long lastVcn = 0;
    unsigned long long allocated = 0;
    unsigned long long data = 0;
    unsigned long long initialized = 0;
    unsigned short flags = 0;
    unsigned short id = 0;
  };
  unsigned int NonResident(unsigned int type, const Nonres& n, const std::vector<unsigned char>& runs,
                           const char16_t* name = nullptr) {
    const unsigned int header = (n.flags & 0x80FF) != 0 && n.startVcn == 0 ? 72 : 64;
    const unsigned int nameBytes = NameBytes(name);
    const unsigned int runsOffset = (header + nameBytes + 7) & ~7u;
    const unsigned int length = (runsOffset + static_cast<unsigned int>(runs.size()) + 1 + 7) & ~7u;
    unsigned char* a = Header(type, length, 1, name, header, n.id);
    Common::StoreLE16(a + 0x0C, n.flags);
    Common::StoreLE64(a + 0x10, n.startVcn);
    Common::StoreLE64(a + 0x18, n.lastVcn);
    Common::StoreLE16(a + 0x20, static_cast<unsigned short>(runsOffset));
    Common::StoreLE64(a + 0x28, n.allocated);
    Common::StoreLE64(a + 0x30, n.data);
    Common::StoreLE64(a + 0x38, n.initialized);
    std::memcpy(a + runsOffset, runs.data(), runs.size());
    return Advance(length);
  }

  // The end marker and `slack` bytes in use behind it (4 as ntfs-3g writes).
  RecordBytes& End(unsigned int slack = 4) {
    Common::StoreLE32(&m_bytes[m_position], resizer::kAttrEnd);
    Common::StoreLE32(&m_bytes[0x18], m_position + 4 + slack);
    return *this;
  }

  // The record as it lies on disk: update sequence applied.
  std::vector<unsigned char> Disk() const {
    std::vector<unsigned char> d = m_bytes;
    const unsigned short usn = Common::LoadLE16(&d[0x30]);
    for (unsigned int i = 0; i < d.size() / 512; ++i) {
      std::memcpy(&d[0x32 + 2 * i], &d[(i + 1) * 512 - 2], 2);
      Common::StoreLE16(&d[(i + 1) * 512 - 2], usn);
    }
    return d;
  }

  std::vector<unsigned char>& Bytes() { return m_bytes; }
  unsigned int Position() const { return m_position; }

 private:
  static unsigned int NameBytes(const char16_t* name) {
    unsigned int n = 0;
    while (name != nullptr && name[n] != 0) ++n;
    return 2 * n;
  }
  unsigned char* Header(unsigned int type, unsigned int length, unsigned char nonResident, const char16_t* name,
                        unsigned int nameOffset, unsigned short id) {
    unsigned char* a = &m_bytes[m_position];
    Common::StoreLE32(a, type);
    Common::StoreLE32(a + 4, length);
    a[8] = nonResident;
    const unsigned int nameBytes = NameBytes(name);
    a[9] = static_cast<unsigned char>(nameBytes / 2);
    Common::StoreLE16(a + 0x0A, static_cast<unsigned short>(nameBytes != 0 ? nameOffset : 0));
    Common::StoreLE16(a + 0x0E, id);
    for (unsigned int i = 0; i < nameBytes / 2; ++i)
      Common::StoreLE16(a + nameOffset + 2 * i, static_cast<unsigned short>(name[i]));
    return a;
  }
  unsigned int Advance(unsigned int length) {
    const unsigned int at = m_position;
    m_position += length;
    return at;
  }

  std::vector<unsigned char> m_bytes;
  unsigned int m_position;
};

// One attribute-list entry.
inline std::vector<unsigned char> ListEntry(unsigned int type, unsigned long long vcn, unsigned long long record,
                                            unsigned short sequence, unsigned short id,
                                            const char16_t* name = nullptr) {
  unsigned int n = 0;
  while (name != nullptr && name[n] != 0) ++n;
  const unsigned int length = (26 + 2 * n + 7) & ~7u;
  std::vector<unsigned char> e(length, 0);
  Common::StoreLE32(&e[0], type);
  Common::StoreLE16(&e[4], static_cast<unsigned short>(length));
  e[6] = static_cast<unsigned char>(n);
  e[7] = 26;
  Common::StoreLE64(&e[8], vcn);
  Common::StoreLE64(&e[16], record | static_cast<unsigned long long>(sequence) << 48);
  Common::StoreLE16(&e[24], id);
  for (unsigned int i = 0; i < n; ++i) Common::StoreLE16(&e[26 + 2 * i], static_cast<unsigned short>(name[i]));
  return e;
}

// A volume in memory: 512-byte sectors, one sector per cluster, 1024-byte
// records, the MFT of 64 records at cluster 100.
class MemoryVolume : public resizer::NTFSProcessor {
 public:
  static constexpr unsigned long long kSectors = 4096;
  static constexpr unsigned long long kMftLcn = 100;

  MemoryVolume() : m_disk(kSectors, 512) {
    SetPlacement(&m_disk, 0, 0, kSectors, nullptr, nullptr, nullptr, nullptr);
    SetGeometry(512, 1, kSectors, 2, 64);
    m_mftRunlist.Add(0, kMftLcn, 128);
    m_mftLcn = kMftLcn;
  }
  void SetMirror(unsigned long long lcn, unsigned long long records) {
    m_mirrorLcn = lcn;
    m_mirrorRecordCount = records;
  }
  void PutRecord(unsigned long long n, const std::vector<unsigned char>& image) {
    std::memcpy(m_disk.Sector(kMftLcn + 2 * n), image.data(), image.size());
  }
  unsigned char* Sector(unsigned long long n) { return m_disk.Sector(n); }
  Testing::MemoryDisk& Disk() { return m_disk; }

 private:
  Testing::MemoryDisk m_disk;
};

// Runs of an attribute (lcn, or kHole for a sparse run, and length) and
// their mapping pairs, encoded here rather than by the processor's own
// builder, so that the processor is judged against an encoding of its own.
// kHole and Runs are those of ntfsinfo_extents.h, which two sources of a
// batch may both include.

// Mapping pairs of `runs`, terminator not included.
inline std::vector<unsigned char> Pairs(const Runs& runs) {
  std::vector<unsigned char> out;
  long long last = 0;
  auto bytesOf = [](long long v) {
    unsigned int n = 1;
    while (n < 8 && (v >> (8 * n - 1) != 0 && v >> (8 * n - 1) != -1)) ++n;
    return n;
  };
  for (const auto& [lcn, length] : runs) {
    const unsigned int lb = bytesOf(static_cast<long long>(length));
    unsigned int ob = 0;
    long long delta = 0;
    if (lcn != kHole) {
      delta = static_cast<long long>(lcn) - last;
      last = static_cast<long long>(lcn);
      ob = bytesOf(delta);
    }
    out.push_back(static_cast<unsigned char>(lb | ob << 4));
    for (unsigned int i = 0; i < lb; ++i) out.push_back(static_cast<unsigned char>(length >> (8 * i)));
    for (unsigned int i = 0; i < ob; ++i)
      out.push_back(static_cast<unsigned char>(static_cast<unsigned long long>(delta) >> (8 * i)));
  }
  return out;
}

}  // namespace NtfsTest
