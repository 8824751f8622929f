#include "backup/cdrecord/cdrecord.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "file/file.h"
#include "file/file_error.h"
#include "linex/fd_io.h"
#include "linex/process.h"
#include "linex/system.h"

namespace backupmedia {

namespace cdrecord_cpp { namespace {

constexpr std::size_t kReadPiece = 4096;

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What stands in the place of a child for a program that could not be run.
constexpr pid_t kNotRun = 0;

const char* ExecFailure(int error) {
  switch (error) {
    case ENOENT:
      return ": No such file or directory\n";
    case EACCES:
      return ": Permission denied\n";
    case ENOEXEC:
      return ": Exec format error\n";
    case ENOTDIR:
      return ": Not a directory\n";
    default:
      return ": cannot be run\n";
  }
}

} }  // namespace cdrecord_cpp

CDRecord::CDRecord() : m_log(Common::OpenDebugLog("cdrecord")) {}

CDRecord::~CDRecord() {
  if (m_thread.joinable()) Close();
}

bool CDRecord::DoOpen() {
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return false;
  const bool quiet = (m_flags & kQuiet) != 0;
  int error = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : ::fcntl(output[1], F_DUPFD_CLOEXEC, 3);
  if (error < 0) {
    ::close(output[0]);
    ::close(output[1]);
    return false;
  }
  m_out = output[0];
  int input[2] = {-1, -1};
  int childInput = -1;
  if (m_flags & kInputPipe) {
    // A program that dies while being fed must not take the process along.
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(input, O_CLOEXEC) == 0) childInput = input[0];
  } else {
    childInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (childInput < 0) {
    ::close(output[1]);
    ::close(error);
    cdrecord_cpp::CloseIfOpen(m_out);
    return false;
  }

  m_transcript += "$";
  for (const std::string& argument : m_arguments) m_transcript += " " + argument;
  m_transcript += "\n";
  ResetCursor();
  m_endOfInput = quiet;

  LinuxEx::Process child;
  child.SetArgs(m_arguments);
  child.RedirectToDescriptor(0, childInput);
  child.RedirectToDescriptor(1, output[1]);
  child.RedirectToDescriptor(2, error);
  const bool started = child.Start();
  const int failure = errno;
  // A program that cannot be run reads as one that said so and exited 127,
  // as the shell has it: the caller's transcript and status stay those of a
  // run.
  const bool notRun = !started && child.StartFailureStatus() == 127;
  if (notRun && !quiet) {
    const std::string said = (m_arguments.empty() ? std::string() : m_arguments[0]) + cdrecord_cpp::ExecFailure(failure);
    (void)LinuxEx::WriteAll(error, said.data(), said.size());  // a few bytes, far below the pipe's buffer
  }
  ::close(output[1]);
  ::close(error);
  ::close(childInput);
  if (!started && !notRun) {
    if (input[1] >= 0) ::close(input[1]);
    cdrecord_cpp::CloseIfOpen(m_out);
    return false;
  }
  m_child = started ? child.Detach() : cdrecord_cpp::kNotRun;
  m_in = input[1];
  return true;
}

bool CDRecord::DoClose() {
  if (!m_endOfInput) {
    m_transcript += "\n";
    m_endOfInput = true;
  }
  int status = W_EXITCODE(127, 0);
  pid_t waited = m_child;
  if (m_child != cdrecord_cpp::kNotRun) {
    do {
      waited = ::waitpid(m_child, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  bool ok = false;
  char line[64];
  if (waited < 0) {
    std::snprintf(line, sizeof line, "waitpid failed with error code %d\n", errno);
    m_transcript += line;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    ok = true;
  } else {
    std::snprintf(line, sizeof line, "Process terminated with status 0x%X\n", static_cast<unsigned int>(status));
    m_transcript += line;
  }
  m_child = -1;
  cdrecord_cpp::CloseIfOpen(m_out);
  return ok;
}

void CDRecord::ConsumeInput() {
  if (m_out < 0) return;
  char piece[cdrecord_cpp::kReadPiece];
  for (;;) {
    const ssize_t got = ReadOutput(piece, sizeof piece);
    if (got <= 0) break;
    m_transcript.append(piece, static_cast<std::size_t>(got));
  }
}

ssize_t CDRecord::ReadOutput(char* piece, std::size_t size) {
  ssize_t got;
  do {
    got = m_out >= 0 ? ::read(m_out, piece, size) : 0;
  } while (got < 0 && errno == EINTR);
  return got;
}

bool CDRecord::AppendOutput() {
  char piece[cdrecord_cpp::kReadPiece];
  const ssize_t got = ReadOutput(piece, sizeof piece);
  if (got <= 0) {
    m_endOfInput = true;
    m_transcript += "\n";
    return false;
  }
  m_transcript.append(piece, static_cast<std::size_t>(got));
  return true;
}

void CDRecord::HandleInput() { ConsumeInput(); }

bool CDRecord::Execute(const std::vector<std::string>& arguments, bool& ok, unsigned int flags) {
  ok = false;
  if (Busy()) return false;
  m_arguments = arguments;
  m_flags = flags;
  const bool started = DoOpen();
  m_arguments.clear();
  if (!started) return false;
  const std::size_t report = m_transcript.size();
  ConsumeInput();
  ok = DoClose();
  m_cursor = m_lineStart = report;
  if ((flags & kQuiet) == 0) WriteLog();
  return true;
}

void CDRecord::ReaderThreadProc(CDRecord* self) {
  const bool opened = self->DoOpen();
  {
    std::lock_guard<std::mutex> hold(self->m_startLock);
    self->m_openResult = opened;
    self->m_startReported = true;
  }
  self->m_started.notify_all();
  if (!opened) {
    self->m_threadResult = false;
    return;
  }
  self->HandleInput();
  self->m_threadResult = self->DoClose();
}

bool CDRecord::Open(const std::vector<std::string>& arguments) {
  if (Busy()) return false;
  m_arguments = arguments;
  m_flags = kInputPipe;
  m_startReported = false;
  try {
    m_thread = std::thread(ReaderThreadProc, this);
  } catch (const std::system_error&) {
    m_arguments.clear();
    m_flags = 0;
    return false;
  }
  bool opened;
  {
    std::unique_lock<std::mutex> hold(m_startLock);
    m_started.wait(hold, [this] { return m_startReported; });
    opened = m_openResult;
  }
  if (!opened) {
    m_thread.join();
    cdrecord_cpp::CloseIfOpen(m_in);
  }
  m_arguments.clear();
  m_flags = 0;
  return opened;
}

bool CDRecord::Write(const void* data, std::size_t length) {
  return m_in >= 0 && LinuxEx::WriteAll(m_in, data, length);
}

bool CDRecord::Close() {
  if (!m_thread.joinable()) return false;
  cdrecord_cpp::CloseIfOpen(m_in);
  m_thread.join();
  ResetCursor();
  WriteLog();
  return m_threadResult;
}

bool CDRecord::NextLine() {
  if (m_endOfInput && m_cursor >= m_transcript.size()) return false;
  m_lineStart = m_cursor;
  return true;
}

void CDRecord::yyfill() {
  if (m_endOfInput) return;
  while (m_transcript.find_first_of("\n\r)", m_cursor) == std::string::npos) {
    if (!AppendOutput()) return;
  }
}

std::string CDRecord::TakeLine() {
  std::size_t end;
  for (;;) {
    end = m_transcript.find('\n', m_lineStart);
    if (end != std::string::npos || m_endOfInput) break;
    (void)AppendOutput();
  }
  if (end == std::string::npos) end = m_transcript.size();
  std::string line = m_transcript.substr(m_lineStart, end - m_lineStart);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  m_cursor = end < m_transcript.size() ? end + 1 : end;
  return line;
}

void CDRecord::ResetCursor() {
  m_endOfInput = false;
  m_cursor = m_lineStart = m_transcript.size();
}

std::uint32_t CDRecord::NumberFromToken() const {
  std::size_t at = m_lineStart;
  while (at < m_transcript.size() && (m_transcript[at] < '0' || m_transcript[at] > '9')) ++at;
  std::uint32_t n = 0;
  while (at < m_transcript.size() && m_transcript[at] >= '0' && m_transcript[at] <= '9') {
    n = n * 10 + static_cast<std::uint32_t>(m_transcript[at] - '0');
    ++at;
  }
  return n;
}

void CDRecord::WriteLog() {
  if (!m_log || m_transcript.size() <= m_logged) return;
  const unsigned long offered = static_cast<unsigned long>(m_transcript.size() - m_logged);
  unsigned long done = 0;
  m_log->Write(m_transcript.data() + m_logged, offered, done);
  if (!m_log->IsErrorPending() && done < offered)
    m_log->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  m_logged += done;
}

void CDRecord::EraseFrom(std::size_t from) {
  if (from < m_transcript.size()) m_transcript.erase(from);
  if (m_logged > m_transcript.size()) m_logged = m_transcript.size();
  ResetCursor();
}

}  // namespace backupmedia
