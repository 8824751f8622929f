#pragma once

// Replaces mapped tokens in a UTF-16 text, e.g. "{0}" in a message template.

#include <string>
#include <utility>
#include <vector>

namespace Core {

class TokenReplacer {
 public:
  using WString = std::basic_string<unsigned short>;

  explicit TokenReplacer(const WString& text) : m_text(text) {}
  explicit TokenReplacer(const unsigned short* text);

  // Every occurrence of `token` is replaced by `replacement`. Empty tokens are
  // ignored. Where two tokens match at the same place the longer one wins,
  // then the one mapped first.
  void AddMapping(const WString& token, const WString& replacement);
  void AddMapping(const unsigned short* token, const unsigned short* replacement);

  // The text with all mappings applied in one left-to-right pass: replacement
  // texts are not searched for tokens again.
  WString GetResult() const;

 private:
  WString m_text;
  std::vector<std::pair<WString, WString>> m_mappings;
};

}  // namespace Core
