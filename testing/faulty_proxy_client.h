#pragma once

// The host's proxy storage as a target that fails: a proxy client over a
// local directory (ProxyClientStandIn) whose writes stop with the disk-full
// error once a byte budget is spent (what fits is written first, as a full
// disk does), or whose K-th write fails with a chosen code, and which tells
// a hook about every write before it is done (a cancel holder fires from
// there). Failures carry a record built by the library's exported helper,
// as a host's client does. Header-only: host tests link only libkestrom.so.

#include <algorithm>
#include <functional>
#include <string>

#include "host/result_codes.h"
#include "testing/proxy_client_standin.h"

namespace Testing {

class FaultyProxyClient : public ProxyClientStandIn {
 public:
  explicit FaultyProxyClient(std::string root) : ProxyClientStandIn(std::move(root)) {}
  ~FaultyProxyClient() override { deleteKestromSerializedError(m_record); }

  // Writes beyond `bytes` in all (counted over every file) fail with the
  // disk-full error 0x40004; the part that fits is written.
  void FillAfter(unsigned long long bytes) { m_budget = bytes; }
  // The k-th write (from 1) fails with `code` and writes nothing; 0: none.
  void FailWrite(unsigned int k, unsigned int code = 0x40003) {
    m_failWrite = k;
    m_failCode = code;
  }
  // Called with the number of the write (from 1) before it is done.
  void OnWrite(std::function<void(unsigned int)> hook) { m_onWrite = std::move(hook); }
  // Called with the name of every file about to be created.
  void OnCreate(std::function<void(const std::string&)> hook) { m_onCreate = std::move(hook); }

  unsigned int Writes() const { return m_writes; }
  unsigned long long Written() const { return m_written; }
  bool Failed() const { return m_failed; }

  int Open(const unsigned short* name, int create) override {
    if (create != 0 && m_onCreate) m_onCreate(Utf8(name));
    return ProxyClientStandIn::Open(name, create);
  }
  void Write(int handle, const void* buffer, unsigned int length, unsigned int& done) override {
    done = 0;
    const unsigned int k = ++m_writes;
    if (m_onWrite) m_onWrite(k);
    if (m_failWrite != 0 && k == m_failWrite) return Refuse(m_failCode);
    unsigned int allowed = length;
    if (m_budget != kNoBudget) {
      const unsigned long long left = m_budget > m_written ? m_budget - m_written : 0;
      allowed = static_cast<unsigned int>(std::min<unsigned long long>(length, left));
    }
    unsigned int wrote = 0;
    if (allowed > 0) {
      ProxyClientStandIn::Write(handle, buffer, allowed, wrote);
      if (status != 0) return;
    }
    m_written += wrote;
    done = wrote;
    if (wrote < length) Refuse(0x40004);
  }

 private:
  static constexpr unsigned long long kNoBudget = ~0ull;

  void Refuse(unsigned int code) {
    m_failed = true;
    deleteKestromSerializedError(m_record);
    m_record = getKestromError(code, errorLength);
    errorData = m_record;
    status = -1;
  }

  unsigned long long m_budget = kNoBudget;
  unsigned long long m_written = 0;
  unsigned int m_writes = 0;
  unsigned int m_failWrite = 0;
  unsigned int m_failCode = 0;
  bool m_failed = false;
  char* m_record = nullptr;
  std::function<void(unsigned int)> m_onWrite;
  std::function<void(const std::string&)> m_onCreate;
};

}  // namespace Testing
