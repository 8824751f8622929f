#pragma once

// What kind of medium a location sits on, asked once when the traits are
// made: the protected backup partition, a tape, a CD recorder, removable
// media, a network share, an FTP server. The traits do not hold the
// location and never change afterwards.

#include <memory>

#include "common/uri/uri.h"
#include "enterprise/backup/impl/location.h"

namespace Backup {

class LocationTraits {
 public:
  LocationTraits() = default;
  LocationTraits(const LocationTraits&) = delete;
  LocationTraits& operator=(const LocationTraits&) = delete;
  virtual ~LocationTraits();

  virtual bool IsNook() const = 0;
  virtual bool IsTape() const = 0;
  virtual bool IsCDRecorder() const = 0;
  virtual bool IsRemovableDevice() const = 0;
  virtual bool IsNetworkDevice() const = 0;
  virtual bool IsFtpDevice() const = 0;
};

// The id of the tape-location interface; no location kind of this library
// answers it.
constexpr unsigned long kTapeLocationInterfaceId = 0x9960BA54;

// Errors of the location (its URI, its root directory) pass through.
std::unique_ptr<LocationTraits> CreateLocationTraits(Processor::SafeRef<Location> location);

// True for a "velm" URI text whose path is "/nook".
bool IsNook(const Common::WString& uri);

}  // namespace Backup
