#pragma once

// Helpers shared by key generation and key recovery; not for other folders.

#include <string>
#include <vector>

#include "backup/crypt/engines.h"
#include "common/error.h"

namespace Crypto {
namespace Internal {

// A byte vector that is wiped when it goes away (keys, passwords, salts
// with wrapped keys).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : m_data(n) {}
  SecretBytes(const unsigned char* p, std::size_t n) : m_data(p, p + n) {}
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  void Wipe() { SecureWipe(m_data.data(), m_data.size()); }
  std::vector<unsigned char>& Get() { return m_data; }
  const std::vector<unsigned char>& Get() const { return m_data; }
  unsigned char* data() { return m_data.data(); }
  const unsigned char* data() const { return m_data.data(); }
  std::size_t size() const { return m_data.size(); }

 private:
  std::vector<unsigned char> m_data;
};

// The password's UTF-8 form, wiped on destruction.
class PasswordUtf8 {
 public:
  explicit PasswordUtf8(const Common::WString& password);
  ~PasswordUtf8();
  PasswordUtf8(const PasswordUtf8&) = delete;
  PasswordUtf8& operator=(const PasswordUtf8&) = delete;
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(m_text.data()); }
  unsigned int size() const { return static_cast<unsigned int>(m_text.size()); }

 private:
  std::string m_text;
};

// The key-check value: SlowHash(E_key(R), R), first 4 bytes.
template <class Engine>
void KeyCheckValue(const unsigned char* key, unsigned int keyLength, const unsigned char* random,
                   unsigned char check[4]);

// The password-wrapped key (salt excluded) back to the plain key. False when
// the length cannot be used with the engine.
template <class Engine>
bool UnwrapWithPassword(const PasswordUtf8& password, const unsigned char* salt, const unsigned char* wrapped,
                        unsigned int keyLength, unsigned char* key);

// Error helpers; each site still passes its own location.
Common::Error Unsupported(unsigned long long location, const unsigned short* text);
Common::Error Corrupted(unsigned long long location, const unsigned short* text);
Common::Error AccessDenied(unsigned long long location, const unsigned short* text);
Common::Error OutOfMemory(unsigned long long location);

constexpr unsigned int kCodeOutOfMemory = 0x40006;
constexpr unsigned int kCodeCorrupted = 0x4000D;
constexpr unsigned int kCodeUnsupported = 0x4000E;
constexpr unsigned int kCodeAccessDenied = 0x40014;

}  // namespace Internal
}  // namespace Crypto
