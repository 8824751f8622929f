#pragma once

// An element that records its constructions and destructions, so tests can
// tell which values were destroyed and how often. It has a virtual member, so
// the containers must relocate it by its move constructor, never as bytes.

#include <map>
#include <vector>

namespace ContainersTest {

struct Counted {
  // Destructions of live values by id; moved-from shells have id -1.
  static std::map<int, int>& Destroyed() {
    static std::map<int, int> destroyed;
    return destroyed;
  }
  // Ids of live values in the order they were destroyed.
  static std::vector<int>& Order() {
    static std::vector<int> order;
    return order;
  }
  static void Reset() {
    Destroyed().clear();
    Order().clear();
  }
  static int& Live() {
    static int live = 0;
    return live;
  }

  Counted() { ++Live(); }
  explicit Counted(int v) : id(v) { ++Live(); }
  Counted(const Counted& o) : id(o.id) { ++Live(); }
  Counted(Counted&& o) noexcept : id(o.id) {
    o.id = -1;
    ++Live();
  }
  Counted& operator=(const Counted& o) = default;
  Counted& operator=(Counted&& o) noexcept {
    id = o.id;
    o.id = -1;
    return *this;
  }
  virtual ~Counted() {
    if (id >= 0) {
      ++Destroyed()[id];
      Order().push_back(id);
    }
    --Live();
  }
  virtual int Value() const { return id; }

  int id = -1;
};

}  // namespace ContainersTest
