#include "fdisk/ver2c/old/easy_holder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "common/guid.h"
#include "fdisk/computer.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_trace.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/old/composite_volume_factory.h"
#include "fdisk/ver2c/old/gpt_holder.h"
#include "fdisk/ver2c/old/ldm_holder.h"
#include "fdisk/ver2c/old/hooked_vol_handler.h"
#include "fdisk/ver2c/old/ldm_free_space.h"
#include "fdisk/ver2c/old/placement.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/utility.h"
#include "fdisk/vol_handler.h"

namespace Fdisk {
namespace Old {
namespace easy_holder_cpp { namespace {

namespace Key = NamedVars::Key;

constexpr unsigned int kStartupHooked = 0x8;

Guid MsReservedType() {
  Guid guid;
  Common::Text2Guid(guid, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  return guid;
}

class PortionFillGuid : public LocationVisitor {
 public:
  PortionFillGuid(stddisk* disk, unsigned int stageId, unsigned int computerId, unsigned int holderId)
      : m_disk(disk), m_stageId(stageId), m_computerId(computerId), m_holderId(holderId) {}

  void ProcessGpt(GptLocation* location) override {
    const Guid partition = location->GetGuid();
    m_type = location->GetPartitionType();
    if (m_type == MsReservedType() || m_type == Guid() || partition == Guid()) return;
    stddisk* classic = GetDiskById(location->GetDiskId());
    if (!classic || classic->GetUnsupPartStruc() == 0) return;
    Disk* engine = Utility::GetDisk(m_stageId, m_computerId, location->GetDiskId());
    vol_location piece;
    piece.diskId = location->GetDiskId();
    piece.platformDiskNumber = NamedVars::Get(engine->GetProperties(), Key::DiskNumber);
    piece.first = location->GetStart();
    piece.count = location->GetSize();
    CreateVolume(PS::Gpt, partition, {piece}, nullptr, ExtraPartitionParameters());
  }

  void ProcessLdm(LdmLocation* location) override {
    const int state = location->GetVolumeState();
    if (state != LdmVolStateHealthy && state != LdmVolStateDegraded) {
      if (!location->GetSimpleDisk()) CreateFreeSpace(m_disk, location);
      return;
    }
    std::vector<vol_location> pieces;
    std::map<unsigned int, unsigned int> numbers;
    std::map<unsigned int, std::vector<const LDMSubdiskLocation*>> plexes;
    for (const auto& [key, sub] : location->GetLocationList()) {
      Disk* engine = Utility::GetDisk(m_stageId, m_computerId, sub.GetDiskId());
      const unsigned int number = NamedVars::GetOptional(engine->GetProperties(), Key::DiskNumber, 0u);
      if (number != 0) {
        vol_location piece;
        piece.diskId = sub.GetDiskId();
        piece.platformDiskNumber = sub.GetDiskId() == 0 ? number : 0;
        piece.first = sub.GetStart();
        piece.count = sub.GetSize();
        pieces.push_back(piece);
      }
      numbers[sub.GetDiskId()] = number;
      plexes[sub.GetPlexIndex()].push_back(&sub);
    }
    std::sort(pieces.begin(), pieces.end(), [](const vol_location& a, const vol_location& b) {
      const bool ids = a.diskId != 0 || b.diskId != 0;
      const unsigned int ka = ids ? a.diskId : a.platformDiskNumber;
      const unsigned int kb = ids ? b.diskId : b.platformDiskNumber;
      return ka != kb ? ka < kb : a.first < b.first;
    });
    CompositeVolumeFactory::ContextPtr context;
    if (pieces.size() > 1) context = CompositeVolumeFactory::FillCreationContext(location);

    ExtraPartitionParameters params;
    params.PSType = kParamsDynamic;
    params.Scheme.ldm.VolumeType = static_cast<unsigned int>(location->GetVolumeType());
    params.Scheme.ldm.VolumeState = static_cast<unsigned int>(state);
    // A chunk too large for the record is not one a group makes.
    if (location->GetStripeSize() <= 0xFFFFFFFFull)
      params.Scheme.ldm.StripeSize = static_cast<unsigned int>(location->GetStripeSize());
    if (location->GetIsBootable()) params.Scheme.ldm.Flags |= kAttributeBootable;
    if (location->GetIsSystem()) params.Scheme.ldm.Flags |= kAttributeSystem;
    if (PSPortion::Location* lower = location->GetLowerLocation()) {
      LdmOnMbrSpecificExtractor extractor(&params);
      lower->Accept(&extractor);
    }
    const Guid volumeGuid = location->GetVolumeGuid();
    static_assert(sizeof volumeGuid == sizeof params.PartitionGuid);
    std::memcpy(params.PartitionGuid, &volumeGuid, sizeof params.PartitionGuid);
    VolumeLayout layout;
    layout.type = location->GetVolumeType();
    for (const auto& [index, subs] : plexes) {
      LayoutMember member;
      member.plexIndex = index;
      for (const LDMSubdiskLocation* sub : subs)
        member.extents.push_back(LayoutExtent{sub->GetStart(), sub->GetSize(), numbers[sub->GetDiskId()]});
      layout.members.push_back(member);
    }
    RaidFromLayout(layout, params.Raid);
    CreateVolume(PS::Ldm, volumeGuid, pieces, context.get(), params);
    FreeExtraPartitionParameters(params);
  }

 private:
  void CreateVolume(PS::Type kind, const Guid& guid, const std::vector<vol_location>& pieces, void* context,
                    const ExtraPartitionParameters& params) {
    if (pieces.empty()) return;
    da_computer* computer = m_disk->GetComputer();
    vol_handler* handler = nullptr;
    if (computer) handler = (computer->GetStartupFlags() & kStartupHooked) ? CreateHookedVolHandler()
                                                                           : computer->CreateVolHandler();
    if (handler) {
      Common::Error error;
      if (pieces.size() == 1) {
        error = handler->VolCreate(GetDiskById(pieces[0].diskId), pieces[0].first, pieces[0].count, 0);
        if (error.IsSuccess()) (void)handler->OverrideGuid(reinterpret_cast<const unsigned char*>(&guid));
      } else {
        error = handler->VolCreateComposite(computer, nullptr, context);
      }
      if (error.Failed()) {
        handler->Release();
        handler = nullptr;
      } else {
        (void)handler->SmartUnlock(2);
      }
    }
    holder_list& orig = m_disk->GetOrigHolderList();
    const unsigned long long device = handler ? handler->HandlerGetUnixDev() : 0;
    if (holder* same = FindHolder(&orig, &guid, static_cast<unsigned int>(pieces.size()), pieces.data(), kind,
                                  device)) {
      auto* gpt = dynamic_cast<GptHolder*>(same);
      auto* ldm = dynamic_cast<LdmHolder*>(same);
      if (gpt || ldm) {
        if (handler) same->SetVolHandler(handler);
        dynamic_cast<holder_easy_vol*>(same)->SetStaleMark(false);
        Debug("Reuse easy_volume %d", same->GetId());
        return;
      }
      orig.Remove(same);
      delete same;
      Debug("Delete holder_easy_vol and create LdmHolder or GptHolder instead");
    }
    auto* locations = new vol_location[pieces.size()];
    std::copy(pieces.begin(), pieces.end(), locations);
    holder* created = nullptr;
    if (kind == PS::Gpt) {
      created = new GptHolder(m_disk, locations, pieces[0].count, guid, m_type, handler);
    } else {
      const unsigned long long size =
          context ? CompositeVolumeFactory::GetVolumeSize(
                        static_cast<const CompositeVolumeFactory::VolumeCreationContext*>(context))
                  : pieces[0].count;
      auto* volume =
          new LdmHolder(m_disk, static_cast<unsigned int>(pieces.size()), locations, size, m_holderId, params);
      if (handler) {
        volume->holder::SetVolHandler(handler);
        char letter = kNoLetter;
        if (handler->VolGetLetter(letter).IsSuccess()) volume->SetVolLetterOrig(letter);
        letter = 0;
        (void)handler->VolGetLetter(letter);
        volume->SetVolLetter(letter);
      }
      created = volume;
    }
    orig.AddLast(created);
    Debug("Add easy_volume %d", created->GetId());
  }

  stddisk* m_disk;
  unsigned int m_stageId;
  unsigned int m_computerId;
  unsigned int m_holderId;
  Guid m_type;
};

} }  // namespace easy_holder_cpp

void CreateEasyHolder(Computer* couple, const PSPortion& portion, stddisk* disk) {
  CreateEasyHolder(couple, portion, disk, 0);
}

void CreateEasyHolder(Computer* couple, const PSPortion& portion, stddisk* disk, unsigned int holderId) {
  const unsigned int stageId = NamedVars::Get(couple->GetProperties(), easy_holder_cpp::Key::StageID);
  easy_holder_cpp::PortionFillGuid visitor(disk, stageId, couple->GetID(), holderId);
  if (portion.GetLocation()) portion.GetLocation()->Accept(&visitor);
}

}  // namespace Old
}  // namespace Fdisk
