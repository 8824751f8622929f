#include "fdisk/ver2c/error_simulation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"

namespace Fdisk {
namespace ErrorSimulation {
namespace error_simulation_cpp { namespace {

int CheckedCount(int n) {
  if (n <= 0) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kInvalidParameter);
  return n;
}

Common::Error Refused(unsigned long long location) { return MakeError(location, ErrorCode::kTest); }

// Region order: by op, then by sectors; regions of one op never overlap.
bool SortsBefore(const ErrorRegion& a, const ErrorRegion& b) {
  return a.op < b.op || (a.op == b.op && a.Last() < b.start);
}

} }  // namespace error_simulation_cpp

RandomGenerator::RandomGenerator(int n) : m_n(error_simulation_cpp::CheckedCount(n)) {}
bool RandomGenerator::Generate() { return std::rand() % m_n != 0; }

EachNthGenerator::EachNthGenerator(int n) : m_n(error_simulation_cpp::CheckedCount(n)) {}
bool EachNthGenerator::Generate() { return ++m_counter / static_cast<unsigned long long>(m_n) != 0; }

FirstNthGenerator::FirstNthGenerator(int n) : m_n(error_simulation_cpp::CheckedCount(n)) {}
bool FirstNthGenerator::Generate() { return ++m_counter <= static_cast<unsigned long long>(m_n); }

Common::Error AbortedErrorDescription::SimulateIO(DiskOp, unsigned long long, char*, unsigned long long) {
  return error_simulation_cpp::Refused(COMMON_LOCATION);
}

Common::Error NotAbortedErrorDescription::SimulateIO(DiskOp, unsigned long long, char* buffer,
                                                     unsigned long long count) {
  const unsigned long long bytes = count * m_sectorSize;
  const unsigned long long words = bytes / 4;
  switch (m_type) {
    case ErrorTypeZero:
      std::memset(buffer, 0, bytes);
      break;
    case ErrorTypeScatter:
      for (unsigned long long i = 0; i < words; ++i) {
        if (std::rand() <= 31) {
          const int value = std::rand();
          std::memcpy(buffer + i * 4, &value, 4);
        }
      }
      break;
    case ErrorTypeRandom:
      for (unsigned long long i = 0; i < words; ++i) {
        const int value = std::rand();
        std::memcpy(buffer + i * 4, &value, 4);
      }
      break;
    default:
      break;
  }
  return Common::Error();
}

TwoComposeErrorDescription::TwoComposeErrorDescription(std::unique_ptr<SequenceGenerator> generator,
                                                       std::unique_ptr<ErrorDescription> first,
                                                       std::unique_ptr<ErrorDescription> second)
    : m_generator(std::move(generator)), m_first(std::move(first)), m_second(std::move(second)) {}

Common::Error TwoComposeErrorDescription::SimulateIO(DiskOp op, unsigned long long start, char* buffer,
                                                     unsigned long long count) {
  ErrorDescription* chosen = m_generator->Generate() ? m_second.get() : m_first.get();
  return chosen ? chosen->SimulateIO(op, start, buffer, count) : Common::Error();
}

bool Intercept(const ErrorRegion& a, const ErrorRegion& b) {
  return b.start < a.start + a.count && a.start < b.start + b.count;
}

SimpleDiskErrorMapper::SimpleDiskErrorMapper(SimpleDisk* inner) : m_inner(inner) {
  m_sectorSize = inner->GetSectorSize();
  m_maxAbsSector = inner->GetMaxAbsSector();
  m_maxLocus = inner->GetMaxLocus();
}

void SimpleDiskErrorMapper::AddRegion(DiskOp op, unsigned long long start, unsigned long long count,
                                      std::unique_ptr<ErrorDescription> description) {
  // Every region must lie on the disk, wherever it sorts.
  if (count == 0 || start > std::numeric_limits<unsigned long long>::max() - (count - 1) ||
      start + (count - 1) > m_maxAbsSector)
    throw Fdisk::Error(error_simulation_cpp::Refused(COMMON_LOCATION));
  ErrorRegion region;
  region.op = op;
  region.start = start;
  region.count = count;
  region.description = std::move(description);
  auto it = std::lower_bound(m_regions.begin(), m_regions.end(), region, error_simulation_cpp::SortsBefore);
  if (it != m_regions.end() && !error_simulation_cpp::SortsBefore(region, *it)) throw Fdisk::Error(error_simulation_cpp::Refused(COMMON_LOCATION));
  m_regions.insert(it, std::move(region));
}

Common::Error SimpleDiskErrorMapper::Simulate(DiskOp op, unsigned long long start, char* buffer,
                                              unsigned long long count, unsigned long long& failedAt) {
  const unsigned int s = m_inner->GetSectorSize();
  while (count > 0) {
    // The first region of this op whose last sector is not below start.
    auto it = std::lower_bound(m_regions.begin(), m_regions.end(), start,
                               [op](const ErrorRegion& r, unsigned long long sector) {
                                 return r.op < op || (r.op == op && r.Last() < sector);
                               });
    if (it == m_regions.end() || it->op != op) break;
    if (it->start > start) {
      const unsigned long long gap = std::min(it->start - start, count);
      start += gap;
      buffer += gap * s;
      count -= gap;
      continue;
    }
    const unsigned long long n = std::min(it->start + it->count - start, count);
    Common::Error error = it->description ? it->description->SimulateIO(op, start, buffer, n) : Common::Error();
    if (error.Failed()) {
      failedAt = start;
      return error;
    }
    start += n;
    buffer += n * s;
    count -= n;
  }
  return Common::Error();
}

Common::Error SimpleDiskErrorMapper::IoOp(DiskOp op, unsigned long long start, void* buffer,
                                          unsigned long long count) {
  const unsigned int s = m_inner->GetSectorSize();
  unsigned long long failedAt = start;
  if (op == DiskOpRead) {
    Common::Error error = m_inner->IoOp(op, start, buffer, count);
    if (error.Failed()) return error;
    return Simulate(op, start, static_cast<char*>(buffer), count, failedAt);
  }
  if (op == DiskOpWrite) {
    std::vector<char> copy(static_cast<const char*>(buffer), static_cast<const char*>(buffer) + count * s);
    Common::Error simulated = Simulate(op, start, copy.data(), count, failedAt);
    // A failing region stops the write where it begins, as a disk that
    // fails there would; everything before it is written.
    const unsigned long long written = simulated.Failed() ? failedAt - start : count;
    if (written > 0) {
      Common::Error error = m_inner->IoOp(op, start, copy.data(), written);
      if (error.Failed()) return error;
    }
    return simulated;
  }
  Common::Error error = Simulate(op, start, static_cast<char*>(buffer), count, failedAt);
  if (error.Failed()) return error;
  return m_inner->IoOp(op, start, buffer, count);
}

std::unique_ptr<ErrorDescription> ErrorBuilder::GetAbortedError(DiskOp, unsigned long long, unsigned long long,
                                                                unsigned short param) const {
  return std::make_unique<AbortedErrorDescription>(param);
}

std::unique_ptr<ErrorDescription> ErrorBuilder::GetAbortedErrorRandom(DiskOp, unsigned long long,
                                                                      unsigned long long,
                                                                      unsigned short param) const {
  return std::make_unique<TwoComposeErrorDescription>(
      std::make_unique<RandomGenerator>(2), std::make_unique<AbortedErrorDescription>(param),
      std::make_unique<NotAbortedErrorDescription>(ErrorTypeNone, m_sectorSize));
}

std::unique_ptr<ErrorDescription> ErrorBuilder::GetNotAbortedError(DiskOp, unsigned long long, unsigned long long,
                                                                   ErrorType type) const {
  return std::make_unique<NotAbortedErrorDescription>(type, m_sectorSize);
}

std::unique_ptr<ErrorDescription> ErrorBuilder::GetNotAbortedErrorRandom(DiskOp, unsigned long long,
                                                                         unsigned long long,
                                                                         ErrorType type) const {
  return std::make_unique<TwoComposeErrorDescription>(
      std::make_unique<RandomGenerator>(2), std::make_unique<NotAbortedErrorDescription>(type, m_sectorSize),
      std::make_unique<NotAbortedErrorDescription>(ErrorTypeNone, m_sectorSize));
}

std::unique_ptr<ErrorDescription> ErrorBuilder::Make(const ErrorArea& area) const {
  switch (area.GetAlgorithm()) {
    case ErrorArea::Aborted:
      return GetAbortedError(area.GetOp(), area.GetStart(), area.GetCount(), area.GetParameter());
    case ErrorArea::AbortedRandom:
      return GetAbortedErrorRandom(area.GetOp(), area.GetStart(), area.GetCount(), area.GetParameter());
    case ErrorArea::NotAborted:
      return GetNotAbortedError(area.GetOp(), area.GetStart(), area.GetCount(), area.GetErrorType());
    case ErrorArea::NotAbortedRandom:
      return GetNotAbortedErrorRandom(area.GetOp(), area.GetStart(), area.GetCount(), area.GetErrorType());
  }
  return GetNotAbortedError(area.GetOp(), area.GetStart(), area.GetCount(), ErrorTypeNone);
}

void Copy(Disk* destination, const Disk* source) {
  destination->SetId(source->GetID());
  destination->GetProperties() = source->GetProperties();
}

DiskErrorSimulator::DiskErrorSimulator(std::unique_ptr<Disk> inner)
    : m_inner(std::move(inner)), m_mapper(std::make_unique<SimpleDiskErrorMapper>(m_inner->GetSimpleDisk())) {
  Copy(this, m_inner.get());
  m_restricted = std::make_unique<SimpleDiskRestricted>(m_mapper.get(), SimpleDiskRestricted::IOMode::Normal);
}

// The interface goes before the mapper it wraps, the mapper before the disk
// whose sector interface it wraps.
DiskErrorSimulator::~DiskErrorSimulator() {
  m_restricted.reset();
  m_mapper.reset();
  m_inner.reset();
}

void DiskErrorSimulator::Accept(DiskVisitor* visitor) {
  Copy(m_inner.get(), this);
  m_inner->Accept(visitor);
}

SimpleDisk* DiskErrorSimulator::GetSimpleDisk() const { return m_restricted.get(); }

Common::Error DiskErrorSimulator::Lock() {
  Copy(m_inner.get(), this);
  return m_inner->Lock();
}

Common::Error DiskErrorSimulator::Unlock() {
  Copy(m_inner.get(), this);
  return m_inner->Unlock();
}

Common::Error DiskErrorSimulator::Invalidate() {
  Copy(m_inner.get(), this);
  return m_inner->Invalidate();
}

std::unique_ptr<Disk> DecorateDisk(std::unique_ptr<Disk> disk, const std::vector<ErrorArea>& areas) {
  const unsigned int sectorSize = NamedVars::GetOptional(disk->GetProperties(), NamedVars::Key::SectorSize, 0u);
  auto simulator = std::make_unique<DiskErrorSimulator>(std::move(disk));
  const ErrorBuilder builder(sectorSize != 0 ? sectorSize : simulator->GetSimpleDisk()->GetSectorSize());
  for (const ErrorArea& area : areas)
    simulator->GetSimpleDiskMapper()->AddRegion(area.GetOp(), area.GetStart(), area.GetCount(), builder.Make(area));
  return simulator;
}

}  // namespace ErrorSimulation
}  // namespace Fdisk
