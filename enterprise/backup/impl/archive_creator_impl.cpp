#include <utility>

#include "enterprise/backup/impl/accessor_repository.h"
#include "enterprise/backup/impl/archive_creator.h"

namespace Backup::Impl {

using Common::WString;

CancelableOperationBase::CancelableOperationBase() = default;
CancelableOperationBase::~CancelableOperationBase() = default;

void CancelableOperationBase::Cancel() {
  m_canceled.exchange(1);
  Processor::AutoRef<Cancelable> operation;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    operation = std::move(m_operation);
    m_operation = nullptr;
  }
  // Forgotten before it is called: each operation is cancelled once, and
  // without a lock of ours held.
  if (operation) operation->Cancel();
}

void CancelableOperationBase::SetCancelableOperation(Cancelable* operation) const {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_operation = Processor::AutoRef<Cancelable>(operation);
  }
  // Stored before the flag is read: a cancel that arrives meanwhile sees
  // the operation, or the flag is seen here.
  if (m_canceled.load() != 0) const_cast<CancelableOperationBase*>(this)->Cancel();
}

namespace archive_creator_impl_cpp { namespace {

class ArchiveCreatorImpl final : public Processor::InterfaceImpl<ArchiveCreatorImpl, ArchiveCreator> {
 public:
  ArchiveCreatorImpl(Location* location, ArchiveType type, WString name, WString password, Crypto::Algorithm algorithm)
      : m_location(location), m_type(type), m_name(std::move(name)), m_password(std::move(password)),
        m_algorithm(algorithm) {}

  Processor::ResultRef<SliceCreator> BeginSliceCreation() override {
    std::shared_ptr<ArchiveDataCreator> data;
    {
      Processor::AutoRef<Location> location = m_location.Lock();
      if (!location) Processor::RaiseNullReferenceException();
      data = CreateArchiveDataCreator(Processor::SafeRef<Location>(location.get()), m_name, m_type);
    }
    return CreateNewArchiveSliceCreator(*data, m_type, m_password, m_algorithm);
  }

 private:
  // Weak: the creator does not keep the location alive.
  Processor::WeakRef<Location> m_location;
  ArchiveType m_type;
  WString m_name;
  WString m_password;
  Crypto::Algorithm m_algorithm;
};

} }  // namespace archive_creator_impl_cpp

}  // namespace Backup::Impl

namespace Backup {

Processor::ResultRef<Impl::ArchiveCreator> CreateSimpleArchiveCreator(Processor::SafeRef<Impl::Location> location,
                                                                     Impl::ArchiveType type,
                                                                     const Common::WString& name,
                                                                     const Common::WString& password,
                                                                     Crypto::Algorithm algorithm) {
  return Processor::MakeRef<Impl::archive_creator_impl_cpp::ArchiveCreatorImpl>(location.get(), type, name, password, algorithm);
}

}  // namespace Backup
