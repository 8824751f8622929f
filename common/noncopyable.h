#pragma once

namespace Common {

// Base of classes whose objects are never copied.
class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
  virtual ~NonCopyable() = default;

 protected:
  NonCopyable() = default;
};

}  // namespace Common
