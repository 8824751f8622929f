// Member operations bound as plain function pointers through the fixed
// trampolines: each pointer reaches its own object, a member bound twice
// gives one pointer, the table runs out at its size and frees its slots
// with the wrapper, and no code is ever made at run time.

#include "processor/callback_wrapper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace callback_wrapper_test {

struct Counter {
  int hits = 0;
  int last = 0;
  void Add(int value) {
    ++hits;
    last += value;
  }
  void Sub(int value) {
    ++hits;
    last -= value;
  }
  int Twice(int value) { return 2 * value + hits; }
  // Distinct members of one signature, to fill one wrapper.
  template <int K>
  void Mark(int value) {
    last = K * 1000 + value;
  }
};

using Wrapper = Processor::CallbackWrapper<Counter, 32>;
using Table = Processor::CallbackWrapperDetail::Table<Counter, 32, void, int>;

template <int... K>
std::vector<void (*)(int)> BindMarks(Wrapper& wrapper, std::integer_sequence<int, K...>) {
  return {wrapper.Bind(&Counter::Mark<K>)...};
}

TEST(CallbackWrapper, EachPointerCallsItsOwnObjectAndAMemberBoundTwiceGivesOnePointer) {
  Counter a;
  Counter b;
  Wrapper forA(&a);
  Wrapper forB(&b);
  void (*addA)(int) = forA.Bind(&Counter::Add);
  void (*addB)(int) = forB.Bind(&Counter::Add);
  void (*subA)(int) = forA.Bind(&Counter::Sub);
  int (*twiceA)(int) = forA.Bind(&Counter::Twice);
  ASSERT_NE(addA, nullptr);
  ASSERT_NE(addB, nullptr);
  ASSERT_NE(subA, nullptr);
  ASSERT_NE(twiceA, nullptr);
  EXPECT_NE(addA, addB);
  EXPECT_NE(addA, subA);
  // The second binding of a member reuses the first.
  EXPECT_EQ(forA.Bind(&Counter::Add), addA);
  EXPECT_EQ(forA.Count(), 3u);

  addA(5);
  addB(7);
  subA(2);
  EXPECT_EQ(a.hits, 2);
  EXPECT_EQ(a.last, 3);
  EXPECT_EQ(b.hits, 1);
  EXPECT_EQ(b.last, 7);
  // Results come back through the trampoline.
  EXPECT_EQ(twiceA(10), 22);
}

TEST(CallbackWrapper, TheThirtyThirdBindingGivesNoneAndAWrapperGoneFreesItsSlots) {
  const std::size_t before = Table::Used();
  {
    // One wrapper: 32 distinct members, then a 33rd.
    Counter c;
    Wrapper wrapper(&c);
    const std::vector<void (*)(int)> marks = BindMarks(wrapper, std::make_integer_sequence<int, 32>());
    for (void (*mark)(int) : marks) EXPECT_NE(mark, nullptr);
    EXPECT_EQ(wrapper.Bind(&Counter::Mark<32>), nullptr);
    // Those bound still answer, and still reach their own members.
    EXPECT_EQ(wrapper.Bind(&Counter::Mark<7>), marks[7]);
    marks[31](4);
    EXPECT_EQ(c.last, 31004);
  }
  EXPECT_EQ(Table::Used(), before);

  // Many objects: the signature's table holds 32 bindings in the process.
  std::vector<Counter> counters(33);
  std::vector<std::unique_ptr<Wrapper>> wrappers;
  std::vector<void (*)(int)> adds;
  for (std::size_t i = 0; i < 32 - before; ++i) {
    wrappers.push_back(std::make_unique<Wrapper>(&counters[i]));
    adds.push_back(wrappers.back()->Bind(&Counter::Add));
    ASSERT_NE(adds.back(), nullptr) << i;
  }
  Wrapper last(&counters[32]);
  EXPECT_EQ(last.Bind(&Counter::Add), nullptr);
  EXPECT_EQ(last.Count(), 0u);
  // A wrapper gone frees its slot for the next binding, which reaches its
  // own object.
  wrappers.front().reset();
  void (*lastAdd)(int) = last.Bind(&Counter::Add);
  ASSERT_NE(lastAdd, nullptr);
  lastAdd(9);
  EXPECT_EQ(counters[32].last, 9);
  EXPECT_EQ(counters[0].hits, 0);
  adds.back()(1);
  EXPECT_EQ(counters[31 - before].last, 1);
}

// The trampolines are compiled in: binding maps no memory that is both
// writable and executable.
TEST(CallbackWrapper, BindingLeavesNoWritableAndExecutableMapping) {
  Counter c;
  Wrapper wrapper(&c);
  void (*add)(int) = wrapper.Bind(&Counter::Add);
  ASSERT_NE(add, nullptr);
  add(1);
  std::ifstream maps("/proc/self/maps");
  ASSERT_TRUE(maps.good());
  std::string line;
  std::vector<std::string> writableExecutable;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    if (permissions.size() >= 3 && permissions[1] == 'w' && permissions[2] == 'x') writableExecutable.push_back(line);
  }
  EXPECT_TRUE(writableExecutable.empty()) << writableExecutable.front();
}

}  // namespace callback_wrapper_test
