#pragma once

// Processor::Serializer: an object that runs calls on its own terms (on its
// own thread, in order).

#include <tuple>
#include <type_traits>
#include <utility>

#include "processor/interface.h"
#include "processor/refs.h"

namespace Processor {

class Serializer : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::Serializer", 0x9d03c610);

  // Runs function(argument) and returns its result after it has run.
  virtual unsigned int _Execute(unsigned int (*function)(void*), void* argument) = 0;
  // Queues function(argument); false when it cannot be queued.
  virtual bool _Async(unsigned int (*function)(void*), void* argument) = 0;

 protected:
  ~Serializer() override = default;
};

namespace Functional {

// A closure over a member operation and its arguments, in the plain-function
// form a serializer takes: Call(&wrapper) runs (object->*method)(args...),
// keeps its answer for Result() and returns it as the call's number when it
// converts to one (0 otherwise). A closure over no object raises the
// null-reference error where it runs.
template <class Object, class Method, class... Args>
class MethodCallingWrapper {
 public:
  using Result = std::invoke_result_t<Method, Object*, Args&...>;

  MethodCallingWrapper(Object* object, Method method, Args... args)
      : m_object(object), m_method(method), m_args(std::move(args)...) {}

  static unsigned int Call(void* self) {
    auto* w = static_cast<MethodCallingWrapper*>(self);
    if (!w->m_object) RaiseNullReferenceException();
    return std::apply(
        [w](auto&... a) -> unsigned int {
          if constexpr (std::is_void_v<Result>) {
            (w->m_object->*w->m_method)(a...);
            return 0;
          } else {
            w->m_result = (w->m_object->*w->m_method)(a...);
            if constexpr (std::is_convertible_v<Result, unsigned int>)
              return static_cast<unsigned int>(w->m_result);
            else
              return 0;
          }
        },
        w->m_args);
  }

  unsigned int ExecuteOn(Serializer& serializer) { return serializer._Execute(&Call, this); }

  // The answer of the last run (value-initialised before one).
  template <class R = Result>
    requires(!std::is_void_v<R>)
  R GetResult() const {
    return m_result;
  }

 private:
  struct NoResult {};
  Object* m_object;
  Method m_method;
  std::tuple<Args...> m_args;
  std::conditional_t<std::is_void_v<Result>, NoResult, Result> m_result{};
};

}  // namespace Functional

}  // namespace Processor
