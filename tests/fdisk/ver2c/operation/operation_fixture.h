#pragma once

// A real-stage computer over image files made by sfdisk and sgdisk, with the
// MBR and GPT drivers, the stage's operations and the raw processor
// installed; disks are counting engine disks.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../gpt/gpt_test_util.h"
#include "../mbr/mbr_test_util.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/operation/operations.h"
#include "fdisk/ver2c/operation/portion_volume.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/unowned_locations.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/temp_dir.h"

namespace OperationTest {

namespace Key = Fdisk::NamedVars::Key;
namespace Code = Fdisk::ErrorCode;

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
    Fdisk::InstallStageOperations();
    EnableNONE();
  }

  // A sparse image of mib MiB made by a shell recipe given the image path.
  std::string Image(const std::string& name, unsigned int mib, const std::string& recipe) {
    const std::string path = dir.Join(name);
    std::string cmd = "truncate -s " + std::to_string(mib) + "M '" + path + "'";
    if (!recipe.empty()) cmd += " && " + recipe + " '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }
  static std::string Sfdisk(const std::string& script) {
    return "printf '" + script + "' | sfdisk -q --no-reread --no-tell-kernel";
  }
  // Fills sectors [first, first + count) of the image with 0xFF.
  static void FillOnes(const std::string& path, unsigned long long first, unsigned long long count) {
    ASSERT_EQ(Testing::RunShell("tr '\\000' '\\377' < /dev/zero | dd of='" + path + "' bs=512 seek=" +
                                std::to_string(first) + " count=" + std::to_string(count) +
                                " iflag=fullblock conv=notrunc status=none"),
              0);
  }
  // Whether sectors [first, first + count) of the image are zero.
  static bool Zeros(const std::string& path, unsigned long long first, unsigned long long count) {
    return Testing::RunShell("cmp -s -i " + std::to_string(first * 512) + ":0 -n " + std::to_string(count * 512) +
                             " '" + path + "' /dev/zero") == 0;
  }

  Testing::FdiskClassicDisk* Add(const std::string& path, unsigned int target = 0) {
    devices.push_back(Testing::FileDisk::Open(path));
    return AddDevice(devices.back().get(), target);
  }
  Testing::FdiskClassicDisk* AddDevice(Fdisk::SimpleDisk* device, unsigned int target = 0) {
    auto disk = std::make_unique<Testing::FdiskClassicDisk>(device, Fdisk::HDInterfaceAta, 0, 0, target);
    Testing::FdiskClassicDisk* kept = disk.get();
    const unsigned int id = computer().AddDisk(std::move(disk));
    disks.push_back(dynamic_cast<Testing::FdiskClassicDisk*>(computer().GetDisks().at(id)));
    if (!disks.back()) disks.back() = kept;
    return disks.back();
  }
  void Refresh() { manager().Refresh(Fdisk::PSManager::Mode::Full); }

  Fdisk::Stage& stage() { return master.RealStage(); }
  Fdisk::Computer& computer() { return master.RealStage().GetComputer(computerId); }
  Fdisk::PSManager& manager() { return computer().GetPSManager(); }

  Fdisk::NamedVars::VarContainer Request() {
    Fdisk::NamedVars::VarContainer vars;
    (void)vars.Set(Key::StageID, master.RealStageId());
    (void)vars.Set(Key::ComputerID, computerId);
    return vars;
  }

  // Start and disk of an MBR or GPT location; false for other kinds.
  static bool Place(const Fdisk::PSPortion& portion, unsigned int& diskId, unsigned long long& start,
                    unsigned long long& size) {
    if (auto* m = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation())) {
      diskId = m->GetDiskId();
      start = m->GetStart();
      size = m->GetSize();
      return true;
    }
    if (auto* g = dynamic_cast<Fdisk::GptLocation*>(portion.GetLocation())) {
      diskId = g->GetDiskId();
      start = g->GetStart();
      size = g->GetSize();
      return true;
    }
    return false;
  }
  // The head-layer portion of the disk that is free space (empty) or a
  // partition starting at start.
  unsigned int HeadPortion(const Fdisk::Disk* disk, bool empty, unsigned long long start = ~0ull) {
    unsigned int best = 0;
    unsigned long long bestSize = 0;
    for (const auto& [id, portion] : manager().GetHeadLayer()) {
      unsigned int diskId = 0;
      unsigned long long s = 0, n = 0;
      if (!Place(portion, diskId, s, n) || diskId != disk->GetID() || portion.IsEmpty() != empty) continue;
      if (start != ~0ull && s != start) continue;
      if (n > bestSize) {
        best = id;
        bestSize = n;
      }
    }
    return best;
  }
  // The portion as its driver holds it (the manager's layers show a new or
  // changed portion only after the next refresh).
  const Fdisk::PSPortion* LivePortion(unsigned int portionId) {
    for (const auto& [id, driver] : computer().GetPSDriverFactory().GetDriversPool()) {
      auto it = driver->GetLayer().find(portionId);
      if (it != driver->GetLayer().end()) return &it->second;
    }
    return nullptr;
  }
  // The partitions sgdisk lists: first sectors in table order.
  static std::vector<unsigned long long> SgdiskStarts(const std::string& image) {
    std::vector<unsigned long long> starts;
    const std::string text = Testing::Capture("sgdisk -p '" + image + "' 2>/dev/null");
    std::size_t at = text.find("Number  Start");
    if (at == std::string::npos) return starts;
    at = text.find('\n', at);
    while (at != std::string::npos && at + 1 < text.size()) {
      const std::size_t end = text.find('\n', at + 1);
      const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      unsigned int number = 0;
      unsigned long long start = 0;
      if (std::sscanf(line.c_str(), "%u %llu", &number, &start) == 2) starts.push_back(start);
      at = end;
    }
    return starts;
  }
  // Registers the engine volume of a head-layer partition; answers its id.
  unsigned int VolumeOf(unsigned int portionId) {
    Fdisk::NamedVars::VarContainer vars = Request();
    (void)vars.Set(Key::PortionID, portionId);
    std::unique_ptr<Fdisk::Volume> volume = Fdisk::CreateVolume(vars, 0);
    EXPECT_NE(volume, nullptr);
    return volume ? computer().AddVolume(std::move(volume)) : 0;
  }
  int Held() const {
    int held = 0;
    for (const Testing::FdiskClassicDisk* d : disks) held += d->held;
    return held;
  }
  int Locks() const {
    int locks = 0;
    for (const Testing::FdiskClassicDisk* d : disks) locks += d->locks;
    return locks;
  }
  static bool SameFile(const std::string& a, const std::string& b) {
    return Testing::RunShell("cmp -s '" + a + "' '" + b + "'") == 0;
  }
  static std::string Copy(const std::string& path) {
    const std::string copy = path + ".before";
    EXPECT_EQ(Testing::RunShell("cp --sparse=always '" + path + "' '" + copy + "'"), 0);
    return copy;
  }

  Testing::TempDir dir;
  Testing::FdiskScopedMaster master;
  unsigned int computerId = master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> devices;
  std::vector<Testing::FdiskClassicDisk*> disks;
};

}  // namespace OperationTest
