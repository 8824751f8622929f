#pragma once

// Creating a dynamic volume from the classic side: the new volume copies the
// layout of a model holder, is placed on the disk group's free space, and is
// either only recorded in the classic holder lists (virtual creation) or
// created by the engine's dynamic-disk driver through the classic computer
// (real creation).

#include <deque>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/ldm_types.h"
#include "fdisk/ver2c/visitors.h"
#include "fdisk/vol_location.h"

class holder;
class stddisk;
struct create_part_params;

namespace CompositeVolumeFactory {
struct VolumeCreationContext;
}

namespace Fdisk {
namespace Old {

// What became of the wanted layout.
struct CreateReport {
  Common::Error placement;   // the placement's failure, when nothing was placed
  int wantedType = 0;        // the model's layout type
  int placedType = 0;        // the layout the volume got
  bool downgraded = false;   // a striped, mirror or parity layout was given up
  bool partial = false;      // less than the wanted size was available
  unsigned long long size = 0;
};

// The new volume's holder, or null when nothing was created. `disk` is the
// easy-volume disk that receives the holder, `size` the wanted size in
// sectors; `retain` keeps the volume's identity (exact sizes, primary and
// active as the model's). Throws only the named-variable errors of the
// couple computer's StageID read.
holder* CreatePartition(bool real, const holder* model, create_part_params& params, unsigned long long size,
                        stddisk* disk, bool retain);
// The same, telling the caller what became of the layout.
holder* CreatePartition(bool real, const holder* model, create_part_params& params, unsigned long long size,
                        stddisk* disk, bool retain, CreateReport* report);

// disk id and disk number = the request's disk, start, size.
void ConvertRequestList(const std::deque<LdmOpRequest>& requests, std::vector<vol_location>& locations);
// The holder of the disk's orig list with the id; null when none.
holder* FindInOrig(stddisk* disk, unsigned int id);

// Whether a dynamic volume has a sub-disk at the place of the context's
// first extent (first entry of the first plex).
class LdmPortionLocatorByVCC : public LocationVisitor {
 public:
  explicit LdmPortionLocatorByVCC(const CompositeVolumeFactory::VolumeCreationContext* context)
      : m_context(context) {}
  void ProcessLdm(LdmLocation* location) override;
  bool found = false;

 private:
  const CompositeVolumeFactory::VolumeCreationContext* m_context;
};

}  // namespace Old
}  // namespace Fdisk
