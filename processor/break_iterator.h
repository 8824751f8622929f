#pragma once

// Break iterators: the boundaries of a text. Line and word boundaries come
// from ICU with the library's locale; the path iterator stops at each '/'
// (never at '\') and at the end of the text.
//
//   std::unique_ptr<Processor::BreakIterator> it(Processor::CreateBreakIterator(Processor::bi_word));
//   it->parse(text);
//   for (; it->valid(); it->next()) use(it->position());
//
// Positions are in UTF-16 code units. An ICU iterator refers to the
// caller's text, which must stay unchanged while the iteration lasts; the
// path iterator keeps a copy.

#include "processor/browser.h"

namespace Processor {

class String;

class BreakIterator : public Iterator {
 public:
  virtual void parse(const String& text) = 0;
  virtual int position() const = 0;
};

enum break_iter_type { bi_line = 0, bi_word = 1, bi_path = 2 };

// A new iterator owned by the caller; null for an unknown type or when ICU
// cannot make one.
BreakIterator* CreateBreakIterator(break_iter_type type);

}  // namespace Processor

namespace TextUtils {

// The display name of a disk interface type of the classic disk model
// (1 SCSI .. 11 Serial ATA; anything else "Unknown"), from the message table.
Processor::String GetDiskIFaceType(int type);

}  // namespace TextUtils
