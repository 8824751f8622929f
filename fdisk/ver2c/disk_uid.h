#pragma once

// The physical identity of a disk and the regions where the error simulation
// makes a disk fail.

#include <tuple>

#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {

// Attachment interface; the numbers are the classic model's.
enum HDInterfaceType : int {
  HDInterfaceUnknown = 0,
  HDInterfaceScsi = 1,
  HDInterfaceAtapi = 2,
  HDInterfaceAta = 3,
  HDInterface1394 = 4,
  HDInterfaceSsa = 5,
  HDInterfaceFibre = 6,
  HDInterfaceUsb = 7,
  HDInterfaceRaid = 8,
  HDInterfaceIscsi = 9,
  HDInterfaceSas = 10,
  HDInterfaceSata = 11,
};

// The display name of an interface type (the "Unknown" text for any number
// outside the table).
const unsigned short* GetInterfaceTypeName(HDInterfaceType type);

class DiskUid {
 public:
  DiskUid() = default;
  DiskUid(HDInterfaceType type, unsigned int host, unsigned int bus, unsigned int target)
      : m_type(type), m_host(host), m_bus(bus), m_target(target) {}

  friend bool operator<(const DiskUid& a, const DiskUid& b) {
    return std::make_tuple(static_cast<int>(a.m_type), a.m_host, a.m_bus, a.m_target) <
           std::make_tuple(static_cast<int>(b.m_type), b.m_host, b.m_bus, b.m_target);
  }

  HDInterfaceType GetType() const { return m_type; }
  unsigned int GetHost() const { return m_host; }
  unsigned int GetBus() const { return m_bus; }
  unsigned int GetTarget() const { return m_target; }

 private:
  HDInterfaceType m_type = HDInterfaceUnknown;
  unsigned int m_host = 0;
  unsigned int m_bus = 0;
  unsigned int m_target = 0;
};

namespace ErrorSimulation {
// What a region that does not abort does to the data: nothing, zeros,
// random values in scattered 32-bit words, or in every word.
enum ErrorType : int { ErrorTypeNone = 0, ErrorTypeZero = 1, ErrorTypeScatter = 2, ErrorTypeRandom = 3 };
}

class ErrorArea {
 public:
  enum Algorithm : int {
    Aborted = 0,
    AbortedRandom = 1,
    NotAborted = 2,
    NotAbortedRandom = 3,
  };

  ErrorArea() = default;
  ErrorArea(DiskOp op, unsigned long long start, unsigned long long count,
            ErrorSimulation::ErrorType type, Algorithm algorithm, unsigned short parameter)
      : m_op(op), m_start(start), m_count(count), m_type(type), m_algorithm(algorithm),
        m_parameter(parameter) {}

  DiskOp GetOp() const { return m_op; }
  unsigned long long GetStart() const { return m_start; }
  unsigned long long GetCount() const { return m_count; }
  ErrorSimulation::ErrorType GetErrorType() const { return m_type; }
  Algorithm GetAlgorithm() const { return m_algorithm; }
  unsigned short GetParameter() const { return m_parameter; }

 private:
  DiskOp m_op = DiskOpRead;
  unsigned long long m_start = 0;
  unsigned long long m_count = 0;
  ErrorSimulation::ErrorType m_type = ErrorSimulation::ErrorTypeNone;
  Algorithm m_algorithm = Aborted;
  unsigned short m_parameter = 0;
};

}  // namespace Fdisk
