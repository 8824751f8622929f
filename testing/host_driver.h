#pragma once

// The host-like test driver: it plays the host of a virtualization machine
// as far as the disk-administration interface reaches. It makes VM disk
// images at run time with the real partitioning tools and opens them as
// the host would: today as an emulated computer through the load function
// (LoadEmulatedComputer), over a FileEmulatedComputerReader. It backs a
// computer's disks up into a sector-image archive with the image writer,
// registering every disk and partition as the disk-level backup does, and
// opens archives as archive computers (LoadArchiveComputer). It drives the
// operation context as the property writes will: a write of the context's
// settings sets the kept partition up, stores the value and places the
// partition again (Set), and a commit replays the same writes in commit
// mode over the disks as they are, then writes the tables (Commit). Later
// stages (the numbered properties themselves) extend this one driver.
// Header-only: it uses the libraries under test.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/multi_reader.h"
#include "common/error.h"
#include "common/text.h"
#include "da_api/archive_computer.h"
#include "da_api/da_backup.h"
#include "da_api/context.h"
#include "da_api/da_helpers.h"
#include "da_api/da_interface.h"
#include "da_api/emulated_computer.h"
#include "fdisk/commit.h"
#include "fdisk/computer_list.h"
#include "fdisk/fs_state.h"
#include "file/unix/posix_dir.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_reader.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/file_emulated_reader.h"
#include "testing/memory_file.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"

namespace Testing {

// One partition as a partitioning tool lists it.
struct ToolPartition {
  unsigned long long start = 0;
  unsigned long long size = 0;
  // The MBR type as hexadecimal digits ("7", "83"), or the GPT type GUID in
  // upper case.
  std::string type;
};

class HostDriver {
 public:
  HostDriver() = default;
  ~HostDriver() {
    // Computers still loaded go with the driver.
    for (da_computer* c : m_computers)
      if (GetLoadedComputers().Contains(c)) c->Destroy();
  }
  HostDriver(const HostDriver&) = delete;
  HostDriver& operator=(const HostDriver&) = delete;

  TempDir& Dir() { return m_dir; }

  // A blank sparse image of `mib` MiB.
  std::string MakeBlankImage(const std::string& name, unsigned int mib) {
    const std::string path = m_dir.Join(name);
    Run("truncate -s " + std::to_string(mib) + "M '" + path + "'");
    return path;
  }
  // An image partitioned by sfdisk from `script` (sfdisk's input format).
  std::string MakeSfdiskImage(const std::string& name, unsigned int mib, const std::string& script) {
    const std::string path = MakeBlankImage(name, mib);
    const std::string input = m_dir.Join(name + ".sfdisk");
    Run("printf '" + script + "' > '" + input + "'");
    Run("sfdisk -q '" + path + "' < '" + input + "' >/dev/null 2>&1");
    return path;
  }
  // A 64 MiB MBR disk: an NTFS-typed primary, an extended partition with
  // one Linux logical, and a second primary of type 0x07.
  std::string MakeMbrImage(const std::string& name, const std::string& labelId = "0x1a2b3c4d") {
    return MakeSfdiskImage(name, 64,
                           "label: dos\\nlabel-id: " + labelId +
                               "\\nstart=2048, size=16384, type=7\\n"
                               "start=18432, size=32768, type=5\\n"
                               "start=20480, size=8192, type=83\\n"
                               "start=53248, size=8192, type=7\\n");
  }
  // A 64 MiB GPT disk by sgdisk: a basic-data and a Linux partition.
  std::string MakeGptImage(const std::string& name) {
    const std::string path = MakeBlankImage(name, 64);
    Run("sgdisk -n 1:2048:+16M -t 1:0700 -n 2:0:+8M -t 2:8300 '" + path + "' >/dev/null 2>&1");
    return path;
  }

  // The partitions sfdisk lists (-J), in table order.
  static std::vector<ToolPartition> SfdiskPartitions(const std::string& image) {
    return Parse(Capture("sfdisk -J '" + image + "' | jq -r '.partitiontable.partitions[]? | \"\\(.start) \\(.size) \\(.type)\"'"));
  }
  // Partition n as sgdisk -i reports it (start, size and type GUID).
  static ToolPartition SgdiskPartition(const std::string& image, unsigned int n) {
    const std::string info = Capture("sgdisk -i " + std::to_string(n) + " '" + image + "'");
    ToolPartition p;
    p.start = Field(info, "First sector: ");
    p.size = Field(info, "Partition size: ");
    const std::string key = "Partition GUID code: ";
    const std::size_t at = info.find(key);
    if (at != std::string::npos) p.type = info.substr(at + key.size(), 36);
    return p;
  }

  // Opens the images as an emulated computer, as a host's open_emulated
  // would. Null when the computer did not open (the failure in `error`).
  emulated_computer* OpenEmulated(const std::vector<std::string>& images,
                                  FileEmulatedComputerReader::Options options = {}, Common::Error* error = nullptr,
                                  unsigned int flags = 0) {
    return OpenEmulated(std::make_unique<FileEmulatedComputerReader>(images, std::move(options)), error, flags);
  }
  // The same over a reader the test prepared (failures injected).
  emulated_computer* OpenEmulated(std::unique_ptr<FileEmulatedComputerReader> reader, Common::Error* error = nullptr,
                                  unsigned int flags = 0) {
    m_state = reader->GetState();
    m_reader = reader.get();
    emulated_computer* computer = LoadEmulatedComputer(reader.release(), flags, error);
    if (computer) m_computers.push_back(computer);
    if (!computer) m_reader = nullptr;
    return computer;
  }
  // Backs every disk of the computer up into a new archive, as the
  // disk-level backup registers them: each disk (level 1: its partition
  // structures) and then each of its partitions, with the parameters the
  // classic model gives. Answers the archive's bytes; empty when the
  // builder failed (its error in `error`).
  std::string BackupComputer(da_computer* computer, Common::Error* error = nullptr, unsigned int level = 1) {
    if (error) *error = Common::Error();
    auto* file = new ScriptedArchiveFile();
    BackupImageBuilder* made = nullptr;
    Common::Error e = BackupImageBuilder::Create(file, made);
    std::unique_ptr<BackupImageBuilder> builder(made);
    if (e.Failed()) {
      if (error) *error = e;
      return std::string();
    }
    BackupImageBuilderBase::Parameters parameters;
    builder->GetParameters(parameters);
    parameters.compression = compression_fast;
    builder->SetParameters(parameters);
    e = BackupComputerInto(computer, *builder, level);
    if (e.Failed()) {
      if (error) *error = e;
      return std::string();
    }
    return file->Data();
  }
  // The same into a builder the caller made (over volume files, or
  // appending), committed here; the commit's result.
  static Common::Error BackupComputerInto(da_computer* computer, BackupImageBuilder& builder, unsigned int level = 1) {
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
    EnableEXT2FS();
    for (stddisk* disk = computer->GetDisks().GetFirst(); disk; disk = disk->GetNext()) {
      HardDiskParameters hd = DiskParameters(disk, level);
      unsigned int count = 0;
      std::unique_ptr<unsigned long long[]> pairs(GetPartStrucArray(disk, count, level > 1, level == 0));
      builder.BackupHardDisk(disk->GetDiskId(), disk, hd, pairs.get(), count / 2, false);
      for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
        if (!h->IsPartition()) continue;
        real_fs* found = real_fs::Detect(h, nullptr, false, nullptr, 0, 0);
        if (!found) continue;
        PartitionParameters params = static_cast<const PartitionParameters&>(*found);
        ExtraPartitionParameters extra = PartitionExtra(h, &params, level);
        builder.BackupPartition(h->GetId(), params, extra, false);
        FreeExtraPartitionParameters(extra);
      }
    }
    return builder.CommitBackup(nullptr, nullptr, nullptr);
  }
  // The archive's bytes as a file of the driver's directory.
  std::string SaveArchive(const std::string& name, const std::string& bytes) {
    const std::string path = m_dir.Join(name);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Opens the archive as an archive computer, as a host's open_archive
  // would; null when the reader refused it (its error in `error`).
  archive_computer* OpenArchive(const std::string& bytes, Common::Error* error = nullptr,
                                bool volatile* cancel = nullptr) {
    return OpenArchive(static_cast<ri_file*>(new MemoryFile(bytes)), error, cancel);
  }
  archive_computer* OpenArchive(ri_file* file, Common::Error* error = nullptr, bool volatile* cancel = nullptr) {
    resizer::BackupImageReader* reader = nullptr;
    const Common::Error e = resizer::BackupImageReader::Create(file, reader);
    if (error) *error = e;
    if (e.Failed()) return nullptr;
    archive_computer* computer = LoadArchiveComputer(reader, cancel);
    m_computers.push_back(computer);
    return computer;
  }

  // ---- the property interface, driven as the host glue drives it ----
  // open_emulated over the images; the new computer's id, 0 when refused.
  unsigned int OpenEmulatedByProperty(const std::vector<std::string>& images,
                                      FileEmulatedComputerReader::Options options = {},
                                      std::shared_ptr<FileEmulatedComputerReader::State> state = nullptr) {
    auto reader = state ? std::make_unique<FileEmulatedComputerReader>(images, std::move(options), state)
                        : std::make_unique<FileEmulatedComputerReader>(images, std::move(options));
    m_state = reader->GetState();
    m_reader = reader.get();
    DaSetProperty(prop_open_emulated, reinterpret_cast<unsigned long long>(reader.release()));
    return OpenedComputer();
  }
  // open_archive over the archive's bytes in a scripted file (kept in
  // `file` when asked); the new computer's id, 0 when refused.
  unsigned int OpenArchiveByProperty(const std::string& bytes, ScriptedArchiveFile** file = nullptr) {
    auto* archive = new ScriptedArchiveFile(bytes);
    if (file) *file = archive;
    resizer::BackupImageReader* reader = nullptr;
    if (resizer::BackupImageReader::Create(archive, reader).Failed()) return 0;
    DaSetProperty(prop_open_archive, reinterpret_cast<unsigned long long>(reader));
    return OpenedComputer();
  }
  // open_archive over an archive file as kestrom-host writes it (its volume
  // files beside it); the new computer's id, 0 when refused.
  unsigned int OpenArchiveFileByProperty(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const Common::WString name = Common::Utf8ToWString(slash == std::string::npos ? path : path.substr(slash + 1));
    // Held through the base, so that only a driver that opens archive files
    // needs the folder's code.
    m_archiveDirs.push_back(std::shared_ptr<ri_dir>(new posix_dir(folder)));
    Common::Error error;
    backupmedia::MultiFileArchiveReader* archive =
        backupmedia::OpenMultiFileArchive(m_archiveDirs.back().get(), name.c_str(), nullptr, error, true);
    if (archive == nullptr) return 0;
    resizer::BackupImageReader* reader = nullptr;
    // The reader owns the archive, and has deleted it when it failed.
    if (resizer::BackupImageReader::Create(archive, reader).Failed()) return 0;
    DaSetProperty(prop_open_archive, reinterpret_cast<unsigned long long>(reader));
    return OpenedComputer();
  }
  // The error code the last opening left (reading `computer` clears it).
  unsigned int LastOpenError() const { return m_openError; }

  // The disk's description as the disk-level backup stores it.
  static HardDiskParameters DiskParameters(stddisk* disk, unsigned int level) {
    return DaBackupDiskParameters(disk, level);
  }
  // The partition's table data as the disk-level backup stores it.
  static ExtraPartitionParameters PartitionExtra(const holder* h, const PartitionParameters* params,
                                                 unsigned int level) {
    return DaBackupPartitionExtra(h, params, level);
  }

  // ---- the operation context ----

  // A write of one of the kept partition's settings: the context is set up
  // for the current partition (once), `store` puts the value in, and the
  // partition is placed again. False when the set-up or placement set an
  // error (left in the context).
  static bool Set(const std::function<void(context&)>& store) {
    context& c = GetContext();
    (void)c.Init(prop_context);
    if (c.error) return false;
    c.kept_params_dirty = true;
    store(c);
    c.Refresh();
    return c.error == 0;
  }
  // The writes of the alignment settings.
  static bool SetAlignMode(unsigned int mode) {
    return Set([mode](context& c) {
      c.align_mode = mode;
      c.align_custom = 0;
      c.FillEffectiveAlignMode();
    });
  }
  static bool SetAlignCustom(unsigned long long sectors) {
    return Set([sectors](context& c) {
      c.align_mode = 0;
      c.align_custom = sectors;
      c.FillEffectiveAlignMode();
    });
  }
  // An operation write (create, copy, ...): the context sets the operation
  // up and places it. The operation kind it chose.
  static unsigned int Operation(da_property op) {
    context& c = GetContext();
    const unsigned int kind = c.Init(op);
    if (c.error == 0) c.Refresh();
    return kind;
  }
  // The queued writes again in commit mode over the disks as they are
  // (the model back to what is on disk, every partition given its view),
  // the pending operation executed, the tables written and the context
  // back in queue mode. The context's error after the writes.
  static unsigned int Commit(const std::function<void()>& writes) {
    context& c = GetContext();
    DiscardDisks();
    c.Startup(true, context::progress_none, false);
    c.error = 0;
    c.AddDisks(false, 0);
    writes();
    c.Flush();
    const unsigned int error = c.error;
    CommitDisks();
    (void)SyncDisks();
    c.Startup(false, context::progress_none, false);
    c.AddDisks(false, 0);
    return error;
  }

  // The reader of the last computer opened, while it lives, and what it
  // recorded (kept after the reader went).
  FileEmulatedComputerReader* Reader() const { return m_state && !m_state->deleted ? m_reader : nullptr; }
  const std::shared_ptr<FileEmulatedComputerReader::State>& State() const { return m_state; }

 private:
  void Run(const std::string& command) {
    if (RunShell(command) != 0) m_failed = true;
  }
  static unsigned long long Field(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
  }
  static std::vector<ToolPartition> Parse(const std::string& lines) {
    std::vector<ToolPartition> out;
    std::size_t pos = 0;
    while (pos < lines.size()) {
      const std::size_t end = lines.find('\n', pos);
      const std::string line = lines.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? lines.size() : end + 1;
      const std::size_t a = line.find(' ');
      const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (b == std::string::npos) continue;
      ToolPartition p;
      p.start = std::stoull(line.substr(0, a));
      p.size = std::stoull(line.substr(a + 1, b - a - 1));
      p.type = line.substr(b + 1);
      out.push_back(p);
    }
    return out;
  }
  unsigned int OpenedComputer() {
    m_openError = static_cast<unsigned int>(DaGetProperty(prop_error));
    return static_cast<unsigned int>(DaGetProperty(prop_computer));
  }

 public:
  // Whether every tool run so far succeeded.
  bool ToolsOk() const { return !m_failed; }

 private:
  TempDir m_dir;
  std::vector<da_computer*> m_computers;
  // The folders of archive files opened, for as long as their readers live.
  std::vector<std::shared_ptr<ri_dir>> m_archiveDirs;
  FileEmulatedComputerReader* m_reader = nullptr;
  std::shared_ptr<FileEmulatedComputerReader::State> m_state;
  bool m_failed = false;
  unsigned int m_openError = 0;
};

}  // namespace Testing
