#pragma once

// The drivers' end-to-end road over an archive: a disk image backed up (or
// restored) by the stand-in host tool, the archive opened as the host
// library opens it (its reader over the local directory proxy) and loaded
// as an archive computer of the engine, its partitions found by their
// first sector; and a file rewritten the way the boot fix-ups do it.
// Include it only in test programs built with KESTROM_HOST_TOOL, the path
// of the stand-in host tool.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/text.h"
#include "da_api/archive_computer.h"
#include "fdisk/computer_list.h"
#include "fdisk/holder.h"
#include "fdisk/stddisk.h"
#include "file/file.h"
#include "host/backup_common.h"
#include "host/backup_info.h"
#include "host/backup_reader.h"
#include "host/proxy_local.h"
#include "resizer/backup/image_reader.h"
#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#ifndef KESTROM_HOST_TOOL
#error "testing/driver_archive.h needs KESTROM_HOST_TOOL, the path of the stand-in host tool"
#endif

namespace Testing {

// `kestrom-host VERB ARCHIVE DISK` (backup, restore, read): its exit
// status, with what it printed on both streams in `out`.
inline int RunHostTool(const std::string& verb, const std::string& archive, const std::string& disk,
                       std::string* out = nullptr) {
  int status = -1;
  const std::string text = Capture(Quote(KESTROM_HOST_TOOL) + " " + verb + " " + Quote(archive) + " " + Quote(disk) +
                                       " 2>&1",
                                   &status);
  if (out) *out = text;
  return status;
}

// examples/make-vm-disk's VM disk made in `work` (work/vm-disk.img) and
// backed up by the host tool into work/vm.kst: "" once both are made, else
// the step that failed and what it printed. The caller first checks for
// the programs make-vm-disk and its own checks need, naming them.
inline std::string MakeVmDiskArchive(const std::string& work) {
  std::string out;
  if (RunShell(Quote(SourcePath("examples/make-vm-disk")) + " " + Quote(work) + " >/dev/null 2>&1") != 0)
    return "make-vm-disk failed";
  if (RunHostTool("backup", work + "/vm.kst", work + "/vm-disk.img", &out) != 0)
    return "kestrom-host backup failed: " + out;
  return "";
}

// The archive at `path` loaded as an archive computer, unloaded at the end
// of the scope (unless the engine unloaded it first). An archive that does
// not open is a test failure, and Computer() is then null.
class OpenedArchive {
 public:
  explicit OpenedArchive(const std::string& path) : m_proxy(CreateLocalProxyDir("")) {
    const Common::WString name = Common::Utf8ToWString(path);
    CBackupInfo info{};
    info.archiveDir = m_proxy.get();
    info.archiveName = name.c_str();
    std::unique_ptr<resizer::BackupImageReader> reader;
    try {
      reader.reset(CreateBackupImageReader(&info));
    } catch (const Common::Error& e) {
      ADD_FAILURE() << "the archive does not open: " << std::hex << e.GetCode();
      return;
    }
    m_computer = LoadArchiveComputer(reader.release(), nullptr);
  }
  ~OpenedArchive() {
    if (m_computer && GetLoadedComputers().Contains(m_computer)) m_computer->Destroy();
  }
  OpenedArchive(const OpenedArchive&) = delete;
  OpenedArchive& operator=(const OpenedArchive&) = delete;

  archive_computer* Computer() const { return m_computer; }

  // The partition of the archive's disks that begins at sector `first`
  // (the last one found); null when none does.
  const holder* PartitionAt(unsigned long long first) const {
    const holder* found = nullptr;
    if (!m_computer) return found;
    for (stddisk* d = m_computer->GetDisks().GetFirst(); d; d = d->GetNext())
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
        if (h->IsPartition() && h->GetStart() == first) found = h;
    return found;
  }

 private:
  Vantorell::Backup::Initer m_library;
  std::unique_ptr<KBackupProxyLocal> m_proxy;
  archive_computer* m_computer = nullptr;
};

// A file's bytes from where it stands, read in pieces of 64 KiB until one
// comes back short.
inline std::string ReadToEnd(ri_file& file) {
  std::string text;
  std::string block(65536, '\0');
  for (;;) {
    unsigned long done = 0;
    file.Read(&block[0], static_cast<unsigned long>(block.size()), done);
    text.append(block.data(), done);
    if (done < block.size()) break;
  }
  return text;
}

// The rewrite that boot fix-ups do in `dir`: `text` written and flushed
// under the temporary name `temp`, the old `target` removed (a rename never
// replaces one: 0x40013), and `temp` renamed into its place. Fatal failures
// stop it; callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void ReplaceByRename(rio_dir& dir, const std::string& temp, const std::string& target,
                            const std::string& text) {
  const Common::WString from = Common::Utf8ToWString(temp);
  const Common::WString to = Common::Utf8ToWString(target);
  {
    std::unique_ptr<rio_file> file(dir.Create(from.c_str(), false, nullptr));
    ASSERT_TRUE(file);
    unsigned long done = 0;
    file->Write(text.data(), static_cast<unsigned long>(text.size()), done);
    EXPECT_EQ(done, text.size());
    file->Flush();
    EXPECT_EQ(file->GetError().GetCode(), 0u);
  }
  dir.Rename(from.c_str(), to.c_str());
  EXPECT_EQ(dir.GetError().GetCode(), 0x40013u);
  dir.Remove(to.c_str());
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
  dir.Rename(from.c_str(), to.c_str());
  EXPECT_EQ(dir.GetError().GetCode(), 0u);
}

}  // namespace Testing
