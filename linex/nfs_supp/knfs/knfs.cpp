// knfs: the NFS client program of the library where the kernel has none.
// `knfs mount HOST EXPORT MOUNTPOINT` mounts the export on the mount point
// as a FUSE file system whose every call is an NFS call (libnfs, NFSv3), so
// the places work on a mounted folder as they do over the kernel's client.
// The export is reached before anything is mounted: a server that does not
// answer or an export it refuses ends the program with status 32 and a line
// on stderr, and nothing is mounted. Once mounted the program stays in the
// background until the mount point is unmounted.
//
// Nothing is cached on this side: a write is on the server when the write
// call returns (every close of a written file also commits it to the
// server's disk), and attributes and names are asked of the server each
// time, so a second client of the export sees what this one wrote as soon
// as it was written. A server that restarts is waited for a while; one that
// comes back without the export fails the calls with ESTALE.

#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <new>
#include <thread>
#include <vector>

namespace knfs {
namespace {

constexpr int kUsage = 2;
constexpr int kMountFailed = 32;
// Every call the server does not answer within this fails with EIO rather
// than hanging the caller (and an unmount behind it) for ever.
constexpr int kCallTimeoutMs = 30000;
// libnfs reconnects for ever by default when the server drops the
// connection (a server that died or was stopped): every call, and the
// program under it, then hangs with no word, and not even a cancel reaches
// it. A bounded number of tries outlasts a connection the server only
// reset, and then fails the call with EIO, after which the call mounts the
// export again for a while (kOutlastMs) before the caller sees it.
constexpr int kReconnectTries = 10;
constexpr int kNfsVersion3 = 3;

nfs_context* g_nfs = nullptr;

nfsfh* Handle(const fuse_file_info* fi) { return reinterpret_cast<nfsfh*>(static_cast<std::uintptr_t>(fi->fh)); }

void Keep(fuse_file_info* fi, nfsfh* fh) { fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(fh)); }

void ToStat(const nfs_stat_64& in, struct stat* out) {
  std::memset(out, 0, sizeof(*out));
  out->st_dev = static_cast<dev_t>(in.nfs_dev);
  out->st_ino = static_cast<ino_t>(in.nfs_ino);
  out->st_mode = static_cast<mode_t>(in.nfs_mode);
  out->st_nlink = static_cast<nlink_t>(in.nfs_nlink);
  out->st_uid = static_cast<uid_t>(in.nfs_uid);
  out->st_gid = static_cast<gid_t>(in.nfs_gid);
  out->st_rdev = static_cast<dev_t>(in.nfs_rdev);
  out->st_size = static_cast<off_t>(in.nfs_size);
  out->st_blksize = static_cast<blksize_t>(in.nfs_blksize);
  out->st_blocks = static_cast<blkcnt_t>(in.nfs_blocks);
  out->st_atim.tv_sec = static_cast<time_t>(in.nfs_atime);
  out->st_atim.tv_nsec = static_cast<long>(in.nfs_atime_nsec);
  out->st_mtim.tv_sec = static_cast<time_t>(in.nfs_mtime);
  out->st_mtim.tv_nsec = static_cast<long>(in.nfs_mtime_nsec);
  out->st_ctim.tv_sec = static_cast<time_t>(in.nfs_ctime);
  out->st_ctim.tv_nsec = static_cast<long>(in.nfs_ctime_nsec);
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // An unlinked open file goes at once: a ".fuse_hidden" stand-in would be
  // left on the server by a client that ends before it closes the file.
  cfg->hard_remove = 1;
  cfg->use_ino = 1;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  nfs_stat_64 in{};
  const int rc = fi ? nfs_fstat64(g_nfs, Handle(fi), &in) : nfs_lstat64(g_nfs, path, &in);
  if (rc < 0) return rc;
  ToStat(in, st);
  return 0;
}

int ReadLink(const char* path, char* buffer, size_t size) {
  if (size == 0) return -EINVAL;
  std::memset(buffer, 0, size);
  const int rc = nfs_readlink(g_nfs, path, buffer, static_cast<int>(size > INT_MAX ? INT_MAX : size - 1));
  return rc < 0 ? rc : 0;
}

int MakeDir(const char* path, mode_t mode) { return nfs_mkdir2(g_nfs, path, static_cast<int>(mode & 07777)); }

int Unlink(const char* path) { return nfs_unlink(g_nfs, path); }

int RemoveDir(const char* path) { return nfs_rmdir(g_nfs, path); }

int Symlink(const char* target, const char* path) { return nfs_symlink(g_nfs, target, path); }

int Rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  if (flags & RENAME_NOREPLACE) {
    // NFSv3 has no rename that refuses an existing target; a look first
    // keeps a caller that asked for one from replacing what it can see.
    nfs_stat_64 existing{};
    const int rc = nfs_lstat64(g_nfs, to, &existing);
    if (rc == 0) return -EEXIST;
    if (rc != -ENOENT) return rc;
  }
  return nfs_rename(g_nfs, from, to);
}

int Link(const char* from, const char* to) { return nfs_link(g_nfs, from, to); }

int ChangeMode(const char* path, mode_t mode, fuse_file_info* fi) {
  return fi ? nfs_fchmod(g_nfs, Handle(fi), static_cast<int>(mode & 07777))
            : nfs_chmod(g_nfs, path, static_cast<int>(mode & 07777));
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  // -1 keeps a value; NFS keeps it only when it is not sent, so the current
  // one is sent back.
  if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) {
    nfs_stat_64 now{};
    const int rc = nfs_lstat64(g_nfs, path, &now);
    if (rc < 0) return rc;
    if (uid == static_cast<uid_t>(-1)) uid = static_cast<uid_t>(now.nfs_uid);
    if (gid == static_cast<gid_t>(-1)) gid = static_cast<gid_t>(now.nfs_gid);
  }
  return nfs_lchown(g_nfs, path, static_cast<int>(uid), static_cast<int>(gid));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0) return -EINVAL;
  return fi ? nfs_ftruncate(g_nfs, Handle(fi), static_cast<uint64_t>(size))
            : nfs_truncate(g_nfs, path, static_cast<uint64_t>(size));
}

// The flags an NFS open honours; creation is create()'s.
int OpenFlags(int flags) { return flags & (O_ACCMODE | O_TRUNC | O_APPEND | O_SYNC | O_DSYNC); }

int Open(const char* path, fuse_file_info* fi) {
  nfsfh* fh = nullptr;
  const int rc = nfs_open(g_nfs, path, OpenFlags(fi->flags), &fh);
  if (rc < 0) return rc;
  Keep(fi, fh);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  nfsfh* fh = nullptr;
  const int rc = nfs_create(g_nfs, path, OpenFlags(fi->flags) | (fi->flags & O_EXCL), static_cast<int>(mode & 07777), &fh);
  if (rc < 0) return rc;
  Keep(fi, fh);
  return 0;
}

// Serves the context until a raw call's reply has come (`done` set by its
// callback): false when it did not come in time or the connection failed.
bool AwaitLoneCall(const bool& done, int timeoutMs = 2 * kCallTimeoutMs) {
  // The context's own timeout ends the call first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done && std::chrono::steady_clock::now() < until) {
    pollfd fd{nfs_get_fd(g_nfs), static_cast<short>(nfs_which_events(g_nfs)), 0};
    if (fd.fd < 0 || ::poll(&fd, 1, 100) < 0 || nfs_service(g_nfs, fd.revents) < 0) break;
  }
  return done;
}

// libnfs 4.0 answers a READ the server refused as it does a WRITE, with
// EFAULT and the status dropped: a volume whose permissions changed under
// a reader read as an input/output error. The piece is asked again as a
// READ of its own, whose reply gives the status, and its bytes when the
// server now serves them. The record is the callback's to the end, as a
// lone write's is; the caller's buffer is not, so the bytes go through
// the record's own.
struct LoneRead {
  bool done = false;
  int status = -EIO;
  std::vector<char> bytes;
};

void LoneReadReplied(rpc_context*, int status, void* data, void* context) {
  auto* read = static_cast<LoneRead*>(context);
  read->done = true;
  if (status != RPC_STATUS_SUCCESS || data == nullptr) return;
  const auto* reply = static_cast<const READ3res*>(data);
  if (reply->status != NFS3_OK) {
    read->status = nfsstat3_to_errno(reply->status);
    return;
  }
  const READ3resok& ok = reply->READ3res_u.resok;
  // More than was asked, or a count the bytes do not hold, is no answer.
  if (ok.data.data_len > read->bytes.size() || ok.count != ok.data.data_len ||
      (ok.data.data_len != 0 && ok.data.data_val == nullptr))
    return;
  read->bytes.resize(ok.data.data_len);
  if (ok.data.data_len != 0) std::memcpy(read->bytes.data(), ok.data.data_val, ok.data.data_len);
  read->status = 0;
}

// Bytes read (0 at the end of the file), or -errno.
int ReadAlone(nfsfh* fh, uint64_t at, uint64_t want, char* buffer) {
  const auto* handle = reinterpret_cast<const nfs_fh3*>(nfs_get_fh(fh));
  if (handle == nullptr) return -EIO;
  READ3args args{};
  args.file = *handle;
  args.offset = at;
  args.count = static_cast<count3>(want);
  auto* read = new LoneRead;
  try {
    read->bytes.resize(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    delete read;
    return -ENOMEM;
  }
  if (rpc_nfs3_read_async(nfs_get_rpc_context(g_nfs), LoneReadReplied, &args, read) != 0) {
    delete read;
    return -EIO;
  }
  if (!AwaitLoneCall(read->done)) return -EIO;
  int rc = read->status;
  if (rc == 0) {
    std::memcpy(buffer, read->bytes.data(), read->bytes.size());
    rc = static_cast<int>(read->bytes.size());
  }
  delete read;
  return rc;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (offset < 0) return -EINVAL;
  const uint64_t most = nfs_get_readmax(g_nfs) ? nfs_get_readmax(g_nfs) : 65536;
  size_t done = 0;
  while (done < size) {
    const uint64_t want = size - done < most ? size - done : most;
    int rc = nfs_pread(g_nfs, Handle(fi), static_cast<uint64_t>(offset) + done, want, buffer + done);
    if (rc == -EFAULT) rc = ReadAlone(Handle(fi), static_cast<uint64_t>(offset) + done, want, buffer + done);
    if (rc < 0) return done ? static_cast<int>(done) : rc;
    if (rc == 0) break;
    done += static_cast<size_t>(rc);
  }
  return static_cast<int>(done);
}

// libnfs 4.0 answers every WRITE the server refused with EFAULT, the
// server's status dropped: an export that filled read as "Bad address". The
// refused piece is sent again as a WRITE of its own (the same bytes at the
// same offset, which a server may take twice), whose reply gives the
// status. The record is the callback's to the end: a call still under way
// once the wait ends answers into it later.
struct LoneWrite {
  bool done = false;
  int status = -EIO;
  count3 count = 0;
};

void LoneWriteReplied(rpc_context*, int status, void* data, void* context) {
  auto* write = static_cast<LoneWrite*>(context);
  write->done = true;
  if (status != RPC_STATUS_SUCCESS || data == nullptr) return;
  const auto* reply = static_cast<const WRITE3res*>(data);
  if (reply->status != NFS3_OK) {
    write->status = nfsstat3_to_errno(reply->status);
    return;
  }
  write->status = 0;
  write->count = reply->WRITE3res_u.resok.count;
}

// Bytes written, or -errno.
int WriteAlone(nfsfh* fh, uint64_t at, uint64_t want, const char* data) {
  // nfs_get_fh gives the open file's handle for the raw calls, as libnfs
  // keeps it: its length and its bytes, the two fields of an nfs_fh3.
  const auto* handle = reinterpret_cast<const nfs_fh3*>(nfs_get_fh(fh));
  if (handle == nullptr) return -EIO;
  WRITE3args args{};
  args.file = *handle;
  args.offset = at;
  args.count = static_cast<count3>(want);
  args.stable = FILE_SYNC;
  args.data.data_len = static_cast<u_int>(want);
  args.data.data_val = const_cast<char*>(data);
  auto* write = new LoneWrite;
  if (rpc_nfs3_write_async(nfs_get_rpc_context(g_nfs), LoneWriteReplied, &args, write) != 0) {
    delete write;
    return -EIO;
  }
  if (!AwaitLoneCall(write->done)) return -EIO;
  const int rc = write->status < 0 ? write->status : write->count > 0 ? static_cast<int>(write->count) : -EIO;
  delete write;
  return rc;
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  if (offset < 0) return -EINVAL;
  uint64_t at = static_cast<uint64_t>(offset);
  if (fi->flags & O_APPEND) {
    nfs_stat_64 now{};
    const int rc = nfs_fstat64(g_nfs, Handle(fi), &now);
    if (rc < 0) return rc;
    at = now.nfs_size;
  }
  const uint64_t most = nfs_get_writemax(g_nfs) ? nfs_get_writemax(g_nfs) : 65536;
  size_t done = 0;
  while (done < size) {
    const uint64_t want = size - done < most ? size - done : most;
    int rc = nfs_pwrite(g_nfs, Handle(fi), at + done, want, buffer + done);
    if (rc == -EFAULT) rc = WriteAlone(Handle(fi), at + done, want, buffer + done);
    // A short count would let the caller take a partial write for a whole
    // one only if it were reported as whole: the count written so far goes
    // back, and the next call meets the failure itself.
    if (rc < 0) return done ? static_cast<int>(done) : rc;
    if (rc == 0) return done ? static_cast<int>(done) : -EIO;
    done += static_cast<size_t>(rc);
  }
  return static_cast<int>(done);
}

int StatFs(const char* path, struct statvfs* out) {
  nfs_statvfs_64 in{};
  const int rc = nfs_statvfs64(g_nfs, path, &in);
  if (rc < 0) return rc;
  std::memset(out, 0, sizeof(*out));
  out->f_bsize = static_cast<unsigned long>(in.f_bsize);
  out->f_frsize = static_cast<unsigned long>(in.f_frsize);
  out->f_blocks = static_cast<fsblkcnt_t>(in.f_blocks);
  out->f_bfree = static_cast<fsblkcnt_t>(in.f_bfree);
  out->f_bavail = static_cast<fsblkcnt_t>(in.f_bavail);
  out->f_files = static_cast<fsfilcnt_t>(in.f_files);
  out->f_ffree = static_cast<fsfilcnt_t>(in.f_ffree);
  out->f_favail = static_cast<fsfilcnt_t>(in.f_favail);
  out->f_namemax = static_cast<unsigned long>(in.f_namemax);
  return 0;
}

bool Written(const fuse_file_info* fi) { return (fi->flags & O_ACCMODE) != O_RDONLY; }

// Every close of a written file: what the server took unstably goes to its
// disk before the caller's close returns.
int Flush(const char*, fuse_file_info* fi) { return Written(fi) ? nfs_fsync(g_nfs, Handle(fi)) : 0; }

int Release(const char*, fuse_file_info* fi) {
  (void)nfs_close(g_nfs, Handle(fi));
  return 0;
}

int Fsync(const char*, int, fuse_file_info* fi) { return nfs_fsync(g_nfs, Handle(fi)); }

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  nfsdir* dir = nullptr;
  const int rc = nfs_opendir(g_nfs, path, &dir);
  if (rc < 0) return rc;
  for (nfsdirent* entry; (entry = nfs_readdir(g_nfs, dir)) != nullptr;) {
    struct stat st{};
    st.st_ino = static_cast<ino_t>(entry->inode);
    st.st_mode = static_cast<mode_t>(entry->mode);
    if (fill(buffer, entry->name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  nfs_closedir(g_nfs, dir);
  return 0;
}

int Access(const char* path, int mask) { return nfs_access(g_nfs, path, mask); }

timeval TimeOf(const timespec& wanted, const timespec& current) {
  timespec chosen = wanted;
  if (wanted.tv_nsec == UTIME_OMIT) chosen = current;
  if (wanted.tv_nsec == UTIME_NOW) clock_gettime(CLOCK_REALTIME, &chosen);
  timeval out{};
  out.tv_sec = chosen.tv_sec;
  out.tv_usec = chosen.tv_nsec / 1000;
  return out;
}

int SetTimes(const char* path, const timespec times[2], fuse_file_info*) {
  nfs_stat_64 now{};
  const int rc = nfs_lstat64(g_nfs, path, &now);
  if (rc < 0) return rc;
  timespec current[2] = {};
  current[0].tv_sec = static_cast<time_t>(now.nfs_atime);
  current[0].tv_nsec = static_cast<long>(now.nfs_atime_nsec);
  current[1].tv_sec = static_cast<time_t>(now.nfs_mtime);
  current[1].tv_nsec = static_cast<long>(now.nfs_mtime_nsec);
  timespec wanted[2];
  if (times) {
    wanted[0] = times[0];
    wanted[1] = times[1];
  } else {
    wanted[0].tv_nsec = UTIME_NOW;
    wanted[1].tv_nsec = UTIME_NOW;
  }
  timeval sent[2] = {TimeOf(wanted[0], current[0]), TimeOf(wanted[1], current[1])};
  return S_ISLNK(now.nfs_mode) ? nfs_lutimes(g_nfs, path, sent) : nfs_utimes(g_nfs, path, sent);
}

// libnfs refuses a server whose FSINFO gives a largest read or write below
// 8 KiB (libnfs 4.0: 8191 is refused, 8192 taken), a limit an admin sets to
// mend a network that drops large packets. Its words are the one sign: the
// mount fails before any call would say more.
constexpr unsigned kLeastTransfer = 8192;
bool SizeRefused(const std::string& why) {
  return why.find("server max rsize of ") != std::string::npos || why.find("server max wsize of ") != std::string::npos;
}

// An export served with Kerberos alone (nfs-ganesha's `SecType = krb5`,
// the kernel server's `sec=krb5`) mounts for MOUNT and then refuses every
// call of this client, which speaks AUTH_SYS alone: libnfs ends with no
// words of its own ("mount_cb: (null)"). The MOUNT reply lists the
// flavors the export takes, and a second MOUNT call reads them.
constexpr int kAuthNone = 0;
constexpr int kAuthSys = 1;
constexpr int kProbeTimeoutMs = 10000;

struct FlavorProbe {
  std::string exported;
  bool done = false;
  bool mounted = false;
  // The server answered and refused the export (gone, or no longer served
  // to this machine).
  bool refused = false;
  std::vector<int> flavors;
};

void FlavorsReplied(rpc_context*, int status, void* data, void* context) {
  auto* probe = static_cast<FlavorProbe*>(context);
  probe->done = true;
  if (status != RPC_STATUS_SUCCESS || data == nullptr) return;
  const auto* reply = static_cast<const mountres3*>(data);
  if (reply->fhs_status != MNT3_OK) {
    probe->refused = true;
    return;
  }
  probe->mounted = true;
  const mountres3_ok& info = reply->mountres3_u.mountinfo;
  // A count from the server: it bounds nothing here but this loop over the
  // array the decoder made of that length.
  for (u_int i = 0; i < info.auth_flavors.auth_flavors_len && info.auth_flavors.auth_flavors_val != nullptr; ++i)
    probe->flavors.push_back(info.auth_flavors.auth_flavors_val[i]);
}

void MountConnected(rpc_context* rpc, int status, void*, void* context) {
  auto* probe = static_cast<FlavorProbe*>(context);
  if (status != RPC_STATUS_SUCCESS ||
      rpc_mount3_mnt_async(rpc, FlavorsReplied, probe->exported.data(), probe) != 0)
    probe->done = true;
}

// Runs the context's calls until `done` or the timeout.
void Serve(rpc_context* rpc, const bool& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
  while (!done && std::chrono::steady_clock::now() < until) {
    pollfd fd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (fd.fd < 0 || ::poll(&fd, 1, 100) < 0) return;
    if (rpc_service(rpc, fd.revents) < 0) return;
  }
}

void Unmounted(rpc_context*, int, void*, void* context) { *static_cast<bool*>(context) = true; }

// What MOUNT says of the export: its security flavors as it lists them
// (none where the call fails or lists none), and whether it refused it.
FlavorProbe ProbeExport(const std::string& host, const std::string& exported) {
  FlavorProbe probe;
  probe.exported = exported;
  rpc_context* rpc = rpc_init_context();
  if (rpc == nullptr) return {};
  if (rpc_connect_program_async(rpc, host.c_str(), MOUNT_PROGRAM, MOUNT_V3, MountConnected, &probe) == 0)
    Serve(rpc, probe.done);
  if (probe.mounted) {
    // The server notes every mount; this one ends here.
    bool unmounted = false;
    if (rpc_mount3_umnt_async(rpc, Unmounted, probe.exported.data(), &unmounted) == 0) Serve(rpc, unmounted);
  }
  rpc_destroy_context(rpc);
  return probe;
}

// The flavors an RPCSEC_GSS export lists, as admins name them.
std::string FlavorNames(const std::vector<int>& flavors) {
  std::string names;
  for (int flavor : flavors) {
    const std::string name = flavor == 390003 ? "krb5" : flavor == 390004 ? "krb5i" : flavor == 390005 ? "krb5p"
                                                                                   : std::to_string(flavor);
    names += (names.empty() ? "" : ", ") + name;
  }
  return names;
}

bool TakesSys(const std::vector<int>& flavors) {
  for (int flavor : flavors)
    if (flavor == kAuthSys || flavor == kAuthNone) return true;
  return false;
}

nfs_context* NewContext() {
  nfs_context* nfs = nfs_init_context();
  if (nfs == nullptr) return nullptr;
  nfs_set_timeout(nfs, kCallTimeoutMs);
  nfs_set_autoreconnect(nfs, kReconnectTries);
  nfs_set_version(nfs, kNfsVersion3);
  return nfs;
}

// The export this program serves, for a mount made again.
std::string g_host;
std::string g_export;

// A server that restarts refuses connections for a moment, and libnfs
// spends its reconnect tries within milliseconds of each other: its context
// is dead from then on, so every later call of the mount failed with EIO
// even once the server was back, and a server that came back without the
// export read as that same EIO rather than as the stale handle it is. A
// call that fails with EIO on a connection that no longer answers mounts
// the export again on a fresh context and is made once more; the server is
// waited for this long from the first failed call of an outage, and asked
// once per call after that, so that a server that stays away still ends
// the caller soon.
constexpr int kOutlastMs = 20000;
constexpr int kPingTimeoutMs = 5000;
constexpr int kRetryPauseMs = 500;
bool g_lost = false;
std::chrono::steady_clock::time_point g_lostSince;

struct Ping {
  bool done = false;
  bool answered = false;
};

void PingReplied(rpc_context*, int status, void*, void* context) {
  auto* ping = static_cast<Ping*>(context);
  ping->done = true;
  ping->answered = status == RPC_STATUS_SUCCESS;
}

// Whether the server answers a NULL call on the context's connection. The
// record is the callback's while the call is under way.
bool Answers() {
  auto* ping = new Ping;
  if (rpc_nfs3_null_async(nfs_get_rpc_context(g_nfs), PingReplied, ping) != 0) {
    delete ping;
    return false;
  }
  if (!AwaitLoneCall(ping->done, kPingTimeoutMs)) return false;
  const bool answered = ping->answered;
  delete ping;
  return answered;
}

// 0 once the export is mounted again on a fresh context (the open files'
// handles are the server's and hold across it), -ESTALE when the server
// answers and serves the export no more, -EIO when it did not answer in
// time.
int MountAgain() {
  const auto now = std::chrono::steady_clock::now();
  if (!g_lost) {
    g_lost = true;
    g_lostSince = now;
  }
  const auto until = g_lostSince + std::chrono::milliseconds(kOutlastMs);
  for (;;) {
    const FlavorProbe probe = ProbeExport(g_host, g_export);
    if (probe.refused) return -ESTALE;
    if (probe.mounted) {
      nfs_context* fresh = NewContext();
      if (fresh != nullptr && nfs_mount(fresh, g_host.c_str(), g_export.c_str()) == 0) {
        nfs_destroy_context(g_nfs);
        g_nfs = fresh;
        g_lost = false;
        return 0;
      }
      if (fresh != nullptr) nfs_destroy_context(fresh);
    }
    if (std::chrono::steady_clock::now() >= until) return -EIO;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
  }
}

// Every call of the file system through this: see kOutlastMs. FUSE calls
// one at a time (-s), so the context may change between calls.
template <auto Op>
struct Outlasted;

template <class... Args, int (*Op)(Args...)>
struct Outlasted<Op> {
  static int Call(Args... args) {
    const int rc = Op(args...);
    if (rc != -EIO || (!g_lost && Answers())) return rc;
    const int again = MountAgain();
    return again == 0 ? Op(args...) : again;
  }
};

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = Outlasted<GetAttr>::Call;
  ops.readlink = Outlasted<ReadLink>::Call;
  ops.mkdir = Outlasted<MakeDir>::Call;
  ops.unlink = Outlasted<Unlink>::Call;
  ops.rmdir = Outlasted<RemoveDir>::Call;
  ops.symlink = Outlasted<Symlink>::Call;
  ops.rename = Outlasted<Rename>::Call;
  ops.link = Outlasted<Link>::Call;
  ops.chmod = Outlasted<ChangeMode>::Call;
  ops.chown = Outlasted<ChangeOwner>::Call;
  ops.truncate = Outlasted<Truncate>::Call;
  ops.open = Outlasted<Open>::Call;
  ops.read = Outlasted<Read>::Call;
  ops.write = Outlasted<Write>::Call;
  ops.statfs = Outlasted<StatFs>::Call;
  ops.flush = Outlasted<Flush>::Call;
  ops.release = Outlasted<Release>::Call;
  ops.fsync = Outlasted<Fsync>::Call;
  ops.readdir = Outlasted<ReadDir>::Call;
  ops.init = Init;
  ops.access = Outlasted<Access>::Call;
  ops.create = Outlasted<Create>::Call;
  ops.utimens = Outlasted<SetTimes>::Call;
  return ops;
}

// The name the mount table shows: "knfs:HOST:EXPORT", with what the option
// parser of FUSE would split on left out.
std::string SourceName(const std::string& host, const std::string& exported) {
  std::string name = "knfs:" + host + ":" + exported;
  for (char& c : name)
    if (c == ',' || c == '\\' || c == ' ' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return name;
}

int Mount(const std::string& host, const std::string& exported, const std::string& mountPoint) {
  g_host = host;
  g_export = exported;
  g_nfs = NewContext();
  if (!g_nfs) {
    std::fprintf(stderr, "knfs: no memory for an NFS context\n");
    return kMountFailed;
  }
  if (nfs_mount(g_nfs, host.c_str(), exported.c_str()) != 0) {
    const char* why = nfs_get_error(g_nfs);
    if (SizeRefused(why != nullptr ? why : ""))
      std::fprintf(stderr,
                   "knfs: %s:%s serves reads or writes smaller than this client takes: its largest read (rsize) and "
                   "write (wsize) must be %u bytes at least, which the server's admin sets (nfs-ganesha's MaxRead and "
                   "MaxWrite of the export): %s\n",
                   host.c_str(), exported.c_str(), kLeastTransfer, why);
    else if (const std::vector<int> flavors = ProbeExport(host, exported).flavors; !flavors.empty() && !TakesSys(flavors))
      std::fprintf(stderr,
                   "knfs: %s:%s is served with Kerberos alone (its security flavors: %s), and this client speaks "
                   "AUTH_SYS (sys) alone: the server's admin adds sys to the export's security flavors "
                   "(nfs-ganesha's SecType, the kernel server's sec=), or choose another export\n",
                   host.c_str(), exported.c_str(), FlavorNames(flavors).c_str());
    else
      // libnfs speaks TCP alone, and a server that serves the export over
      // UDP alone answers with no words of its own.
      std::fprintf(stderr, "knfs: %s:%s cannot be mounted over NFSv3 on TCP, the one transport this client speaks: %s\n",
                   host.c_str(), exported.c_str(), why);
    nfs_destroy_context(g_nfs);
    return kMountFailed;
  }
  nfs_stat_64 top{};
  if (nfs_stat64(g_nfs, "/", &top) != 0 || !S_ISDIR(top.nfs_mode)) {
    std::fprintf(stderr, "knfs: %s:%s is no readable folder: %s\n", host.c_str(), exported.c_str(), nfs_get_error(g_nfs));
    nfs_destroy_context(g_nfs);
    return kMountFailed;
  }

  const std::string options = "fsname=" + SourceName(host, exported) + ",subtype=knfs,nosuid,nodev,noexec,default_permissions";
  std::vector<std::string> words{"knfs", mountPoint, "-s", "-o", options};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const fuse_operations ops = Operations();
  // Mounts, then goes to the background; the foreground ends with 0 only
  // once the mount is in place.
  const int status = fuse_main(static_cast<int>(argv.size() - 1), argv.data(), &ops, nullptr);
  nfs_destroy_context(g_nfs);
  g_nfs = nullptr;
  return status == 0 ? 0 : kMountFailed;
}

}  // namespace
}  // namespace knfs

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "mount" || argv[3][0] != '/' || argv[4][0] != '/') {
    std::fprintf(stderr, "usage: knfs mount HOST /EXPORT /MOUNTPOINT\n");
    return knfs::kUsage;
  }
  return knfs::Mount(argv[2], argv[3], argv[4]);
}
