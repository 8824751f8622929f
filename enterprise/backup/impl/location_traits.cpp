#include "enterprise/backup/impl/location_traits.h"

#include "enterprise/backup/places2/schemes.h"

namespace Backup {

namespace location_traits_cpp { namespace {

// Drive types of a location's root directory.
constexpr unsigned int kRemovable = 129;
constexpr unsigned int kRemovableOther = 130;
constexpr unsigned int kNetwork = 132;
constexpr unsigned int kOptical = 133;
constexpr unsigned int kRewritableOptical = 134;
constexpr unsigned int kTape = 135;
constexpr unsigned int kNoRoot = 137;
constexpr unsigned int kNetworkOther = 142;

class Traits final : public LocationTraits {
 public:
  Traits(bool nook, bool tape, bool cdRecorder, bool removable, bool network, bool ftp)
      : m_nook(nook), m_tape(tape), m_cdRecorder(cdRecorder), m_removable(removable), m_network(network),
        m_ftp(ftp) {}
  bool IsNook() const override { return m_nook; }
  bool IsTape() const override { return m_tape; }
  bool IsCDRecorder() const override { return m_cdRecorder; }
  bool IsRemovableDevice() const override { return m_removable; }
  bool IsNetworkDevice() const override { return m_network; }
  bool IsFtpDevice() const override { return m_ftp; }

 private:
  bool m_nook;
  bool m_tape;
  bool m_cdRecorder;
  bool m_removable;
  bool m_network;
  bool m_ftp;
};

unsigned int GetLocationType(Location& location) {
  std::unique_ptr<i_dir> root = location.GetRootDirectory();
  if (!root) return kNoRoot;
  return static_cast<unsigned int>(root->DriveType());
}

} }  // namespace location_traits_cpp

LocationTraits::~LocationTraits() = default;

std::unique_ptr<LocationTraits> CreateLocationTraits(Processor::SafeRef<Location> location) {
  const bool nook = IsNook(location->GetPlaceUri());
  const bool tape = static_cast<bool>(location->_QueryInterface(kTapeLocationInterfaceId));
  unsigned int type = location_traits_cpp::GetLocationType(*location);
  const bool cdRecorder = type == location_traits_cpp::kOptical || type == location_traits_cpp::kRewritableOptical;
  type = location_traits_cpp::GetLocationType(*location);
  const bool removable =
      type == location_traits_cpp::kRemovable || type == location_traits_cpp::kRemovableOther || type == location_traits_cpp::kOptical || type == location_traits_cpp::kRewritableOptical || type == location_traits_cpp::kTape;
  type = location_traits_cpp::GetLocationType(*location);
  const bool network = type == location_traits_cpp::kNetwork || type == location_traits_cpp::kNetworkOther;
  const Common::WString scheme = location->Uri().Scheme();
  const bool ftp =
      scheme == Places::GetFtpLiteral() || scheme == Places::GetSftpLiteral() || scheme == Places::GetActiveFtpLiteral();
  return std::make_unique<location_traits_cpp::Traits>(nook, tape, cdRecorder, removable, network, ftp);
}

bool IsNook(const Common::WString& uri) { return Places::IsNookStorageUri(uri); }

}  // namespace Backup
