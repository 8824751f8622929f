#pragma once

// The walk over a disk's partition structure: one iterator that decides the
// scheme by trying the scheme iterators in turn (raw, MBR, GPT behind a
// protective MBR, unsupported) and visits every holder, building the tree
// from the sectors on a fresh load, walking an existing tree, or writing
// changed tables back. Also the set-up and tear-down of a scheme.

#include "common/error.h"
#include "fdisk/stddisk.h"

// Iteration flags.
constexpr unsigned int kIterDropEmptyEbrs = 0x01;
constexpr unsigned int kIterWrite = 0x02;
constexpr unsigned int kIterListAll = 0x04;
constexpr unsigned int kIterPlain = 0x08;
constexpr unsigned int kIterZeroIds = 0x10;
constexpr unsigned int kIterLoad = 0x20;
constexpr unsigned int kIterNoRawQuery = 0x40;
constexpr unsigned int kIterNoBackupGpt = 0x80;

// The most tables one walk reads or visits: a chain longer than this is
// taken to be damaged and ends there.
constexpr unsigned int kMaxChainTables = 4096;

struct InitPSData {
  unsigned int ntSignature = 0;
  FdiskGuid guid;
  vol_handler* volHandler = nullptr;  // one reference held
  // A new GPT without the reserved partition it gets by default.
  bool withoutReserved = false;
  // A new GPT's reserved partition where its maker places it (a restore
  // that brings the source's own): its first sector, size and entry.
  // Nothing asked when the size is 0.
  unsigned long long reservedStart = 0;
  unsigned long long reservedSectors = 0;
  unsigned int reservedEntry = 0;
  // A new GPT's primary entry array where its maker places it (a restore
  // that keeps the source's place, sectors after the header kept for a
  // loader); at 2 when 0, or when the disk has no room for it there.
  unsigned long long primaryArrayLba = 0;
};

class AllPSHolderIterator;

class BaseHolderIterator {
 public:
  explicit BaseHolderIterator(AllPSHolderIterator& owner);
  virtual ~BaseHolderIterator() = default;
  BaseHolderIterator(const BaseHolderIterator&) = delete;
  BaseHolderIterator& operator=(const BaseHolderIterator&) = delete;

  virtual bool NeedBreak() const { return false; }
  virtual bool Do() { return true; }
  virtual bool IsEqu(const BaseHolderIterator* other) const;
  virtual void AssignOrderAndNumbers() {}
  virtual void AssignNonMsStyleLetters(char& a, char& b);
  virtual holder* GetHolderPtr() const = 0;
  virtual unsigned char GetType() const { return 0; }
  virtual bool While(void (*fn)(void*), void* ctx);

  stddisk* GetDisk() const { return m_disk; }
  DiskPS* GetDiskPS() const { return m_ps; }
  DiskPS* GetPreviousPSState() const;
  unsigned int GetFlags() const { return m_flags; }
  void SetNTSignature(unsigned int signature);
  AllPSHolderIterator& GetOwner() const { return *m_owner; }

 protected:
  unsigned int NextOrder() { return m_order++; }

 private:
  stddisk* m_disk;
  DiskPS* m_ps;
  unsigned int m_flags;
  unsigned int m_order = 0;
  AllPSHolderIterator* m_owner;
};

BaseHolderIterator* CreateRawHolderIterator(AllPSHolderIterator& owner);
BaseHolderIterator* CreateMbrHolderIterator(AllPSHolderIterator& owner);
BaseHolderIterator* CreateGptHolderIterator(AllPSHolderIterator& owner);
BaseHolderIterator* CreateUnsupHolderIterator(AllPSHolderIterator& owner);

class AllPSHolderIterator {
 public:
  AllPSHolderIterator(stddisk* disk, unsigned int flags, DiskPS* ps);
  ~AllPSHolderIterator();
  AllPSHolderIterator(const AllPSHolderIterator&) = delete;
  AllPSHolderIterator& operator=(const AllPSHolderIterator&) = delete;

  // Moves to the next position; false when a position is ready.
  bool Do();
  // True while the walk goes on; fn(ctx) runs after each table left.
  bool While(void (*fn)(void*), void* ctx);
  holder* GetHolderPtr() const;
  unsigned char GetType() const;
  bool IsEqu(const AllPSHolderIterator& other) const;
  void AssignOrderAndNumbers();
  void AssignNonMsStyleLetters(char& a, char& b);

  stddisk* GetDisk() const { return m_disk; }
  DiskPS* GetWorkingPS() const { return m_working; }
  DiskPS* GetPreviousPS() const { return m_previous; }
  unsigned int GetFlags() const { return m_flags; }
  unsigned int GetNTSignature() const { return m_ntSignature; }
  void SetNTSignature(unsigned int signature) { m_ntSignature = signature; }
  // The first failed table write of the walk (also a failed read of the MBR
  // before it is written); the disk records it too.
  const Common::Error& GetWriteError() const { return m_writeError; }
  void RecordWriteError(const Common::Error& error);

 private:
  holder* m_listHolder = nullptr;
  stddisk* m_disk;
  DiskPS* m_working = nullptr;
  unsigned int m_flags;
  unsigned int m_ntSignature = 0;
  DiskPS* m_previous = nullptr;
  unsigned int m_state = kPSTypeRaw;
  BaseHolderIterator* m_scheme = nullptr;
  Common::Error m_writeError;
  bool m_listStarted = false;
  bool m_finished = false;
};

Common::Error InitPS(unsigned int type, stddisk* disk, InitPSData* data, bool commit);
Common::Error DestroyPS(stddisk* disk, InitPSData** data, bool commit);
Common::Error InitMbr(stddisk* disk, InitPSData* data, bool commit);
Common::Error InitGpt(stddisk* disk, InitPSData* data, bool commit);
Common::Error InitRawPS(stddisk* disk, InitPSData* data, bool commit);
Common::Error InitUnsupPS(stddisk* disk, InitPSData* data, bool commit);
