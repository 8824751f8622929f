#pragma once

// Operations of the caller's own, queued in the engine beside its
// partition operations and run during its commit.
//
// Every UserOperation registers itself from construction to destruction in
// a process-wide registry and gets the smallest number not in use (numbers
// of operations that went are used again). Save queues it in the engine:
// the engine's queued entry carries the number, and the operation keeps the
// id the engine gave the entry. Registered operations are heap objects:
// whoever drops the engine's entry, and the exit step that runs when the
// library is unloaded, destroys them through the virtual destructor.
// The registry is unguarded: one thread drives the engine.

#include <list>

#include "processor/string.h"

namespace DaProcessor {

class UserOperation {
 public:
  using Registry = std::list<UserOperation*>;

  UserOperation();
  virtual ~UserOperation();
  UserOperation(const UserOperation&) = delete;
  UserOperation& operator=(const UserOperation&) = delete;

  // The progress value the engine's user-progress callback asks for.
  virtual unsigned int GetProgressValue() = 0;
  // Writes the name shown in the pending-operation list into `name`.
  virtual int GetOperationName(Processor::String& name) = 0;
  // The short name; by default `name` unchanged. Answers its length.
  virtual int GetShortOperationName(Processor::String& name) const { return name.length(); }
  // Performs the operation when the engine commits it; false fails the
  // commit.
  virtual bool Commit() = 0;
  // Queues this operation in the engine.
  virtual void Save() { Save(this); }

  unsigned int GetNumber() const { return m_number; }
  unsigned int GetDaId() const { return m_daId; }

  // Registers `operation` under the smallest free number and answers it.
  static unsigned int Registration(UserOperation* operation);
  // The first registered operation numbered n, or the registry's end.
  static Registry::iterator Find(unsigned int n);
  // The first registered operation with engine id `id`, or null.
  static UserOperation* FindByDaId(unsigned int id);
  // Queues `operation` in the engine (outside the engine's unrecorded mode)
  // and keeps the id of its entry.
  static void Save(UserOperation* operation);
  static Registry& List();

 private:
  unsigned int m_number = 0;
  unsigned int m_daId = 0;
};

}  // namespace DaProcessor
