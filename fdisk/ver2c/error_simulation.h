#pragma once

// Disks that fail or corrupt data in chosen sector ranges, so that the
// engine can be run against faulty hardware without having any. A computer
// whose disk identities have error areas (Computer::SetDiskError) wraps each
// such disk in a DiskErrorSimulator when it adds it; the simulator's sector
// interface routes every transfer through a SimpleDiskErrorMapper with one
// region per area.

#include <memory>
#include <vector>

#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/disk_uid.h"
#include "fdisk/ver2c/simple_disk.h"
#include "fdisk/ver2c/simple_disk_restricted.h"

namespace Fdisk {
namespace ErrorSimulation {

class SequenceGenerator {
 public:
  virtual ~SequenceGenerator() = default;
  virtual bool Generate() = 0;
};

// Each generator takes a positive n; n <= 0 throws 0x100404.
// True when rand() % n is not zero.
class RandomGenerator : public SequenceGenerator {
 public:
  explicit RandomGenerator(int n);
  bool Generate() override;

 private:
  int m_n;
};

// False for the first n - 1 calls, true from the n-th on.
class EachNthGenerator : public SequenceGenerator {
 public:
  explicit EachNthGenerator(int n);
  bool Generate() override;

 private:
  int m_n;
  unsigned long long m_counter = 0;
};

// True for the first n calls, false after.
class FirstNthGenerator : public SequenceGenerator {
 public:
  explicit FirstNthGenerator(int n);
  bool Generate() override;

 private:
  int m_n;
  unsigned long long m_counter = 0;
};

// What happens to a transfer over a region. An empty error lets it go on.
class ErrorDescription {
 public:
  [[nodiscard]] virtual Common::Error SimulateIO(DiskOp op, unsigned long long start, char* buffer,
                                                 unsigned long long count) = 0;
  virtual ~ErrorDescription() = default;
};

// Every transfer fails with 0x102801 "Error.".
class AbortedErrorDescription : public ErrorDescription {
 public:
  explicit AbortedErrorDescription(unsigned short param) : m_param(param) {}
  [[nodiscard]] Common::Error SimulateIO(DiskOp op, unsigned long long start, char* buffer,
                                         unsigned long long count) override;
  unsigned short GetParam() const { return m_param; }

 private:
  unsigned short m_param;
};

// The data of the transfer is changed by the error type; the transfer goes on.
class NotAbortedErrorDescription : public ErrorDescription {
 public:
  NotAbortedErrorDescription(ErrorType type, unsigned int sectorSize) : m_type(type), m_sectorSize(sectorSize) {}
  [[nodiscard]] Common::Error SimulateIO(DiskOp op, unsigned long long start, char* buffer,
                                         unsigned long long count) override;

 private:
  ErrorType m_type;
  unsigned int m_sectorSize;
};

// One draw of the generator per transfer: true hands it to second, false to
// first.
class TwoComposeErrorDescription : public ErrorDescription {
 public:
  TwoComposeErrorDescription(std::unique_ptr<SequenceGenerator> generator, std::unique_ptr<ErrorDescription> first,
                             std::unique_ptr<ErrorDescription> second);
  [[nodiscard]] Common::Error SimulateIO(DiskOp op, unsigned long long start, char* buffer,
                                         unsigned long long count) override;

 private:
  std::unique_ptr<SequenceGenerator> m_generator;
  std::unique_ptr<ErrorDescription> m_first;
  std::unique_ptr<ErrorDescription> m_second;
};

struct ErrorRegion {
  DiskOp op = DiskOpRead;
  unsigned long long start = 0;
  unsigned long long count = 0;
  std::unique_ptr<ErrorDescription> description;

  unsigned long long Last() const { return start + count - 1; }
};

// Whether the sector ranges overlap, whatever the ops.
bool Intercept(const ErrorRegion& a, const ErrorRegion& b);

// A sector device over another (not owned) that applies the regions to the
// transfers that touch them. Every sector of a transfer reaches the inner
// device: a read reads its whole range and then lets the regions change or
// fail it; a write lets the regions work on a copy of the data, so the
// caller's buffer is never altered, and writes the whole range.
class SimpleDiskErrorMapper : public SimpleDisk {
 public:
  explicit SimpleDiskErrorMapper(SimpleDisk* inner);

  // Refuses, with 0x102801 thrown, a region of no sectors, one that reaches
  // past the inner device's last sector or wraps, and one that overlaps a
  // region of the same op. The description is destroyed when refused.
  void AddRegion(DiskOp op, unsigned long long start, unsigned long long count,
                 std::unique_ptr<ErrorDescription> description);
  std::size_t GetRegionCount() const { return m_regions.size(); }

  [[nodiscard]] Common::Error IoOp(DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;

 private:
  // Applies the regions of op to the sectors of the transfer, in order.
  // On failure, failedAt is the first sector of the region that failed.
  Common::Error Simulate(DiskOp op, unsigned long long start, char* buffer, unsigned long long count,
                         unsigned long long& failedAt);

  SimpleDisk* m_inner;
  std::vector<ErrorRegion> m_regions;
};

// Makes the descriptions of error areas for disks of one sector size.
class ErrorBuilder {
 public:
  explicit ErrorBuilder(unsigned int sectorSize) : m_sectorSize(sectorSize) {}

  std::unique_ptr<ErrorDescription> GetAbortedError(DiskOp op, unsigned long long start, unsigned long long count,
                                                    unsigned short param) const;
  // About every other transfer fails; the others pass untouched.
  std::unique_ptr<ErrorDescription> GetAbortedErrorRandom(DiskOp op, unsigned long long start,
                                                          unsigned long long count, unsigned short param) const;
  std::unique_ptr<ErrorDescription> GetNotAbortedError(DiskOp op, unsigned long long start,
                                                       unsigned long long count, ErrorType type) const;
  // About every other transfer is changed.
  std::unique_ptr<ErrorDescription> GetNotAbortedErrorRandom(DiskOp op, unsigned long long start,
                                                             unsigned long long count, ErrorType type) const;
  // The description an area asks for by its algorithm.
  std::unique_ptr<ErrorDescription> Make(const ErrorArea& area) const;

 private:
  unsigned int m_sectorSize;
};

// An engine disk that shows another disk (owned) through an error mapper:
// same id, same properties, its sector interface the mapper's.
class DiskErrorSimulator : public Disk {
 public:
  explicit DiskErrorSimulator(std::unique_ptr<Disk> inner);
  ~DiskErrorSimulator() override;

  void Accept(DiskVisitor* visitor) override;
  SimpleDisk* GetSimpleDisk() const override;
  [[nodiscard]] Common::Error Lock() override;
  [[nodiscard]] Common::Error Unlock() override;
  [[nodiscard]] Common::Error Invalidate() override;

  SimpleDiskErrorMapper* GetSimpleDiskMapper() { return m_mapper.get(); }
  Disk* GetInner() const { return m_inner.get(); }

 private:
  std::unique_ptr<Disk> m_inner;
  std::unique_ptr<SimpleDiskErrorMapper> m_mapper;
  std::unique_ptr<SimpleDiskRestricted> m_restricted;
};

// The destination takes the source's id and a copy of its properties.
void Copy(Disk* destination, const Disk* source);

// The computer's decorator: the disk wrapped in a simulator with one region
// per area, in area order.
std::unique_ptr<Disk> DecorateDisk(std::unique_ptr<Disk> disk, const std::vector<ErrorArea>& areas);

}  // namespace ErrorSimulation
}  // namespace Fdisk
