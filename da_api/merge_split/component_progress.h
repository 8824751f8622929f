#pragma once

// One progress value for a commit made of steps of very different kinds
// (moving files, resizing, a final layout change). Each step opens a
// component with a weight, reports its own (done, total) pairs to it and
// closes it; the combined value never decreases and ends at 0x7FFFFFFF.
//
// Every new total rescales what is left of the range over all outstanding
// work, so a component of weight w that then runs to its end covers w of the
// remaining span when it is the only one outstanding.

#include <list>
#include <memory>

#include "da_api/da_callbacks.h"

namespace parter_operation {

struct SimpleComponent {
  unsigned long long done = 0;
  unsigned long long total = 0;
  double weight = 0.0;
};

class ComponentProgress;

// Completes and removes its component when destroyed.
class UpdaterIteratorObject {
 public:
  UpdaterIteratorObject(ComponentProgress& progress, std::list<SimpleComponent>::iterator position)
      : m_progress(progress), m_position(position) {}
  UpdaterIteratorObject(const UpdaterIteratorObject&) = delete;
  UpdaterIteratorObject& operator=(const UpdaterIteratorObject&) = delete;
  ~UpdaterIteratorObject();

  std::list<SimpleComponent>::iterator Position() const noexcept { return m_position; }

 private:
  ComponentProgress& m_progress;
  std::list<SimpleComponent>::iterator m_position;
};

class ComponentProgress {
 public:
  ComponentProgress() = default;
  ComponentProgress(const ComponentProgress&) = delete;
  ComponentProgress& operator=(const ComponentProgress&) = delete;

  // Appends a component {0, 0, weight}; destroying the handle completes it.
  std::unique_ptr<UpdaterIteratorObject> GetNewComponent(double weight);
  // A new (done, total) of one component; the value's weight is not used.
  // A done above the total counts as the total; a smaller done than before
  // is ignored.
  void UpdaterCall(std::list<SimpleComponent>::iterator position, const SimpleComponent& value);
  // Completes the component and removes it.
  void UpdaterCall(std::list<SimpleComponent>::iterator position);

  unsigned int GetCurrent() const noexcept;
  static constexpr unsigned int GetTotal() noexcept { return 0x7FFFFFFFu; }

 private:
  double m_current = 0.0;
  double m_scale = 0.0;
  std::list<SimpleComponent> m_components;
};

// One component tied to a progress callback (which may be null). The
// callback sees non-decreasing values; the first update is always passed on.
class NewComponentCallback {
 public:
  NewComponentCallback(ComponentProgress& progress, DaResizerCallBack callback, double weight);
  NewComponentCallback(const NewComponentCallback&) = delete;
  NewComponentCallback& operator=(const NewComponentCallback&) = delete;
  // Completes the component silently; the next report of any component
  // includes it.
  virtual ~NewComponentCallback();

  void Update(unsigned int current, unsigned int total, unsigned long long a, unsigned long long b);

 private:
  ComponentProgress& m_progress;
  DaResizerCallBack m_callback;
  unsigned int m_lastReported = 0;
  std::unique_ptr<UpdaterIteratorObject> m_component;
};

// While it lives, the resizer's internal progress callback reports into its
// component; afterwards the callback registered before is in force again.
// One at a time: only one merge or split runs.
class NewComponentResizerCallback : public NewComponentCallback {
 public:
  NewComponentResizerCallback(ComponentProgress& progress, DaResizerCallBack callback, double weight);
  ~NewComponentResizerCallback() override;

  // The function registered with the resizer.
  static void InternalResizerCallback(unsigned int current, unsigned int total, unsigned long long a,
                                      unsigned long long b);

 private:
  DaResizerCallBack m_saved;
  NewComponentResizerCallback* m_savedCurrent;
};

}  // namespace parter_operation
