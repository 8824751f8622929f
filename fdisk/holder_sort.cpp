#include "fdisk/holder_sort.h"

#include <memory>

#include "fdisk/computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/stddisk.h"

namespace holder_sort_cpp { namespace {

std::unique_ptr<sort_result> g_result;
const sort_params* g_params = nullptr;

bool Less(unsigned long long a, unsigned long long b, bool descending) { return descending ? a > b : a < b; }

// The key-1 value of a partition, or false when it has none.
bool Value(const holder* h, const sort_params& p, unsigned int& value) {
  if (p.byNumber) {
    value = h->GetNumber(static_cast<number_order>(p.numberOrder));
    return value != kNoNumber;
  }
  const char letter = h->GetLetter(static_cast<letter_order>(p.letterOrder));
  value = static_cast<unsigned char>(letter);
  return letter >= 'C' && letter <= 'Z';
}

bool GoesBefore(const holder* h, const holder* c, const sort_params& p) {
  const bool desc = p.descending;
  switch (p.sortKey) {
    case 1: {
      if (h->IsPartition() && !c->IsPartition()) return true;
      if (h->IsPartition() && c->IsPartition()) {
        unsigned int hv = 0;
        unsigned int cv = 0;
        const bool hasC = Value(c, p, cv);
        const bool hasH = Value(h, p, hv);
        if (!hasC) return true;
        if (hasH && Less(hv, cv, desc)) return true;
      }
      if (h->IsTable()) return !c->IsPartition();
      return c->IsFree();
    }
    case 2:
      if (c->IsFree()) return true;
      return !h->IsFree() && Less(h->GetOrderNumber(), c->GetOrderNumber(), desc);
    case 3:
      return Less(h->GetStart(), c->GetStart(), desc);
    case 4:
      if (h->GetSize() != c->GetSize()) return Less(h->GetSize(), c->GetSize(), desc);
      return Less(h->GetStart(), c->GetStart(), desc);
    default:
      return false;
  }
}

void Insert(holder*& head, holder* h, const sort_params& p) {
  holder* prev = nullptr;
  for (holder* c = head; c; prev = c, c = c->GetSortLink()) {
    if (c->GetDisk() != h->GetDisk() || !GoesBefore(h, c, p)) continue;
    h->SetSortLink(c);
    if (prev) {
      prev->SetSortLink(h);
    } else {
      head = h;
    }
    return;
  }
  h->SetSortLink(nullptr);
  if (prev) {
    prev->SetSortLink(h);
  } else {
    head = h;
  }
}

} }  // namespace holder_sort_cpp

void sort_params::Init() {
  includeSkipping = false;
  excludeFree = false;
  descending = false;
  byNumber = false;
  diskId = 0;
  letterOrder = 8;
  numberOrder = 0;
  sortKey = 3;
}

void CreateHolderSorting(sort_result& result, const sort_params& params) {
  da_computer* computerFilter = params.computerId ? GetComputerById(params.computerId) : nullptr;
  stddisk* diskFilter = GetDiskById(params.diskId);
  holder* head = nullptr;
  unsigned int count = 0;
  for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr)) {
    stddisk* disk = h->GetDisk();
    da_computer* computer = disk ? disk->GetComputer() : nullptr;
    if (!computer) continue;
    if ((diskFilter && disk != diskFilter) || (computerFilter && computer != computerFilter)) continue;
    if (!params.includeSkipping && h->GetFlags() == 0 && h->SkipSorting() && computer->IsPlain()) continue;
    if (params.excludeFree && h->IsFree()) continue;
    if (params.sortKey >= 1 && params.sortKey <= 4) holder_sort_cpp::Insert(head, h, params);
    ++count;
  }
  result.head = head;
  result.count = count;
}

void RefreshHolderSorting() {
  if (!holder_sort_cpp::g_params) return;
  CreateHolderSorting(GetHolderSortResult(), *holder_sort_cpp::g_params);
}

sort_result& GetHolderSortResult() {
  if (!holder_sort_cpp::g_result) holder_sort_cpp::g_result = std::make_unique<sort_result>();
  return *holder_sort_cpp::g_result;
}

void DeleteHolderSortResult() { holder_sort_cpp::g_result.reset(); }
void SetHolderSortParams(const sort_params* params) { holder_sort_cpp::g_params = params; }
const sort_params* GetHolderSortParams() { return holder_sort_cpp::g_params; }
