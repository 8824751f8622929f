#pragma once

// Processor::Serializer: an object that runs calls on its own terms (on its
// own thread, in order).

#include <tuple>
#include <type_traits>
#include <utility>

#include "processor/interface.h"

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
// form a serializer takes: Call(&wrapper) runs (object->*method)(args...).
template <class Object, class Method, class... Args>
class MethodCallingWrapper {
 public:
  MethodCallingWrapper(Object* object, Method method, Args... args)
      : m_object(object), m_method(method), m_args(std::move(args)...) {}

  static unsigned int Call(void* self) {
    auto* w = static_cast<MethodCallingWrapper*>(self);
    return std::apply(
        [w](auto&... a) -> unsigned int {
          using R = decltype((w->m_object->*w->m_method)(a...));
          if constexpr (std::is_void_v<R>) {
            (w->m_object->*w->m_method)(a...);
            return 0;
          } else {
            return static_cast<unsigned int>((w->m_object->*w->m_method)(a...));
          }
        },
        w->m_args);
  }

  unsigned int ExecuteOn(Serializer& serializer) { return serializer._Execute(&Call, this); }

 private:
  Object* m_object;
  Method m_method;
  std::tuple<Args...> m_args;
};

}  // namespace Functional

}  // namespace Processor
