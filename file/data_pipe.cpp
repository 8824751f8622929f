#include "file/data_pipe.h"

#include <cstring>

DataPipe::DataPipe() : m_signals{Semaphore(0), Semaphore(0)} {}

DataPipe::~DataPipe() = default;

bool DataPipe::Op(OpType type, void* buffer, unsigned long size, unsigned long& done) {
  auto* cursor = static_cast<unsigned char*>(buffer);
  unsigned long long wanted = size;
  unsigned long moved = 0;
  done = size;
  m_lock.Lock();
  while (m_pending) {
    Request* other = m_pending;
    if (!other->active) {
      m_pending = nullptr;
      m_signals[type].Signal();
      m_lock.Unlock();
      done = moved;
      return false;
    }
    const unsigned long long n = wanted < other->remaining ? wanted : other->remaining;
    if (n != 0) {
      if (type == WRITE)
        std::memcpy(other->position, cursor, static_cast<std::size_t>(n));
      else
        std::memcpy(cursor, other->position, static_cast<std::size_t>(n));
    }
    wanted -= n;
    other->remaining -= n;
    other->position += n;
    moved += static_cast<unsigned long>(n);
    cursor += n;
    if (wanted == 0) {
      if (other->remaining == 0) {
        m_pending = nullptr;
        m_signals[type].Signal();
      }
      m_lock.Unlock();
      done = moved;
      return true;
    }
    // The other side's request is used up and this side still wants bytes.
    m_pending = nullptr;
    m_signals[type].Signal();
  }
  Request own{cursor, wanted, true};
  m_pending = &own;
  m_lock.Unlock();
  m_signals[1 - type].Wait();
  done = moved + static_cast<unsigned long>(wanted - own.remaining);
  return own.active;
}

void DataPipe::Completed(OpType type) {
  m_lock.Lock();
  if (m_pending) {
    m_pending->active = false;
    m_pending = nullptr;
    m_signals[type].Signal();
    m_lock.Unlock();
    return;
  }
  Request end{nullptr, 0, false};
  m_pending = &end;
  m_lock.Unlock();
  m_signals[1 - type].Wait();
}

bool DataPipe::HasPendingRequest() {
  m_lock.Lock();
  const bool pending = m_pending != nullptr;
  m_lock.Unlock();
  return pending;
}

void DataPipe::SetWriterFailure(const Common::Error& error) {
  m_lock.Lock();
  m_writerFailure = error;
  m_lock.Unlock();
}

Common::Error DataPipe::WriterFailure() {
  m_lock.Lock();
  Common::Error error = m_writerFailure;
  m_lock.Unlock();
  return error;
}
