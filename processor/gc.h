#pragma once

// Processor::GC: the reference collector of the interface object model.
//
// Attach() marks the collector attached (once per process; a second call does
// nothing). Every live MemberRef is registered with it. Detach() resets every
// registered member reference, lowest priority number first, which breaks
// reference cycles left through member references, and then drops the
// singletons registered for shutdown.

namespace Processor {

class MemberRefBase;
class RefObject;

class GC {
 public:
  static void Attach() noexcept;
  static void Detach() noexcept;
  static bool IsAttached() noexcept;

  // Lets destructions that other threads have begun run on (a singleton
  // caller that met a dying instance calls this before it retries).
  static void Cleanup() noexcept;

  // Number of destructions begun and not yet finished.
  static long PendingDestructions() noexcept;

  // Internal: member-reference registry, shutdown list, destruction counter.
  static void _Register(MemberRefBase* ref) noexcept;
  static void _Unregister(MemberRefBase* ref) noexcept;
  // Takes over one reference to `instance`; Detach() releases it.
  static void _RegisterShutdown(const RefObject* instance) noexcept;
  static void _BeginDestruction() noexcept;
  static void _EndDestruction() noexcept;
};

// The collector entry run by singleton callers that meet a dying instance.
void GCCleanup() noexcept;

}  // namespace Processor
