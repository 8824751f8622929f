#pragma once

// Processor::IfaceFactory: a provider-installed factory that builds an
// interface object for a value. Nothing installs one by default.

#include "processor/interface.h"

namespace Processor {

class Variant;

class IfaceFactory {
 public:
  // The installed factory, or null.
  static IfaceFactory* GetInstance() noexcept;
  // Installs `factory` (null removes it); returns the one installed before.
  // The installer keeps the factory alive while it is installed.
  static IfaceFactory* Install(IfaceFactory* factory) noexcept;

  // An object of interface `id` built for `value`; empty when it cannot
  // build one.
  virtual InterfaceResult _QueryInterface(unsigned long id, const Variant& value) = 0;

 protected:
  IfaceFactory() = default;
  virtual ~IfaceFactory() = default;
};

}  // namespace Processor
