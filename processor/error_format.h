#pragma once

// Error records as text, for logs and for the user.
//
// Two layouts. The full layout: the display text, a blank line, the code;
// then every named field on its own line, the location tag, and the full
// layout of each cause in turn. The plain layout: display text and code of
// the error and of each cause, one block per line.
//
// The display text of a record is its text (a message template, or the
// standard file-error message for a file error without one) filled by the
// message formatter, the n-th name of the record's field list giving
// argument n. A record thus keeps its template and typed fields, and its
// byte form never changes; only what is shown is filled.
//
// Chains are written to at most kMaxShownCauses levels, iteratively: a record
// read back from outside may carry any chain its writer made.

#include <memory>

#include "common/error.h"
#include "processor/string.h"

namespace Processor {

class Variant;

// Causes written below the error itself; a longer chain ends with a note.
constexpr unsigned int kMaxShownCauses = 64;
// The longest display text of one record, in UTF-16 units: a stored
// template that repeats a long field many times is cut there, with "...".
constexpr int kMaxDisplayTextUnits = 65536;

class ErrorFormat {
 public:
  virtual ~ErrorFormat() = default;
  // The base writes nothing and returns 0.
  virtual int Format(String& out, const Common::Error& error);
  int Format(String& out, unsigned long code);
};

// The full layout.
class ErrorFormatImpl : public ErrorFormat {
 public:
  // Replaces `out` by the full layout; returns its length.
  int Format(String& out, const Common::Error& error) override;
};

// The plain layout.
class ErrorPlainFormatImpl : public ErrorFormat {
 public:
  // Replaces `out` by the plain layout and returns 0; an empty error or code
  // 0 leaves `out` unchanged and returns 1.
  int Format(String& out, const Common::Error& error) override;
};

// Owned by the caller.
ErrorFormat* CreateErrorFormat();
std::unique_ptr<ErrorFormat> CreateErrorPlainFormat();

String DoErrorFormat(const Common::Error& error);
// Empty for an empty error.
String DoErrorPlainFormat(const Common::Error& error);

// The record's own text (its template, unfilled); for a file error (module
// 4) without one, the standard message of its code.
String GetErrorText(const Common::Error& error);
// The text shown for the record: GetErrorText filled with its fields.
String GetErrorDisplayText(const Common::Error& error);
// The record's text; when empty and `error` is a file error, the standard
// message of its code (empty for codes without one).
String GetFileErrorText(const Common::Error& error);

// A field's value: a UTF-16 value as TString, else an 8-bit value as
// TIdentifier, else the number as TULong64 (0 when the record does not know
// the name, or for an empty error).
Variant GetErrorField(const Common::Error& error, const char* name);

// Appends a field's text as the full layout shows it: a text (between double
// quotes when `quoted`; nothing when empty), or the number in decimal and
// hexadecimal ("255 (0xFF)"); "0" for an empty error.
void AppendErrorField(String& out, const Common::Error& error, const char* name, bool quoted);

// Upper-case hexadecimal digits of `value`, without a prefix.
void AppendHex(String& out, unsigned long long value);

// An 8-bit text of a record (a field value) as UTF-16: UTF-8 when it is valid
// UTF-8, otherwise through the host's default code page.
String NarrowToString(const char* text, std::size_t length);

}  // namespace Processor
