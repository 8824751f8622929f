#include "common/token_replacer.h"

namespace Core {

namespace token_replacer_cpp { namespace {

TokenReplacer::WString FromPointer(const unsigned short* text) {
  return text == nullptr ? TokenReplacer::WString() : TokenReplacer::WString(text);
}

} }  // namespace token_replacer_cpp

TokenReplacer::TokenReplacer(const unsigned short* text) : m_text(token_replacer_cpp::FromPointer(text)) {}

void TokenReplacer::AddMapping(const WString& token, const WString& replacement) {
  if (token.empty()) return;
  m_mappings.emplace_back(token, replacement);
}

void TokenReplacer::AddMapping(const unsigned short* token, const unsigned short* replacement) {
  AddMapping(token_replacer_cpp::FromPointer(token), token_replacer_cpp::FromPointer(replacement));
}

TokenReplacer::WString TokenReplacer::GetResult() const {
  if (m_mappings.empty()) return m_text;
  WString out;
  out.reserve(m_text.size());
  std::size_t i = 0;
  while (i < m_text.size()) {
    const std::pair<WString, WString>* best = nullptr;
    for (const auto& mapping : m_mappings) {
      if (mapping.first.size() <= m_text.size() - i &&
          m_text.compare(i, mapping.first.size(), mapping.first) == 0 &&
          (best == nullptr || mapping.first.size() > best->first.size())) {
        best = &mapping;
      }
    }
    if (best != nullptr) {
      out += best->second;
      i += best->first.size();
    } else {
      out.push_back(m_text[i++]);
    }
  }
  return out;
}

}  // namespace Core
