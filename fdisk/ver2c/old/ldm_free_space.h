#pragma once

// The free space of a dynamic-disk group as one holder on the classic
// computer's easy-volume disk, and keeping it in step when volume holders
// come and go. A free-space holder is never changed in place: every change
// builds a new one.

#include <vector>

#include "fdisk/holder.h"
#include "fdisk/vol_location.h"

namespace Fdisk {
class LdmLocation;

namespace Old {

class LdmFreeSpace : public holder {
 public:
  // `size` is the group's free sector count; `pieces` the free pieces listed.
  LdmFreeSpace(stddisk* disk, unsigned long long size, const FdiskGuid& group, std::vector<vol_location> pieces);
  ~LdmFreeSpace() override;

  holder* Clone() const override;
  const FdiskGuid* GetPartVolGuid() const override { return &m_group; }
  // Null when the list is empty.
  void GetVolLocations(unsigned int& count, const vol_location*& locations) const override;
  bool IsEasyVol() const override { return true; }
  bool IsVer2c() const override { return true; }

  const std::vector<vol_location>& Pieces() const { return m_pieces; }
  // Every free sub-disk reported into this holder, listed or not.
  std::vector<vol_location>& Sources() { return m_sources; }
  const std::vector<vol_location>& Sources() const { return m_sources; }

 private:
  FdiskGuid m_group;
  std::vector<vol_location> m_pieces;
  std::vector<vol_location> m_sources;
};

enum UpdateOperation : int { UpdateAdd = 0, UpdateRemove = 1 };

// Records a disk group's free-space location on `disk` (the easy-volume
// disk): an earlier free holder of the same group is merged in, unless it
// already holds every sub-disk of the location (the same free space reported
// again by a later refresh, which must not count twice). Pieces of at most
// 1 MiB are not listed.
void CreateFreeSpace(stddisk* disk, LdmLocation* location);
// The first free holder of the list with the group GUID; null when none.
holder* FindFreeSpace(holder_list& list, const FdiskGuid& group);
// Unlinks and deletes that holder.
void RemoveFreeFromList(holder_list& list, const FdiskGuid& group);
// Adding a volume takes exactly its pieces out of the group's free pieces
// (splitting a free piece around them); removing it gives them back, merged
// with the free pieces next to them. The free size changes by the sectors
// that actually left or joined the free pieces.
void UpdateHolderList(holder_list& list, holder* volume, UpdateOperation operation);

// The interval arithmetic of UpdateHolderList on one list of pieces: the
// sectors removed or added.
unsigned long long SubtractPiece(std::vector<vol_location>& free, const vol_location& piece);
unsigned long long AddPiece(std::vector<vol_location>& free, const vol_location& piece);

}  // namespace Old
}  // namespace Fdisk
