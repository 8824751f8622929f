#pragma once

// The composite volume: a device mapper holds a set of plexes (full copies
// of the volume), each plex a set of columns, each column the concatenation
// of sub-disks (extents of member disks). Built once through DMBuilderImpl,
// then served through the plextor's I/O object (plex_io.h). Positions and
// lengths are 512-byte sectors; member disks are never owned.

#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/ldm_types.h"
#include "fdisk/ver2c/named_vars.h"
#include "fdisk/ver2c/old/device_mapper.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {
namespace DM {

constexpr unsigned int kSectorSize = 512;
constexpr unsigned int kDefaultChunkSize = 128;

// One extent of a member disk inside a plex.
struct SubDisk {
  unsigned int column = 0;
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned int diskId = 0;
  // Available to Skipped, never back; read and set through the helpers
  // below, since transfers on other threads look at it.
  SubDiskStatus status = SubDiskAvailable;
};
SubDiskStatus LoadStatus(const SubDisk& subDisk);
void SkipSubDisk(SubDisk& subDisk);

// Orders sub-disks by column only, so that equal columns keep their order.
struct SubDiskSort {
  bool operator()(const SubDisk& a, const SubDisk& b) const { return a.column < b.column; }
};
struct SubDiskSearch {
  bool operator()(const SubDisk& a, unsigned int column) const { return a.column < column; }
  bool operator()(unsigned int column, const SubDisk& b) const { return column < b.column; }
};

// The sector interface of columns and plexes. Failures are returned.
class DeviceMapperIO {
 public:
  virtual ~DeviceMapperIO() = default;
  [[nodiscard]] virtual Common::Error IoOp(DiskOp op, unsigned long long sector, char* buffer,
                                           unsigned long long count) const = 0;
};

class SubIO : public DeviceMapperIO {};

// Column index -> column.
using ColumnMap = std::map<unsigned int, std::unique_ptr<SubIO>>;

class SubDiskErrorMessage;
class MessageVisitor {
 public:
  virtual ~MessageVisitor() = default;
  virtual void ProcessSubDiskError(SubDiskErrorMessage* message) = 0;
};

class Message {
 public:
  virtual ~Message() = default;
  virtual void Accept(MessageVisitor* visitor) = 0;
  virtual std::unique_ptr<Message> Clone() const = 0;
};

// A member-disk transfer failed and its sub-disk is skipped from now on.
class SubDiskErrorMessage : public Message {
 public:
  SubDiskErrorMessage(unsigned int column, unsigned long long start, unsigned long long size, unsigned int diskId,
                      SubDiskStatus status, const Error& error)
      : m_column(column), m_start(start), m_size(size), m_diskId(diskId), m_status(status), m_error(error) {}
  void Accept(MessageVisitor* visitor) override { visitor->ProcessSubDiskError(this); }
  std::unique_ptr<Message> Clone() const override { return std::make_unique<SubDiskErrorMessage>(*this); }

  // The column index inside the plex.
  unsigned int GetPlexIndex() const { return m_column; }
  unsigned long long GetStart() const { return m_start; }
  unsigned long long GetSize() const { return m_size; }
  unsigned int GetDiskId() const { return m_diskId; }
  SubDiskStatus GetStatus() const { return m_status; }
  Error GetError() const { return m_error; }

 private:
  unsigned int m_column;
  unsigned long long m_start;
  unsigned long long m_size;
  unsigned int m_diskId;
  SubDiskStatus m_status;
  Error m_error;
};

// The message lives only for the call and stays the sender's.
template <class T>
class ObserverInterface {
 public:
  virtual ~ObserverInterface() = default;
  virtual void Notify(T message) = 0;
};

// Hands the message to every observer still alive, in list order.
void NotifyObservers(const DeviceMapperObserver& observers, Message* message);

// One column: the plex's sub-disks of its column index, end to end.
class SubDiskUnion : public SubIO {
 public:
  struct Position {
    unsigned long long offset;  // inside the sub-disk
    std::size_t index;          // in the plex's sub-disk vector
  };

  SubDiskUnion(std::vector<SubDisk>& subDisks, const DiskPool& pool, unsigned int column,
               const DeviceMapperObserver& observers)
      : m_subDisks(subDisks), m_pool(pool), m_column(column), m_observers(observers) {}

  // Throws Fdisk::DM::Error 0x102C01 past the column's end.
  Position GetPosition(unsigned long long offset) const;
  [[nodiscard]] Common::Error IoOp(DiskOp op, unsigned long long sector, char* buffer,
                                   unsigned long long count) const override;

 private:
  std::vector<SubDisk>& m_subDisks;
  const DiskPool& m_pool;
  unsigned int m_column;
  const DeviceMapperObserver& m_observers;
};

class PlexIO;
class SimplePlex;
class CompositePlex;

class PlexVisitor {
 public:
  virtual ~PlexVisitor() = default;
  virtual void ProcessSimplePlex(SimplePlex*) {}
  virtual void ProcessCompositePlex(CompositePlex*) {}
};

class Plex : public IdObject {
 public:
  Plex();
  ~Plex() override;
  Plex(const Plex&) = delete;
  Plex& operator=(const Plex&) = delete;
  virtual void Accept(PlexVisitor* visitor) = 0;

  // Null for plex kinds without I/O.
  const PlexIO* GetPlexIO() const { return m_io.get(); }
  const ColumnMap& GetColumns() const { return m_columns; }

 protected:
  std::unique_ptr<PlexIO> m_io;
  ColumnMap m_columns;
};

// The one plex kind that is built: its I/O object follows "PlexTypeName".
class SimplePlex : public Plex {
 public:
  // Throws the named-variable errors, and Fdisk::DM::Error for a chunk size
  // of 0 or an unknown RAID-5 layout.
  SimplePlex(const NamedVars::VarContainer& vars, const DiskPool& pool);
  ~SimplePlex() override;
  void Accept(PlexVisitor* visitor) override { visitor->ProcessSimplePlex(this); }

  void AddSubDisk(unsigned int column, unsigned long long start, unsigned long long size, unsigned int diskId,
                  const DeviceMapperObserver& observers, bool usable);
  const std::vector<SubDisk>& GetSubDisks() const { return m_subDisks; }

 private:
  std::vector<SubDisk> m_subDisks;
  const DiskPool& m_pool;
};

// A plex made of plexes: named by the visitor, never built.
class CompositePlex : public Plex {
 public:
  void Accept(PlexVisitor* visitor) override { visitor->ProcessCompositePlex(this); }
};

class BuildSubDisk : public PlexVisitor {
 public:
  BuildSubDisk(unsigned int column, unsigned long long start, unsigned long long size, unsigned int diskId,
               const DeviceMapperObserver& observers, bool usable)
      : m_column(column), m_start(start), m_size(size), m_diskId(diskId), m_observers(observers), m_usable(usable) {}
  void ProcessSimplePlex(SimplePlex* plex) override {
    plex->AddSubDisk(m_column, m_start, m_size, m_diskId, m_observers, m_usable);
  }

 private:
  unsigned int m_column;
  unsigned long long m_start;
  unsigned long long m_size;
  unsigned int m_diskId;
  const DeviceMapperObserver& m_observers;
  bool m_usable;
};

// Plex id -> plex, ascending ids.
using PlexMap = std::map<unsigned int, std::unique_ptr<Plex>>;

class FastPlextorIO;

class PlextorImpl : public Plextor, public IdObject {
 public:
  explicit PlextorImpl(const NamedVars::VarContainer& volume);
  ~PlextorImpl() override;

  PlextorIO* GetPlextorIO() const override;
  Plex* GetPlex(unsigned int id) const override;
  unsigned int AddPlex(const NamedVars::VarContainer& plex, const DiskPool& pool);

 private:
  PlexMap m_plexes;
  std::unique_ptr<FastPlextorIO> m_io;
};

class DeviceMapperImpl : public DeviceMapper {
 public:
  DeviceMapperImpl(const NamedVars::VarContainer& volume, const DiskPool& pool)
      : m_pool(pool), m_plextor(volume) {}
  PlextorImpl* GetPlextor() override { return &m_plextor; }
  const DiskPool& GetDisksPool() const override { return m_pool; }
  DeviceMapperObserver& GetObserver() override { return m_observers; }

 private:
  // The columns refer to the pool and the observers: the plextor goes first.
  DiskPool m_pool;
  DeviceMapperObserver m_observers;
  PlextorImpl m_plextor;
};

class DMBuilderImpl : public DMBuilder {
 public:
  DMBuilderImpl(const NamedVars::VarContainer& volume, const DiskPool& pool)
      : m_product(std::make_unique<DeviceMapperImpl>(volume, pool)) {}
  // 0 and nothing built for a "Composite" plex.
  unsigned int AddPlex(const NamedVars::VarContainer& plex) override;
  void AddSubDisk(unsigned int plex, unsigned int column, unsigned long long start, unsigned long long size,
                  unsigned int disk, bool usable) override;
  std::unique_ptr<DeviceMapper> GetProduct() override { return std::move(m_product); }

 private:
  DeviceMapperImpl& Product();
  std::unique_ptr<DeviceMapperImpl> m_product;
};

// Installs this device mapper's builder (done at load too); answers the
// previous one.
DMBuilderMaker InstallDeviceMapper();

}  // namespace DM
}  // namespace Fdisk
