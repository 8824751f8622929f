#pragma once

// Dispatch on location, driver and disk kinds. Every operation does nothing
// unless overridden.

namespace Fdisk {

class MbrLocation;
class GptLocation;
class LdmLocation;
class SFLocation;
class RawLocation;
class ApplePTLocation;
class MDLocation;
class MDLiveLocation;
class UnsupportedLocation;

class PSSFDriver;
class PSMbrDriver;
class PSLdmDriverBase;
class PSGptDriver;
class PSRawDriver;
class PSAppleDriver;
class PSMDDriver;
class PSUnsupportedDriver;

class DiskMissing;

class LocationVisitor {
 public:
  virtual ~LocationVisitor() = default;
  virtual void ProcessMbr(MbrLocation*) {}
  virtual void ProcessGpt(GptLocation*) {}
  virtual void ProcessLdm(LdmLocation*) {}
  virtual void ProcessSF(SFLocation*) {}
  virtual void ProcessRaw(RawLocation*) {}
  virtual void ProcessApplePT(ApplePTLocation*) {}
  virtual void ProcessMD(MDLocation*) {}
  virtual void ProcessMDLive(MDLiveLocation*) {}
  virtual void ProcessUnsupported(UnsupportedLocation*) {}
};

class PSDriverVisitor {
 public:
  virtual ~PSDriverVisitor() = default;
  virtual void ProcessSF(PSSFDriver*) {}
  virtual void ProcessMbr(PSMbrDriver*) {}
  virtual void ProcessLdm(PSLdmDriverBase*) {}
  virtual void ProcessGpt(PSGptDriver*) {}
  virtual void ProcessRaw(PSRawDriver*) {}
  virtual void ProcessApple(PSAppleDriver*) {}
  virtual void ProcessMD(PSMDDriver*) {}
  virtual void ProcessUnsupported(PSUnsupportedDriver*) {}
};

// No visitor of disks exists yet; the missing disk announces itself through
// ProcessMissing.
class DiskVisitor {
 public:
  virtual ~DiskVisitor() = default;
  virtual void ProcessDisk(class Disk*) {}
  virtual void ProcessMissing(DiskMissing*) {}
};

}  // namespace Fdisk
