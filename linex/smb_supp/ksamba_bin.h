#pragma once

// The SMB client program `ksamba` run as a child process, its output read
// line by line, and the SMB side's diagnostic log.
//
// The engine speaks no SMB itself: every browse, name lookup, mount and
// message runs the program. Its output lines are fields split at single
// spaces, a byte that would break a field written as "\xHH". Passwords never
// travel in the argument vector (every local user can read it through
// /proc): the argument is "-" and the password comes on standard input.

#include <atomic>
#include <string>

namespace LinuxEx {

// Called with each output line (without its newline) and the caller's
// context, on the calling thread while the child runs.
using LineCallback = void (*)(const std::string& line, void* context);

class KSambaBin {
 public:
  // The most arguments getOutput passes after the program path.
  static constexpr int kMaxOutputArguments = 30;
  // The most bytes of output getOutput keeps.
  static constexpr int kMaxOutputBytes = 511;
  // The status of a program that could not be run, as a shell gives it.
  static constexpr int kExitProgramNotRun = 127;
  // What ExecuteNoWait answers for such a program: no child is left, and
  // WaitExit gives kExitProgramNotRun for it.
  static constexpr int kProgramNotRun = -2;

  // The program path: the first executable candidate, else the first one.
  // Chosen on the first call and kept. With the built-in candidates, the
  // program beside the library (BesideLibrary) comes before them.
  static const char* getKsambaName();

  // Where the build tree, like an installation, keeps the client program
  // `name` for the library: "libexec/kestrom/NAME" beside the folder of the
  // library (or of the program the library's code is linked into). Empty
  // when that folder cannot be told.
  static std::string BesideLibrary(const char* name);

  // The candidate paths, a null-ended list: "/bin/ksamba", "/usr/sbin/ksamba".
  static const char* const* ProgramCandidates();
  // Replaces the candidate list (null: the built-in one) and forgets the
  // chosen path. For tests, which point the engine at a stand-in; the list
  // must outlive its use.
  static void SetProgramCandidates(const char* const* candidates);

  // Starts the program with `argv` (null-ended; slot 0 is overwritten with
  // the program path) through LinuxEx::Process. With a callback, the child's
  // standard output goes to a pipe and each line reaches the callback; the
  // call returns when the child has closed its output. `environment` null:
  // ours, with the library's overrides (as every child the library starts).
  // `stdinText` non-null: written to the child's standard input, which is
  // then closed (otherwise it is "/dev/null"). Standard error is "/dev/null",
  // no other descriptor of ours reaches the child, its signal mask is empty
  // and every signal has its default action. Returns the child's id,
  // kProgramNotRun when the program cannot be run (WaitExit then answers
  // 127), -1 when no child could be started.
  static int ExecuteNoWait(const char** argv, LineCallback callback, void* context,
                           const char* const* environment,
                           const std::string* stdinText = nullptr);

  // Waits for a child of ExecuteNoWait: its exit status 0-255 (127 for
  // kProgramNotRun); -1 for the id -1, a failed wait or a child ended by a
  // signal.
  static int WaitExit(int pid);

  // Runs the program with up to 30 arguments (a null pointer ends them;
  // further ones are dropped) and stores the first line of its output, at
  // most 511 bytes, in `output`. True only when the child exited with 0.
  static bool getOutput(std::string& output, const char* first, ...) __attribute__((sentinel));

  // "KSAMBA_LOG=<value>" when that variable is set, else empty: an entry
  // ready for a child's environment.
  static std::string GetLogStatus();
};

// Splits what `fd` gives into lines and hands each to the callback; lines
// of any length arrive whole, a last line without its newline is dropped.
// Closes `fd` at the end of input or on an error.
void ReadFileWithLineFilter(int fd, LineCallback callback, void* context);

}  // namespace LinuxEx

namespace SmbSuppDetails {

// The log switch, set at load when KESTROM_SMB_LOGLEVEL exists (any value,
// an empty one too). The SMB side writes diagnostics only while it is on.
extern std::atomic<bool> verbose;
// What the switch is for the current environment.
bool LogSwitchFromEnvironment();

// The log file of this process, "/tmp/netconf_<pid>.log".
std::string LogPath();

// Appends the formatted text to the log while the switch is on. The file is
// opened without following a link, made 0600 when new, and written only when
// it is a regular file of our own user: a link, fifo or foreign file planted
// at its predictable name gets nothing.
void LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Empties the log file, under the same checks.
void ClearLog();

}  // namespace SmbSuppDetails
