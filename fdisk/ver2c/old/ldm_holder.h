#pragma once

// A dynamic volume that the engine's dynamic-disk driver found, as a holder
// of the classic computer's easy-volume disk, and the small visitors that
// find the engine side of such a holder.

#include "common/error.h"
#include "fdisk/easy_vol.h"
#include "fdisk/ver2c/fdisk_guid.h"
#include "fdisk/ver2c/visitors.h"
#include "resizer/parameters.h"

struct create_part_params;

namespace Fdisk {
class PSDriver;
class PSDriverFactory;

namespace Old {

// Bits of the parameters' scheme word (PSType) and attribute word.
constexpr unsigned int kParamsDynamic = 0x10;  // a dynamic volume whose layout is held
constexpr unsigned int kParamsGpt = 0x8;
constexpr unsigned int kAttributeBootable = 0x200000;
constexpr unsigned int kAttributeSystem = 0x400000;

class LdmHolder : public holder_easy_vol {
 public:
  // Takes the locations over (array new); the parameters are copied (the
  // caller keeps its own). Id 0 takes a fresh one.
  LdmHolder(stddisk* disk, unsigned int count, vol_location* locations, unsigned long long size, unsigned int id,
            const ExtraPartitionParameters& params);
  LdmHolder(const LdmHolder& source);
  ~LdmHolder() override;

  holder* Clone() const override;
  unsigned char GetPartitionType() const override { return 7; }
  bool Fill(ExtraPartitionParameters& params) const override;
  bool IsVer2c() const override { return true; }
  // Removes the volume through the couple computer's dynamic-disk driver.
  Common::Error DirectPartitionRemove() override;
  // Bit 0: remove the volume on the engine first (false, and the holder
  // stays, when that fails). `saved` receives id, restored id and handler.
  // Otherwise the holder's space goes back to the group's free space and
  // the holder deletes itself.
  bool Delete(unsigned int flags, create_part_params* saved) override;
  bool IsPrimary() const override { return m_params.Primary; }
  bool IsActive() const override { return m_params.Active; }
  // Without a handler the computer is asked for one; without any nothing
  // happens.
  Common::Error VolCreate(bool create, vol_handler* handler, char letter) override;
  // A null handler is ignored (VolClose detaches).
  void SetVolHandler(vol_handler* handler) override;
  void VolClose() override;

  const ExtraPartitionParameters& GetParameters() const { return m_params; }

 private:
  ExtraPartitionParameters m_params;
};

// Finds the dynamic-disk driver.
class LdmFound : public PSDriverVisitor {
 public:
  void ProcessLdm(PSLdmDriverBase*) override { found = true; }
  bool found = false;
};
// The first driver of the factory's pool (in id order) that is the
// dynamic-disk driver; null when none.
PSDriver* FindLdmDriver(const PSDriverFactory& factory);

// Whether a dynamic volume has a sub-disk at the place of `target` (start,
// size and disk id).
class LdmPortionLocatorByLocation : public LocationVisitor {
 public:
  explicit LdmPortionLocatorByLocation(const vol_location* target) : m_target(target) {}
  void ProcessLdm(LdmLocation* location) override;
  bool found = false;

 private:
  const vol_location* m_target;
};

// Boot status, primary flag and numbers of the MBR partition under a
// dynamic volume.
class LdmOnMbrSpecificExtractor : public LocationVisitor {
 public:
  explicit LdmOnMbrSpecificExtractor(ExtraPartitionParameters* params) : m_params(params) {}
  void ProcessMbr(MbrLocation* location) override;

 private:
  ExtraPartitionParameters* m_params;
};

// mirror: the holder's volume is a dynamic mirror whose plexes hold one
// extent each. A null holder answers 0x100159.
Common::Error IsLdmMirror(const holder* h, bool& mirror);

}  // namespace Old
}  // namespace Fdisk
