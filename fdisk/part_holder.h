#pragma once

// The partition mix-in: partition id, drive letters per letter order,
// numbers per number order, volume locations, user data, and binding a new
// partition to a volume and unbinding a deleted one.

#include "fdisk/holder.h"

class BasePartitionHolder : public virtual holder {
 public:
  static constexpr unsigned int kLetterOrders = 9;
  static constexpr unsigned int kNumberOrders = 3;

  BasePartitionHolder(stddisk* disk, const holder* source);
  explicit BasePartitionHolder(unsigned int id);
  explicit BasePartitionHolder(const holder* source);
  ~BasePartitionHolder() override;

  unsigned int GetId() const override { return m_id; }
  char GetLetter(letter_order order) const override;
  unsigned int GetLetterFlags(letter_order order) const override;
  char GetMigratedLetter() const override { return m_migratedLetter; }
  unsigned int GetNumber(number_order order) const override;
  bool GetPrelockedFlag() const override { return m_prelocked != 0; }
  unsigned int GetRestoredId() const override { return m_restoredId; }
  std::shared_ptr<user_holder_data> GetUserData() const override { return m_userData; }
  char GetVolLetter() const override { return m_letters[8]; }
  void GetVolLocations(unsigned int& count, const vol_location*& locations) const override;
  bool IsFree() const override { return false; }
  bool IsPartition() const override { return true; }
  void SetId(unsigned int id) override;
  void SetLetter(letter_order order, char& next, unsigned int flags) override;
  void SetMigratedLetter(char letter) override { m_migratedLetter = letter; }
  void SetRestoredId(unsigned int id) override { m_restoredId = id; }
  void SetUserData(std::shared_ptr<user_holder_data> data) override { m_userData = std::move(data); }
  void SetVolLetter(char letter) override;
  Common::Error VolCreate(bool create, vol_handler* handler, char letter) override;
  void VolSetLetter(char letter, bool apply) override;
  Common::Error CompleteDelete(unsigned int flags, create_part_params* saved) override;
  void SetLetterInt(letter_order order, char letter, unsigned int flags) override;
  holder* Clone() const override;
  void ResetLetters() override;
  void SetNumber(number_order order, unsigned int number) override;
  void SetNumber(number_order order, unsigned int* counters) override;

  // Partition-holder creation through the disk's main scheme holder.
  static holder* Create(unsigned long long start, unsigned long long offset, unsigned long long size,
                        stddisk* disk, create_part_params& params, bool mark);

 protected:
  void CompleteConstructor();
  // Replaces the location array; takes ownership of locations (array new).
  void SetVolLocations(unsigned int count, vol_location* locations);

 private:
  char m_letters[kLetterOrders] = {};
  unsigned int m_letterFlags[kLetterOrders] = {};
  unsigned int m_numbers[kNumberOrders] = {kNoNumber, kNoNumber, kNoNumber};
  unsigned int m_locationCount = 0;
  vol_location* m_locations = nullptr;
  unsigned int m_id = 0;
  char m_migratedLetter = 0;
  unsigned char m_prelocked = 0;
  unsigned int m_restoredId = 0;
  std::shared_ptr<user_holder_data> m_userData;
};

// The letter order actually used for a holder.
letter_order FilterLetterOrder(const holder* h, letter_order order);
