#include "fdisk/ver2c/old/composite_disk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "fdisk/ver2c/dm/model.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/old/bridge_install.h"
#include "fdisk/ver2c/old/hooked_vol_handler.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/vol_handler.h"
#include "testing/classic_computer.h"
#include "testing/fdisk_device_mapper.h"
#include "testing/temp_dir.h"

namespace composite_disk_test {

namespace CVF = CompositeVolumeFactory;
using Bytes = std::vector<unsigned char>;

constexpr unsigned long long kDiskSectors = 256;

// The dynamic-disk subsystem's device mapper, each product wrapped so that
// the tests can count the live ones as they do the stand-in's.
class CountedMapper : public Fdisk::DM::DeviceMapper {
 public:
  explicit CountedMapper(std::unique_ptr<Fdisk::DM::DeviceMapper> inner) : m_inner(std::move(inner)) { ++Live(); }
  ~CountedMapper() override { --Live(); }
  static int& Live() {
    static int live = 0;
    return live;
  }
  Fdisk::DM::Plextor* GetPlextor() override { return m_inner->GetPlextor(); }
  const Fdisk::DM::DiskPool& GetDisksPool() const override { return m_inner->GetDisksPool(); }
  Fdisk::DM::DeviceMapperObserver& GetObserver() override { return m_inner->GetObserver(); }

 private:
  std::unique_ptr<Fdisk::DM::DeviceMapper> m_inner;
};

class CountedBuilder : public Fdisk::DM::DMBuilder {
 public:
  CountedBuilder(const Fdisk::NamedVars::VarContainer& volume, const Fdisk::DM::DiskPool& pool)
      : m_inner(volume, pool) {}
  unsigned int AddPlex(const Fdisk::NamedVars::VarContainer& plex) override { return m_inner.AddPlex(plex); }
  void AddSubDisk(unsigned int plex, unsigned int column, unsigned long long start, unsigned long long size,
                  unsigned int disk, bool usable) override {
    m_inner.AddSubDisk(plex, column, start, size, disk, usable);
  }
  std::unique_ptr<Fdisk::DM::DeviceMapper> GetProduct() override {
    return std::make_unique<CountedMapper>(m_inner.GetProduct());
  }

 private:
  Fdisk::DM::DMBuilderImpl m_inner;
};

// Installs one of the two device mappers for the object's lifetime.
class ScopedMapper {
 public:
  explicit ScopedMapper(bool real) : m_real(real) {
    if (real) {
      m_previous = Fdisk::DM::SetDMBuilderMaker([](const Fdisk::NamedVars::VarContainer& volume,
                                                   const Fdisk::DM::DiskPool& pool) {
        return std::unique_ptr<Fdisk::DM::DMBuilder>(std::make_unique<CountedBuilder>(volume, pool));
      });
    } else {
      m_minimal = std::make_unique<Testing::ScopedMinimalDeviceMapper>();
    }
  }
  ~ScopedMapper() {
    if (m_real) Fdisk::DM::SetDMBuilderMaker(m_previous);
  }
  int Live() const { return m_real ? CountedMapper::Live() : Testing::MinimalDeviceMapper::Live(); }

 private:
  bool m_real;
  Fdisk::DM::DMBuilderMaker m_previous;
  std::unique_ptr<Testing::ScopedMinimalDeviceMapper> m_minimal;
};

// Two file disks with distinct contents (sector s of disk d holds bytes
// d * 31 + s + i). Every test runs with the stand-in device mapper and with
// the dynamic-disk subsystem's.
class CompositeDiskTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (int d = 0; d < 2; ++d) {
      const std::string image = m_dir.Join("disk" + std::to_string(d) + ".img");
      Bytes data(kDiskSectors * 512);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(d * 31 + i / 512 + i);
      std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<std::streamsize>(data.size()));
      m_images.push_back(data);
      m_paths.push_back(image);
      auto* disk = new Testing::ClassicImageDisk(image);
      m_computer.AddDisk(disk);
      m_disks.push_back(disk);
    }
  }
  Bytes Sectors(int disk, unsigned long long start, unsigned long long count) const {
    return Bytes(m_images[disk].begin() + start * 512, m_images[disk].begin() + (start + count) * 512);
  }
  Bytes FileSectors(int disk, unsigned long long start, unsigned long long count) const {
    std::ifstream in(m_paths[disk], std::ios::binary);
    Bytes out(count * 512);
    in.seekg(static_cast<std::streamoff>(start * 512));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
  }
  CVF::ContextPtr Context(Fdisk::LdmVolType type, unsigned long long stripe,
                          const std::vector<Fdisk::LDMSubdiskLocation>& pieces, unsigned long long size) {
    Fdisk::LdmLocation::LocationList list;
    unsigned int key = 1;
    for (const auto& p : pieces) list.emplace(key++, p);
    Fdisk::LdmLocation volume(list, nullptr, false, false);
    volume.SetVolumeType(type);
    volume.SetStripeSize(stripe);
    volume.SetVolumeSize(size);
    return CVF::FillCreationContext(&volume);
  }
  // A piece of a healthy plex on a dynamic disk (disk state 3).
  Fdisk::LDMSubdiskLocation Piece(int disk, unsigned long long start, unsigned long long size,
                                  unsigned long long offset, unsigned int column) {
    return Fdisk::LDMSubdiskLocation(m_disks[disk]->GetDiskId(), start, size, offset, 0, column, 0, 3);
  }
  int Live() const { return m_mapper.Live(); }

  Testing::TempDir m_dir;
  ScopedMapper m_mapper{GetParam()};
  Testing::ClassicTestComputer m_computer{{}};
  std::vector<Testing::ClassicImageDisk*> m_disks;
  std::vector<Bytes> m_images;
  std::vector<std::string> m_paths;
};

TEST_P(CompositeDiskTest, SpannedVolumeReadsAsTheConcatenatedPieces) {
  CVF::ContextPtr c = Context(Fdisk::LdmVolTypeSpanned, 0, {Piece(0, 100, 50, 0, 0), Piece(1, 10, 30, 50, 0)}, 80);
  std::unique_ptr<stddisk> disk = CVF::CreateStdDisk(CVF::CreateDeviceMapper(CVF::AsContext(c), nullptr), 80, 512);
  EXPECT_EQ(disk->GetMaxAbsSector(), 79u);
  Bytes got(80 * 512);
  ASSERT_TRUE(disk->IoOp(Fdisk::DiskOpRead, 0, got.data(), 80).IsSuccess());
  Bytes want = Sectors(0, 100, 50);
  const Bytes second = Sectors(1, 10, 30);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(got, want);

  // A write across the seam lands on both files.
  Bytes fill(4 * 512, 0xA5);
  ASSERT_TRUE(disk->IoOp(Fdisk::DiskOpWrite, 48, fill.data(), 4).IsSuccess());
  EXPECT_EQ(FileSectors(0, 148, 2), Bytes(2 * 512, 0xA5));
  EXPECT_EQ(FileSectors(1, 10, 2), Bytes(2 * 512, 0xA5));
  EXPECT_EQ(FileSectors(1, 12, 1), Sectors(1, 12, 1));
}

TEST_P(CompositeDiskTest, StripedVolumeReadsAsTheInterleavedChunks) {
  CVF::ContextPtr c =
      Context(Fdisk::LdmVolTypeStriped, 8, {Piece(0, 64, 32, 0, 0), Piece(1, 0, 32, 0, 1)}, 64);
  std::unique_ptr<stddisk> disk = CVF::CreateStdDisk(CVF::CreateDeviceMapper(CVF::AsContext(c), nullptr), 64, 512);
  Bytes got(64 * 512);
  ASSERT_TRUE(disk->IoOp(Fdisk::DiskOpRead, 0, got.data(), 64).IsSuccess());
  Bytes want;
  for (unsigned long long row = 0; row < 4; ++row) {
    for (int d = 0; d < 2; ++d) {
      const Bytes chunk = Sectors(d, (d == 0 ? 64 : 0) + row * 8, 8);
      want.insert(want.end(), chunk.begin(), chunk.end());
    }
  }
  EXPECT_EQ(got, want);
}

TEST_P(CompositeDiskTest, GeometryAndMissingDisks) {
  CVF::ContextPtr c = Context(Fdisk::LdmVolTypeSimple, 0, {Piece(0, 0, 16, 0, 0)}, 16);
  std::unique_ptr<stddisk> big =
      CVF::CreateStdDisk(CVF::CreateDeviceMapper(CVF::AsContext(c), nullptr), 1000000, 512);
  EXPECT_EQ(big->GetMaxAbsSector(), 999999u);
  EXPECT_EQ(big->GetMaxLocus().sector, 63);
  EXPECT_EQ(big->GetMaxLocus().head, 254);
  EXPECT_EQ(big->GetSectorSize(), 512u);

  // A stale id with no handle names no disk: the pool leaves it out and a
  // transfer reaching it fails instead of touching another disk.
  CVF::SetSubDiskId(CVF::FirstPlex(CVF::AsContext(c)), 0, 0x7777777);
  EXPECT_TRUE(CVF::GenerateDiskPool(CVF::AsContext(c)).empty());
  std::unique_ptr<stddisk> lost = CVF::CreateStdDisk(CVF::CreateDeviceMapper(CVF::AsContext(c), nullptr), 16, 512);
  Bytes buffer(512);
  EXPECT_TRUE(lost->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).Failed());
}

TEST_P(CompositeDiskTest, NoDeviceMapperInstalled) {
  CVF::ContextPtr c = Context(Fdisk::LdmVolTypeSimple, 0, {Piece(0, 0, 16, 0, 0)}, 16);
  auto saved = Fdisk::DM::SetDMBuilderMaker({});
  try {
    CVF::CreateDeviceMapper(CVF::AsContext(c), nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kNotImplemented);
  }
  Fdisk::DM::SetDMBuilderMaker(saved);
}

struct HandlerRelease {
  void operator()(vol_handler* h) const { h->Release(); }
};
using HandlerPtr = std::unique_ptr<vol_handler, HandlerRelease>;

TEST_P(CompositeDiskTest, HookedHandlerForwardsCountsAndRefuses) {
  HandlerPtr handler(CreateHookedVolHandler());
  EXPECT_TRUE(handler->HandlerIsHook());
  EXPECT_EQ(handler->GetRefCount(), 1u);
  EXPECT_EQ(handler->GetMaxLocus().head, 254);
  EXPECT_EQ(handler->GetHandle(), 0);
  unsigned int flags = 0;
  EXPECT_TRUE(handler->VolGetFlags(flags).IsSuccess());
  EXPECT_EQ(flags, 4u);
  char letter = 'x';
  EXPECT_TRUE(handler->VolGetLetter(letter).IsSuccess());
  EXPECT_EQ(letter, 0);
  const FdiskGuid* guid = reinterpret_cast<const FdiskGuid*>(1);
  EXPECT_TRUE(handler->VolGetGuid(guid).IsSuccess());
  EXPECT_EQ(guid, nullptr);

  // No target yet: off-line, not a crash.
  Bytes buffer(512 * 4);
  EXPECT_EQ(handler->OpInt(Fdisk::DiskOpRead, 0, buffer.data(), 1).GetCode(), Fdisk::ErrorCode::kSimpleDiskOffline);

  ASSERT_TRUE(handler->VolCreate(m_disks[0], 128, 64, 0).IsSuccess());
  EXPECT_NE(handler->GetHandle(), 0);
  EXPECT_EQ(handler->GetDiskBegin(), 128u);
  m_disks[0]->ClearCalls();
  ASSERT_TRUE(handler->IoOp(Fdisk::DiskOpRead, 5, buffer.data(), 1).IsSuccess());
  ASSERT_EQ(m_disks[0]->Calls().size(), 1u);
  EXPECT_EQ(m_disks[0]->Calls()[0].sector, 133u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 512), Sectors(0, 133, 1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handler->IoOp(Fdisk::DiskOpWrite, 10 + i, buffer.data(), 1).IsSuccess());
  unsigned long long writes = 0;
  EXPECT_TRUE(handler->VolGetWriteCounter(writes).IsSuccess());
  EXPECT_EQ(writes, 3u);

  // Beyond the volume: refused, the disk beyond it untouched.
  m_disks[0]->ClearCalls();
  EXPECT_EQ(handler->OpInt(Fdisk::DiskOpWrite, 62, buffer.data(), 4).GetCode(), Fdisk::ErrorCode::kIoOpOverrun);
  EXPECT_EQ(handler->OpInt(Fdisk::DiskOpRead, 64, buffer.data(), 1).GetCode(), Fdisk::ErrorCode::kIoOpOverrun);
  EXPECT_TRUE(m_disks[0]->Calls().empty());

  EXPECT_TRUE(handler->VolDelete().IsSuccess());
  EXPECT_EQ(handler->OpInt(Fdisk::DiskOpRead, 0, buffer.data(), 1).GetCode(), Fdisk::ErrorCode::kSimpleDiskOffline);

  const unsigned char bytes[16] = {1, 2, 3};
  EXPECT_TRUE(handler->OverrideGuid(bytes).IsSuccess());
  EXPECT_TRUE(handler->VolGetGuid(guid).IsSuccess());
  ASSERT_NE(guid, nullptr);
  EXPECT_EQ(std::memcmp(guid, bytes, 16), 0);
}

TEST_P(CompositeDiskTest, HookedHandlerOverACompositeVolume) {
  const int live = Live();
  HandlerPtr handler(CreateHookedVolHandler());
  CVF::ContextPtr c = Context(Fdisk::LdmVolTypeSpanned, 0, {Piece(0, 100, 50, 0, 0), Piece(1, 10, 30, 50, 0)}, 80);
  ASSERT_TRUE(handler->VolCreateComposite(nullptr, nullptr, c.get()).IsSuccess());
  EXPECT_EQ(Live(), live + 1);
  Bytes got(80 * 512);
  ASSERT_TRUE(handler->IoOp(Fdisk::DiskOpRead, 0, got.data(), 80).IsSuccess());
  Bytes want = Sectors(0, 100, 50);
  const Bytes second = Sectors(1, 10, 30);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(got, want);
  // A second composite volume replaces (and frees) the first.
  ASSERT_TRUE(handler->VolCreateComposite(nullptr, nullptr, c.get()).IsSuccess());
  EXPECT_EQ(Live(), live + 1);
  ASSERT_TRUE(handler->IoOp(Fdisk::DiskOpRead, 40, got.data(), 20).IsSuccess());
  // A context whose stated size cannot hold its plexes is refused and the
  // volume stays readable.
  CVF::ContextPtr cut = CVF::Clone(CVF::AsContext(c));
  cut[0] = 32;
  cut[1] = cut[2] = cut[3] = 0;
  EXPECT_EQ(handler->VolCreateComposite(nullptr, nullptr, cut.get()).GetCode(), Fdisk::ErrorCode::kInvalidParameter);
  EXPECT_EQ(Live(), live + 1);
  ASSERT_TRUE(handler->IoOp(Fdisk::DiskOpRead, 40, got.data(), 20).IsSuccess());
  handler.reset();
  EXPECT_EQ(Live(), live);
}

// A plain handler whose creation only records the disk it was given.
class RecordingHandler : public vol_handler {
 public:
  RecordingHandler() : vol_handler(0) {}
  Common::Error VolCreateInt(smart_op_disk* disk, unsigned long long first, unsigned long long count, char) override {
    target = disk;
    begin = first;
    size = count;
    return Common::Error();
  }
  Common::Error OverrideGuid(const unsigned char* g) override {
    std::memcpy(guid, g, 16);
    return Common::Error();
  }
  smart_op_disk* target = nullptr;
  unsigned long long begin = 1;
  unsigned long long size = 0;
  unsigned char guid[16] = {};
};

TEST_P(CompositeDiskTest, AnyHandlerCanStandForACompositeVolume) {
  Fdisk::Old::InstallBridgeServices();
  const int live = Live();
  CVF::ContextPtr c = Context(Fdisk::LdmVolTypeSpanned, 0, {Piece(0, 100, 50, 0, 0), Piece(1, 10, 30, 50, 0)}, 80);
  c[16] = 0xAB;  // first byte of the volume GUID
  HandlerPtr handler(new RecordingHandler);
  auto* h = static_cast<RecordingHandler*>(handler.get());
  ASSERT_TRUE(h->VolCreateComposite(&m_computer, nullptr, c.get()).IsSuccess());
  ASSERT_TRUE(h->GetCompositeDisk());
  EXPECT_EQ(h->target, h->GetCompositeDisk());
  EXPECT_EQ(h->begin, 0u);
  EXPECT_EQ(h->size, 80u);
  EXPECT_EQ(h->guid[0], 0xAB);
  EXPECT_EQ(h->GetMaxAbsSector(), 79u);
  EXPECT_EQ(h->GetSectorSize(), 512u);
  Bytes got(80 * 512);
  ASSERT_TRUE(h->GetCompositeDisk()->IoOp(Fdisk::DiskOpRead, 0, got.data(), 80).IsSuccess());
  Bytes want = Sectors(0, 100, 50);
  const Bytes second = Sectors(1, 10, 30);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(got, want);

  // Again: the first composite disk goes.
  ASSERT_TRUE(h->VolCreateComposite(&m_computer, nullptr, c.get()).IsSuccess());
  EXPECT_EQ(Live(), live + 1);

  // No context, or a header shorter than a header, is refused.
  EXPECT_EQ(h->VolCreateComposite(&m_computer, nullptr, nullptr).GetCode(), Fdisk::ErrorCode::kInvalidParameter);
  unsigned char shortHeader[32] = {8};
  EXPECT_EQ(h->VolCreateComposite(&m_computer, nullptr, shortHeader).GetCode(), Fdisk::ErrorCode::kInvalidParameter);
  EXPECT_EQ(Live(), live + 1);
  // A context whose stated size cannot hold its plexes builds nothing, and
  // the handler keeps the volume it stands for.
  CVF::ContextPtr cut = CVF::Clone(CVF::AsContext(c));
  cut[0] = 32;
  cut[1] = cut[2] = cut[3] = 0;
  stddisk* before = h->GetCompositeDisk();
  EXPECT_EQ(h->VolCreateComposite(&m_computer, nullptr, cut.get()).GetCode(), Fdisk::ErrorCode::kSimpleDiskOffline);
  EXPECT_EQ(h->GetCompositeDisk(), before);
  EXPECT_EQ(h->target, before);
  EXPECT_EQ(Live(), live + 1);
  handler.reset();
  EXPECT_EQ(Live(), live);
}

TEST_P(CompositeDiskTest, HookedHandlerRetargetsWhileAnotherThreadReads) {
  HandlerPtr handler(CreateHookedVolHandler());
  ASSERT_TRUE(handler->VolCreate(m_disks[0], 0, 64, 0).IsSuccess());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    Bytes buffer(512);
    for (int i = 0; i < 2000 && !stop; ++i) {
      const Common::Error error = handler->OpInt(Fdisk::DiskOpRead, i % 64, buffer.data(), 1);
      if (error.Failed() && error.GetCode() != Fdisk::ErrorCode::kSimpleDiskOffline) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) {
    (void)handler->VolDelete();
    (void)handler->VolCreate(m_disks[i % 2], 0, 64, 0);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Mappers, CompositeDiskTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mapper) {
                           return std::string(mapper.param ? "DynamicDisks" : "StandIn");
                         });

}  // namespace composite_disk_test
