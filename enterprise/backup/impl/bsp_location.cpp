#include "enterprise/backup/impl/bsp_location.h"

#include <utility>

#include "common/text_table.h"
#include "enterprise/backup/impl/archive_data_impl.h"
#include "enterprise/backup/places2/schemes.h"
#include "file/file_error.h"

namespace Backup::Impl {

using Common::WString;

namespace bsp_location_cpp { namespace {

[[noreturn]] void RaiseUnsupported() {
  RaiseLocationError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
}

bool HoldsEndOfFile(const Common::Error& error) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == File::kEof) return true;
  return false;
}

// The location's place; the strong reference to the location goes before
// the place is used.
std::shared_ptr<Places::Place> PlaceOf(const Processor::WeakRef<BspLocation>& location) {
  Processor::AutoRef<BspLocation> strong = location.Lock();
  if (!strong) Processor::RaiseNullReferenceException();
  return strong->GetPlace();
}

// The slices of a bsp archive: slice i is what the place opens with
// "slice_index" i. The earlier choice is put back after each open, so that
// later users of the place read the whole archive again.
class StreamEnumeratorBspImpl final : public StreamEnumeratorImpl {
 public:
  StreamEnumeratorBspImpl(BspLocation* location, WString name) : m_location(location), m_name(std::move(name)) {}

  std::unique_ptr<ri_file> GetStream(unsigned int index) const override {
    const std::shared_ptr<Places::Place> place = PlaceOf(m_location);
    Places::PlaceParameters parameters = place->GetPlaceParameters();
    const std::uint32_t earlier = parameters.slice_index;
    parameters.slice_index = index;
    place->SetPlaceParameters(parameters);
    auto restore = [&] {
      parameters.slice_index = earlier;
      place->SetPlaceParameters(parameters);
    };
    try {
      std::unique_ptr<ri_file> stream = place->OpenForRead(m_name);
      restore();
      return stream;
    } catch (const Common::Error& error) {
      restore();
      // The end of file anywhere in the chain: there is no such slice.
      if (HoldsEndOfFile(error)) return nullptr;
      throw;
    }
  }

 private:
  Processor::WeakRef<BspLocation> m_location;
  WString m_name;
};

class BspArchiveData final : public ArchiveData {
 public:
  BspArchiveData(BspLocation* location, WString name) : m_location(location), m_name(std::move(name)) {}

  std::unique_ptr<ri_file> OpenForRead() const override { return PlaceOf(m_location)->OpenForRead(m_name); }
  std::unique_ptr<StreamEnumerator> GetStreamsBySlices() const override {
    Processor::AutoRef<BspLocation> strong = m_location.Lock();
    if (!strong) Processor::RaiseNullReferenceException();
    return std::make_unique<StreamEnumeratorBspImpl>(strong.get(), m_name);
  }
  std::unique_ptr<o_file> OpenForWrite(const MultiFileArchiveParameters& parameters) override {
    const std::shared_ptr<Places::Place> place = PlaceOf(m_location);
    place->SetParameters(parameters);
    return place->OpenForWrite(m_name);
  }
  std::unique_ptr<rio_file> OpenForAppend(const MultiFileArchiveParameters& parameters) override {
    const std::shared_ptr<Places::Place> place = PlaceOf(m_location);
    place->SetParameters(parameters);
    return place->OpenForReadWrite(m_name);
  }
  Common::Error Delete(Progress::MessageCallback*) override { RaiseUnsupported(); }
  Common::Error DeleteVolumes(const std::vector<unsigned int>&, Progress::MessageCallback*) override {
    RaiseUnsupported();
  }
  void Rename(const WString&) override { RaiseUnsupported(); }
  Common::Error ValidateVolumes(const std::vector<unsigned int>&) const override { return Common::Error(); }
  WString Uri() const override { return m_name; }
  WString Name() const override { return m_name; }
  Places::Place* GetPlace() const override { return PlaceOf(m_location).get(); }
  Processor::ResultRef<Location> GetLocation() const override {
    return Processor::ResultRef<Location>(m_location.Lock().get());
  }
  unsigned long long Size() const override { return 0; }
  unsigned long long ArchiveID() const override { return 0; }
  void* GetFileRestoreDedupCallback() const override { return PlaceOf(m_location)->GetFileRestoreDedupCallback(); }
  void* GetRemoteDedupFactory() const override { return PlaceOf(m_location)->GetRemoteDedupFactory(); }

 private:
  Processor::WeakRef<BspLocation> m_location;
  WString m_name;
};

} }  // namespace bsp_location_cpp

BspLocation::BspLocation(std::shared_ptr<Places::Place> place) : LocationBase(std::move(place)) {}
BspLocation::~BspLocation() = default;

void BspLocation::CheckForAvailability() const { Places::CheckForBspPlaceAvailability(*GetPlace()); }

WString BspLocation::GetArchivePath(const WString&) { return WString(); }

WString BspLocation::GenerateArchivePath(ArchiveType, const WString&, bool) { return WString(); }

WString BspLocation::GenerateArchiveName(ArchiveType, const WString& baseName, bool) { return baseName; }

std::unique_ptr<ArchiveData> BspLocation::CreateArchiveData(ArchiveType, const WString& name, bool) {
  return CreateArchiveData(name);
}

std::unique_ptr<ArchiveData> BspLocation::CreateArchiveData(const WString& name) {
  return std::make_unique<ArchiveDataImpl>(Processor::SafeRef<LocationBase>(this), name);
}

std::unique_ptr<ArchiveData> BspLocation::OpenArchiveData(const WString& name) {
  return std::make_unique<bsp_location_cpp::BspArchiveData>(this, name);
}

std::unique_ptr<ArchiveDataEnumerator> BspLocation::EnumArchiveData() const { return nullptr; }

void BspLocation::DeleteArchiveVolumes(rio_dir&) {}

}  // namespace Backup::Impl
