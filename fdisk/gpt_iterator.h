#pragma once

// The scheme iterator of the GUID partition table: behind a protective MBR
// it loads the table (choosing between the primary and the backup copy),
// builds the GPT holders, visits them, and with the write flag brings both
// copies back to the disk.

#include <memory>

#include "common/error.h"
#include "fdisk/gpt_holder.h"
#include "fdisk/ps_iterator.h"

class GptHolderIterator : public BaseHolderIterator {
 public:
  // Position codes.
  static constexpr unsigned char kCodeUnloaded = 0xEE;
  static constexpr unsigned char kCodePrimary = 5;
  static constexpr unsigned char kCodeBackup = 15;
  static constexpr unsigned char kCodeUsedEntry = 7;
  static constexpr unsigned char kCodeFreeEntry = 0;
  static constexpr unsigned char kCodeEnd = 0xBB;

  explicit GptHolderIterator(AllPSHolderIterator& owner);

  bool NeedBreak() const override { return false; }
  bool Do() override;
  bool IsEqu(const BaseHolderIterator* other) const override;
  void AssignOrderAndNumbers() override;
  void AssignNonMsStyleLetters(char&, char&) override {}
  holder* GetHolderPtr() const override { return m_current; }
  unsigned char GetType() const override { return m_code; }
  bool While(void (*fn)(void*), void* ctx) override;

  holder* GetHolderPtrInt();
  std::unique_ptr<GptTableHeader> LoadTable(unsigned long long lba, unsigned int& status, Common::Error& error);
  bool LoadTables();
  // True when it acted; a failed or refused write is recorded with the walk
  // (and the disk) and leaves the table marked.
  bool SaveTable(unsigned long long lba, GptTableHolder* table, GptTableHeader* header);
  void SaveTables();

 private:
  unsigned long long m_start = 0;
  unsigned int m_index = 0;
  holder* m_current = nullptr;
  unsigned long long m_size = 0;
  GptTableHeader* m_header = nullptr;
  unsigned char m_code = kCodeUnloaded;
};

// The GPT stage of a partition-structure walk.
BaseHolderIterator* CreateGptTableIterator(AllPSHolderIterator& owner);

// The GPT part of setting up an empty GPT on a disk whose MBR root was just
// made: the protective entry, the header with its empty entry array, both
// table holders and the reserved partition.
Common::Error BuildEmptyGpt(stddisk* disk, InitPSData* data, bool commit);
