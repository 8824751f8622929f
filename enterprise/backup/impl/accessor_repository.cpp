#include "enterprise/backup/impl/accessor_repository.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/backup/impl/location_impl.h"
#include "enterprise/backup/places2/places_error.h"
#include "file/file_error.h"

namespace Backup::Impl {

using Common::WString;

namespace accessor_repository_cpp { namespace {

// A copy of the accessors taken under the registry's lock.
template <class T>
class SnapshotEnumerator final : public Bravnik::Enumerator<std::shared_ptr<T>> {
 public:
  explicit SnapshotEnumerator(std::vector<std::shared_ptr<T>> items) : m_items(std::move(items)) {}
  bool IsValid() const override { return m_at < m_items.size(); }
  std::shared_ptr<T> Value() const override {
    if (!IsValid()) Bravnik::RaiseEnumeratorInvalid();
    return m_items[m_at];
  }
  void Next() override {
    if (IsValid()) ++m_at;
  }
  void Reset() override { m_at = 0; }

 private:
  std::vector<std::shared_ptr<T>> m_items;
  std::size_t m_at = 0;
};

Common::Error OpenArchiveByIdError(const WString& id) {
  const WString shown = Places::ShownUriText(id);
  const Common::ErrorFieldValue fields[] = {
      {"id", Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(shown)},
  };
  return Common::MakeFieldError(COMMON_LOCATION, kCannotOpenArchiveByIdCode, TEXT_ERROR_CANNOT_OPEN_ARCHIVE_BY_ID,
                                "id,$module", fields, 1);
}

class ArchiveDataCreatorFromEnum final : public ArchiveDataCreator {
 public:
  explicit ArchiveDataCreatorFromEnum(ArchiveDataEnumerator& archives) : m_archives(archives) {}
  std::unique_ptr<ArchiveData> CreateArchiveData() override { return m_archives.Value(); }

 private:
  ArchiveDataEnumerator& m_archives;
};

class ArchiveDataOpenerFromLocation final : public ArchiveDataCreator {
 public:
  ArchiveDataOpenerFromLocation(Location& location, WString id) : m_location(location), m_id(std::move(id)) {}
  std::unique_ptr<ArchiveData> CreateArchiveData() override {
    std::unique_ptr<ArchiveData> data = m_location.OpenArchiveData(m_id);
    if (!data) RaiseLocationError(OpenArchiveByIdError(m_id));
    return data;
  }

 private:
  Location& m_location;
  WString m_id;
};

class ArchiveDataCreatorForSliceCreatorFromLocation final : public ArchiveDataCreator {
 public:
  ArchiveDataCreatorForSliceCreatorFromLocation(Location* location, WString name, ArchiveType type)
      : m_location(location), m_name(std::move(name)), m_type(type) {}
  std::unique_ptr<ArchiveData> CreateArchiveData() override {
    Processor::AutoRef<Location> location = m_location.Lock();
    if (!location) Processor::RaiseNullReferenceException();
    std::unique_ptr<ArchiveData> data = location->CreateArchiveData(m_type, m_name, false);
    if (!data) RaiseLocationError(OpenArchiveByIdError(m_name));
    return data;
  }

 private:
  // Weak: the creator does not keep the location alive.
  Processor::WeakRef<Location> m_location;
  WString m_name;
  ArchiveType m_type;
};

// The error of a search that found nothing: the errors met, the last
// outermost, or that no archiver serves the location.
[[noreturn]] void RaiseSearchFailed(const Common::Error& recorded) {
  if (recorded.Failed()) throw recorded;
  RaiseLocationError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_ERROR_NO_ARCHIVER_FOR_LOCATION));
}

// An error met during a search is traced and recorded, the one recorded
// before it becoming its cause.
void Record(Common::Error& recorded, const Common::Error& error) {
  Common::Event(Common::kEventDebug, error);
  Common::Error next = error.Failed() ? error
                                      : Common::Error(COMMON_LOCATION, File::kUnsupported,
                                                      TEXT_ERROR_NO_ARCHIVER_FOR_LOCATION);
  if (recorded.Failed()) next.AddSuberror(recorded);
  recorded = next;
}

Processor::ResultRef<Backup::Archive> SearchArchive(ArchiveDataCreator& creator, const WString& password,
                                                   const AccessorSelector& selector) {
  std::unique_ptr<ArchiveAccessorEnumerator> accessors = ArchiveAccessorsRepository::GetInstance().EnumAccessors();
  Common::Error recorded;
  for (; accessors->IsValid(); accessors->Next()) {
    const std::shared_ptr<ArchiveAccessor> accessor = accessors->Value();
    try {
      std::unique_ptr<ArchiveData> data = creator.CreateArchiveData();
      if (!data || !selector.IsSelect(*accessor, *data)) continue;
      Processor::ResultRef<Backup::Archive> archive = accessor->OpenFromData(data, password);
      if (archive) return archive;
    } catch (const Common::Error& error) {
      Record(recorded, error);
    }
  }
  RaiseSearchFailed(recorded);
}

Processor::ResultRef<SliceCreator> GetSliceCreator(ArchiveDataCreator& creator, ArchiveType type,
                                                   const SliceCreatorFactory& factory) {
  std::unique_ptr<SliceCreatorAccessorEnumerator> accessors =
      SliceCreatorAccessorsRepository::GetInstance().EnumAccessors(type);
  Common::Error recorded;
  for (; accessors->IsValid(); accessors->Next()) {
    const std::shared_ptr<SliceCreatorAccessor> accessor = accessors->Value();
    try {
      std::unique_ptr<ArchiveData> data = creator.CreateArchiveData();
      if (!data) continue;
      Processor::AutoRef<Location> location = data->GetLocation();
      if (!location) Processor::RaiseNullReferenceException();
      if (!accessor->SupportsLocation(location->Uri().AsString())) continue;
      Processor::ResultRef<SliceCreator> slices = factory.Create(*accessor, std::move(data));
      if (slices) return slices;
    } catch (const Common::Error& error) {
      Record(recorded, error);
    }
  }
  RaiseSearchFailed(recorded);
}

} }  // namespace accessor_repository_cpp

ArchiveDataCreator::~ArchiveDataCreator() = default;
ArchiveAccessor::~ArchiveAccessor() = default;
SliceCreatorAccessor::~SliceCreatorAccessor() = default;
AccessorSelector::~AccessorSelector() = default;
SliceCreatorFactory::~SliceCreatorFactory() = default;

bool SupportedStorageSelector::IsSelect(ArchiveAccessor& accessor, ArchiveData& data) const {
  return accessor.SupportsStorage(data.Uri());
}

Processor::ResultRef<SliceCreator> AppendingSliceCreatorFactory::Create(SliceCreatorAccessor& accessor,
                                                                        std::unique_ptr<ArchiveData> data) const {
  return accessor.CreateForAppending(data, m_password);
}

Processor::ResultRef<SliceCreator> NewArchiveSliceCreatorFactory::Create(SliceCreatorAccessor& accessor,
                                                                         std::unique_ptr<ArchiveData> data) const {
  return accessor.CreateForNewArchive(data, m_password, m_algorithm);
}

ArchiveAccessorsRepository::ArchiveAccessorsRepository() = default;
ArchiveAccessorsRepository::~ArchiveAccessorsRepository() = default;

unsigned long long ArchiveAccessorsRepository::AddAccessor(std::shared_ptr<ArchiveAccessor> accessor, bool isDefault) {
  const auto identity = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(accessor.get()));
  std::shared_ptr<ArchiveAccessor> released;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isDefault) {
      if (m_default != accessor) released = std::exchange(m_default, std::move(accessor));
    } else {
      m_accessors.push_back(std::move(accessor));
    }
  }
  return identity;
}

void ArchiveAccessorsRepository::RemoveAccessor(unsigned long long identity) {
  std::shared_ptr<ArchiveAccessor> released;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto same = [identity](const std::shared_ptr<ArchiveAccessor>& a) {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a.get())) == identity;
  };
  if (m_default && same(m_default)) {
    released = std::move(m_default);
    m_default.reset();
    return;
  }
  auto it = std::find_if(m_accessors.begin(), m_accessors.end(), same);
  if (it != m_accessors.end()) {
    released = std::move(*it);
    m_accessors.erase(it);
  }
}

std::unique_ptr<ArchiveAccessorEnumerator> ArchiveAccessorsRepository::EnumAccessors() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::shared_ptr<ArchiveAccessor>> copy = m_accessors;
  if (m_default) copy.push_back(m_default);
  return std::make_unique<accessor_repository_cpp::SnapshotEnumerator<ArchiveAccessor>>(std::move(copy));
}

ArchiveAccessorsRepository& ArchiveAccessorsRepository::GetInstance() {
  static ArchiveAccessorsRepository instance;
  return instance;
}

SliceCreatorAccessorsRepository::SliceCreatorAccessorsRepository() = default;
SliceCreatorAccessorsRepository::~SliceCreatorAccessorsRepository() = default;

unsigned long long SliceCreatorAccessorsRepository::AddAccessor(std::shared_ptr<SliceCreatorAccessor> accessor) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.push_back({++m_lastId, std::move(accessor)});
  return m_lastId;
}

void SliceCreatorAccessorsRepository::RemoveAccessor(unsigned long long id) {
  std::vector<AccessorRecord> released;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_records.begin(); it != m_records.end();) {
    if (it->id == id) {
      released.push_back(std::move(*it));
      it = m_records.erase(it);
    } else {
      ++it;
    }
  }
}

std::unique_ptr<SliceCreatorAccessorEnumerator> SliceCreatorAccessorsRepository::EnumAccessors(ArchiveType type) const {
  std::vector<std::shared_ptr<SliceCreatorAccessor>> copy;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const AccessorRecord& record : m_records) copy.push_back(record.accessor);
  }
  // The type is asked outside the lock: an accessor may call back in.
  copy.erase(std::remove_if(copy.begin(), copy.end(),
                            [type](const std::shared_ptr<SliceCreatorAccessor>& a) {
                              return !a || a->SupportedArchiveType() != type;
                            }),
             copy.end());
  return std::make_unique<accessor_repository_cpp::SnapshotEnumerator<SliceCreatorAccessor>>(std::move(copy));
}

SliceCreatorAccessorsRepository& SliceCreatorAccessorsRepository::GetInstance() {
  static SliceCreatorAccessorsRepository instance;
  return instance;
}

std::shared_ptr<ArchiveDataCreator> CreateArchiveDataCreator(ArchiveDataEnumerator& archives) {
  return std::make_shared<accessor_repository_cpp::ArchiveDataCreatorFromEnum>(archives);
}

std::shared_ptr<ArchiveDataCreator> CreateArchiveDataOpener(Location& location, const WString& id) {
  return std::make_shared<accessor_repository_cpp::ArchiveDataOpenerFromLocation>(location, id);
}

std::shared_ptr<ArchiveDataCreator> CreateArchiveDataCreator(Processor::SafeRef<Location> location, const WString& name,
                                                             ArchiveType type) {
  return std::make_shared<accessor_repository_cpp::ArchiveDataCreatorForSliceCreatorFromLocation>(location.get(), name, type);
}

Processor::ResultRef<Backup::Archive> OpenArchive(ArchiveDataCreator& creator, const WString& password) {
  return accessor_repository_cpp::SearchArchive(creator, password, SupportedStorageSelector());
}

Processor::ResultRef<Backup::Archive> TryOpenArchive(ArchiveDataCreator& creator, const WString& password) {
  return TryOpenArchive(creator, password, SupportedStorageSelector());
}

Processor::ResultRef<Backup::Archive> TryOpenArchive(ArchiveDataCreator& creator, const WString& password,
                                                     const AccessorSelector& selector) {
  try {
    return accessor_repository_cpp::SearchArchive(creator, password, selector);
  } catch (const Common::Error&) {
    return nullptr;
  }
}

Processor::ResultRef<SliceCreator> CreateNewArchiveSliceCreator(ArchiveDataCreator& creator, ArchiveType type,
                                                                const WString& password, Crypto::Algorithm algorithm) {
  return accessor_repository_cpp::GetSliceCreator(creator, type, NewArchiveSliceCreatorFactory(password, algorithm));
}

Processor::ResultRef<SliceCreator> CreateAppendingSliceCreator(ArchiveDataCreator& creator, ArchiveType type,
                                                               const WString& password) {
  return accessor_repository_cpp::GetSliceCreator(creator, type, AppendingSliceCreatorFactory(password));
}

void InitFileArchiver() {}
void InitDiskArchiver() {}
void InitVssDiskArchiver() {}
void InitVssArchiver() {}

namespace accessor_repository_cpp { namespace {

// Runs the archivers' start-up hooks when the library is loaded.
struct DummyArchiversInitializer {
  DummyArchiversInitializer() {
    InitDiskArchiver();
    InitFileArchiver();
  }
};
const DummyArchiversInitializer kArchiversInitializer;

} }  // namespace accessor_repository_cpp

}  // namespace Backup::Impl
