#pragma once

// The list of pending operations: the engine's queued operations of the
// last walk, in engine order, each with its name, formatted description,
// one-item summary and share of the overall progress; and the
// process-wide cursor the commit moves over it while the engine works.
//
// The list, the cursor and the walk's figures are process-wide and
// unguarded: one thread walks and moves the cursor (the commit holds its
// own lock around the walk).

#include "processor/string.h"

namespace Processor {
class MessageFormat;
}

namespace DaProcessor {

class PendingOperationList {
 public:
  PendingOperationList(unsigned int operationCode, unsigned long long expected, Processor::String full,
                       Processor::String name, Processor::String item);
  PendingOperationList(const PendingOperationList&) = delete;
  PendingOperationList& operator=(const PendingOperationList&) = delete;

  PendingOperationList* next = nullptr;
  PendingOperationList* previous = nullptr;
  Processor::String fullText;
  Processor::String shortText;
  Processor::String itemText;
  unsigned int code = 0;
  unsigned long long duration = 0;
  unsigned int weight = 0;

  // 1 plus the items before this one.
  unsigned int GetOrdinal() const;
  unsigned int GetCode() const { return code; }
  // Copies the short or the full text into `out`; its length.
  int GetText(Processor::String& out, bool shortText) const;

  // The cursor over the module's list.
  static void SetNext();
  static void SetPrev();
  // Moves the cursor to item n (0: before the first); an n above the count
  // stops at the last item.
  static void SetCurrentNum(unsigned int n);
  static unsigned int GetCurrentNum();
  static PendingOperationList* GetCurrent();
  static unsigned int GetCurrentCode();
  // The current item's texts; 0 and `out` unchanged without one.
  static int GetCurrentText(Processor::String& out);
  static int GetCurrentShortText(Processor::String& out);
  static int GetCurrentItemText(Processor::String& out);
  static void SetCleanupNeeded(bool flag);
  static bool IsCleanupNeeded();

  // Figures of the last walk.
  static unsigned int GetCount();
  static unsigned int GetTotalWeight();
  static unsigned int GetWeightDone();
  // Added to the count where the walk writes the total number of
  // operations into the texts; the walk resets it.
  static void SetTotalAddon(unsigned int addon);
  static unsigned int GetTotalAddon();

  // Rebuilds the list from the engine's queued operations and puts the
  // cursor on item n (walk.cpp). Whatever happens, the engine leaves its
  // listing mode with its relock switch as it was.
  static void Startup(unsigned int n, bool backupMode);
};

class PendingOperationList_list {
 public:
  PendingOperationList_list() = default;
  ~PendingOperationList_list() { Clear(); }
  PendingOperationList_list(const PendingOperationList_list&) = delete;
  PendingOperationList_list& operator=(const PendingOperationList_list&) = delete;

  // A null item changes nothing in all three.
  void AddFirst(PendingOperationList* item);
  void AddLast(PendingOperationList* item);
  // A null `after` inserts at the front.
  void AddAfter(PendingOperationList* after, PendingOperationList* item);
  // An item that is not a member of this list changes nothing.
  void Remove(PendingOperationList* item);
  // The n-th item from 1; null for 0 and past the tail.
  PendingOperationList* GetByOrdinal(unsigned int n) const;
  unsigned int GetLen() const;
  // Frees every item, the tail first.
  void Clear();
  PendingOperationList* GetHead() const { return m_head; }
  PendingOperationList* GetTail() const { return m_tail; }

 private:
  bool IsMember(const PendingOperationList* item) const;

  PendingOperationList* m_head = nullptr;
  PendingOperationList* m_tail = nullptr;
};

// The module's list.
PendingOperationList_list& PendingOperations();

// The message formatter the walk creates; tests install one that fails. Null
// restores the default (Processor::CreateMessageFormat). Answers the one
// before.
using MessageFormatFactory = Processor::MessageFormat* (*)();
MessageFormatFactory SetWalkMessageFormatFactory(MessageFormatFactory factory);
MessageFormatFactory GetWalkMessageFormatFactory();

}  // namespace DaProcessor
