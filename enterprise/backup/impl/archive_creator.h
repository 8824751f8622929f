#pragma once

// Starting a new archive in a location: the archive creator asks the
// registered slice creator accessors for the slice creator of the new
// archive's first slice. It also relays cancellation: an operation
// registered with it is cancelled when the creator is, whichever of the
// two comes first, and at most once.

#include <atomic>
#include <mutex>

#include "backup/crypt/engines.h"
#include "enterprise/backup/impl/location.h"
#include "processor/interface.h"
#include "processor/refs.h"

namespace Backup::Impl {

// What a slice creator accessor makes: the writer of one slice. Its
// operations belong to the accessor.
using SliceCreator = Processor::Interface;

class Cancelable : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("Backup::Impl::Cancelable", 0x9CC0AE42);
  virtual void Cancel() = 0;

 protected:
  ~Cancelable() override = default;
};

class CancelableSetter : public virtual Cancelable {
 public:
  PROCESSOR_INTERFACE("Backup::Impl::CancelableSetter", 0xA2C0AE42, Cancelable);
  // Null unregisters; after a cancel the operation is cancelled at once.
  virtual void SetCancelableOperation(Cancelable* operation) const = 0;

 protected:
  ~CancelableSetter() override = default;
};

class CancelableOperationBase : public virtual CancelableSetter {
 public:
  void Cancel() override;
  void SetCancelableOperation(Cancelable* operation) const override;
  bool IsCanceled() const { return m_canceled.load() != 0; }

 protected:
  CancelableOperationBase();
  ~CancelableOperationBase() override;

 private:
  mutable std::mutex m_mutex;
  mutable Processor::AutoRef<Cancelable> m_operation;
  std::atomic<unsigned long long> m_canceled{0};
};

class ArchiveCreator : public CancelableOperationBase {
 public:
  PROCESSOR_INTERFACE("Backup::Impl::ArchiveCreator", 0x82372E42, CancelableSetter, Cancelable);
  // A new data creator and a new slice creator on each call; throws when
  // no accessor makes one (0x4000E when none serves the location).
  virtual Processor::ResultRef<SliceCreator> BeginSliceCreation() = 0;

 protected:
  ~ArchiveCreator() override = default;
};

}  // namespace Backup::Impl

namespace Backup {

// Nothing is opened or checked until BeginSliceCreation; the creator does
// not keep the location alive.
Processor::ResultRef<Impl::ArchiveCreator> CreateSimpleArchiveCreator(
    Processor::SafeRef<Impl::Location> location, Impl::ArchiveType type, const Common::WString& name,
    const Common::WString& password, Crypto::Algorithm algorithm);

}  // namespace Backup
