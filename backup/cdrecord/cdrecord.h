#pragma once

// One outside recording program at a time as a child process: everything
// it prints is kept in a transcript, over which a small line scanner runs.
// Execute runs a program to its end; Open starts one with a standard-input
// pipe and a reader thread, Write feeds it, and Close ends it.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class o_file;

namespace backupmedia {

class CDRecord {
 public:
  // Give the child a standard-input pipe.
  static constexpr unsigned int kInputPipe = 1;
  // Standard error to /dev/null, the output counted complete from the
  // start (kept byte for byte), no log.
  static constexpr unsigned int kQuiet = 2;

  CDRecord();
  virtual ~CDRecord();
  CDRecord(const CDRecord&) = delete;
  CDRecord& operator=(const CDRecord&) = delete;

  // Runs `arguments` (the program's path first) to its end: true when it
  // could be started; `ok` when it exited with status 0. Scanning then
  // begins at the program's first output line.
  bool Execute(const std::vector<std::string>& arguments, bool& ok, unsigned int flags = 0);
  // Starts `arguments` with an input pipe, its output read by a thread.
  bool Open(const std::vector<std::string>& arguments);
  // Feeds the running program; false once it cannot take more (it ended).
  bool Write(const void* data, std::size_t length);
  // Ends an Open run: true when the program exited with status 0.
  bool Close();

  // Scanner: NextLine starts the next line at the cursor (false at the end
  // of everything); TakeLine gives that line without its "\n" or "\r\n"
  // and moves the cursor past it, reading more output as needed.
  bool NextLine();
  std::string TakeLine();
  void yyfill();
  void ResetCursor();
  // From the line start: the first decimal number.
  std::uint32_t NumberFromToken() const;

  const std::string& Transcript() const { return m_transcript; }
  // The DVD program's path: a setting (see programs.h).
  static std::string GrowisofsName();

 protected:
  virtual bool DoOpen();
  bool DoClose();
  // The reader thread's work while the program runs.
  virtual void HandleInput();
  // Appends all remaining output to the transcript.
  void ConsumeInput();
  // One read of the program's output into `piece`, again when a signal cut
  // it short: the bytes read, 0 at its end or without an output pipe,
  // negative on failure.
  ssize_t ReadOutput(char* piece, std::size_t size);
  void WriteLog();
  // Drops the transcript from `from` on and puts the cursor at its end.
  void EraseFrom(std::size_t from);

  std::string m_transcript;
  std::size_t m_cursor = 0;
  std::size_t m_lineStart = 0;
  std::vector<std::string> m_arguments;
  unsigned int m_flags = 0;
  bool m_openResult = false;
  bool m_endOfInput = false;
  int m_in = -1;   // our end of the child's standard input
  int m_out = -1;  // our end of its output

 private:
  static void ReaderThreadProc(CDRecord* self);
  bool Busy() const { return m_thread.joinable() || m_child != -1; }
  // Appends the next piece of output to the transcript; at its end (or a
  // failed read) marks the end of input behind a closing "\n" and answers
  // false.
  bool AppendOutput();

  std::unique_ptr<o_file> m_log;
  std::size_t m_logged = 0;
  std::thread m_thread;
  bool m_threadResult = false;
  pid_t m_child = -1;
  std::mutex m_startLock;
  std::condition_variable m_started;
  bool m_startReported = false;
};

}  // namespace backupmedia
