#pragma once

// One SCSI tape drive through the Linux tape driver's no-rewind node: set
// to logical block addresses, fixed blocks and no compression, moved by
// file marks, end of data and absolute blocks, written and read in whole
// blocks. Errors are sticky: while one is stored, every operation but
// Close and IOCTL does nothing. Also the discovery of tape drives.
//
// The device calls go through TapeOperations, which tests replace with a
// virtual tape (no tape driver on a build machine).

#include <sys/mtio.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "backup/deviceid.h"
#include "file/file.h"

namespace backupmedia {

// The calls on a tape device node.
class TapeOperations {
 public:
  virtual ~TapeOperations() = default;
  virtual int Open(const char* path, int flags) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t Read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t Write(int fd, const void* buffer, size_t size) = 0;
  virtual int Operation(int fd, const mtop& operation) = 0;  // MTIOCTOP
  virtual int Status(int fd, mtget& status) = 0;             // MTIOCGET
  virtual int Position(int fd, mtpos& position) = 0;         // MTIOCPOS
};

// The real calls.
TapeOperations& SystemTapeOperations();
// Installs the calls every drive uses from now on (null: the real ones);
// answers the ones before.
TapeOperations* InstallTapeOperations(TapeOperations* operations);

// The general status bits an empty read is judged by.
constexpr unsigned long kTapeStatusEndOfTape = 0x20000000;
constexpr unsigned long kTapeStatusEndOfData = 0x08000000;

class TapeDrive : public virtual file_object {
 public:
  TapeDrive(const RecorderInfo& recorder, bool writable);
  ~TapeDrive() override;

  void Open();
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

  // Every tape movement: `refused` is stored (with the system error) when
  // the driver refuses; an empty one ignores the refusal.
  void CallMTIOCTOP(unsigned int operation, unsigned int count, const Common::Error& refused);
  void EjectMedia();
  void WriteFileMarks(unsigned int count);
  void FormatPartitions(unsigned int count);
  void SeekToEndOfData();
  void BackwardSkipFileMarks(unsigned int count);
  void ForwardSkipFileMarks(unsigned int count);
  void SetPosition(unsigned int block);
  void SetBlockSize(unsigned int size);  // 0: variable blocks
  void Rewind();
  void SetPartition(unsigned int partition);

  // Whole blocks; a short write is the end of the tape (0x40004).
  unsigned int Write(const void* buffer, unsigned int size);
  // An empty read is a file mark, or at the end of tape or data 0x40002.
  unsigned int Read(void* buffer, unsigned int size, bool& fileMark);
  // The block size of the first block of partition 0, set on the drive.
  unsigned int DetectBlockSize(void* buffer, unsigned int maximum, bool& fileMark);
  // The current block number, or 0xFFFFFFFF.
  unsigned int GetPosition();

  // "GTRI", "EJCT" and "ROTD"; others are refused.
  void IOCTL(ioctl_argument& request) override;

  const RecorderInfo& Recorder() const { return m_recorder; }

 private:
  void Fail(unsigned long long location, unsigned int code, const unsigned short* text, int posixError);

  int m_fd = -1;
  RecorderInfo m_recorder;
  bool m_writable;
};

// "EJCT": no fields. "ROTD": a recorder to reopen on (null does nothing).
struct reopen_tape_ioctl : ioctl_argument {
  const RecorderInfo* recorder = nullptr;
};
constexpr unsigned long long kIoctlEjectMedia = IoctlCode("EJCT");
constexpr unsigned long long kIoctlReopenTape = IoctlCode("ROTD");

// Where discovery looks and how it asks a drive what it is.
struct TapeDiscovery {
  std::vector<std::string> directories{"/dev/tapes", "/devfs/tapes"};  // the first that opens
  std::vector<std::string> nodes{"/dev/nst0", "/dev/nst1", "/dev/nst2", "/dev/nst3", "/dev/nst4",
                                 "/dev/nst5", "/dev/nst6", "/dev/nst7", "/dev/nst8"};
  // A standard INQUIRY; the 36-byte answer at the start of `answer`.
  bool (*inquiry)(const char* path, unsigned char* answer) = nullptr;  // null: the SCSI one
};

// Appends one record (kind 135) per tape drive found, each drive once,
// never through a rewinding node.
void GetTapeRecordersList(RecorderList& list, const TapeDiscovery& where = TapeDiscovery());
// One node: a no-rewind SCSI (9) or OnStream (206) tape not seen yet that
// answers the INQUIRY. `seen` has 64 flags.
void CheckTapeRecorder(const char* path, RecorderList& list, bool* seen, const TapeDiscovery& where);
void AddTapeDrive(RecorderList& list, const char* path, const unsigned char* answer);

}  // namespace backupmedia
