#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/auto_ptr_array.h"
#include "common/byte_array_allocator.h"
#include "common/noncopyable.h"
#include "common/set.h"
#include "common/tree.h"

namespace containers_test {

static_assert(!std::is_copy_constructible_v<Common::NonCopyable>);
static_assert(!std::is_copy_assignable_v<Common::NonCopyable>);
static_assert(std::has_virtual_destructor_v<Common::NonCopyable>);
static_assert(std::is_same_v<Common::auto_ptr_array<unsigned char>, std::unique_ptr<unsigned char[]>>);

// A caller-allocated tree item, like the pending inodes of an ext scan.
struct ContainersTestItem : Common::TreeNode {
  int key = 0;
  int serial = 0;  // insertion order, to tell equal keys apart
  bool linked = false;
};

struct ContainersTestCompare {
  bool operator()(const ContainersTestItem& a, const ContainersTestItem& b) const { return a.key < b.key; }
  bool operator()(const ContainersTestItem& a, int key) const { return a.key < key; }
  bool operator()(int key, const ContainersTestItem& a) const { return key < a.key; }
};

using TestTree = Common::Tree<ContainersTestItem, ContainersTestCompare>;
using Model = std::set<std::pair<int, int>>;  // (key, serial): equal keys in insertion order

void ExpectSameOrder(const TestTree& tree, const Model& model) {
  ASSERT_TRUE(tree.Verify());
  ASSERT_EQ(tree.Size(), model.size());
  auto it = model.begin();
  for (ContainersTestItem* node = tree.Begin(); node; node = TestTree::Next(node), ++it) {
    ASSERT_NE(it, model.end());
    ASSERT_EQ(std::make_pair(node->key, node->serial), *it);
  }
  ASSERT_EQ(it, model.end());
  auto rit = model.rbegin();
  for (ContainersTestItem* node = tree.Last(); node; node = TestTree::Prev(node), ++rit) {
    ASSERT_EQ(std::make_pair(node->key, node->serial), *rit);
  }
}

TEST(Tree, MatchesMultisetUnderRandomOperations) {
  constexpr int kItems = 3000;
  constexpr int kKeys = 800;  // many equal keys
  std::unique_ptr<ContainersTestItem[]> items(new ContainersTestItem[kItems]);
  std::vector<ContainersTestItem*> linked;  // in the tree, in no order
  std::vector<ContainersTestItem*> spare;
  for (int i = 0; i < kItems; ++i) spare.push_back(&items[i]);

  TestTree tree;
  Model model;
  std::mt19937 rng(2024);
  int serial = 0;
  for (int op = 0; op < 100000; ++op) {
    const unsigned what = rng() % 10;
    if (what < 4 && !spare.empty()) {
      ContainersTestItem* item = spare.back();
      spare.pop_back();
      item->key = static_cast<int>(rng() % kKeys);
      item->serial = ++serial;
      if (what == 0) {
        bool inserted = false;
        ContainersTestItem* present = tree.InsertUnique(item, inserted);
        auto equal = model.lower_bound({item->key, 0});
        const bool hadEqual = equal != model.end() && equal->first == item->key;
        ASSERT_EQ(inserted, !hadEqual);
        if (!inserted) {
          ASSERT_EQ(present->key, item->key);
          ASSERT_EQ(present->serial, equal->second);  // the first equal one
          spare.push_back(item);
          continue;
        }
        ASSERT_EQ(present, item);
      } else {
        tree.Insert(item);
      }
      model.insert({item->key, item->serial});
      linked.push_back(item);
    } else if (what < 7 && !linked.empty()) {
      const std::size_t pick = rng() % linked.size();
      ContainersTestItem* item = linked[pick];
      linked[pick] = linked.back();
      linked.pop_back();
      tree.Erase(item);
      model.erase({item->key, item->serial});
      spare.push_back(item);
    } else {
      const int key = static_cast<int>(rng() % (kKeys + 2)) - 1;
      auto lower = model.lower_bound({key, 0});
      ContainersTestItem* lb = tree.LowerBound(key);
      ContainersTestItem* found = tree.Find(key);
      ContainersTestItem* ub = tree.UpperBound(key);
      auto upper = model.lower_bound({key + 1, 0});
      if (lower == model.end()) {
        ASSERT_EQ(lb, nullptr);
      } else {
        ASSERT_NE(lb, nullptr);
        ASSERT_EQ(std::make_pair(lb->key, lb->serial), *lower);
      }
      if (lower != model.end() && lower->first == key) {
        ASSERT_EQ(found, lb);
      } else {
        ASSERT_EQ(found, nullptr);
      }
      if (upper == model.end()) {
        ASSERT_EQ(ub, nullptr);
      } else {
        ASSERT_NE(ub, nullptr);
        ASSERT_EQ(std::make_pair(ub->key, ub->serial), *upper);
      }
    }
    if (op % 5000 == 0) ExpectSameOrder(tree, model);
  }
  ExpectSameOrder(tree, model);

  // Erase unlinks without freeing: an erased node can go in again.
  ContainersTestItem* first = tree.Begin();
  ASSERT_NE(first, nullptr);
  tree.Erase(first);
  tree.Insert(first);
  EXPECT_TRUE(tree.Verify());
  EXPECT_EQ(tree.Size(), model.size());

  tree.Clear();
  EXPECT_TRUE(tree.Empty());
  EXPECT_EQ(tree.Begin(), nullptr);
  EXPECT_EQ(tree.Find(0), nullptr);
}

// Monotone runs are the classic worst case for an unbalanced tree.
TEST(Tree, StaysBalancedOnSortedInsertAndErase) {
  constexpr int kItems = 20000;
  std::unique_ptr<ContainersTestItem[]> items(new ContainersTestItem[kItems]);
  TestTree tree;
  for (int i = 0; i < kItems; ++i) {
    items[i].key = i;
    tree.Insert(&items[i]);
  }
  ASSERT_TRUE(tree.Verify());
  for (int i = 0; i < kItems; i += 2) tree.Erase(&items[i]);
  ASSERT_TRUE(tree.Verify());
  EXPECT_EQ(tree.Size(), static_cast<std::size_t>(kItems / 2));
  EXPECT_EQ(tree.Begin()->key, 1);
  EXPECT_EQ(tree.LowerBound(100)->key, 101);
  EXPECT_EQ(tree.Find(100), nullptr);
}

TEST(Set, MatchesStdSetWithStableItemAddresses) {
  Common::Set<unsigned, std::less<unsigned>> set;
  std::set<unsigned> model;
  std::map<unsigned, const unsigned*> address;  // where each live item was placed
  std::mt19937 rng(77);
  constexpr unsigned kKeys = 6000;  // more live items than one block holds
  for (int op = 0; op < 100000; ++op) {
    const unsigned key = rng() % kKeys;
    const unsigned what = rng() % 10;
    if (what < 5) {
      bool inserted = false;
      auto* node = set.Insert(key, inserted);
      ASSERT_NE(node, nullptr);
      ASSERT_EQ(node->GetItem(), key);
      ASSERT_EQ(inserted, model.insert(key).second);
      if (inserted) {
        address[key] = &node->GetItem();
      } else {
        ASSERT_EQ(&node->GetItem(), address[key]);  // the item already present
      }
    } else if (what < 8) {
      const bool erased = set.Erase(key);
      ASSERT_EQ(erased, model.erase(key) == 1);
      address.erase(key);
    } else {
      auto* node = set.Find(key);
      if (model.count(key)) {
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(&node->GetItem(), address[key]);
      } else {
        ASSERT_EQ(node, nullptr);
      }
      auto* lb = set.LowerBound(key);
      auto mlb = model.lower_bound(key);
      ASSERT_EQ(lb == nullptr, mlb == model.end());
      if (lb) {
        ASSERT_EQ(lb->GetItem(), *mlb);
      }
    }
  }
  ASSERT_TRUE(set.Verify());
  ASSERT_EQ(set.Size(), model.size());
  auto it = model.begin();
  for (auto* node = set.Begin(); node; node = set.Next(node), ++it) {
    ASSERT_EQ(node->GetItem(), *it);
    ASSERT_EQ(&node->GetItem(), address[*it]);
  }
  set.Clear();
  EXPECT_TRUE(set.Empty());
  bool inserted = false;
  EXPECT_EQ(set.Insert(5u, inserted)->GetItem(), 5u);
  EXPECT_TRUE(inserted);
}

// Digests ordered as bytes, found by a plain byte key; items own memory, so
// the pool must construct and destroy them (ASan checks the rest).
struct ContainersTestDigest {
  unsigned char bytes[16];
  std::vector<int> owners;
};
struct ContainersTestDigestCompare {
  bool operator()(const ContainersTestDigest& a, const ContainersTestDigest& b) const {
    return std::memcmp(a.bytes, b.bytes, 16) < 0;
  }
  bool operator()(const ContainersTestDigest& a, const unsigned char* b) const {
    return std::memcmp(a.bytes, b, 16) < 0;
  }
  bool operator()(const unsigned char* a, const ContainersTestDigest& b) const {
    return std::memcmp(a, b.bytes, 16) < 0;
  }
};

TEST(Set, DigestItemsInByteOrder) {
  Common::Set<ContainersTestDigest, ContainersTestDigestCompare> set;
  std::mt19937 rng(5);
  std::vector<std::vector<unsigned char>> keys;
  for (int i = 0; i < 3000; ++i) {
    ContainersTestDigest d;
    for (auto& b : d.bytes) b = static_cast<unsigned char>(rng() % 4);  // collisions happen
    d.owners.assign(3, i);
    bool inserted = false;
    set.Insert(d, inserted);
    if (inserted) keys.emplace_back(d.bytes, d.bytes + 16);
  }
  EXPECT_EQ(set.Size(), keys.size());
  // Every key is 16 bytes: their byte order.
  std::sort(keys.begin(), keys.end(), [](const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    return std::memcmp(a.data(), b.data(), 16) < 0;
  });
  std::size_t i = 0;
  for (auto* node = set.Begin(); node; node = set.Next(node), ++i) {
    ASSERT_EQ(0, std::memcmp(node->GetItem().bytes, keys[i].data(), 16));
  }
  ASSERT_NE(set.Find(keys[10].data()), nullptr);
  EXPECT_TRUE(set.Erase(keys[10].data()));
  EXPECT_EQ(set.Find(keys[10].data()), nullptr);
}

TEST(SizedByteArrayAllocator, CapacityClassesAndLimits) {
  auto alloc = StorageServer::CreateSizedByteArrayAllocator(2);
  // New arrays: rounded up to a multiple of 8, at least 4,096 bytes.
  const struct {
    unsigned long asked, capacity;
  } sizes[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 4104}, {10000, 10000}, {10001, 10008}};
  for (const auto& row : sizes) {
    unsigned long size = row.asked;
    auto array = alloc->Allocate(size);
    ASSERT_TRUE(array);
    EXPECT_EQ(size, row.capacity) << row.asked;
    array[size - 1] = 1;  // the whole capacity is usable (ASan)
  }

  // A released small array comes back for any small request, with its
  // capacity; a large one only for requests it can hold.
  unsigned long size = 100;
  auto small = alloc->Allocate(size);
  unsigned char* const smallPtr = small.get();
  alloc->Release(std::move(small), size);
  size = 10;
  auto again = alloc->Allocate(size);
  EXPECT_EQ(again.get(), smallPtr);
  EXPECT_EQ(size, 4096u);

  size = 20000;
  auto large = alloc->Allocate(size);
  unsigned char* const largePtr = large.get();
  alloc->Release(std::move(large), size);
  size = 30000;
  auto bigger = alloc->Allocate(size);  // too large for the cached one
  EXPECT_NE(bigger.get(), largePtr);
  EXPECT_EQ(size, 30000u);
  size = 5000;
  auto fits = alloc->Allocate(size);
  EXPECT_EQ(fits.get(), largePtr);
  EXPECT_EQ(size, 20000u);
  // The classes are apart: a large cached array never serves a small request.
  alloc->Release(std::move(fits), 20000);
  size = 100;
  auto smallAgain = alloc->Allocate(size);
  EXPECT_NE(smallAgain.get(), largePtr);
  EXPECT_EQ(size, 4096u);
}

TEST(SizedByteArrayAllocator, KeepsAtMostTheLimitPerClass) {
  for (unsigned long limit : {1ul, 3ul, 0ul}) {
    const unsigned long effective = limit ? limit : 256;
    auto alloc = StorageServer::CreateSizedByteArrayAllocator(limit);
    std::vector<Common::auto_ptr_array<unsigned char>> held;
    std::vector<unsigned char*> released;
    for (unsigned long i = 0; i < effective + 1; ++i) {
      unsigned long size = 64;
      held.push_back(alloc->Allocate(size));
    }
    for (auto& array : held) {
      released.push_back(array.get());
      alloc->Release(std::move(array), 4096);  // the last one finds the class full
    }
    held.clear();
    // The cached arrays come back, newest first; the array released into the
    // full class is not among them.
    for (unsigned long i = 0; i < effective; ++i) {
      unsigned long size = 64;
      held.push_back(alloc->Allocate(size));
      EXPECT_EQ(held.back().get(), released[effective - 1 - i]) << "limit " << limit << " #" << i;
    }
  }
}

TEST(SizedByteArrayAllocator, ThreadsShareOnePool) {
  auto alloc = StorageServer::CreateSizedByteArrayAllocator(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&alloc, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 2000; ++i) {
        unsigned long size = 1 + rng() % 9000;
        const unsigned long asked = size;
        auto array = alloc->Allocate(size);
        ASSERT_GE(size, asked);
        std::memset(array.get(), t, size);
        alloc->Release(std::move(array), size);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
