#pragma once

// GRUB configuration errors: module 0x123. Every operation of the
// configuration code returns one of these (never throws); a failure of a
// lower layer travels as the cause.

#include <cstddef>

#include "common/error.h"
#include "common/text_table.h"

namespace Grub {

constexpr unsigned int kModule = 0x123;

// A search reached the end of its list, or a tokeniser has no further
// delimiter.
constexpr unsigned int kNotFound = 0x1230000;
// A line is no entry of the kind a grammar was asked for, a parsed line is
// only plain text, or an entry is no grammar-bound entry.
constexpr unsigned int kWrongKind = 0x1230001;
// The entry or configuration is bound to no grammar.
constexpr unsigned int kNoGrammar = 0x1230002;
// A name or type is in no keyword table.
constexpr unsigned int kUnknownKeyword = 0x1230003;
// A line whose first word is the comment marker, or a command named by no
// keyword.
constexpr unsigned int kNotACommand = 0x1230004;
// A menu entry without header command or without a kernel, linux16 or
// chainloader command; also a header or a variable short of its values.
constexpr unsigned int kInvalidMenu = 0x1230005;
// The configuration could not be read (the file's error is the cause).
constexpr unsigned int kReadError = 0x1230006;
// A line, the configuration or its nesting exceeds what is read.
constexpr unsigned int kTooLarge = 0x1230007;

// The bounds on outside input: no configuration GRUB's own tools write comes
// near them, and they keep a hostile file from taking memory or stack.
constexpr std::size_t kMaxLineLength = 16u << 20;
constexpr long long kMaxConfigSize = 16ll << 20;
constexpr std::size_t kMaxNesting = 64;

struct ErrorEntry {
  unsigned int code;
  const unsigned short* text;
};

// Every code of the module with its text, in code order.
const ErrorEntry* ErrorTable(std::size_t& count) noexcept;
// The text of a code of the module; null for other codes.
const unsigned short* ErrorText(unsigned int code) noexcept;

// An error of `code` with its table text.
Common::Error MakeError(unsigned long long location, unsigned int code);
// The same with `cause` attached.
Common::Error MakeError(unsigned long long location, unsigned int code, const Common::Error& cause);

}  // namespace Grub
