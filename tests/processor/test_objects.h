#pragma once

// Small interfaces and counting objects shared by the object-model tests.

#include <atomic>

#include "processor/interface.h"
#include "processor/refs.h"

namespace ProcessorTest {

class IShape : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("ProcessorTest::IShape", 0x51a70010);
  virtual int Sides() const = 0;
};

class ISquare : public virtual IShape {
 public:
  PROCESSOR_INTERFACE("ProcessorTest::ISquare", 0x51a70020, IShape);
  virtual int Edge() const = 0;
};

class IColored : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("ProcessorTest::IColored", 0x51a70030);
  virtual int Color() const = 0;
};

// Counts constructions and destructions of every instance.
struct Counts {
  std::atomic<int> constructed{0};
  std::atomic<int> destroyed{0};
  int Alive() const { return constructed.load() - destroyed.load(); }
};

class Square : public Processor::InterfaceImpl<Square, ISquare, IColored> {
 public:
  Square(Counts& counts, int edge) : m_counts(counts), m_edge(edge) { ++m_counts.constructed; }
  ~Square() override { ++m_counts.destroyed; }
  int Sides() const override { return 4; }
  int Edge() const override { return m_edge; }
  int Color() const override { return 7; }

 private:
  Counts& m_counts;
  int m_edge;
};

}  // namespace ProcessorTest
