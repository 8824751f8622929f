#pragma once

// A compact picture of a parsed configuration for table tests:
//   T(text)                    plain text
//   C<type>(name:v1,v2)        a command (name through its grammar)
//   M{...}                     a menu entry and its entries
// An end marker that stands for no line is shown as E.

#include <string>

#include "grub_parser/grub_entries.h"
#include "grub_parser/grub_factory.h"

namespace GrubTest {

inline std::string Dump(const Grub::EntryList& list);

inline std::string DumpEntry(const Grub::StringEntry& e) {
  if (e.GetType() == Grub::kEntryText) {
    std::string text;
    (void)e.ToString(text);
    return "T(" + text + ")";
  }
  if (e.GetType() == Grub::kEntryMenu) return "M{" + Dump(static_cast<const Grub::MenuEntryImpl&>(e).Entries()) + "}";
  const auto& c = static_cast<const Grub::CommandImpl&>(e);
  if (c.IsImplicitEnd()) return "E";
  std::string name;
  if (c.GetName(name).Failed()) name = "?";
  std::string out = "C" + std::to_string(c.GetCommandType()) + "(" + name + ":";
  for (std::size_t i = 0; i < c.Values().size(); ++i) out += (i ? "," : "") + c.Values()[i];
  return out + ")";
}

inline std::string Dump(const Grub::EntryList& list) {
  std::string out;
  for (const Grub::EntryPtr& e : list) out.append(out.empty() ? "" : " ").append(DumpEntry(*e));
  return out;
}

inline std::string Dump(Grub::Config& config) {
  Grub::EntryList list(config.Begin(), config.End());
  return Dump(list);
}

}  // namespace GrubTest
