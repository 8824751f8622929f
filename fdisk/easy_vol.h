#pragma once

// Volumes that are not one partition of one disk (dynamic, RAID and
// engine-managed volumes): partition holders outside every partition table
// that know their extents and volume GUID and read through their volume
// handler.

#include <memory>

#include "fdisk/part_holder.h"

class vol_handler;

class holder_easy_vol : public BasePartitionHolder {
 public:
  // Takes ownership of locations (array new); copies guid (may be null). A
  // partition id of 0 takes a new one.
  holder_easy_vol(stddisk* disk, unsigned int count, vol_location* locations, unsigned long long size,
                  const FdiskGuid* guid, unsigned int id);
  // Takes ownership of locations and one reference of handler (may be
  // null); size, letter and GUID come from the handler. The handler keeps
  // the GUID it reports: the holder stores a copy.
  holder_easy_vol(stddisk* disk, unsigned int count, vol_location* locations, vol_handler* handler,
                  unsigned int schemeType);
  holder_easy_vol(const holder_easy_vol& source);
  holder_easy_vol& operator=(const holder_easy_vol&) = delete;
  ~holder_easy_vol() override;

  holder* Clone() const override;
  void SetUserData(std::shared_ptr<user_holder_data> data) override;
  void CloneEvData(bool restore) override;
  Fdisk::SimpleDisk* GetIoDisk() const override;
  unsigned char GetPartitionType() const override { return 0; }
  const FdiskGuid* GetPartVolGuid() const override { return m_guid.get(); }
  bool IsEasyVol() const override { return true; }
  void SetVolLetterOrig(char letter) override;
  // Describes the extents for imaging: the whole record is replaced. False,
  // with the record untouched, without extents or when an extent's disk is
  // not loaded.
  bool Fill(ExtraPartitionParameters& params) const override;

  char GetSavedLetter() const { return m_savedLetter; }
  unsigned int GetSchemeType() const { return m_schemeType; }
  // Set on every reported volume before a volume refresh; cleared when the
  // volume is reported again.
  bool GetStaleMark() const { return m_stale; }
  void SetStaleMark(bool mark) { m_stale = mark; }

 private:
  char m_savedLetter = 0;
  std::shared_ptr<user_holder_data> m_savedUserData;
  std::unique_ptr<FdiskGuid> m_guid;
  unsigned int m_schemeType = 0;
  bool m_stale = false;
};
