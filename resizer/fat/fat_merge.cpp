// The merge of two FAT volumes: the wrappers that present both as one source
// of a resize, and the folder entry the second volume gets in the main root.

#include "resizer/fat/fat_merge.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/errors.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace fat_merge_cpp { namespace {

bool IsBlock(unsigned int entry) { return entry != kNoCluster && entry != kFixedRoot; }

// Clusters of 2^k sectors that `sectors` sectors fill.
unsigned int Share(unsigned int sectors, unsigned int k) { return sectors == 0 ? 0 : ((sectors - 1) >> k) + 1; }

bool IsReplaced(unsigned short u) {
  if (u >= 0x01 && u <= 0x1F) return true;
  switch (u) {
    case 0x22:
    case 0x2A:
    case 0x2F:
    case 0x3A:
    case 0x3C:
    case 0x3E:
    case 0x3F:
    case 0x5C:
    case 0x7C:
      return true;
    default:
      return false;
  }
}

unsigned int Digits(unsigned int v) {
  unsigned int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Spreads `count` entries at the front of `list` to one entry followed by
// factor - 1 empty entries each.
void Spread(unsigned int* list, unsigned int count, unsigned int factor) {
  for (unsigned int i = count; i-- > 0;) {
    list[i * factor] = list[i];
    for (unsigned int j = 1; j < factor; ++j) list[i * factor + j] = kNoCluster;
  }
}

void SetFirstCluster(FATDirectoryEntry& e, unsigned int cluster) {
  Common::StoreLE16(e.firstClusterLow, static_cast<std::uint16_t>(cluster));
  Common::StoreLE16(e.firstClusterHigh, static_cast<std::uint16_t>(cluster >> 16));
}

} }  // namespace fat_merge_cpp

// --- Shared by the wrappers ---

void FATSourceProcessor::CopyVolumeFrom(const FATSourceProcessor& from) {
  disk = from.disk;
  sectorSize = from.sectorSize;
  blockSectors = from.blockSectors;
  freeBlocks = from.freeBlocks;
  badBlocks = from.badBlocks;
  blockCount = from.blockCount;
  fsFlags = from.fsFlags;
  std::memcpy(volumeId, from.volumeId, sizeof volumeId);
  fileCount = from.fileCount;
  directoryCount = from.directoryCount;
  fileBytes = from.fileBytes;
  cancelFlag = from.cancelFlag;
  firstSector = 0;
  partitionSectors = 0;
  fsSectors = 0;
}

void FATProcessor::DropBootSectorAndLabel() {
  std::memset(savedBootSector, 0, sizeof savedBootSector);
  std::memcpy(volumeLabel, "           ", sizeof volumeLabel);
  std::fill(std::begin(label), std::end(label), 0);
}

FSProcessor* FATProcessor::MergeWith(FSProcessor* secondBase, const unsigned short* name) {
  auto* second = dynamic_cast<FATProcessor*>(secondBase);
  if (second == nullptr || second == this) throw MergeImpossible(COMMON_LOCATION);
  const int type = static_cast<int>(second->FSType());
  if ((type != 12 && type != 13) || second->GetSectorSize() != sectorSize) throw MergeImpossible(COMMON_LOCATION);
  return new FATMergeProcessor(this, second, name);
}

// --- Adapter ---

FATAdapterProcessor::FATAdapterProcessor(FATSourceProcessor* wrappedSource, unsigned int k)
    : inner(wrappedSource), factor(k) {
  CopyVolumeFrom(*inner);
  std::copy(inner->RequiredBlockCounts(), inner->RequiredBlockCounts() + 8, requiredBlocks);
}

void FATAdapterProcessor::InitReverseFAT() {
  inner->InitReverseFAT();
  firstBlockCount = inner->GetFirstBlockCount();
}

unsigned int FATAdapterProcessor::CheckRegion(unsigned long long sector, unsigned int count) const {
  return inner->CheckRegion(sector, count) & 0xFF;
}

unsigned int FATAdapterProcessor::GetBlocks(FATProcessor* dest, unsigned int* out, unsigned int max,
                                            unsigned int& rootPos) {
  const unsigned int k = inner->GetBlocks(dest, out, max / factor, rootPos);
  if (rootPos != kInvalidCluster) rootPos *= factor;
  fat_merge_cpp::Spread(out, k, factor);
  return k * factor;
}

void FATAdapterProcessor::ReadBlocks(void* buffer, unsigned int* entries, unsigned int count, unsigned int base,
                                     const BlockArray& blocks, unsigned int blockBase) {
  if (count % factor != 0) ThrowInternal(COMMON_LOCATION, "Internal error: invalid count in FATAdapterProcessor::ReadBlocks");
  const unsigned int n = count / factor;
  for (unsigned int i = 0; i < n; ++i) entries[i] = entries[i * factor];
  inner->ReadBlocks(buffer, entries, n, base, blocks, blockBase);
  fat_merge_cpp::Spread(entries, n, factor);
}

// --- Second volume ---

FATSecondProcessor::FATSecondProcessor(FATProcessor* volume) : wrapped(volume) {
  CopyVolumeFrom(*volume);
  const unsigned int before = volume->RealRootSize(1);
  // "." and ".." take the label's place and one entry more.
  volume->SetRootEntriesUsed(volume->GetRootEntriesUsed() + 1);
  const unsigned int after = volume->RealRootSize(1);
  for (unsigned int k = 0; k < 8; ++k)
    requiredBlocks[k] = volume->RequiredBlockCounts()[k] + fat_merge_cpp::Share(after, k) - fat_merge_cpp::Share(before, k);
  volume->DropBootSectorAndLabel();
}

void FATSecondProcessor::SetDestFS(const FATProcessor* dest) {
  const unsigned int u = std::min(blockSectors, dest->GetBlockSectors());
  if (u == 0) throw ResizeImpossible(COMMON_LOCATION);
  unitBytes = u * sectorSize;
  unitsPerCluster = dest->GetBlockSectors() / u;
  wrapped->SetDestFS(dest);
  rootBase = wrapped->GetUsedBlockCount();
}

void FATSecondProcessor::InitReverseFAT() {
  wrapped->InitReverseFAT();
  const bool fixedRoot = wrapped->GetRootIndex() == kFixedRoot;
  firstBlockCount =
      wrapped->GetFirstBlockCount() + (fixedRoot ? std::max(1u, wrapped->DestRootSize() / unitsPerCluster) : 1);
}

unsigned int FATSecondProcessor::GetBlocks(FATProcessor* dest, unsigned int* out, unsigned int max,
                                           unsigned int& rootPos) {
  const unsigned int k = wrapped->GetBlocks(dest, out, max, rootPos);
  if (rootPos == kInvalidCluster) return k;
  // The root's destination clusters that hold no block of its own get
  // synthetic numbers from the root base on, one per cluster; the root's
  // chain is extended by them (GetNextBlock).
  const unsigned int d = wrapped->DestRootSize();
  const unsigned int end = std::min(k, rootPos + d);
  const bool fixedRoot = wrapped->GetRootIndex() == kFixedRoot;
  unsigned int synthetic = 0;
  unsigned int last = kInvalidCluster;
  for (unsigned int g = rootPos; g < end; g += unitsPerCluster) {
    if (fat_merge_cpp::IsBlock(out[g])) {
      last = out[g];
      continue;
    }
    if (!fixedRoot && synthetic != 0) ThrowInternal(COMMON_LOCATION, "Internal error: merged root grows too much");
    out[g] = rootBase + synthetic++;
    for (unsigned int j = 1; j < unitsPerCluster && g + j < end; ++j) out[g + j] = kNoCluster;
  }
  if (!fixedRoot && synthetic != 0) rootTail = last;
  rootPos = kInvalidCluster;
  return k;
}

unsigned int FATSecondProcessor::GetRootIndex() const {
  const unsigned int r = wrapped->GetRootIndex();
  return r == kFixedRoot ? rootBase : r;
}

unsigned int FATSecondProcessor::GetFirstBlockIndex(unsigned int block) const {
  if (unitsPerCluster == 1) return block;
  if (block < rootBase) return wrapped->GetFirstBlockIndex(block);
  return block - rootBase + wrapped->GetFirstBlockCount();
}

unsigned int FATSecondProcessor::DecodeFirstBlockIndex(unsigned int index) const {
  if (unitsPerCluster == 1) return index;
  const unsigned int w = wrapped->GetFirstBlockCount();
  if (index < w) return wrapped->DecodeFirstBlockIndex(index);
  return index - w + rootBase;
}

unsigned int FATSecondProcessor::GetNextBlock(unsigned int block) const {
  if (block >= rootBase) {
    const unsigned int w = wrapped->GetFirstBlockCount();
    return block + 1 - rootBase >= firstBlockCount - w ? kNoCluster : block + 1;
  }
  const unsigned int next = wrapped->GetNextBlock(block);
  // The cluster a grown root gets comes behind its chain.
  if (next == kNoCluster && block == rootTail) return rootBase;
  return next;
}

void FATSecondProcessor::ReadBlocks(void* buffer, unsigned int* entries, unsigned int count, unsigned int base,
                                    const BlockArray& blocks, unsigned int blockBase) {
  wrapped->ReadBlocks(buffer, entries, count, base, blocks, blockBase);
  const unsigned int root = base + GetRootIndex();
  for (unsigned int p = 0; p < count; p += unitsPerCluster) {
    if (entries[p] != root) continue;
    UpdateRootDirectory(reinterpret_cast<FATDirectoryEntry*>(static_cast<unsigned char*>(buffer) +
                                                             static_cast<std::size_t>(p) * unitBytes),
                        unitBytes / kDirEntryBytes * wrapped->DestRootSize());
    break;
  }
}

void FATSecondProcessor::UpdateRootDirectory(FATDirectoryEntry* entries, unsigned int count) {
  unsigned int n = 0;
  while (n < count && !entries[n].IsEnd()) ++n;
  if (n + 2 > count) ThrowInternal(COMMON_LOCATION, "Internal error: no space in merged directory");
  std::memmove(static_cast<void*>(entries + 2), entries, static_cast<std::size_t>(n) * sizeof *entries);
  FATDirectoryEntry dot;
  wrapped->InitDirEntry(dot);
  std::memcpy(dot.name, ".          ", 11);
  dot.attributes = FATDirectoryEntry::kDirectory;
  fat_merge_cpp::SetFirstCluster(dot, wrapped->GetRootReference());
  FATDirectoryEntry dotdot;
  wrapped->InitDirEntry(dotdot);
  std::memcpy(dotdot.name, "..         ", 11);
  dotdot.attributes = FATDirectoryEntry::kDirectory;
  entries[0] = dot;
  entries[1] = dotdot;
}

// --- Merge ---

FATMergeProcessor::FATMergeProcessor(FATProcessor* mainVol, FATProcessor* secondVol, const unsigned short* name)
    : mainVolume(mainVol) {
  auto wrapper = std::make_unique<FATSecondProcessor>(secondVol);
  secondWrapper = wrapper.get();
  main.reset(mainVol);
  second = std::move(wrapper);

  // The folder's name, without what FAT names cannot hold at their end.
  if (name != nullptr) {
    bool replaced[255] = {};
    unsigned int n = 0;
    for (; n < 255 && name[n] != 0; ++n) {
      replaced[n] = fat_merge_cpp::IsReplaced(name[n]);
      folderName[n] = replaced[n] ? u'_' : name[n];
    }
    unsigned int keep = 0;
    for (unsigned int i = 0; i < n; ++i)
      if (!replaced[i] && folderName[i] != u' ' && folderName[i] != u'.') keep = i + 1;
    if (keep == 0) {
      folderName[0] = u'_';
      keep = 1;
    }
    std::fill(folderName + keep, std::end(folderName), 0);
    folderLength = keep;
  } else {
    folderLength = 255;
  }

  // Room in the main root for the folder's entries.
  const unsigned int before = mainVolume->RealRootSize(1);
  const unsigned int used = mainVolume->GetRootEntriesUsed();
  const unsigned int n = std::min(255u, folderLength + 3 + fat_merge_cpp::Digits(used));
  mainVolume->SetRootEntriesUsed(used + (n + 25) / 13);
  const unsigned int after = mainVolume->RealRootSize(1);
  for (unsigned int k = 0; k < 8; ++k)
    requiredBlocks[k] = mainVolume->RequiredBlockCounts()[k] + secondWrapper->RequiredBlockCounts()[k] +
                        fat_merge_cpp::Share(after, k) - fat_merge_cpp::Share(before, k);

  CopyVolumeFrom(*mainVolume);
  const unsigned int a = mainVolume->GetBlockSectors(), b = secondWrapper->GetBlockSectors();
  const unsigned int u0 = std::min(a, b);
  if (u0 == 0) throw MergeImpossible(COMMON_LOCATION);
  blockSectors = u0;
  freeBlocks = a / u0 * mainVolume->FreeBlockCount() + b / u0 * secondWrapper->FreeBlockCount();
  badBlocks = a / u0 * mainVolume->BadBlockCount() + b / u0 * secondWrapper->BadBlockCount();
  blockCount = a / u0 * mainVolume->GetBlockCount() + b / u0 * secondWrapper->GetBlockCount();
  fsFlags |= secondWrapper->FlagWord();
  fileCount += secondWrapper->GetFileCount();
  directoryCount += secondWrapper->GetDirectoryCount();
  fileBytes += secondWrapper->GetFileBytes();
}

bool FATMergeProcessor::OnMergeDisk(const FATSourceProcessor* side) const {
  return disk != nullptr && side->GetDisk() == disk;
}

FATSourceProcessor* FATMergeProcessor::ChooseFirst() const {
  const bool secondFirst =
      OnMergeDisk(second.get()) && (!OnMergeDisk(main.get()) || secondWrapper->Volume()->GetFirstSector() <
                                                                     mainVolume->GetFirstSector());
  return secondFirst ? second.get() : main.get();
}

FATSourceProcessor* FATMergeProcessor::Later() const {
  return ChooseFirst() == main.get() ? second.get() : main.get();
}

void FATMergeProcessor::SetDestFS(const FATProcessor* dest) {
  disk = dest->GetDisk() != nullptr && dest->GetDisk() == secondWrapper->GetDisk() ? dest->GetDisk()
                                                                                     : mainVolume->GetDisk();
  const unsigned int destSpc = dest->GetBlockSectors();
  const unsigned int u = std::min(blockSectors, destSpc);
  if (u == 0 || destSpc % u != 0) throw ResizeImpossible(COMMON_LOCATION);
  unitBytes = u * sectorSize;
  unitsPerCluster = destSpc / u;
  if (!adapted) {
    const unsigned int a = std::min(unitsPerCluster, mainVolume->GetBlockSectors() / u);
    if (a > 1) main = std::make_unique<FATAdapterProcessor>(main.release(), a);
    const unsigned int b = std::min(unitsPerCluster, secondWrapper->GetBlockSectors() / u);
    if (b > 1) second = std::make_unique<FATAdapterProcessor>(second.release(), b);
    adapted = true;
  }
  main->SetDestFS(dest);
  second->SetDestFS(dest);
  offset = std::max(1u, main->GetUsedBlockCount());
}

void FATMergeProcessor::InitReverseFAT() {
  main->InitReverseFAT();
  second->InitReverseFAT();
  mainFirstBlocks = main->GetFirstBlockCount();
  firstBlockCount = mainFirstBlocks + second->GetFirstBlockCount();
}

unsigned int FATMergeProcessor::CheckRegion(unsigned long long sector, unsigned int count) const {
  unsigned int flags = 0;
  if (OnMergeDisk(main.get())) flags |= main->CheckRegion(sector, count);
  if (OnMergeDisk(second.get())) flags |= second->CheckRegion(sector, count);
  return flags;
}

void FATMergeProcessor::StartCoping(FATProcessor* dest) {
  main->StartCoping(OnMergeDisk(main.get()) ? dest : nullptr);
  second->StartCoping(OnMergeDisk(second.get()) ? dest : nullptr);
  current = ChooseFirst();
  copyState = 1;
}

unsigned long long FATMergeProcessor::GetSourceSector() const {
  if (current == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: source sector is undefined");
  return current->GetSourceSector();
}

unsigned int FATMergeProcessor::GetBlocks(FATProcessor* dest, unsigned int* out, unsigned int max,
                                          unsigned int& rootPos) {
  if (copyState == 1 && dest == nullptr) {
    current = ChooseFirst();
    copyState = 2;
  } else if (copyState == 2 && dest != nullptr) {
    ThrowInternal(COMMON_LOCATION, "Internal error: coping not restarted during merge");
  } else if (copyState != 1 && copyState != 2) {
    ThrowInternal(COMMON_LOCATION, "Internal error: coping not started during merge");
  }
  if (current == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: coping not started during merge");
  unsigned int k = current->GetBlocks(dest, out, max, rootPos);
  if (k == 0) {
    FATSourceProcessor* later = Later();
    if (current != later) {
      current = later;
      k = current->GetBlocks(dest, out, max, rootPos);
    }
  }
  if (current == second.get()) {
    for (unsigned int i = 0; i < k; ++i)
      if (out[i] != kNoCluster) out[i] += offset;
  }
  return k;
}

unsigned int FATMergeProcessor::GetFirstBlockIndex(unsigned int block) const {
  if (unitsPerCluster == 1) return block;
  if (block < offset) return main->GetFirstBlockIndex(block);
  return second->GetFirstBlockIndex(block - offset) + mainFirstBlocks;
}

unsigned int FATMergeProcessor::DecodeFirstBlockIndex(unsigned int index) const {
  if (unitsPerCluster == 1) return index;
  if (index < mainFirstBlocks) return main->DecodeFirstBlockIndex(index);
  return second->DecodeFirstBlockIndex(index - mainFirstBlocks) + offset;
}

unsigned int FATMergeProcessor::GetNextBlock(unsigned int block) const {
  if (block >= offset) {
    const unsigned int next = second->GetNextBlock(block - offset);
    return next == kNoCluster ? kNoCluster : next + offset;
  }
  return main->GetNextBlock(block);
}

unsigned int FATMergeProcessor::GetExactBlock(unsigned long long sector) {
  if (OnMergeDisk(main.get())) {
    const unsigned int b = main->GetExactBlock(sector);
    if (b != kInvalidCluster) return b;
  }
  if (OnMergeDisk(second.get())) {
    const unsigned int b = second->GetExactBlock(sector);
    if (b != kInvalidCluster) return b + offset;
  }
  return kInvalidCluster;
}

unsigned int FATMergeProcessor::GetAbsDataStart(unsigned int* out, unsigned int grid) const {
  const unsigned int n = main->GetAbsDataStart(out, grid);
  return n + second->GetAbsDataStart(out + n, grid);
}

void FATMergeProcessor::ReadBlocks(void* buffer, unsigned int* entries, unsigned int count, unsigned int base,
                                   const BlockArray& blocks, unsigned int blockBase) {
  if (base != 0 || blockBase != 0) ThrowInternal(COMMON_LOCATION, "Internal error: offset is not zero");
  FATProcessor* secondVolume = secondWrapper->Volume();
  if (secondVolume->GetRootReference() == 0) {
    const unsigned long long index =
        static_cast<unsigned long long>(second->GetFirstBlockIndex(second->GetRootIndex())) + mainFirstBlocks;
    const unsigned long long stored = index < blocks.Count() ? blocks.Get(index) : 0;
    if (stored < 3) ThrowInternal(COMMON_LOCATION, "Internal error: merged root not placed");
    secondVolume->SetRootReference(static_cast<unsigned int>(stored - 1));
  }
  auto* data = static_cast<unsigned char*>(buffer);
  const unsigned int q = unitsPerCluster;
  auto mainSide = [&](unsigned int e) { return e + 2u < offset + 2u; };
  unsigned int i = 0;
  while (i < count) {
    const bool fromMain = mainSide(entries[i]);
    unsigned int j = i + q;
    while (j < count) {
      const unsigned int e = entries[j];
      const bool more = fromMain ? mainSide(e) : (e == kNoCluster || (e >= offset && e != kFixedRoot));
      if (!more) break;
      j += q;
    }
    j = std::min(j, count);
    unsigned char* at = data + static_cast<std::size_t>(i) * unitBytes;
    if (fromMain) {
      main->ReadBlocks(at, entries + i, j - i, 0, blocks, 0);
      const unsigned int root = main->GetRootIndex();
      for (unsigned int p = i; p < j; p += q) {
        if (entries[p] != root) continue;
        UpdateRootDirectory(reinterpret_cast<FATDirectoryEntry*>(data + static_cast<std::size_t>(p) * unitBytes),
                            unitBytes / kDirEntryBytes * main->DestRootSize());
        break;
      }
    } else {
      second->ReadBlocks(at, entries + i, j - i, offset, blocks, mainFirstBlocks);
    }
    i = j;
  }
}

void FATMergeProcessor::GenerateUniqueName(const FATDirectoryEntry* entries, unsigned int count) {
  std::vector<unsigned short> upper(65536);
  InitUpperCaseTable(upper.data());
  const std::u16string original(reinterpret_cast<const char16_t*>(folderName), folderLength);
  std::u16string candidate = original;
  auto same = [&](const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (upper[static_cast<unsigned short>(a[i])] != upper[static_cast<unsigned short>(b[i])]) return false;
    return true;
  };
  auto clashes = [&]() {
    for (unsigned int i = 0; i < count; ++i) {
      const FATDirectoryEntry& e = entries[i];
      if (e.IsEnd()) break;
      if (e.IsDeleted() || e.IsLongName() || e.IsLabel()) continue;
      // Its long name, from the entries right before it.
      std::u16string longName;
      for (unsigned int back = 1; back <= 20 && back <= i; ++back) {
        const FATDirectoryEntry& l = entries[i - back];
        if (!l.IsLongName()) break;
        bool ended = false;
        for (unsigned int k = 0; k < kLFNUnitsPerEntry; ++k) {
          const unsigned short u = GetLFNUnit(l, k);
          if (u == 0) ended = true;
          if (!ended) longName.push_back(static_cast<char16_t>(u));
        }
        if ((l.name[0] & kLFNLast) != 0 || ended) break;
      }
      if (!longName.empty() && same(longName, candidate)) return true;
      bool ascii = true;
      for (unsigned char c : e.name) ascii = ascii && c < 0x80;
      if (!ascii) continue;
      char text[13];
      ShortNameText(e, text);
      const std::u16string shortName(text, text + std::strlen(text));
      if (same(shortName, candidate)) return true;
    }
    return false;
  };
  for (unsigned int a = 1; clashes(); ) {
    ++a;
    const std::string digits = std::to_string(a).insert(0, " (") + ')';
    const std::u16string suffix(digits.begin(), digits.end());
    candidate = original.substr(0, 255 - suffix.size());
    while (!candidate.empty() && (candidate.back() == u' ' || candidate.back() == u'.')) candidate.pop_back();
    if (candidate.empty()) candidate.assign(1, u'_');
    candidate.append(suffix);
  }
  std::fill(std::begin(folderName), std::end(folderName), 0);
  std::copy(candidate.begin(), candidate.end(), folderName);
  folderLength = static_cast<unsigned int>(candidate.size());
}

FATShortName ShortName(const unsigned short* name) {
  FATShortName out;
  std::memset(out.name, ' ', sizeof out.name);
  unsigned int length = 0;
  while (name[length] != 0) ++length;
  // The extension starts at the last dot, unless only spaces and dots come
  // before it.
  unsigned int dot = length;
  for (unsigned int i = length; i-- > 0;) {
    if (name[i] != u'.') continue;
    bool onlyFiller = true;
    for (unsigned int k = 0; k < i && onlyFiller; ++k) onlyFiller = name[k] == u' ' || name[k] == u'.';
    if (!onlyFiller) dot = i;
    break;
  }
  unsigned int pos = 0;
  bool inExtension = false;
  bool any = false;
  for (unsigned int i = 0; i < length; ++i) {
    const unsigned short u = name[i];
    if (i == dot) {
      if (pos == 0) {
        out.name[0] = '_';
        out.lossless = false;
      }
      pos = 8;
      inExtension = true;
      continue;
    }
    unsigned char c = 0;
    if (u >= 0x80) {
      c = '_';
      out.lossless = false;
    } else if (u == '+' || u == ',' || u == ';' || u == '=' || u == '[' || u == ']') {
      c = '_';
      out.lossless = false;
    } else if (u == ' ' || u == '.') {
      out.lossless = false;
      continue;
    } else {
      c = static_cast<unsigned char>(u);
    }
    if (pos >= (inExtension ? 11u : 8u)) {
      out.lossless = false;
      continue;
    }
    out.name[pos++] = c;
    any = true;
  }
  if (!any && out.name[0] == ' ') {
    out.name[0] = '_';
    out.lossless = false;
  }
  out.needsLongName = !out.lossless;
  for (unsigned char& c : out.name) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<unsigned char>(c - 'a' + 'A');
      out.needsLongName = true;
    }
  }
  return out;
}

void FATMergeProcessor::UpdateRootDirectory(FATDirectoryEntry* entries, unsigned int count) {
  GenerateUniqueName(entries, count);
  FATShortName sn = ShortName(folderName);
  if (!sn.lossless) {
    unsigned int b = 8;
    while (b > 0 && sn.name[b - 1] == ' ') --b;
    const unsigned char base[8] = {sn.name[0], sn.name[1], sn.name[2], sn.name[3],
                                   sn.name[4], sn.name[5], sn.name[6], sn.name[7]};
    for (unsigned int t = 1;; ++t) {
      const std::string tail = std::to_string(t).insert(0, 1, '~');
      if (tail.size() > 8) ThrowInternal(COMMON_LOCATION, "Internal error: no space in root directory");
      b = std::min(static_cast<unsigned int>(8 - tail.size()), b);
      std::memcpy(sn.name, base, 8);
      std::memcpy(sn.name + b, tail.data(), tail.size());
      bool taken = false;
      for (unsigned int i = 0; i < count && !entries[i].IsEnd() && !taken; ++i)
        taken = (entries[i].attributes & FATDirectoryEntry::kVolumeLabel) == 0 &&
                std::memcmp(entries[i].name, sn.name, 11) == 0;
      if (!taken) break;
    }
  }
  unsigned int n = 0;
  if (sn.needsLongName && folderLength != 0) {
    unsigned int padded = folderLength;
    if (padded % 13 != 0) {
      folderName[padded++] = 0x0000;
      while (padded % 13 != 0) folderName[padded++] = 0xFFFF;
    }
    n = padded / 13;
  }
  unsigned int j = 0;
  while (j < count && !entries[j].IsEnd()) ++j;
  if (j + n + 1 > count) ThrowInternal(COMMON_LOCATION, "Internal error: no space in root directory");
  const unsigned char checksum = LFNChecksum(sn.name);
  for (unsigned int i = 1; i <= n; ++i) {
    FATDirectoryEntry& l = entries[j + n - i];
    std::memset(static_cast<void*>(&l), 0, sizeof l);
    l.name[0] = static_cast<unsigned char>(i == n ? i | kLFNLast : i);
    l.attributes = FATDirectoryEntry::kLongName;
    l.creationHundredths = checksum;  // the long-name checksum's place
    for (unsigned int k = 0; k < kLFNUnitsPerEntry; ++k)
      SetLFNUnit(l, k, folderName[(i - 1) * kLFNUnitsPerEntry + k]);
  }
  FATDirectoryEntry& s = entries[j + n];
  mainVolume->InitDirEntry(s);
  std::memcpy(s.name, sn.name, 11);
  s.attributes = FATDirectoryEntry::kDirectory;
  fat_merge_cpp::SetFirstCluster(s, secondWrapper->Volume()->GetRootReference());
  // Restore the name after the padding written behind it.
  std::fill(folderName + folderLength, std::end(folderName), 0);
}

}  // namespace resizer
