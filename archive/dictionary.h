#pragma once

// Ordered key-value dictionaries kept in throw-away files: the offset index
// of the item store and the sector index of the tape copier. Each
// dictionary owns one ordered store (archive/itzam.h); the keys are stored
// in their order-keeping byte form (KeyForm below), so the store's order is
// the key type's operator<. The dictionaries throw Common::Error; they keep
// no error. One thread at a time.

#include <memory>
#include <string>

#include "archive/errors.h"
#include "archive/itzam.h"
#include "archive/temp_file.h"
#include "common/error.h"

namespace Dictionary {

template <class V>
class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual bool IsValid() = 0;
  virtual void Move() = 0;
  virtual V GetValue() const = 0;
};

template <class K, class V>
class IterableDictionary {
 public:
  virtual ~IterableDictionary() = default;
  // Inserts, or overwrites the value of the equal key.
  virtual void Add(K key, const V& value) = 0;
  // False, with `value` untouched, when the key is absent.
  virtual bool Find(K key, V& value) = 0;
  virtual bool IsPresent(K key) = 0;
  // Positioned at the smallest (largest) key; invalid when empty.
  virtual std::unique_ptr<Iterator<V>> GetForwardIterator() = 0;
  virtual std::unique_ptr<Iterator<V>> GetBackwardIterator() = 0;
};

}  // namespace Dictionary

namespace Itzam {

// The order-keeping byte form of a key: for keys a and b, a < b exactly when
// Encode(a) sorts before Encode(b) by memcmp, a prefix first. Specialised
// by each key type.
template <class K>
struct KeyForm;

// The stored form of a value. Decode refuses bytes that are not a value.
template <class V>
struct ValueForm;

// A text of at most 65,535 units: its length as one unit, then the units.
template <>
struct ValueForm<Common::WString> {
  static Bytes Encode(const Common::WString& value);
  static bool Decode(BytesView bytes, Common::WString& value);
};

// Big-endian unsigned fields keep their order under memcmp.
void AppendBigEndian(Bytes& out, unsigned long long value, int bytes);
unsigned long long ReadBigEndian(BytesView in, std::size_t at, int bytes);
void AppendLittleEndian(Bytes& out, unsigned long long value, int bytes);
unsigned long long ReadLittleEndian(BytesView in, std::size_t at, int bytes);

// A stored value that does not decode: 0x4000D.
[[noreturn]] void ThrowMalformedValue(unsigned long long location);
// A new store on the empty file at `path` (UTF-16).
std::unique_ptr<Store> OpenStore(const Common::WString& path, std::size_t pageBytes = 0);

template <class V>
class ItzamIterator : public Dictionary::Iterator<V> {
 public:
  ItzamIterator(Store& store, bool forward) : m_store(store), m_forward(forward) {
    m_position = forward ? store.First() : store.Last();
    m_valid = m_position.IsValid();
  }
  bool IsValid() override { return m_valid && m_position.IsValid(); }
  void Move() override {
    if (!IsValid()) return;
    const int state = m_forward ? m_store.Next(m_position) : m_store.Previous(m_position);
    if (state == kAtEnd || state == kAtBeginning || state == kNotFound) m_valid = false;
  }
  V GetValue() const override {
    Bytes bytes;
    const int state = m_store.RecordAt(m_position, bytes);
    if (state != kSuccess) throw Archive::ItzamError(COMMON_LOCATION, state, StateDescription(state));
    V value{};
    if (!ValueForm<V>::Decode(bytes, value)) ThrowMalformedValue(COMMON_LOCATION);
    return value;
  }

 private:
  Store& m_store;
  Position m_position;
  bool m_forward;
  bool m_valid = true;
};

template <class K, class V>
class ItzamBtreeDictionary : public Dictionary::IterableDictionary<K, V> {
 public:
  explicit ItzamBtreeDictionary(std::unique_ptr<Store> store) : m_store(std::move(store)) {}

  // -1 when a is less, 1 when b is less, 0 otherwise.
  static int KeyComparator(const K& a, const K& b) { return a < b ? -1 : (b < a ? 1 : 0); }

  void Add(K key, const V& value) override { m_store->Put(KeyForm<K>::Encode(key), ValueForm<V>::Encode(value)); }
  bool Find(K key, V& value) override {
    Bytes bytes;
    if (m_store->Get(KeyForm<K>::Encode(key), bytes) != kSuccess) return false;
    V decoded{};
    if (!ValueForm<V>::Decode(bytes, decoded)) ThrowMalformedValue(COMMON_LOCATION);
    value = std::move(decoded);
    return true;
  }
  bool IsPresent(K key) override { return m_store->Find(KeyForm<K>::Encode(key)).IsValid(); }
  std::unique_ptr<Dictionary::Iterator<V>> GetForwardIterator() override {
    return std::make_unique<ItzamIterator<V>>(*m_store, true);
  }
  std::unique_ptr<Dictionary::Iterator<V>> GetBackwardIterator() override {
    return std::make_unique<ItzamIterator<V>>(*m_store, false);
  }

 private:
  std::unique_ptr<Store> m_store;
};

// A dictionary on the empty file at `path`.
template <class K, class V>
std::unique_ptr<Dictionary::IterableDictionary<K, V>> CreateDictionaryOnBtree(const Common::WString& path) {
  return std::make_unique<ItzamBtreeDictionary<K, V>>(OpenStore(path));
}

// Removes a file, ignoring the outcome.
void RemoveFile(const Common::WString& path) noexcept;

// A dictionary in its own fresh temporary file, removed with it.
template <class K, class V>
class TemporaryItzamBtreeDictionary : public Dictionary::IterableDictionary<K, V> {
 public:
  // Throws the Common::Error of the file or the store; then no file stays.
  TemporaryItzamBtreeDictionary() : m_path(Archive::Utility::MakeUpTemporaryFileName()) {
    try {
      m_inner = CreateDictionaryOnBtree<K, V>(m_path);
    } catch (...) {
      RemoveFile(m_path);
      throw;
    }
  }
  ~TemporaryItzamBtreeDictionary() override {
    m_inner.reset();
    RemoveFile(m_path);
  }
  TemporaryItzamBtreeDictionary(const TemporaryItzamBtreeDictionary&) = delete;
  TemporaryItzamBtreeDictionary& operator=(const TemporaryItzamBtreeDictionary&) = delete;

  const Common::WString& Path() const { return m_path; }

  void Add(K key, const V& value) override { m_inner->Add(std::move(key), value); }
  bool Find(K key, V& value) override { return m_inner->Find(std::move(key), value); }
  bool IsPresent(K key) override { return m_inner->IsPresent(std::move(key)); }
  std::unique_ptr<Dictionary::Iterator<V>> GetForwardIterator() override { return m_inner->GetForwardIterator(); }
  std::unique_ptr<Dictionary::Iterator<V>> GetBackwardIterator() override {
    return m_inner->GetBackwardIterator();
  }

 private:
  Common::WString m_path;
  std::unique_ptr<Dictionary::IterableDictionary<K, V>> m_inner;
};

}  // namespace Itzam
