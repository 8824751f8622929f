#include "fdisk/ver2c/old/direct_create.h"

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/old/composite_volume_factory.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "fdisk/ver2c/old/ldm_holder.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"

namespace Fdisk {
namespace Old {

Common::Error DirectCreatePartition(Computer* couple, const void* request, unsigned int length, void** context,
                                    unsigned int& contextLength) {
  if (!couple || !context) return MakeError(COMMON_LOCATION, ErrorCode::kInvalidParameter);
  *context = nullptr;
  contextLength = 0;
  if (couple->GetPSManager().GetLayersPool().empty()) couple->Refresh();

  PSDriverFactory& factory = couple->GetPSDriverFactory();
  PSDriver* driver = FindLdmDriver(factory);
  if (!driver) return MakeError(COMMON_LOCATION, ErrorCode::kNoDriver);

  NamedVars::VarContainer bag;
  try {
    bag = CompositeVolumeFactory::DeserializeCreateRequest(request, length);
  } catch (const Fdisk::Error& error) {
    return error;
  }
  (void)bag.Set(NamedVars::Key::RealOperation, true);
  (void)bag.Set(NamedVars::Key::PSDriverFactory, &factory);

  unsigned int portionId = 0;
  Common::Error error = driver->CreatePortion(bag, portionId);
  if (error.Failed()) return error;

  const PortionMap& layer = driver->GetLayer();
  const auto it = layer.find(portionId);
  LdmDetector detector;
  if (it != layer.end() && it->second.GetLocation()) it->second.GetLocation()->Accept(&detector);
  if (!detector.found) return MakeError(COMMON_LOCATION, ErrorCode::kNoPortion);
  CompositeVolumeFactory::ContextPtr out = CompositeVolumeFactory::FillCreationContext(detector.found);
  contextLength = CompositeVolumeFactory::GetTotalSize(CompositeVolumeFactory::AsContext(out));
  *context = out.release();
  return Common::Error();
}

}  // namespace Old

}  // namespace Fdisk
