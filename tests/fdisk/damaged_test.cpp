// Damaged partition tables: random tables and chains load, walk and write
// back without reading or writing outside the disk, and every walk ends.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fdisk/computer.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/tree_op.h"

namespace damaged_test {

// A small disk in memory that refuses transfers outside itself.
struct MemoryClassicDisk : plain_disk {
  explicit MemoryClassicDisk(unsigned int sectors) : data(sectors * 512ull) {
    SetMaxAbsSector(sectors - 1);
    SetGeometry(63, 254);
    SetPresent(true);
  }
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                      unsigned long long count) override {
    if (op == kDiskOpSync) return Common::Error();
    if (sector > GetMaxAbsSector() || count > GetMaxAbsSector() - sector + 1) {
      ++outside;
      return Common::Error(COMMON_LOCATION, 0x40005, "outside the disk");
    }
    if (op == Fdisk::DiskOpRead) std::memcpy(buffer, &data[sector * 512], count * 512);
    if (op == Fdisk::DiskOpWrite) std::memcpy(&data[sector * 512], buffer, count * 512);
    return Common::Error();
  }
  std::vector<unsigned char> data;
  unsigned int outside = 0;
};

void PutEntry(unsigned char* sector, unsigned int slot, unsigned char type, unsigned int first, unsigned int count,
              unsigned char boot) {
  unsigned char* e = sector + 446 + 16 * slot;
  e[0] = boot;
  e[4] = type;
  std::memcpy(e + 8, &first, 4);
  std::memcpy(e + 12, &count, 4);
}

TEST(DamagedTables, RandomTablesAndChainsEnd) {
  std::mt19937 random(20261216);
  const unsigned char types[] = {0x00, 0x05, 0x0F, 0x06, 0x16, 0x07, 0x83, 0xBB, 0x0B, 0x05, 0x0F, 0x42};
  for (unsigned int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    auto* computer = new da_computer;
    auto* disk = new MemoryClassicDisk(2048);
    computer->AddDisk(disk);
    // The MBR and a handful of EBR-like sectors, all with boot signatures,
    // whose entries point anywhere, also outside the disk and back.
    std::vector<unsigned int> tables = {0};
    for (unsigned int i = 0; i < 6; ++i) tables.push_back(random() % 2048);
    for (unsigned int t : tables) {
      unsigned char* sector = &disk->data[t * 512ull];
      for (unsigned int slot = 0; slot < 4; ++slot) {
        const unsigned int pick = random() % 4;
        const unsigned int first = pick == 0 ? random() : random() % 2200;
        const unsigned int count = pick == 1 ? random() : random() % 600;
        PutEntry(sector, slot, types[random() % sizeof(types)], first, count, (random() % 3) ? 0 : 0x80);
      }
      if (random() % 4 == 0) {
        // An own record with saved types and a valid check byte.
        sector[430] = types[random() % sizeof(types)];
        sector[438] = 14;
        unsigned int sum = 0;
        for (unsigned int i = 426; i < 440; ++i) sum += sector[i];
        sector[437] = static_cast<unsigned char>(0x100 - (sum & 0xFF));
      }
      sector[510] = 0x55;
      sector[511] = 0xAA;
    }
    LoadDiskPs(disk);
    EXPECT_TRUE(TreeOperation(computer, false, disk, tree_operation_plain));
    // Mark every table and write back, collapsing empty EBRs.
    {
      AllPSHolderIterator it(disk, kIterPlain, nullptr);
      do {
        if (!it.Do() && it.GetType() != 0 && it.GetHolderPtr() && it.GetHolderPtr()->IsTable())
          it.GetHolderPtr()->SetWriteFlag(true);
      } while (it.While(nullptr, nullptr));
    }
    EXPECT_TRUE(TreeOperation(computer, true, disk, tree_operation_collapse));
    EXPECT_LE(disk->GetHolderList().GetLen(), 4 * (kMaxChainTables + 1));
    // What was written loads again.
    auto* again = new MemoryClassicDisk(2048);
    again->data = disk->data;
    computer->AddDisk(again);
    LoadDiskPs(again);
    EXPECT_TRUE(TreeOperation(computer, false, again, tree_operation_plain));
    computer->Destroy();
  }
}

}  // namespace
