#pragma once

// Plain disks: classic disks that hold a partition structure (the current
// one, which the holder tree edits, and the original one, as last read or
// committed), their BIOS records and per-disk flags; the local machine's
// disk; the partition-creation request; and the whole-structure helpers.

#include <string>

#include "common/error.h"
#include "fdisk/stddisk.h"

class vol_handler;

struct create_part_params {
  create_part_params() = default;
  ~create_part_params();
  create_part_params(const create_part_params&) = delete;
  create_part_params& operator=(const create_part_params&) = delete;

  unsigned int partitionId = 0;     // 0 takes a new id
  char letter = 0;
  unsigned char keepVolume = 0;
  unsigned int restoredId = 0;
  vol_handler* volHandler = nullptr;  // one reference held
  FdiskGuid partitionGuid;
  std::basic_string<unsigned short> partitionName;
  unsigned char mbrSlot = 4;        // below 4: the table entry to use
  unsigned char primary = 0;
  unsigned char mbrType = 0;
  int gptEntryIndex = -1;
  FdiskGuid gptType;
  unsigned long long gptAttributes = 0;
};

class plain_disk : public stddisk {
 public:
  static constexpr unsigned int kBiosExtParamsSize = 33;
  static constexpr unsigned int kBiosEddParamsSize = 16;

  plain_disk();
  ~plain_disk() override;

  const unsigned char* GetBiosExtParams() const override { return m_biosExt; }
  const unsigned char* GetBiosEddParams() const override { return m_biosEdd; }
  bool GetEzbiosFlag() const override { return m_ezbios != 0; }
  unsigned long long GetMaxMsdosAbsSectorInt() const override { return m_lastMsdosSector; }
  bool GetMigratedFlag() const override { return m_migrated != 0; }
  unsigned int GetNtSerial() const override { return m_ntSerial; }
  unsigned int GetRefreshFlags() const override { return m_refreshFlags; }
  bool GetSkippedVolFlag() const override { return m_skippedVol != 0; }
  unsigned char GetUnderlayeredLDMPartStruc() const override { return m_ldmUnderlay; }
  unsigned char GetUserLbaFlag() const override { return m_userLba; }
  bool IsBiosExt() const override { return m_biosExtFlag != 0; }
  bool IsLogicalPreferred() const override { return m_logicalPreferred != 0; }
  void SetEzbiosFlag(bool flag) override { m_ezbios = flag ? 1 : 0; }
  void SetLogicalPreferred(bool value) override { m_logicalPreferred = value ? 1 : 0; }
  void SetMigratedFlag(bool value) override { m_migrated = value ? 1 : 0; }
  void SetNtSerial(unsigned int serial) override { m_ntSerial = serial; }
  void SetRefreshFlags(unsigned int flags) override { m_refreshFlags = flags; }
  void SetSkippedVolFlag(bool value) override { m_skippedVol = value ? 1 : 0; }
  void SetUnderlayeredLDMPartStruc(unsigned char code) override { m_ldmUnderlay = code; }
  void SetUserLbaFlag(unsigned char flag) override { m_userLba = flag; }
  adv_boot* GetMbrExt() override { return &m_current.advBoot; }
  bool IsMbrExt() const override { return m_current.mbrExt != 0; }
  void SetMbrExtFlag(bool value) override { m_current.mbrExt = value ? 1 : 0; }
  unsigned int GetUnsupPartStruc() const override { return m_current.unsupCode; }
  void SetUnsupPartStruc(unsigned int code) override { m_current.unsupCode = code & 0xFF; }
  bool AreUnsupPartStrucsEq() const override { return m_current.unsupCode == m_original.unsupCode; }
  bool IsCopied() const override { return true; }
  bool IsReadWriteInt() const override { return true; }
  bool IsCreatable(unsigned int kind, unsigned int mode) const override;
  void SetCreatable(unsigned int kind, unsigned int mode, bool value) override;
  void CommitPartStrucData() override;
  void DiscardPartStrucData() override;
  const DiskPS* GetDiskPS(unsigned int selector) const override;
  DiskPS* GetDiskPS(unsigned int selector) override;
  unsigned int GetPSType(unsigned int selector) const override;
  holder* GetMainPSHolder(unsigned int selector) const override;
  holder* GetMbr(unsigned int selector) const override;
  Common::Error FixPSSize(bool mark) override;
  void CompressHolderList() override;
  void DestroyHolderList() override;

  using stddisk::IsCreatable;

  void SwapBiosExtFlag(bool& value);
  bool ProcessBiosInfo();
  // Takes copies of the BIOS records (null drops them).
  void SetBiosExtParams(const unsigned char* record);
  void SetBiosEddParams(const unsigned char* record);

 private:
  unsigned char m_biosExtFlag = 1;
  unsigned char* m_biosExt = nullptr;
  unsigned char* m_biosEdd = nullptr;
  unsigned long long m_lastMsdosSector = 0;
  unsigned char m_ezbios = 0;
  unsigned char m_creatable[3][5] = {};
  unsigned char m_logicalPreferred = 0;
  unsigned char m_migrated = 0;
  unsigned int m_ntSerial = 0;
  unsigned char m_committedLdmUnderlay = 0;
  unsigned char m_committedUserLba = 2;
  unsigned char m_ldmUnderlay = 0;
  unsigned char m_userLba = 2;
  DiskPS m_current;
  DiskPS m_original;
  unsigned int m_refreshFlags = 0;
  unsigned char m_skippedVol = 0;
};

class local_disk : public plain_disk {
 public:
  local_disk();
  Common::Error Deploy(Fdisk::PS::Type type, DiskGroupParameters* params) override;
};

// Loads the disk's current structure from its sectors.
void LoadDiskPs(stddisk* disk);
// Whether the current structure equals the original one, position by position.
bool AreDiskPssEqu(stddisk* disk);
// Copies the source structure (the current one when null) onto target.
void CloneDisk(stddisk* target, DiskPS* targetPS, stddisk* source, DiskPS* sourcePS);
