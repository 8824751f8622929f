#pragma once

// The value types of dynamic-disk requests and locations that the engine core
// carries without interpreting them.

namespace Fdisk {

// Dynamic-volume types.
enum LdmVolType : int {
  LdmVolTypeUnknown = 0,
  // A simple volume that must lie in one free region; asked for by callers,
  // never derived from a database.
  LdmVolTypeSimpleInOneRegion = 1,
  LdmVolTypeSimple = 2,
  LdmVolTypeSpanned = 3,
  LdmVolTypeStriped = 4,
  LdmVolTypeMirror = 5,
  LdmVolTypeParity = 6,
  LdmVolTypeParityFlagged = 7,
  LdmVolTypeMirrorOfStripes = 8,
};

// Dynamic-volume states.
enum LdmVolState : int {
  LdmVolStateUnknown = 0,
  LdmVolStateHealthy = 1,
  LdmVolStateDegraded = 2,
  LdmVolStateFailed = 3,
};

// One piece of a dynamic volume to create.
struct LdmOpRequest {
  unsigned int diskId = 0;
  unsigned long long size = 0;
  unsigned int plexIndex = 0;
  unsigned long long start = 0;
  unsigned long long reserved = 0;
};

namespace DM {
enum PlexType : int { PlexStriped = 0, PlexSimple = 1, PlexRaid4 = 4, PlexRaid5 = 5 };
enum LayoutType : int {
  LayoutLeftAsymmetric = 0,
  LayoutLeftSymmetric = 1,
  LayoutRightAsymmetric = 2,
  LayoutRightSymmetric = 3,
};
// Statuses only rise, healthy to degraded to failed, for the life of a
// device mapper.
enum PlexStatus : int { PlexStatusHealthy = 0, PlexStatusDegraded = 1, PlexStatusFailed = 2 };
enum VolumeStatus : int { VolumeStatusHealthy = 0, VolumeStatusDegraded = 1, VolumeStatusFailed = 2 };
enum SubDiskStatus : int { SubDiskAvailable = 0, SubDiskSkipped = 1 };
}  // namespace DM

}  // namespace Fdisk
