#pragma once

// File delegates: a file that forwards every operation to another file and
// carries that file's error back, by the rules of dir_delegate.h. One lets
// a component own and destroy what it is handed while the real file stays
// with whoever opened it (borrowing); another lets several readers share one
// file (sharing).
//
// The stop rule: while the delegate holds an error with a non-zero code
// that its caller has not fetched (GetError), every data operation does
// nothing: nothing is forwarded, out-values are left untouched and results
// are 0. IOCTL and GetImpl are not data operations and always run.

#include <memory>
#include <type_traits>

#include "enterprise/file_manager/vfs/dir_delegate.h"

namespace FileManagement {

namespace Traits {
// How a delegate holds the file of interface T: 1 one share of a
// std::shared_ptr, 2 a borrowed plain pointer that it never frees.
template <class T, int N>
struct Reference;

template <class T>
struct Reference<T, 1> {
  using Interface = T;
  using Holder = std::shared_ptr<T>;
  static T* Get(const Holder& holder) { return holder.get(); }
};

template <class T>
struct Reference<T, 2> {
  using Interface = T;
  using Holder = T*;
  static T* Get(Holder holder) { return holder; }
};
}  // namespace Traits

// The forwarding body shared by the delegates: the stop rule, then the call
// under the error-transfer guard.
template <class T>
class FileDelegateBase : public FileObjDelegate<T> {
 protected:
  template <class R, class Call>
  R Forward(Call call) {
    if (this->IsErrorPending()) return R();
    typename FileObjDelegate<T>::GetErrorHelper guard(this);
    T* impl = this->GetImpl();
    if constexpr (std::is_void_v<R>) {
      if (impl) call(*impl);
    } else {
      if (impl) return call(*impl);
      return R();
    }
  }
};

template <class Ref>
class OFileDelegateTemplate;

template <>
class OFileDelegateTemplate<Traits::Reference<o_file, 2>> : public FileDelegateBase<o_file> {
 public:
  explicit OFileDelegateTemplate(o_file* file) : m_impl(file) {}
  ~OFileDelegateTemplate() override = default;

  void Write(const void* data, unsigned long size, unsigned long& done) override {
    Forward<void>([&](o_file& f) { f.Write(data, size, done); });
  }
  void Flush() override {
    Forward<void>([](o_file& f) { f.Flush(); });
  }
  o_file* GetImpl() const override { return m_impl; }

 private:
  o_file* const m_impl;
};

template <class Ref>
class RIFileDelegate;

template <>
class RIFileDelegate<Traits::Reference<ri_file, 1>> : public FileDelegateBase<ri_file> {
 public:
  explicit RIFileDelegate(std::shared_ptr<ri_file> file) : m_impl(std::move(file)) {}
  ~RIFileDelegate() override = default;

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    Forward<void>([&](ri_file& f) { f.Read(buffer, size, done); });
  }
  using i_file::Read;
  void LockShared(long long start, long long length, bool wait) override {
    Forward<void>([&](ri_file& f) { f.LockShared(start, length, wait); });
  }
  ri_file* GetImpl() const override { return m_impl.get(); }
  long long Rewind() override {
    return Forward<long long>([](ri_file& f) { return f.Rewind(); });
  }
  long long Size() override {
    return Forward<long long>([](ri_file& f) { return f.Size(); });
  }
  long long Seek(long long position) override {
    return Forward<long long>([&](ri_file& f) { return f.Seek(position); });
  }
  long long SeekRel(long long delta) override {
    return Forward<long long>([&](ri_file& f) { return f.SeekRel(delta); });
  }
  long long SeekEnd(long long delta) override {
    return Forward<long long>([&](ri_file& f) { return f.SeekEnd(delta); });
  }
  void Unlock(long long start, long long length) override {
    Forward<void>([&](ri_file& f) { f.Unlock(start, length); });
  }

 private:
  const std::shared_ptr<ri_file> m_impl;
};

template <class Ref>
class RioFileDelegateTemplate;

template <>
class RioFileDelegateTemplate<Traits::Reference<rio_file, 2>> : public FileDelegateBase<rio_file> {
 public:
  explicit RioFileDelegateTemplate(rio_file* file) : m_impl(file) {}
  ~RioFileDelegateTemplate() override = default;

  long long Rewind() override {
    return Forward<long long>([](rio_file& f) { return f.Rewind(); });
  }
  long long Size() override {
    return Forward<long long>([](rio_file& f) { return f.Size(); });
  }
  long long Seek(long long position) override {
    return Forward<long long>([&](rio_file& f) { return f.Seek(position); });
  }
  long long SeekRel(long long delta) override {
    return Forward<long long>([&](rio_file& f) { return f.SeekRel(delta); });
  }
  long long SeekEnd(long long delta) override {
    return Forward<long long>([&](rio_file& f) { return f.SeekEnd(delta); });
  }
  void Unlock(long long start, long long length) override {
    Forward<void>([&](rio_file& f) { f.Unlock(start, length); });
  }
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    Forward<void>([&](rio_file& f) { f.Read(buffer, size, done); });
  }
  using i_file::Read;
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    Forward<void>([&](rio_file& f) { f.Write(data, size, done); });
  }
  void Flush() override {
    Forward<void>([](rio_file& f) { f.Flush(); });
  }
  void LockShared(long long start, long long length, bool wait) override {
    Forward<void>([&](rio_file& f) { f.LockShared(start, length, wait); });
  }
  void Truncate(long long size) override {
    Forward<void>([&](rio_file& f) { f.Truncate(size); });
  }
  void LockExclusive(long long start, long long length, bool wait) override {
    Forward<void>([&](rio_file& f) { f.LockExclusive(start, length, wait); });
  }
  rio_file* GetImpl() const override { return m_impl; }

 private:
  rio_file* const m_impl;
};

}  // namespace FileManagement
