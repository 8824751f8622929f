#pragma once

// A run of sectors of another sector device shown as a disk of its own whose
// sector 0 is the first sector of the run. Requests cannot leave the run.

#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {

class ContiguousDisk : public SimpleDisk {
 public:
  // Sector size and geometry are copied from `parent` once; `parent` is not
  // owned and must outlive the window.
  ContiguousDisk(SimpleDisk* parent, unsigned long long start, unsigned long long length);

  void SetStart(unsigned long long start) { m_start = start; }
  void SetSize(unsigned long long length) {
    m_length = length;
    m_maxAbsSector = length - 1;
  }
  unsigned long long GetStart() const { return m_start; }
  unsigned long long GetLength() const { return m_length; }
  SimpleDisk* GetParent() const { return m_parent; }

  // Returns 0x102001 without touching the parent when the request does not
  // lie inside the window.
  [[nodiscard]] Common::Error IoOp(DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) override;

 private:
  SimpleDisk* m_parent;
  unsigned long long m_start;
  unsigned long long m_length;
};

}  // namespace Fdisk
