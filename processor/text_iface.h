#pragma once

// Texts, colours and icons of interface objects (display aids of browser
// items).

#include "processor/interface.h"

namespace Processor {

class String;

class TextInterface : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::TextInterface", 0xada3da10);

  // The text of `kind` (a column, a description...); false when there is none.
  virtual bool GetText(unsigned int kind, String& text, unsigned int flags) = 0;

 protected:
  ~TextInterface() override = default;
};

class ColorInterface : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::ColorInterface", 0xa0e68610);

  virtual int _GetColorId() const = 0;

 protected:
  ~ColorInterface() override = default;
};

class IconInterface : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::IconInterface", 0x98d0ae10);

  virtual int _GetIconId(int variant) const = 0;
  virtual int _GetOverlayCount() const = 0;

 protected:
  ~IconInterface() override = default;
};

}  // namespace Processor
