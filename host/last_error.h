#pragma once

// What the library said of a failed call, for the host tool to show its
// user beside the result code: each failure the library logs as an error
// is kept, in words, from the start of the call into the library until the
// next call on the same thread begins. Each of the host's threads reads
// its own calls' words, as errno: a call on another thread neither shows
// nor clears them. What the engine's workers note goes to the call that
// started them.

#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/export.h"
#include "host/text_out.h"

namespace Vantorell::Backup {

// The failures of the calling thread's last call into the library, one line each (what
// failed, then why, cause after cause); empty when it noted none. The text
// as Host::GiveText (host/text_out.h) hands it out.
KESTROM_EXPORT std::size_t LastErrorText(char* buffer, std::size_t size);
inline std::string LastErrorText() {
  return Host::TakeText(static_cast<std::size_t (*)(char*, std::size_t)>(&LastErrorText));
}
// The warnings of the calling thread's last commit (a restore whose boot
// repair left undone what the systems can do without), one line each;
// empty when it had none. Calls after the commit keep them.
KESTROM_EXPORT std::size_t LastWarningText(char* buffer, std::size_t size);
inline std::string LastWarningText() {
  return Host::TakeText(static_cast<std::size_t (*)(char*, std::size_t)>(&LastWarningText));
}

}  // namespace Vantorell::Backup

namespace Host {

// Forgets the failures of the calling thread's earlier calls, proxy_error
// included, and marks the thread as the host's (its notes are its own);
// each exported entry point calls it first.
void ClearLastError();
// The same without proxy_error, for the calls that take no turn of the
// engine (host/da_engine.h) and whose results never read it: proxy_error
// may be the code of the call that holds the turn.
void ClearLastErrorLines();
// `what` failed because of `e` (nothing is kept for a success).
void NoteError(const char* what, const Common::Error& e);
// Forgets the warnings of the calling thread's earlier commit; each commit
// calls it first.
void ClearWarnings();
// The calling thread takes (and leaves) the engine's turn: what a thread
// in no call of its own notes meanwhile, an engine worker of that call,
// is that call's (host/da_engine.h calls these).
void TakeTextsTurn();
void LeaveTextsTurn();
// An exported call's whole run: the thread is the host's for as long as it
// lasts (its notes are its own), and afterwards as it was before. So a
// worker of the library (an engine worker, a pooled reader) that calls in
// from inside a callback has that call's words for its own, and its later
// notes as a worker go where a worker's go again. Each exported entry point
// that begins a call holds one, made before anything else of the call.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool m_wasCaller;
};
// A call that runs beside the holder of the engine's turn (a file
// operation without a snapshot): while no call holds the turn, the notes
// of threads in no call of their own are the last begun running call's.
class RunningCall {
 public:
  RunningCall();
  ~RunningCall();
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;
};
// Keeps one warning line: `what`, then the record's text and its causes'.
void NoteWarning(const char* what, const Common::Error& e);
// Keeps one warning line as it stands (logged as a warning).
void NoteWarningText(const char* line);
// The record's text and its causes' on one line, each template filled;
// its code only where none has a text.
std::string ErrorWords(const Common::Error& e);
// Keeps one failure line as it stands, for a failure already logged in
// other words.
void KeepFailureText(const char* line);
// Logs `line` as an error and keeps it in the calling thread's own words,
// whatever call's words its notes go to otherwise: for a refusal made on
// a worker of a running call, which that worker's host reads there.
void LogOwnFailure(const char* line);
// Logs the failure `format` describes as an error and keeps it.
void LogFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Host
