#pragma once

// Bags of typed values under exact byte-string keys: the property bag of
// engine objects and the parameter bag of every engine request. Setters
// return their error; readers throw it.

#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "fdisk/ver2c/fdisk_error.h"

namespace Fdisk {
namespace NamedVars {

class VarBase {
 public:
  VarBase(std::string name, int readOnly) : m_name(std::move(name)), m_readOnly(readOnly) {}
  virtual ~VarBase() = default;
  virtual std::unique_ptr<VarBase> Clone() const = 0;
  virtual const std::type_info& Type() const = 0;
  virtual void* RawData() = 0;

  const std::string& Name() const { return m_name; }
  int ReadOnly() const { return m_readOnly; }

 protected:
  VarBase(const VarBase&) = default;
  VarBase& operator=(const VarBase&) = delete;

 private:
  std::string m_name;
  int m_readOnly;
};

template <class T>
class FdiskNamedVarsVarT : public VarBase {
 public:
  FdiskNamedVarsVarT(std::string name, int readOnly, T value)
      : VarBase(std::move(name), readOnly), m_value(std::move(value)) {}
  std::unique_ptr<VarBase> Clone() const override {
    return std::make_unique<FdiskNamedVarsVarT<T>>(Name(), ReadOnly(), m_value);
  }
  const std::type_info& Type() const override { return typeid(T); }
  void* RawData() override { return &m_value; }
  const T& Value() const { return m_value; }

 private:
  T m_value;
};

template <class T>
class VarT : public FdiskNamedVarsVarT<T> {
 public:
  using FdiskNamedVarsVarT<T>::FdiskNamedVarsVarT;
};

// The map's value: owns one entry; copies clone it.
class Var {
 public:
  Var() : m_var(std::make_unique<FdiskNamedVarsVarT<int>>(std::string(), 0, 0)) {}
  explicit Var(std::unique_ptr<VarBase> var) : m_var(std::move(var)) {}
  Var(const Var& other) : m_var(other.m_var->Clone()) {}
  Var(Var&&) noexcept = default;
  Var& operator=(const Var& other) {
    if (this != &other) m_var = other.m_var->Clone();
    return *this;
  }
  Var& operator=(Var&&) noexcept = default;
  virtual ~Var() = default;

  const VarBase& Get() const { return *m_var; }
  VarBase& Get() { return *m_var; }

 private:
  std::unique_ptr<VarBase> m_var;
};

// A typed key; the text identifies the key.
template <class T>
class TagT {
 public:
  explicit TagT(const char* text, int readOnly = 0) : m_text(text), m_readOnly(readOnly) {}
  const std::string& Text() const { return m_text; }
  int ReadOnly() const { return m_readOnly; }

 private:
  std::string m_text;
  int m_readOnly;
};

class VarContainer {
 public:
  using Map = std::map<std::string, Var>;

  VarContainer() = default;
  virtual ~VarContainer() = default;
  VarContainer(const VarContainer&) = default;
  VarContainer& operator=(const VarContainer&) = default;

  template <class T, class U>
  [[nodiscard]] Error Set(const TagT<T>& tag, const U& value) {
    return SetEntry<T>(tag.Text(), tag.ReadOnly(), T(value));
  }
  template <class T>
  [[nodiscard]] Error Set(const std::string& key, const T& value) {
    return SetEntry<T>(key, 0, value);
  }
  // A text literal is stored as a byte string.
  [[nodiscard]] Error Set(const std::string& key, const char* value) {
    return SetEntry<std::string>(key, 0, std::string(value));
  }

  bool Contains(const std::string& key) const { return m_map.count(key) != 0; }
  const VarBase* Find(const std::string& key) const {
    auto it = m_map.find(key);
    return it == m_map.end() ? nullptr : &it->second.Get();
  }
  const Map& GetMap() const { return m_map; }
  Map& GetMap() { return m_map; }

 private:
  template <class T>
  Error SetEntry(const std::string& key, int readOnly, T value);

  Map m_map;
};

// The entry's value when it holds exactly T; otherwise throws 0x100802.
template <class T>
const T& CheckedValue(const VarBase& var) {
  if (var.Type() != typeid(T))
    throw Error::Make(COMMON_LOCATION, ErrorCode::kNamedVarsBadCast);
  return static_cast<const FdiskNamedVarsVarT<T>&>(var).Value();
}

template <class T>
Error VarContainer::SetEntry(const std::string& key, int readOnly, T value) {
  auto it = m_map.find(key);
  if (it != m_map.end()) {
    if (it->second.Get().ReadOnly() == 1)
      return Error::Make(COMMON_LOCATION, ErrorCode::kNamedVarsRestricted);
    std::string name = it->second.Get().Name();
    it->second = Var(std::make_unique<FdiskNamedVarsVarT<T>>(std::move(name), 0, std::move(value)));
    return Error();
  }
  m_map.emplace(key, Var(std::make_unique<FdiskNamedVarsVarT<T>>(key, readOnly, std::move(value))));
  return Error();
}

// The entries of the built-in and text types are set from a hundred objects;
// their setter and entry class are compiled once (named_vars.cpp).
#define KESTROM_NAMED_VARS_TYPES(X) X(bool) X(int) X(unsigned int) X(unsigned long long) X(std::string)
#define KESTROM_NAMED_VARS_EXTERN(T)        \
  extern template class FdiskNamedVarsVarT<T>; \
  extern template Error VarContainer::SetEntry<T>(const std::string&, int, T);
KESTROM_NAMED_VARS_TYPES(KESTROM_NAMED_VARS_EXTERN)
#undef KESTROM_NAMED_VARS_EXTERN

// Absent key: Fdisk::Error 0x101C03; another type: 0x100802.
template <class T>
T GetVerified(const VarContainer& vars, const TagT<T>& tag) {
  const VarBase* var = vars.Find(tag.Text());
  if (!var) throw Fdisk::Error::Make(COMMON_LOCATION, ErrorCode::kNoVariable);
  return CheckedValue<T>(*var);
}

// Absent key: the fallback (nothing is inserted); another type: 0x100802.
template <class T, class D>
T GetOptional(const VarContainer& vars, const TagT<T>& tag, const D& fallback) {
  const VarBase* var = vars.Find(tag.Text());
  if (!var) return T(fallback);
  return CheckedValue<T>(*var);
}

// The direct read of one property: absent key 0x100803, another type 0x100802.
template <class T>
T Get(const VarContainer& vars, const TagT<T>& tag) {
  const VarBase* var = vars.Find(tag.Text());
  if (!var) throw Error::Make(COMMON_LOCATION, ErrorCode::kNamedVarsNotFound);
  return CheckedValue<T>(*var);
}
template <class T>
T Get(const VarContainer& vars, const std::string& key) {
  const VarBase* var = vars.Find(key);
  if (!var) throw Error::Make(COMMON_LOCATION, ErrorCode::kNamedVarsNotFound);
  return CheckedValue<T>(*var);
}

// Throws a setter's failure on, for callers that cannot go on without it.
inline void ThrowIfFailed(const Error& error) {
  if (error.Failed()) throw error;
}

}  // namespace NamedVars
}  // namespace Fdisk
