#pragma once

// Saved partition-structure and signature state of a disk, handed from a
// scheme holder to CopyDiskSignatures. Scheme holders that copy signatures
// derive their own record from it.
struct DiskPSAndSignaturesState {
  virtual ~DiskPSAndSignaturesState() = default;
};
