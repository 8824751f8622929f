// Where a chunk's position goes: items, variables, the shift map, events.

#include "archive/offset_setter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "archive/shift_map.h"
#include "common/sync.h"

namespace offset_setter_test {

class Item : public Archive::OffsetReceiver {
 public:
  void IncreaseOffset(long long delta) override {
    offset += delta;
    calls.push_back(delta);
  }
  long long offset = 0;
  std::vector<long long> calls;
};

TEST(OffsetSetter, EachFormServesItsReceiversAndTheEventLast) {
  // A target holding 100 and a position of 25: 125, added not stored.
  long long target = 100;
  ::Event event(true, false);
  Archive::OffsetSetter(&target, &event).Add(25);
  EXPECT_EQ(target, 125);
  EXPECT_TRUE(event.Wait(0));

  // Unarmed setters.
  EXPECT_FALSE(static_cast<bool>(Archive::OffsetSetter()));
  ::Event alone(true, false);
  const Archive::OffsetSetter eventOnly(static_cast<long long*>(nullptr), &alone);
  EXPECT_FALSE(static_cast<bool>(eventOnly));
  eventOnly.Add(7);
  EXPECT_TRUE(alone.Wait(0));
  Archive::OffsetSetter().Add(7);  // does nothing

  // An item and an event: the offset grows, then the event is set.
  auto item = std::make_shared<Item>();
  item->offset = 1000;
  ::Event itemEvent(true, false);
  const Archive::OffsetSetter overItem(item, &itemEvent);
  EXPECT_TRUE(static_cast<bool>(overItem));
  overItem.Add(234);
  EXPECT_EQ(item->offset, 1234);
  EXPECT_TRUE(itemEvent.Wait(0));
  // Copies share the item.
  const Archive::OffsetSetter copy = overItem;
  copy.Add(0);
  EXPECT_EQ(item->calls, (std::vector<long long>{234, 0}));

  // The shift map records the target's new value under the old position.
  Archive::ShiftMap map;
  long long moved = 4096;
  Archive::OffsetSetter(&moved, &map, 777, nullptr).Add(10);
  long long found = 0;
  EXPECT_TRUE(map.Find(777, found));
  EXPECT_EQ(found, 4106);
  EXPECT_FALSE(map.Find(778, found));
}

TEST(OffsetSetter, DeliveryOnAnotherThreadIsSeenAfterTheEvent) {
  // The asynchronous writer delivers on its output thread while the
  // producer waits for the event; the map takes inserts from many threads.
  Archive::ShiftMap map;
  std::vector<long long> targets(64, 0);
  std::vector<std::unique_ptr<::Event>> events;
  for (std::size_t i = 0; i < targets.size(); ++i) events.push_back(std::make_unique<::Event>(true, false));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < targets.size(); i += 4)
        Archive::OffsetSetter(&targets[i], &map, static_cast<long long>(i), events[i].get())
            .Add(static_cast<long long>(i * 100));
    });
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    events[i]->Wait();
    EXPECT_EQ(targets[i], static_cast<long long>(i * 100));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(map.Size(), targets.size());
}

}  // namespace
