// The used-block bitmap from a volume snapshot, and the ext4 extents whose
// blocks were never written.

#include <algorithm>
#include <vector>

#include "fdisk/ver2c/snapshot_ext2.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/ext2fs/fs_ext4.h"

namespace resizer {

void Ext2fsProcessor::GetBitmapSnapshot(Bitmap& out) {
  auto* snapshot = dynamic_cast<Fdisk::SnapshotVolume*>(disk);
  if ((Sb().s_feature_incompat.get() & extfs::kIncompatRecover) != 0 || snapshot == nullptr ||
      !snapshot->CollectExt2BitmapSupported()) {
    GetBitmap(out);
    return;
  }
  std::vector<Fdisk::SnapshotVolume::Ext2Parameters::Group> groups(m_groups);
  for (unsigned int g = 0; g < m_groups; ++g) {
    groups[g].blockBitmap = GroupBlockBitmap(g);
    groups[g].blockUninit = IsGroupBlockDataUninit(g) ? 1 : 0;
  }
  m_ownedData.Init(blockCount, 0);
  Fdisk::SnapshotVolume::Ext2Parameters request;
  request.blockSize = m_blockSize;
  request.blockCount = blockCount;
  request.firstDataBlock = m_firstDataBlock;
  request.blocksPerGroup = m_blocksPerGroup;
  request.groupCount = m_groups;
  request.groups = groups.data();
  request.bitmap = m_ownedData.Bits();
  Common::Error result = snapshot->CollectExt2Bitmap(request);
  if (result.Failed()) {
    Common::Error error(COMMON_LOCATION, SnapshotError::kCode, TEXT_RESERR_SnapshotError);
    error.AddSuberror(result);
    throw error;
  }
  RereadSuperblock();
  if ((Sb().s_feature_incompat.get() & extfs::kIncompatRecover) != 0) throw UnfinishedTransactions(COMMON_LOCATION);
  RereadGroupDescrs();
  for (unsigned int g = 0; g < m_groups; ++g) {
    if (IsGroupBlockDataUninit(g)) continue;
    const unsigned long long s = g == 0 ? 0 : GroupStart(g);
    const unsigned long long end = GroupStart(g) + ReservedBlocksInGroup(g);
    auto need = [&](unsigned long long b) {
      if (b >= blockCount || !m_ownedData.Get(b))
        ThrowDamage<CorruptBlockBitmap>(COMMON_LOCATION, "block", b, BlockByte(b),
                                        "metadata of group %u not marked in use in the snapshot's bitmap", g);
    };
    for (unsigned long long b = s; b < end; ++b) need(b);
    need(GroupBlockBitmap(g));
    need(GroupInodeBitmap(g));
    const unsigned long long t = GroupInodeTableBegin(g);
    for (unsigned long long b = t; b < t + m_inodeTableBlocks; ++b) need(b);
  }
  FreeRedundantBlocks();
  FreeKnownUninitializedData();
  ExchangeOwnedData(out);
}

void Ext4fsProcessor::SetInodesWithUninitData(const unsigned long long* inodes, unsigned int count) {
  // Copied: the caller's array need not live until the bitmap is made.
  m_uninitInodes.assign(inodes, inodes + (inodes != nullptr ? count : 0));
}

void Ext4fsProcessor::FreeKnownUninitializedData() {
  for (unsigned long long n : m_uninitInodes) {
    if (n == 0) continue;
    if (n > m_inodeCount)
      ThrowDamage<CorruptInode>(COMMON_LOCATION, "inode", n, kDamageNoOffset,
                                "listed with uninitialised data, past the volume's %u inodes", m_inodeCount);
    FreeInodeUninitializedExtents(static_cast<unsigned int>(n - 1));
  }
}

void Ext4fsProcessor::FreeInodeUninitializedExtents(unsigned int index) {
  if (m_fileFilter && !m_inodeInUse.Get(index)) return;
  const WalkedInodeScope walked(*this, index);
  std::vector<unsigned char> record(m_inodeSize);
  ReadInode(index, record.data());
  const auto& inode = *reinterpret_cast<const extfs::ext2_inode*>(record.data());
  if ((inode.i_flags.get() & extfs::kInodeExtents) == 0) return;
  ExtExtents extents;
  GetInodeLocation(extents, inode);
  for (const ExtExtent& e : extents.Items())
    if (e.uninitialized) m_ownedData.SetRange(e.physical, e.physical + e.length, false);
}

}  // namespace resizer
