#pragma once

// A minimal device mapper standing in for the dynamic-disk subsystem's:
// plexes of simple type concatenate their pieces in column order, striped
// plexes spread chunks of ChunkSize sectors over their columns. Reads come
// from the first plex, writes go to every plex. Pieces on disks missing from
// the pool make transfers that reach them fail off-line; the usable mark of
// a piece is kept but not acted on. Header-only.

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/old/device_mapper.h"

namespace Testing {

class MinimalDeviceMapper : public Fdisk::DM::DeviceMapper,
                            public Fdisk::DM::Plextor,
                            public Fdisk::DM::PlextorIO {
 public:
  struct Piece {
    unsigned int column = 0;
    unsigned long long start = 0;
    unsigned long long size = 0;
    unsigned int disk = 0;
    bool usable = true;
  };
  struct PlexInfo {
    Fdisk::DM::PlexType type = Fdisk::DM::PlexSimple;
    unsigned int chunk = 0;
    std::vector<Piece> pieces;
  };

  explicit MinimalDeviceMapper(Fdisk::DM::DiskPool pool) : m_pool(std::move(pool)) { ++Live(); }
  ~MinimalDeviceMapper() override { --Live(); }
  static int& Live() {
    static int live = 0;
    return live;
  }

  Fdisk::DM::Plextor* GetPlextor() override { return this; }
  Fdisk::DM::PlextorIO* GetPlextorIO() const override { return const_cast<MinimalDeviceMapper*>(this); }
  Fdisk::DM::Plex* GetPlex(unsigned int) const override {
    throw Fdisk::DM::Error::Make(COMMON_LOCATION, Fdisk::ErrorCode::kDmInvalidPlexId);
  }
  const Fdisk::DM::DiskPool& GetDisksPool() const override { return m_pool; }
  Fdisk::DM::DeviceMapperObserver& GetObserver() override { return m_observers; }
  Common::Error CopyPlex(unsigned int, const std::set<unsigned int>&, unsigned long long) override {
    return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kNotImplemented);
  }
  Common::Error RecalculateParity(unsigned int, unsigned long long) override {
    return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kNotImplemented);
  }

  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (m_plexes.empty()) return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kSimpleDiskOffline);
    for (std::size_t p = 0; p < m_plexes.size(); ++p) {
      Common::Error error = PlexIo(m_plexes[p], op, start, static_cast<unsigned char*>(buffer), count);
      if (error.Failed() || op == Fdisk::DiskOpRead) return error;
    }
    return Common::Error();
  }

  std::vector<PlexInfo>& Plexes() { return m_plexes; }
  const Fdisk::DM::DiskPool& Pool() const { return m_pool; }

 private:
  Common::Error PlexIo(PlexInfo& plex, Fdisk::DiskOp op, unsigned long long start, unsigned char* buffer,
                       unsigned long long count) {
    std::stable_sort(plex.pieces.begin(), plex.pieces.end(), [](auto& a, auto& b) { return a.column < b.column; });
    for (unsigned long long done = 0; done < count;) {
      const unsigned long long sector = start + done;
      const Piece* piece = nullptr;
      unsigned long long offset = 0;
      unsigned long long run = 0;
      if (plex.type == Fdisk::DM::PlexStriped && plex.chunk != 0) {
        const unsigned long long n = plex.pieces.size();
        const unsigned long long chunk = sector / plex.chunk;
        piece = &plex.pieces[chunk % n];
        offset = (chunk / n) * plex.chunk + sector % plex.chunk;
        run = plex.chunk - sector % plex.chunk;
      } else {
        unsigned long long base = 0;
        for (const Piece& p : plex.pieces) {
          if (sector < base + p.size) {
            piece = &p;
            offset = sector - base;
            run = p.size - offset;
            break;
          }
          base += p.size;
        }
      }
      if (!piece || offset >= piece->size)
        return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kIoOpOverrun);
      run = std::min({run, count - done, piece->size - offset});
      auto disk = m_pool.find(piece->disk);
      if (disk == m_pool.end()) return Fdisk::MakeError(COMMON_LOCATION, Fdisk::ErrorCode::kSimpleDiskOffline);
      Common::Error error =
          disk->second->IoOp(op, piece->start + offset, buffer + done * disk->second->GetSectorSize(), run);
      if (error.Failed()) return error;
      done += run;
    }
    return Common::Error();
  }

  Fdisk::DM::DiskPool m_pool;
  Fdisk::DM::DeviceMapperObserver m_observers;
  std::vector<PlexInfo> m_plexes;
};

class MinimalDMBuilder : public Fdisk::DM::DMBuilder {
 public:
  explicit MinimalDMBuilder(const Fdisk::DM::DiskPool& pool) : m_product(std::make_unique<MinimalDeviceMapper>(pool)) {}

  unsigned int AddPlex(const Fdisk::NamedVars::VarContainer& bag) override {
    MinimalDeviceMapper::PlexInfo plex;
    plex.type = Fdisk::NamedVars::GetOptional(bag, Fdisk::NamedVars::Key::PlexTypeName, Fdisk::DM::PlexSimple);
    plex.chunk = Fdisk::NamedVars::GetOptional(bag, Fdisk::NamedVars::Key::ChunkSize, 0u);
    m_product->Plexes().push_back(plex);
    return static_cast<unsigned int>(m_product->Plexes().size() - 1);
  }
  void AddSubDisk(unsigned int plex, unsigned int column, unsigned long long start, unsigned long long size,
                  unsigned int disk, bool usable) override {
    m_product->Plexes().at(plex).pieces.push_back({column, start, size, disk, usable});
  }
  std::unique_ptr<Fdisk::DM::DeviceMapper> GetProduct() override { return std::move(m_product); }

 private:
  std::unique_ptr<MinimalDeviceMapper> m_product;
};

// Installs the minimal device mapper for the object's lifetime.
class ScopedMinimalDeviceMapper {
 public:
  ScopedMinimalDeviceMapper()
      : m_previous(Fdisk::DM::SetDMBuilderMaker([](const Fdisk::NamedVars::VarContainer&,
                                                   const Fdisk::DM::DiskPool& pool) {
          return std::unique_ptr<Fdisk::DM::DMBuilder>(std::make_unique<MinimalDMBuilder>(pool));
        })) {}
  ~ScopedMinimalDeviceMapper() { Fdisk::DM::SetDMBuilderMaker(m_previous); }

 private:
  Fdisk::DM::DMBuilderMaker m_previous;
};

}  // namespace Testing
