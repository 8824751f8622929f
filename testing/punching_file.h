#pragma once

// The archive layer that answers deallocation requests of the sector-image
// reader by punching holes into a local file: "SDAT" (start, length) frees
// the range, "SLCO" marks the list complete. Other requests answer 0x4000E.
// Header-only.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "backup/volume_ioctl.h"
#include "file/file.h"
#include "file/file_error.h"

namespace Testing {

class PunchingFile : public file_object {
 public:
  explicit PunchingFile(const std::string& path) : m_fd(::open(path.c_str(), O_RDWR)) {}
  ~PunchingFile() override {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool IsOpen() const { return m_fd >= 0; }
  bool Finished() const { return m_finished; }

  void IOCTL(ioctl_argument& request) override {
    if (request.code == IoctlCode("SDAT")) {
      const auto& r = static_cast<backupmedia::volume_ioctl&>(request);
      if (::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(r.first),
                      static_cast<off_t>(r.second)) != 0)
        SetError(Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
      return;
    }
    if (request.code == IoctlCode("SLCO")) {
      m_finished = true;
      return;
    }
    file_object::IOCTL(request);
  }

 private:
  int m_fd;
  bool m_finished = false;
};

}  // namespace Testing
