#pragma once

// A user name and password that go with an object, such as the place a
// selected file lies in. Implementations keep the password in memory only:
// it is never logged, traced or put into an error text.

#include "processor/interface.h"
#include "processor/string.h"

namespace Processor {

class Credential : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::Credential", 0x8C780610);

  virtual void GetUserName(String& out) const = 0;
  virtual void GetPassword(String& out) const = 0;
  // Replace the text; true when it was taken.
  virtual bool SetUserName(const String& name) = 0;
  virtual bool SetPassword(const String& password) = 0;
  // Empties both.
  virtual void Clear() = 0;
  // True when both the user name and the password are set.
  virtual bool IsExist() const = 0;

 protected:
  ~Credential() override = default;
};

}  // namespace Processor
