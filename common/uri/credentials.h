#pragma once

#include <string>

namespace Common {

// A user name and a password for a place or a remote resource. Empty
// credentials have both parts empty.
struct Credentials {
  std::basic_string<unsigned short> user;
  std::basic_string<unsigned short> password;

  bool IsEmpty() const { return user.empty() && password.empty(); }
  bool operator==(const Credentials&) const = default;
};

}  // namespace Common
