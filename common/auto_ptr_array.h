#pragma once

#include <memory>

namespace Common {

// Single owner of an array made with new[]; frees it with delete[].
template <class T>
using auto_ptr_array = std::unique_ptr<T[]>;

}  // namespace Common
