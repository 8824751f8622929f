#pragma once

// Archive formats reach the locations through accessors that archivers
// register in two process-wide registries: an archive accessor opens an
// existing archive from its archive data, a slice creator accessor makes
// the writer of a new slice of a new or an existing archive. The searches
// try the registered accessors in order, on a snapshot taken under the
// registry's lock, so accessors may come and go while a search runs: a
// snapshot shares what it holds, and an accessor removed meanwhile stays
// alive until the search is done with it.
//
// This library registers no accessor of its own; with empty registries
// every search fails with 0x4000E ("no archiver serves the location").

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bravnik/messenger/enumerator.h"
#include "enterprise/backup/impl/archive_creator.h"
#include "enterprise/backup/impl/location.h"

namespace Backup::Impl {

// Tells the accessors where the archive data comes from: each call makes
// a new archive data object that the caller owns.
class ArchiveDataCreator {
 public:
  ArchiveDataCreator() = default;
  ArchiveDataCreator(const ArchiveDataCreator&) = delete;
  ArchiveDataCreator& operator=(const ArchiveDataCreator&) = delete;
  virtual ~ArchiveDataCreator();
  virtual std::unique_ptr<ArchiveData> CreateArchiveData() = 0;
};

class ArchiveAccessor {
 public:
  ArchiveAccessor() = default;
  ArchiveAccessor(const ArchiveAccessor&) = delete;
  ArchiveAccessor& operator=(const ArchiveAccessor&) = delete;
  virtual ~ArchiveAccessor();
  // Empty when it cannot open the archive; may take `data` over.
  virtual Processor::ResultRef<Backup::Archive> OpenFromData(std::unique_ptr<ArchiveData>& data,
                                                             const Common::WString& password) = 0;
  virtual bool SupportsStorage(const Common::WString& uri) = 0;
};

class SliceCreatorAccessor {
 public:
  SliceCreatorAccessor() = default;
  SliceCreatorAccessor(const SliceCreatorAccessor&) = delete;
  SliceCreatorAccessor& operator=(const SliceCreatorAccessor&) = delete;
  virtual ~SliceCreatorAccessor();
  virtual bool SupportsLocation(const Common::WString& uri) = 0;
  virtual ArchiveType SupportedArchiveType() = 0;
  virtual Processor::ResultRef<SliceCreator> CreateForNewArchive(std::unique_ptr<ArchiveData>& data,
                                                                const Common::WString& password,
                                                                Crypto::Algorithm algorithm) = 0;
  virtual Processor::ResultRef<SliceCreator> CreateForAppending(std::unique_ptr<ArchiveData>& data,
                                                               const Common::WString& password) = 0;
};

class AccessorSelector {
 public:
  virtual ~AccessorSelector();
  virtual bool IsSelect(ArchiveAccessor& accessor, ArchiveData& data) const = 0;
};

// The accessors that support the archive data's URI.
class SupportedStorageSelector : public AccessorSelector {
 public:
  bool IsSelect(ArchiveAccessor& accessor, ArchiveData& data) const override;
};

class SliceCreatorFactory {
 public:
  explicit SliceCreatorFactory(Common::WString password) : m_password(std::move(password)) {}
  SliceCreatorFactory(const SliceCreatorFactory&) = delete;
  SliceCreatorFactory& operator=(const SliceCreatorFactory&) = delete;
  virtual ~SliceCreatorFactory();
  virtual Processor::ResultRef<SliceCreator> Create(SliceCreatorAccessor& accessor,
                                                    std::unique_ptr<ArchiveData> data) const = 0;

 protected:
  Common::WString m_password;
};

class AppendingSliceCreatorFactory : public SliceCreatorFactory {
 public:
  using SliceCreatorFactory::SliceCreatorFactory;
  Processor::ResultRef<SliceCreator> Create(SliceCreatorAccessor& accessor,
                                            std::unique_ptr<ArchiveData> data) const override;
};

class NewArchiveSliceCreatorFactory : public SliceCreatorFactory {
 public:
  NewArchiveSliceCreatorFactory(Common::WString password, Crypto::Algorithm algorithm)
      : SliceCreatorFactory(std::move(password)), m_algorithm(algorithm) {}
  Processor::ResultRef<SliceCreator> Create(SliceCreatorAccessor& accessor,
                                            std::unique_ptr<ArchiveData> data) const override;

 private:
  Crypto::Algorithm m_algorithm;
};

using ArchiveAccessorEnumerator = Bravnik::Enumerator<std::shared_ptr<ArchiveAccessor>>;
using SliceCreatorAccessorEnumerator = Bravnik::Enumerator<std::shared_ptr<SliceCreatorAccessor>>;

class ArchiveAccessorsRepository {
 public:
  ArchiveAccessorsRepository();
  ArchiveAccessorsRepository(const ArchiveAccessorsRepository&) = delete;
  ArchiveAccessorsRepository& operator=(const ArchiveAccessorsRepository&) = delete;
  virtual ~ArchiveAccessorsRepository();
  // With `isDefault` the accessor takes the default place (tried last), and
  // the one there before is released. The accessor's identity.
  virtual unsigned long long AddAccessor(std::shared_ptr<ArchiveAccessor> accessor, bool isDefault);
  virtual void RemoveAccessor(unsigned long long identity);
  // A snapshot: the accessors in registration order, the default last.
  virtual std::unique_ptr<ArchiveAccessorEnumerator> EnumAccessors() const;

  static ArchiveAccessorsRepository& GetInstance();

 private:
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<ArchiveAccessor>> m_accessors;
  std::shared_ptr<ArchiveAccessor> m_default;
};

class SliceCreatorAccessorsRepository {
 public:
  SliceCreatorAccessorsRepository();
  SliceCreatorAccessorsRepository(const SliceCreatorAccessorsRepository&) = delete;
  SliceCreatorAccessorsRepository& operator=(const SliceCreatorAccessorsRepository&) = delete;
  virtual ~SliceCreatorAccessorsRepository();
  // Ids run 1, 2, 3 ... and are never reused.
  virtual unsigned long long AddAccessor(std::shared_ptr<SliceCreatorAccessor> accessor);
  virtual void RemoveAccessor(unsigned long long id);
  // A snapshot of the accessors of `type`, in registration order.
  virtual std::unique_ptr<SliceCreatorAccessorEnumerator> EnumAccessors(ArchiveType type) const;

  static SliceCreatorAccessorsRepository& GetInstance();

 private:
  struct AccessorRecord {
    unsigned long long id;
    std::shared_ptr<SliceCreatorAccessor> accessor;
  };
  mutable std::mutex m_mutex;
  unsigned long long m_lastId = 0;
  std::vector<AccessorRecord> m_records;
};

// The enumerator and the location given by reference must outlive the
// creator.
std::shared_ptr<ArchiveDataCreator> CreateArchiveDataCreator(ArchiveDataEnumerator& archives);
std::shared_ptr<ArchiveDataCreator> CreateArchiveDataOpener(Location& location,
                                                            const Common::WString& id);
std::shared_ptr<ArchiveDataCreator> CreateArchiveDataCreator(Processor::SafeRef<Location> location,
                                                             const Common::WString& name,
                                                             ArchiveType type);

// Non-empty, or throws the last error met with the earlier ones as causes
// (0x4000E when no accessor was there to try).
Processor::ResultRef<Backup::Archive> OpenArchive(ArchiveDataCreator& creator,
                                                 const Common::WString& password);
// Empty instead of an error.
Processor::ResultRef<Backup::Archive> TryOpenArchive(ArchiveDataCreator& creator,
                                                    const Common::WString& password);
Processor::ResultRef<Backup::Archive> TryOpenArchive(ArchiveDataCreator& creator,
                                                    const Common::WString& password,
                                                    const AccessorSelector& selector);
Processor::ResultRef<SliceCreator> CreateNewArchiveSliceCreator(ArchiveDataCreator& creator,
                                                               ArchiveType type,
                                                               const Common::WString& password,
                                                               Crypto::Algorithm algorithm);
Processor::ResultRef<SliceCreator> CreateAppendingSliceCreator(ArchiveDataCreator& creator,
                                                              ArchiveType type,
                                                              const Common::WString& password);

// The archivers' start-up hooks; this library's own register nothing.
void InitFileArchiver();
void InitDiskArchiver();
void InitVssDiskArchiver();
void InitVssArchiver();

}  // namespace Backup::Impl
