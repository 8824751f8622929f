// The host tool as the build leaves it against shares set up the ways
// users' servers are: a read-only share, a share whose file system is full,
// a folder of the archive's path not there yet, a guest-only share, a user
// given with its domain or realm, names with spaces and letters past ASCII,
// a password with the characters shells and option lists take apart, a
// share that hides and vetoes dot files, a server that folds names to lower
// case (an append killed under one spelling and taken away under another),
// strict locking without oplocks, NT ACLs and DOS attributes kept, a
// share with room for one small backup and not its append, a root only
// root may write with a folder its users may, a path that climbs out of
// its share and a link that leads out of it, names SMB refuses, shares
// that make files or folders their owner may not write, force a user or
// veto names that begin with ~ or the archive's extension, archive files
// made read-only, a share set
// up for macOS clients (fruit, streams_xattr), a share served to another
// machine alone (`hosts allow`), a share whose path is a link, one that
// follows no link, one that keeps no case but matches it, kernel oplocks,
// a disk size that tells of less room than there is, a server that
// requires signing, encryption or SMB3, one that seals every session, a
// share that hides the archive's own files, mangles long names, keeps
// snapshots beside the archive, DOS file modes or NT ACLs in an xattr,
// names with a % (an escape the SMB client would decode, and one it
// keeps), a file named as the archive's folder, users whose account is disabled or locked out or whose password
// must be changed, a user from the environment without its password;
// NFS exports that squash root, root's uid alone or every user, served to
// NFSv3 or NFSv4 alone, to another client alone or to none but this one,
// over TCP or UDP alone, named by a pseudo path unlike its path, of small
// reads and writes, a file system mounted below another, served with
// Kerberos alone, whose path is a link, a file system that fills under an
// append, a server restarted with its
// grace period between the volumes of one archive, a server away for a
// moment that comes back without an export while it is read, a server of
// NFSv4 alone, an export without ACLs, names SMB refuses and a folder path
// near 4096 bytes; SMB shares of one connection, read-only but to another
// user in their write list, full for their users alone, that remove no
// read-only file, names Windows keeps for itself, and folder paths near
// and past what smbnetfs reaches. One
// server start serves a table of cases, run at once (each waits on the
// server far more than it computes, and none shares an archive with
// another); each either works (the archive restores equal to its tree) or
// ends with a code and words that say what to do, leaving nothing on the
// share.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/nfs_peers.h"
#include "testing/private_mounts.h"
#include "testing/samba_peers.h"
#include "testing/shell_quote.h"

namespace share_setups_test {

using Testing::Quote;
using Testing::SambaPeers;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

// Options of the sanitizer runtime of a test build, nothing the tool reads.
std::string g_sanitizer;

// `environment`: assignments (NAME=VALUE, quoted) the tool gets.
int Tool(const std::string& arguments, std::string* output, const std::string& environment = "") {
  int status = -1;
  *output = Testing::Capture("env -u KESTROM_SMB_CLIENT -u KESTROM_NFS_CLIENT -u KESTROM_SHARE_USER -u "
                             "KESTROM_SHARE_PASSWORD " + environment + g_sanitizer +
                                 std::string(KESTROM_HOST_TOOL_SHARED) + " " + arguments + " 2>&1",
                             &status);
  return status;
}

std::string WorkFolder() {
  char pattern[] = "share_setups_test.XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) return "";
  char real[PATH_MAX];
  return realpath(made, real) ? std::string(real) : std::string(made);
}

void MakeTree(const std::string& tree, int kilobytes) {
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree + "/sub") + " && head -c " + std::to_string(kilobytes * 1024) +
               " /dev/urandom > " + Quote(tree + "/sub/big") + " && echo small > " + Quote(tree + "/small") +
               " && ln -s small " + Quote(tree + "/link") + " && echo ok"),
            "ok\n");
}

// A credentials file of `user` with the lab's password (or `password`), as
// a user keeps it.
std::string Credentials(const std::string& top, const std::string& name, const std::string& user,
                        const std::string& password = SambaPeers::kPassword) {
  const std::string path = top + "/" + name;
  EXPECT_EQ(Sh("printf 'username = %s\\npassword = %s\\n' " + Quote(user) + " " + Quote(password) + " > " +
               Quote(path) + " && chmod 600 " + Quote(path) + " && echo ok"),
            "ok\n");
  return "--credentials " + Quote(path) + " ";
}

// What the share's folder holds, below it, one name a line.
std::string Listing(const std::string& folder) { return Sh("cd " + Quote(folder) + " && find . -mindepth 1 | sort"); }

// Runs the cases at once and returns when all have ended.
void AtOnce(const std::vector<std::function<void()>>& cases) {
  std::vector<std::thread> running;
  for (const std::function<void()>& c : cases) running.emplace_back(c);
  for (std::thread& t : running) t.join();
}

// A backup that works: the archive is on the share, and restores equal.
void Works(const std::string& top, const std::string& uri, const std::string& options, const std::string& tree,
           const std::string& what) {
  SCOPED_TRACE(what + ": " + uri);
  std::string out;
  ASSERT_EQ(Tool("file-backup " + options + Quote(uri) + " " + Quote(tree + "/"), &out), 0) << out;
  static std::atomic<int> restores{0};
  const std::string back = top + "/back-" + std::to_string(restores++);
  ASSERT_EQ(Tool("file-restore " + options + Quote(uri) + " " + Quote(back), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
}

struct Refused {
  const char* what;
  const char* verb;
  std::string uri;      // below smb://SERVER/
  std::string options;  // before the URI
  int code;
  std::vector<std::string> words;
  std::string folder;  // on the server: must hold nothing after
};

// Makes the folder of the share `share` of `peers`, open to every user as
// the server's users and its guest write there: "" when made, else why not.
std::string MakeShareFolder(const SambaPeers& peers, const std::string& share) {
  const std::string folder = Quote(peers.ShareDir(share));
  return Sh("mkdir -p " + folder + " && chmod 777 " + folder);
}

void OnPlainServer(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  SambaPeers peers;
  // A share that holds a small file system of its own: full to its last
  // byte by the backup.
  for (const char* share : {"ro", "full", "guest", "my backups", "Sicherung-\xc3\xbc", "dots", "folded", "strict", "dos", "quota",
                            "createmask", "dirmask", "nobody", "service", "tilde", "readonly files", "mac", "behind", "nofollow",
                            "exact", "kernel", "small", "wide", "vetokfa", "casefold", "recycle", "dfsroot", "hidekfa",
                            "mangled", "shadow", "dosmode", "aclxattr"})
    ASSERT_EQ(MakeShareFolder(peers, share), "") << share;
  // Let go before the servers' folder goes, which is removed only up to a
  // mount that stands in it (each run left its folder behind).
  struct Unmounted {
    const SambaPeers& peers;
    ~Unmounted() {
      for (const char* share : {"full", "quota"})
        (void)Testing::RunShell("umount -l " + Quote(peers.ShareDir(share)) + " 2>/dev/null");
    }
  } unmounted{peers};
  ASSERT_EQ(Sh("mount -t tmpfs -o size=1m,mode=0777 tmpfs " + Quote(peers.ShareDir("full")) + " && echo ok"), "ok\n");
  // A share whose space (a quota of its own) holds one small backup and
  // not an append of a larger tree.
  ASSERT_EQ(Sh("mount -t tmpfs -o size=2m,mode=0777 tmpfs " + Quote(peers.ShareDir("quota")) + " && echo ok"), "ok\n");
  // A share whose root only root may write, with a folder in it that its
  // users may; and a link in a writable share to a folder outside it.
  const std::string rootOnly = peers.ShareDir("rootonly"), outside = top + "/outside";
  ASSERT_EQ(Sh("mkdir -p " + Quote(rootOnly + "/open") + " " + Quote(outside) + " && chmod 755 " + Quote(rootOnly) +
               " && chmod 777 " + Quote(rootOnly + "/open") + " " + Quote(outside) + " && echo ok"),
            "ok\n");
  // A share whose path is a link to its folder; one that follows no link,
  // with the archive's folder behind one; and one that follows wide links,
  // with a link to a folder outside it.
  const std::string wideOutside = peers.Scratch("wide-outside");
  ASSERT_EQ(Sh("ln -s " + Quote(peers.ShareDir("behind")) + " " + Quote(peers.ShareDir("linked")) + " && mkdir -m 777 " +
               Quote(peers.ShareDir("nofollow") + "/real") + " " + Quote(peers.ShareDir("nofollow") + "/open") +
               " && ln -s real " + Quote(peers.ShareDir("nofollow") + "/backups") + " && mkdir -m 777 " +
               Quote(wideOutside) + " && ln -s " + Quote(wideOutside) + " " + Quote(peers.ShareDir("wide") + "/out") +
               " && echo ok"),
            "ok\n");
  const std::string shares =
      "[ro]\npath = " + peers.ShareDir("ro") + "\nvalid users = tuser\nread only = yes\n"
      "[full]\npath = " + peers.ShareDir("full") + "\nvalid users = tuser\nread only = no\n"
      "[guest]\npath = " + peers.ShareDir("guest") + "\nguest ok = yes\nguest only = yes\nread only = no\n"
      "[my backups]\npath = " + peers.ShareDir("my backups") + "\nvalid users = tuser\nread only = no\n"
      "[Sicherung-\xc3\xbc]\npath = " + peers.ShareDir("Sicherung-\xc3\xbc") + "\nvalid users = tuser puser suser cuser\nread only = no\n"
      "[dots]\npath = " + peers.ShareDir("dots") + "\nvalid users = tuser\nread only = no\nhide dot files = yes\n"
      "veto files = /.*/\ndelete veto files = yes\n"
      "[folded]\npath = " + peers.ShareDir("folded") + "\nvalid users = tuser\nread only = no\ncase sensitive = no\n"
      "default case = lower\npreserve case = no\nshort preserve case = no\n"
      "[strict]\npath = " + peers.ShareDir("strict") + "\nvalid users = tuser\nread only = no\nstrict locking = yes\n"
      "oplocks = no\nlevel2 oplocks = no\n"
      "[dos]\npath = " + peers.ShareDir("dos") + "\nvalid users = tuser\nread only = no\nnt acl support = yes\n"
      "map archive = yes\nstore dos attributes = yes\n"
      "[quota]\npath = " + peers.ShareDir("quota") + "\nvalid users = tuser\nread only = no\n"
      "[rootonly]\npath = " + rootOnly + "\nvalid users = tuser\nread only = no\n"
      // Files and folders made without their owner's write bit, files of a
      // forced user the server lets write nothing (the guest account) or
      // of a service account, names that begin with ~ vetoed, and archive
      // files an admin made read-only.
      "[createmask]\npath = " + peers.ShareDir("createmask") + "\nvalid users = tuser\nread only = no\ncreate mask = 0444\n"
      "[dirmask]\npath = " + peers.ShareDir("dirmask") + "\nvalid users = tuser\nread only = no\ndirectory mask = 0555\n"
      "[nobody]\npath = " + peers.ShareDir("nobody") + "\nvalid users = tuser\nread only = no\nforce user = nobody\n"
      "force group = nogroup\n"
      "[service]\npath = " + peers.ShareDir("service") + "\nvalid users = tuser\nread only = no\nforce user = svc\n"
      "force group = nogroup\n"
      "[tilde]\npath = " + peers.ShareDir("tilde") + "\nvalid users = tuser\nread only = no\nveto files = /~*/\n"
      "[vetokfa]\npath = " + peers.ShareDir("vetokfa") + "\nvalid users = tuser\nread only = no\nveto files = /*.KFA/\n"
      "[readonly files]\npath = " + peers.ShareDir("readonly files") + "\nvalid users = tuser\nread only = no\n"
      // As shares for macOS clients and Time Machine are set up.
      "[mac]\npath = " + peers.ShareDir("mac") + "\nvalid users = tuser\nread only = no\n"
      "vfs objects = catia fruit streams_xattr\nfruit:metadata = stream\nfruit:time machine = yes\n"
      // Served to another machine alone; a path that is a link; no link
      // followed; names matched exactly but made in lower case alone;
      // oplocks of the kernel's own; a disk size that tells of less room
      // than there is; links out of the share followed.
      "[hostsdeny]\npath = " + peers.ShareDir("rw") + "\nvalid users = tuser\nread only = no\nhosts allow = 192.0.2.7\n"
      "[linked]\npath = " + peers.ShareDir("linked") + "\nvalid users = tuser\nread only = no\n"
      "[nofollow]\npath = " + peers.ShareDir("nofollow") + "\nvalid users = tuser\nread only = no\nfollow symlinks = no\n"
      "[exact]\npath = " + peers.ShareDir("exact") + "\nvalid users = tuser\nread only = no\ncase sensitive = yes\n"
      "preserve case = no\nshort preserve case = no\ndefault case = lower\n"
      "[kernel]\npath = " + peers.ShareDir("kernel") + "\nvalid users = tuser\nread only = no\nkernel oplocks = yes\n"
      "[small]\npath = " + peers.ShareDir("small") + "\nvalid users = tuser\nread only = no\nmax disk size = 1\n"
      // Names kept as written and matched in any case, as Windows serves them.
      "[casefold]\npath = " + peers.ShareDir("casefold") + "\nvalid users = tuser\nread only = no\ncase sensitive = no\n"
      // Removed files kept in a bin, versions of one name apart; and a DFS
      // root whose link leads to another share.
      "[recycle]\npath = " + peers.ShareDir("recycle") + "\nvalid users = tuser\nread only = no\nvfs objects = recycle\n"
      "recycle:repository = .recycle\nrecycle:keeptree = yes\nrecycle:versions = yes\n"
      "[dfsroot]\npath = " + peers.ShareDir("dfsroot") + "\nvalid users = tuser\nread only = no\nmsdfs root = yes\n"
      "[wide]\npath = " + peers.ShareDir("wide") + "\nvalid users = tuser\nread only = no\nwide links = yes\n"
      // The archive's own files hidden, long names mangled for old
      // clients, snapshots of the share's file system beside the archive,
      // DOS file modes, NT ACLs kept in an extended attribute.
      "[hidekfa]\npath = " + peers.ShareDir("hidekfa") + "\nvalid users = tuser\nread only = no\nhide files = /*.kfa/\n"
      "[mangled]\npath = " + peers.ShareDir("mangled") + "\nvalid users = tuser\nread only = no\nmangled names = yes\n"
      "[shadow]\npath = " + peers.ShareDir("shadow") + "\nvalid users = tuser\nread only = no\nvfs objects = shadow_copy2\n"
      "shadow:snapdir = .snapshots\nshadow:format = @GMT-%Y.%m.%d-%H.%M.%S\n"
      "[dosmode]\npath = " + peers.ShareDir("dosmode") + "\nvalid users = tuser\nread only = no\ndos filemode = yes\n"
      "[aclxattr]\npath = " + peers.ShareDir("aclxattr") + "\nvalid users = tuser\nread only = no\nvfs objects = acl_xattr\n"
      "acl_xattr:ignore system acls = yes\n";
  // A password that a shell, an option list, a URL, a format string and a
  // configuration file each take apart: one with a double quote was
  // refused as a wrong password, since smbnetfs's configuration got it
  // unescaped.
  const std::string special = "p;a%s 'w\"\xc3\xb6rd, \\x@y/z:";
  peers.AddUser("puser", special);
  // One that begins and ends with spaces, which only the environment
  // gives (a credentials file's values are trimmed): smbclient's
  // authentication file trimmed it too, and it was refused as wrong.
  const std::string spaced = "  spaced at both ends  ";
  peers.AddUser("suser", spaced);
  peers.AddUser("svc", "Svc-pass:1");
  // Users the server knows whose account or password bars the logon.
  peers.AddUser("duser", "Dis-pass:1");
  peers.AddUser("luser", "Lck-pass:1");
  peers.AddUser("cuser", "Chg-pass:1");
  // The protocols a Samba of today allows by default: SMB1 off.
  // Samba follows a share's wide links only where its [global] section
  // allows them (it ignores `wide links` beside the SMB1 Unix extensions,
  // on by default); the share without them still denies its link.
  ASSERT_EQ(peers.Start("server min protocol = SMB2_02\nallow insecure wide links = yes\n", shares), "");
  const std::string conf = Quote(peers.ServerConf());
  ASSERT_EQ(peers.OnServer("smbpasswd -c " + conf + " -d duser && pdbedit -s " + conf + " -c '[L]' luser && net sam set "
                           "pwdmustchangenow cuser yes -s " + conf),
            0);
  const std::string server = std::string("smb://") + SambaPeers::kServerAddress + "/";
  const std::string tree = top + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree, 300));
  const std::string big = top + "/big";
  ASSERT_NO_FATAL_FAILURE(MakeTree(big, 3000));
  const std::string user = Credentials(top, "user", SambaPeers::kUser);
  ASSERT_EQ(Sh("mkdir " + Quote(peers.ShareDir("rw") + "/backups") + " && chmod 777 " +
               Quote(peers.ShareDir("rw") + "/backups") + " && mkdir -p " +
               Quote(peers.ShareDir("my backups") + "/Sicherung \xc3\xa4 2") + " && chmod -R 777 " +
               Quote(peers.ShareDir("my backups")) + " && mkdir -m 777 " + Quote(peers.ShareDir("folded") + "/backups") +
               " && ln -s 'msdfs:" + SambaPeers::kServerAddress + "\\rw' " + Quote(peers.ShareDir("dfsroot") + "/elsewhere") +
               " && ln -s " + Quote(outside) + " " + Quote(peers.ShareDir("rw") + "/escape") + " && mkdir -p -m 777 " +
               Quote(peers.ShareDir("rw") + "/percent/x/y") + " " + Quote(peers.ShareDir("rw") + "/percent/x%2Fy") + " " +
               Quote(peers.ShareDir("rw") + "/spaced") + " " +
               Quote(peers.ShareDir("rw") + "/50%off") + " && mkdir -m 777 " +
               Quote(peers.ShareDir("rw") + "/kept") + " && ln -s kept " + Quote(peers.ShareDir("rw") + "/inside") +
               " && echo ok"),
            "ok\n");

  // Names a name service knows (/etc/hosts of this test's own): one of
  // the server's address, one whose first address is dead. The dead one is
  // on the namespace pair's subnet, where no one holds it; it is .3, not
  // the pair's silent .77, since the resolver puts addresses sharing a
  // longer prefix with the client's first, and .3 ties with the server's.
  const std::string hosts = top + "/hosts";
  ASSERT_EQ(Sh("mkdir -m 777 " + Quote(peers.ShareDir("rw") + "/dns") + " && cp /etc/hosts " + Quote(hosts) +
               " && printf '%s nas.lan\\n10.234.0.3 moved.lan\\n%s moved.lan\\n' " + SambaPeers::kServerAddress + " " +
               SambaPeers::kServerAddress + " >> " + Quote(hosts) + " && mount --bind " + Quote(hosts) +
               " /etc/hosts && getent ahosts moved.lan | head -1"),
            "10.234.0.3      STREAM moved.lan\n");
  const std::string image = top + "/disk.img";
  ASSERT_EQ(Sh("truncate -s 1M " + Quote(image) + " && echo ok"), "ok\n");
  const std::string readOnly = "The folder " + server + "ro that is to hold the archive cannot be written by this user";
  const Refused refused[] = {
      {"a read-only share", "file-backup", "ro/a.kfa", user, 7, {readOnly, "Ask the server's admin"}, peers.ShareDir("ro")},
      {"a read-only share, the disk road", "backup", "ro/a.kst", user, 20, {readOnly}, peers.ShareDir("ro")},
      {"a share full to its last byte", "file-backup", "full/a.kfa", user, 26, {"There is not enough space on the disk."},
       peers.ShareDir("full")},
      {"a share whose root only root may write", "file-backup", "rootonly/a.kfa", user, 7,
       {"The folder " + server + "rootonly that is to hold the archive cannot be written by this user"}, rootOnly},
      {"a path that climbs out of its share", "file-backup", "rw/../ro/a.kfa", user, 65,
       {"The share URI's path has an empty, \".\" or \"..\" part: " + server + "rw/../ro/a.kfa"}, peers.ShareDir("ro")},
      // Samba follows no link that leaves the share (wide links = no) and
      // denies the folder behind it.
      {"a link in the share to a folder outside it", "file-backup", "rw/escape/a.kfa", user, 7,
       {"The folder " + server + "rw/escape that is to hold the archive cannot be written by this user"}, outside},
      {"a folder of the path not there yet", "file-backup", "rw/backups/nosuch/a.kfa", user, 7,
       {"The folder " + server + "rw/backups/nosuch that is to hold the archive does not exist: make it first"},
       peers.ShareDir("rw") + "/backups"},
      // Samba answers the name as invalid, which reached the tool as an
      // I/O error ("Error opening the file.; cause: Input/output error").
      {"a time of day in the archive's name", "file-backup", "rw/backups/backup 10:00.kfa", user, 65,
       {"The share URI's path holds a character that no SMB server takes in a name"}, peers.ShareDir("rw") + "/backups"},
      {"a wildcard in the archive's name, the disk road", "backup", "rw/backups/a?.kst", user, 65,
       {"The share URI's path holds a character that no SMB server takes in a name"}, peers.ShareDir("rw") + "/backups"},
      // The client decoded the escape: the archive went to the folder x/y,
      // beside the x%2Fy named; a%20b.kfa was written as "a b.kfa".
      {"a %2F in a folder's name", "file-backup", "rw/percent/x%2Fy/a.kfa", user, 65,
       {"The share URI's path holds a % before two hexadecimal digits, which the SMB client takes for an escaped character"},
       peers.ShareDir("rw") + "/percent/x/y"},
      {"a %20 in the archive's name", "file-backup", "rw/spaced/a%20b.kfa", user, 65,
       {"The share URI's path holds a % before two hexadecimal digits"}, peers.ShareDir("rw") + "/spaced"},
      {"a folder named with a trailing slash", "file-backup", "rw/spaced/", user, 65,
       {"The share URI ends with a /, which names a folder, and an archive is a file"}, peers.ShareDir("rw") + "/spaced"},
      // The server knows these users and refuses their logon whatever the
      // password: the words say what mends it, never a wrong password.
      {"a disabled user", "file-backup", "rw/backups/d.kfa", Credentials(top, "duser", "duser", "Dis-pass:1"), 20,
       {"its account there is disabled, locked out or expired", "smbpasswd -e USER"}, peers.ShareDir("rw") + "/backups"},
      {"a locked-out user", "file-backup", "rw/backups/l.kfa", Credentials(top, "luser", "luser", "Lck-pass:1"), 20,
       {"its account there is disabled, locked out or expired"}, peers.ShareDir("rw") + "/backups"},
      {"a port after the server's address", "file-backup", "", user, 65,
       {"The share URI gives a port, which this client does not take"}, peers.ShareDir("rw") + "/backups"},
      {"a share whose create mask drops the owner's write bit", "file-backup", "createmask/a.kfa", user, 7,
       {"The share lets this user make files in the folder " + server + "createmask but not write them again", "create mask"},
       peers.ShareDir("createmask")},
      {"a share that forces a user the server lets write nothing", "file-backup", "nobody/a.kfa", user, 7,
       {"The share lets this user make files in the folder " + server + "nobody but not write them again", "force user"},
       peers.ShareDir("nobody")},
      {"a share whose directory mask drops the owner's write bit", "file-backup", "dirmask/a.kfa", user, 7,
       {"The share lets this user make folders in the folder " + server + "dirmask but not write in them", "directory mask"},
       peers.ShareDir("dirmask")},
      // Samba shows no link where it follows none: the folder behind one
      // is no folder of the share.
      {"a share that follows no link, the folder behind one", "file-backup", "nofollow/backups/a.kfa", user, 7,
       {"The folder " + server + "nofollow/backups that is to hold the archive does not exist: make it first"},
       peers.ShareDir("nofollow") + "/real"},
      {"a share that vetoes names that begin with ~", "file-backup", "tilde/a.kfa", user, 7,
       {"The share refuses to make the archive's lock file ~kestrom-lock-\xe2\x80\xa6 in the folder " + server + "tilde",
        "veto files"},
       peers.ShareDir("tilde")},
      // Samba matches the pattern without case and takes the lock file:
      // the first volume's create was answered as a file not there, said
      // as such (26) once the whole tree was read.
      {"a share that vetoes the archive's extension", "file-backup", "vetokfa/a.kfa", user, 7,
       {"The share refuses to make the archive's files in the folder " + server + "vetokfa, which is there",
        "veto files"},
       peers.ShareDir("vetokfa")},
  };
  const std::string domain = Credentials(top, "domain", std::string(SambaPeers::kWorkgroup) + "\\" + SambaPeers::kUser);
  const std::string realm = Credentials(top, "realm", std::string(SambaPeers::kUser) + "@" + SambaPeers::kWorkgroup);
  const std::string puser = Credentials(top, "puser", "puser", special);
  // `map to guest = Bad User`: a user the server does not know logs on as
  // its guest.
  const std::string stranger = Credentials(top, "stranger", "nosuchuser", "whatever");
  std::vector<std::function<void()>> cases;
  for (const Refused& c : refused)
    cases.push_back([&, &c = c] {
      SCOPED_TRACE(c.what);
      std::string out;
      const std::string source = c.verb == std::string("backup") ? Quote(image) : Quote(big + "/");
      // The one case without a path names its server with a port.
      const std::string uri = c.uri.empty() ? std::string("smb://") + SambaPeers::kServerAddress + ":4445/rw/backups/a.kfa"
                                            : server + c.uri;
      EXPECT_EQ(Tool(c.verb + std::string(" ") + c.options + Quote(uri) + " " + source, &out), c.code) << out;
      for (const std::string& w : c.words) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
      EXPECT_EQ(out.find(SambaPeers::kPassword), std::string::npos) << out;
      EXPECT_EQ(out.find("wrong password"), std::string::npos) << out;
    });
  cases.push_back([&] {
    // The password reaches the programs under the tool through pipes and
    // sockets, never a file: every write of it, by any process of the
    // run, is traced.
    const std::string trace = top + "/writes";
    std::string out;
    EXPECT_EQ(Tool("info " + user + Quote(server + "rw/backups/none.kfa"), &out), 17) << out;
    (void)Sh("strace -f -qq -e trace=write,pwrite64,writev -yy -s 4096 -o " + Quote(trace) + " " +
             std::string(KESTROM_HOST_TOOL_SHARED) + " info " + user + Quote(server + "rw/backups/none.kfa"));
    const std::string writes = Sh("grep -F " + Quote(SambaPeers::kPassword) + " " + Quote(trace));
    EXPECT_NE(writes, "");
    std::size_t at = 0;
    for (std::size_t end; (end = writes.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = writes.substr(at, end - at);
      const std::size_t fd = line.find('<');
      const std::string target = fd == std::string::npos ? "" : line.substr(fd + 1, line.find('>', fd) - fd - 1);
      EXPECT_TRUE(target.rfind("pipe:", 0) == 0 || target.rfind("UNIX:", 0) == 0) << line;
    }
  });
  // None of these writes into a folder a refused case leaves as it was.
  const std::vector<std::function<void()>> working = {
      [&] { Works(top, server + "guest/a.kfa", "", tree, "a guest-only share without a user"); },
      [&] { Works(top, server + "guest/b.kfa", user, tree, "a guest-only share with a user"); },
      [&] { Works(top, server + "guest/c.kfa", stranger, tree, "a guest-only share with a user the server does not know"); },
      [&] { Works(top, server + "rw/domain.kfa", domain, tree, "a user as DOMAIN\\user"); },
      [&] {
        // A server outside a domain knows no realm: its user goes by name
        // alone, and the words say so.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + realm + Quote(server + "rw/realm.kfa") + " " + Quote(tree + "/"), &out), 20);
        EXPECT_NE(out.find("a server that is no member of a domain knows no user@realm: give the user's name alone"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(SambaPeers::kPassword), std::string::npos) << out;
      },
      [&] { Works(top, server + "my backups/Sicherung \xc3\xa4 2/a.kfa", user, tree, "a share and a folder with spaces"); },
      [&] { Works(top, server + "rw/50%off/a.kfa", user, tree, "a % that is no escape in a folder's name"); },
      [&] {
        // A file of the share named as the archive's folder.
        const std::string notes = peers.ShareDir("rw") + "/notes.txt";
        ASSERT_EQ(Sh("echo notes > " + Quote(notes) + " && chmod 666 " + Quote(notes) + " && echo ok"), "ok\n");
        std::string out;
        EXPECT_EQ(Tool("file-backup " + user + Quote(server + "rw/notes.txt/a.kfa") + " " + Quote(tree + "/"), &out), 7) << out;
        EXPECT_NE(out.find("The path " + server + "rw/notes.txt that is to hold the archive leads through a file, not a folder"),
                  std::string::npos)
            << out;
        EXPECT_EQ(Sh("cat " + Quote(notes)), "notes\n");
      },
      [&] {
        // A password that must be changed first: the words say how, and
        // the new one, changed so, is let in.
        std::string out;
        const std::string archive = server + "Sicherung-\xc3\xbc/c.kfa";
        EXPECT_EQ(Tool("file-backup " + Credentials(top, "cuser", "cuser", "Chg-pass:1") + Quote(archive) + " " + Quote(tree + "/"),
                       &out),
                  20)
            << out;
        EXPECT_NE(out.find("its password has expired or must be changed before it logs on"), std::string::npos) << out;
        EXPECT_EQ(out.find("wrong password"), std::string::npos) << out;
        EXPECT_EQ(Sh("printf 'Chg-pass:1\\nNew-pass:2\\nNew-pass:2\\n' | smbpasswd -c " + Quote(peers.ClientConf()) +
                     " -s -r " + SambaPeers::kServerAddress + " -U cuser"),
                  "Password changed for user cuser on " + std::string(SambaPeers::kServerAddress) + ".\n");
        Works(top, archive, Credentials(top, "cuser-new", "cuser", "New-pass:2"), tree, "a password changed as the words say");
      },
      [&] {
        // A user from the environment without its password: the words
        // name the variable left out; an empty one set is a password.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + "rw/backups/e.kfa") + " " + Quote(tree + "/"), &out,
                       "KESTROM_SHARE_USER=tuser "),
                  20)
            << out;
        EXPECT_NE(out.find("given by KESTROM_SHARE_USER without KESTROM_SHARE_PASSWORD, so with an empty password: set "
                           "KESTROM_SHARE_PASSWORD too"),
                  std::string::npos)
            << out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + "rw/backups/e.kfa") + " " + Quote(tree + "/"), &out,
                       "KESTROM_SHARE_USER=tuser KESTROM_SHARE_PASSWORD= "),
                  20)
            << out;
        EXPECT_NE(out.find("the share refused the user tuser: a wrong password"), std::string::npos) << out;
      },
      [&] { Works(top, server + "Sicherung-\xc3\xbc/a.kfa", user, tree, "a share named past ASCII"); },
      [&] { Works(top, server + "Sicherung-\xc3\xbc/p.kfa", puser, tree, "a password of ; % ' \" , \\ @ / : spaces and past ASCII"); },
      [&] { Works(top, server + "dots/a.kfa", user, tree, "a share that hides and vetoes dot files"); },
      [&] { Works(top, server + "strict/a.kfa", user, tree, "a share with strict locking and no oplocks"); },
      [&] { Works(top, server + "dos/a.kfa", user, tree, "a share that keeps NT ACLs and DOS attributes"); },
      [&] { Works(top, server + "rootonly/open/a.kfa", user, tree, "a folder its users may write in a share's root they may not"); },
      [&] { Works(top, server + "service/a.kfa", user, tree, "a share that forces a service account"); },
      [&] { Works(top, server + "mac/a.kfa", user, tree, "a share with the VFS modules of macOS clients"); },
      [&] { Works(top, server + "linked/a.kfa", user, tree, "a share whose path is a link"); },
      [&] { Works(top, server + "wide/out/a.kfa", user, tree, "a link out of a share that follows wide links"); },
      [&] { Works(top, server + "rw/inside/in.kfa", user, tree, "a folder behind a link that stays in its share"); },
      [&] { Works(top, server + "nofollow/open/a.kfa", user, tree, "the folder itself in a share that follows no link"); },
      [&] { Works(top, server + "small/a.kfa", user, big, "a share that tells of less room than it has"); },
      [&] {
        // The server by a name DNS knows, one whose first address is dead
        // too: only NetBIOS names and addresses were found ("cannot be
        // found").
        Works(top, "smb://nas.lan/rw/dns/a.kfa", user, tree, "a server by a DNS name");
      },
      [&] { Works(top, "smb://moved.lan/rw/dns/b.kfa", user, tree, "a server by a DNS name whose first address is dead"); },
      [&] {
        // A name nothing knows: the words say what a name needs.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + user + Quote("smb://nosuch.invalid/rw/dns/c.kfa") + " " + Quote(tree + "/"), &out), 11)
            << out;
        EXPECT_NE(out.find("no name service (DNS, /etc/hosts) knows its name, and no server answers a NetBIOS query for it"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("give the server's address, or a name DNS knows: nosuch.invalid"), std::string::npos) << out;
      },
      [&] {
        // The archive's volumes hidden from listings are found still, an
        // append's too.
        Works(top, server + "hidekfa/a.kfa", user, tree, "a share that hides the archive's files");
        std::string out;
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "hidekfa/a.kfa") + " " + Quote(tree + "/"), &out), 0)
            << out;
        EXPECT_EQ(Tool("info " + user + Quote(server + "hidekfa/a.kfa"), &out), 0) << out;
        EXPECT_NE(out.find("\n2 "), std::string::npos) << out;
      },
      [&] {
        const std::string name = "the nightly backup of the accounts department with every later point.kfa";
        Works(top, server + "mangled/" + name, user, tree, "a share that mangles long names");
        EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("mangled")) + " | grep -v '^~kestrom-lock-'"), name + "\n");
      },
      [&] {
        // A snapshot folder of the share beside the archive, holding an
        // older copy of it.
        Works(top, server + "shadow/a.kfa", user, tree, "a share with snapshots of its file system");
        const std::string snapshot = peers.ShareDir("shadow") + "/.snapshots/@GMT-2026.12.31-00.00.00";
        ASSERT_EQ(Sh("mkdir -p " + Quote(snapshot) + " && cp " + Quote(peers.ShareDir("shadow") + "/a.kfa") + " " +
                     Quote(snapshot) + " && echo ok"),
                  "ok\n");
        std::string out;
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "shadow/a.kfa") + " " + Quote(tree + "/"), &out), 0)
            << out;
        const std::string back = top + "/back-shadow";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "shadow/a.kfa") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
      },
      [&] { Works(top, server + "dosmode/a.kfa", user, tree, "a share with DOS file modes"); },
      [&] { Works(top, server + "aclxattr/a.kfa", user, tree, "a share that keeps NT ACLs in an extended attribute"); },
      [&] {
        // What a writer removes and replaces (its temporary names, its
        // claim's note) goes to the bin, and the archive's volumes stay.
        Works(top, server + "recycle/a.kfa", user, tree, "a share that keeps removed files in a bin");
        std::string out;
        for (int append = 0; append < 2; ++append)
          EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "recycle/a.kfa") + " " + Quote(tree + "/"), &out), 0)
              << out;
        EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("recycle")) + " | grep -v '^~kestrom-lock-'"), "a.kfa\na2.kfa\na3.kfa\n");
        const std::string back = top + "/back-recycle";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "recycle/a.kfa") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
      },
      [&] {
        // The archive lands on the share the DFS link leads to.
        Works(top, server + "dfsroot/elsewhere/dfs.kfa", user, tree, "a DFS link to another share");
        EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("rw")) + " | grep '^dfs'"), "dfs.kfa\n");
      },
      [&] {
        Works(top, server + "kernel/a.kfa", user, tree, "a share with the kernel's oplocks");
        std::string out;
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "kernel/a.kfa") + " " + Quote(tree + "/"), &out), 0) << out;
      },
      [&] {
        // The share makes every name in lower case and then matches names
        // exactly: the archive still answers to the name as given.
        Works(top, server + "exact/Archive.KFA", user, tree, "a share that keeps no case and matches case");
        std::string out;
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "exact/Archive.KFA") + " " + Quote(tree + "/"), &out), 0)
            << out;
        EXPECT_EQ(Tool("info " + user + Quote(server + "exact/Archive.KFA"), &out), 0) << out;
        EXPECT_NE(out.find("\n2 "), std::string::npos) << out;
        EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("exact")) + " | grep -v '^~kestrom-lock-'"), "archive.kfa\narchive2.kfa\n");
      },
      [&] {
        // The server takes the logon and the share leaves this machine
        // out: the words name the share's lists, never a wrong password,
        // which a right one was; without a user they say to give one.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + user + Quote(server + "hostsdeny/a.kfa") + " " + Quote(tree + "/"), &out), 20) << out;
        EXPECT_NE(out.find("The server took the logon (that of a user it does not know as its guest, where `map to guest = Bad "
                           "User`), but the share does not let this user or this machine in"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("`hosts allow` or `hosts deny` this machine's address"), std::string::npos) << out;
        EXPECT_EQ(out.find("wrong password"), std::string::npos) << out;
        EXPECT_EQ(Tool("info " + Quote(server + "hostsdeny/a.kfa"), &out), 20) << out;
        EXPECT_NE(out.find("but the share does not let this user or this machine in"), std::string::npos) << out;
        EXPECT_NE(out.find("no user and password were given for the share"), std::string::npos) << out;
        // A wrong password is still one.
        const std::string wrong = Credentials(top, "wrong", SambaPeers::kUser, "not-it");
        EXPECT_EQ(Tool("info " + wrong + Quote(server + "hostsdeny/a.kfa"), &out), 20) << out;
        EXPECT_NE(out.find("the share refused the user tuser: a wrong password"), std::string::npos) << out;
        EXPECT_EQ(out.find("this machine in"), std::string::npos) << out;
      },
      [&] {
        // Beside a volume of another archive that differs from one of the
        // archive's in case alone (a copy put there on the server), a
        // spelling of the archive's name that is not its own reaches the
        // stranger under that volume's name: the archive's own is still
        // read (it was damage, 13), an append under that spelling goes on,
        // and the stranger is left as it was.
        const std::string folder = peers.ShareDir("casefold");
        Works(top, server + "casefold/a.kfa", user, tree, "a share that matches names in any case");
        std::string out;
        ASSERT_EQ(Tool("file-backup --append " + user + Quote(server + "casefold/a.kfa") + " " + Quote(tree + "/"), &out), 0)
            << out;
        ASSERT_EQ(Sh("mkdir -m 777 " + Quote(folder + "/other") + " && echo ok"), "ok\n");
        ASSERT_EQ(Tool("file-backup " + user + Quote(server + "casefold/other/a.kfa") + " " + Quote(big + "/"), &out), 0) << out;
        ASSERT_EQ(Tool("file-backup --append " + user + Quote(server + "casefold/other/a.kfa") + " " + Quote(tree + "/"), &out), 0)
            << out;
        ASSERT_EQ(Sh("cp " + Quote(folder + "/other/a2.kfa") + " " + Quote(folder + "/A2.KFA") + " && echo ok"), "ok\n");
        const std::string foreign = Sh("md5sum < " + Quote(folder + "/A2.KFA"));
        for (const char* spelling : {"A.KFA", "a.KFA"}) {
          EXPECT_EQ(Tool("info " + user + Quote(server + "casefold/" + spelling), &out), 0) << spelling << out;
          EXPECT_NE(out.find("\n2 "), std::string::npos) << spelling << out;
        }
        const std::string back = top + "/back-casefold";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "casefold/A.KFA") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "casefold/A.KFA") + " " + Quote(tree + "/"), &out), 0)
            << out;
        EXPECT_EQ(Tool("info " + user + Quote(server + "casefold/a.kfa"), &out), 0) << out;
        EXPECT_NE(out.find("\n3 "), std::string::npos) << out;
        EXPECT_EQ(Sh("md5sum < " + Quote(folder + "/A2.KFA")), foreign);
      },
      [&] {
        // Archive files an admin made read-only: an append says so, and
        // the archive restores as it was.
        Works(top, server + "readonly files/a.kfa", user, tree, "a share whose archive files were made read-only");
        ASSERT_EQ(Sh("chmod 444 " + Quote(peers.ShareDir("readonly files")) + "/* && echo ok"), "ok\n");
        std::string out;
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "readonly files/a.kfa") + " " + Quote(big + "/"), &out), 7)
            << out;
        EXPECT_NE(out.find("The archive's files in the folder " + server + "readonly files cannot be written by this user"),
                  std::string::npos)
            << out;
        const std::string back = top + "/back-readonly";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "readonly files/a.kfa") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
      },
      [&] {
        // The append that fills the share fails in words that say so, and
        // takes nothing of the archive with it: it restores as before,
        // and the next append that fits goes on.
        Works(top, server + "quota/a.kfa", user, tree, "a share with room for one small backup");
        std::string out;
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "quota/a.kfa") + " " + Quote(big + "/"), &out), 26)
            << out;
        EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
        EXPECT_EQ(Sh("cd " + Quote(peers.ShareDir("quota")) + " && ls | grep -v '^~kestrom-lock-'"), "a.kfa\n");
        const std::string back = top + "/back-quota";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "quota/a.kfa") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "quota/a.kfa") + " " + Quote(tree + "/"), &out), 0)
            << out;
      },
      [&] {
        // A password from the environment reaches the share's programs
        // through a pipe alone: none of them (ksamba, smbclient, smbnetfs,
        // which outlives the tool while it serves the mount) carries it in
        // its environment, where they all inherited it.
        const std::string go = top + "/environment.go", said = top + "/environment.out";
        ASSERT_EQ(Sh("(env -u KESTROM_SHARE_USER -u KESTROM_SHARE_PASSWORD KESTROM_SHARE_USER=suser KESTROM_SHARE_PASSWORD=" +
                     Quote(spaced) + " KESTROM_HOST_HOLD_UNTIL=" + Quote(go) + " " + g_sanitizer +
                     std::string(KESTROM_HOST_TOOL_SHARED) + " --progress file-backup " +
                     Quote(server + "Sicherung-\xc3\xbc/environment.kfa") + " " + Quote(tree + "/") + " > " + Quote(said) +
                     " 2>&1 < /dev/null; echo \"rc $?\" >> " + Quote(said) + ") > /dev/null 2>&1 & "
                     "for i in $(seq 600); do grep -q '^progress:' " + Quote(said) +
                     " 2>/dev/null && echo held && break; sleep 0.1; done"),
                  "held\n")
            << Sh("cat " + Quote(said));
        const std::string holders = Sh("for f in $(grep -l -F -e " + Quote(spaced) +
                                       " /proc/[0-9]*/environ 2>/dev/null); do tr '\\0' ' ' < ${f%environ}cmdline; "
                                       "echo; done");
        EXPECT_EQ(holders.find("smbnetfs"), std::string::npos) << holders;
        EXPECT_EQ(holders.find("ksamba"), std::string::npos) << holders;
        EXPECT_EQ(holders.find("smbclient"), std::string::npos) << holders;
        EXPECT_EQ(Sh("touch " + Quote(go) + " && for i in $(seq 600); do grep -q '^rc ' " + Quote(said) +
                     " && break; sleep 0.1; done; grep '^rc ' " + Quote(said)),
                  "rc 0\n")
            << Sh("cat " + Quote(said));
      },
      [&] {
        std::string out;
        const std::string environment = "KESTROM_SHARE_USER=suser KESTROM_SHARE_PASSWORD=" + Quote(spaced) + " ";
        EXPECT_EQ(Tool("file-backup " + Quote(server + "Sicherung-\xc3\xbc/s.kfa") + " " + Quote(tree + "/"), &out, environment), 0)
            << out;
        const std::string back = top + "/back-spaced";
        EXPECT_EQ(Tool("file-restore " + Quote(server + "Sicherung-\xc3\xbc/s.kfa") + " " + Quote(back), &out, environment), 0)
            << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
      },
      [&] {
        // The server keeps the names as it folds them, and the archive
        // answers to every spelling of its name, an append's too.
        Works(top, server + "folded/Backups/Archive.KFA", user, tree, "a server that folds names to lower case");
        const std::string later = top + "/tree-later";
        ASSERT_EQ(Sh("cp -a " + Quote(tree) + " " + Quote(later) + " && echo later > " + Quote(later + "/later") + " && echo ok"),
                  "ok\n");
        std::string out;
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "folded/BACKUPS/archive.kfa") + " " + Quote(later + "/"), &out),
                  0)
            << out;
        EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("folded") + "/backups") + " | grep -v '^~kestrom-lock-'"),
                  "archive.kfa\narchive2.kfa\n");
        const std::string back = top + "/back-later";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "folded/backups/ARCHIVE.kfa") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(later) + " " + Quote(back)), "");
        // An append killed on its way under one spelling leaves a cut
        // volume and its note: another spelling reads the archive as it
        // was and takes the leftover away, as the first would.
        const std::string hold = top + "/hold-folded";
        ASSERT_EQ(Sh("setsid env -u KESTROM_SHARE_USER -u KESTROM_SHARE_PASSWORD KESTROM_TEST_HOLD_BEFORE_APPEND_NOTE_ENDS=" +
                     Quote(hold) + " " + g_sanitizer + std::string(KESTROM_HOST_TOOL_SHARED) + " file-backup --append " + user +
                     Quote(server + "folded/Backups/ARCHIVE.kfa") + " " + Quote(tree + "/") +
                     " >/dev/null 2>&1 </dev/null & echo $! > " + Quote(hold + ".pid") + "; echo ok"),
                  "ok\n");
        ASSERT_EQ(Sh("for i in $(seq 600); do [ -e " + Quote(hold + ".reached") + " ] && break; sleep 0.1; done; kill -9 -$(cat " +
                     Quote(hold + ".pid") + ") && echo ok"),
                  "ok\n");
        const std::string leftover = peers.ShareDir("folded") + "/backups/archive3.kfa";
        ASSERT_EQ(Sh("truncate -s $(($(stat -c %s " + Quote(leftover) + ") / 2)) " + Quote(leftover) + " && echo ok"), "ok\n");
        const std::string before = top + "/back-before-kill";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "folded/BACKUPS/Archive.Kfa") + " " + Quote(before), &out), 0)
            << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(later) + " " + Quote(before)), "");
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "folded/BACKUPS/Archive.Kfa") + " " + Quote(tree + "/"), &out),
                  0)
            << out;
        const std::string after = top + "/back-after-kill";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "folded/backups/archive.kfa") + " " + Quote(after), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(after)), "");
        EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("folded") + "/backups") + " | grep -v '^~kestrom-lock-'"),
                  "archive.kfa\narchive2.kfa\narchive3.kfa\n");
      },
  };
  cases.insert(cases.end(), working.begin(), working.end());
  AtOnce(cases);
  // The lock files a writer leaves on a share are all that may stay (the
  // folder its users may write below a root they may not is a working
  // case's).
  for (const Refused& c : refused)
    EXPECT_EQ(Sh("cd " + Quote(c.folder) + " && find . -mindepth 1 ! -name '~kestrom-lock-*' ! -path './open' ! -path './open/*'"), "")
        << c.what;
}

TEST(ShareSetups, SmbSharesAsUsersSetThemUpWorkOrSayWhatToDo) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "diff", "python3",
                                      "strace", "smbpasswd", "pdbedit", "net"}),
            "");
  // The macOS clients' share needs Samba's VFS modules, which smbd would
  // leave out in silence, serving no share of that name.
  ASSERT_EQ(Sh("test -e \"$(smbd -b | sed -n 's/^ *MODULESDIR: //p')/vfs/fruit.so\" || "
               "echo 'missing: samba-vfs-modules (scripts/install-deps)'"),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { OnPlainServer(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

// Shares at their limits and shares this user may only read: one that
// takes a single connection (the tool's own run fits in it, a second run
// meanwhile is told the share is busy), one read-only but for another
// user in its write list, one whose file system is full for its users and
// not for root (ext4's reserved blocks), one that removes no read-only
// file, names Windows keeps for itself or ends with a dot or a space
// (Samba on Linux takes them), and folder paths near and past what
// smbnetfs reaches.
void OnLimitedServer(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  SambaPeers peers;
  for (const char* share : {"one", "wlist", "userfull", "nodelro", "names", "kshare"})
    ASSERT_EQ(MakeShareFolder(peers, share), "") << share;
  const std::string image = top + "/userfull.img";
  struct Unmounted {
    const SambaPeers& peers;
    ~Unmounted() { (void)Testing::RunShell("umount -l " + Quote(peers.ShareDir("userfull")) + " 2>/dev/null"); }
  } unmounted{peers};
  // Half of it kept for root: room for the tree, not for the large one.
  ASSERT_EQ(Sh("truncate -s 8M " + Quote(image) + " && mkfs.ext4 -q -F -m 50 " + Quote(image) + " && mount -o loop " +
               Quote(image) + " " + Quote(peers.ShareDir("userfull")) + " && chmod 777 " + Quote(peers.ShareDir("userfull")) +
               " && echo ok"),
            "ok\n");
  ASSERT_EQ(Sh("mountpoint -q " + Quote(peers.ShareDir("userfull")) + " && echo ok"), "ok\n");
  peers.AddUser("wuser", "Wri-pass:1");
  ASSERT_EQ(peers.Start("", "[one]\npath = " + peers.ShareDir("one") + "\nvalid users = tuser\nread only = no\nmax connections = 1\n"
                            "[wlist]\npath = " + peers.ShareDir("wlist") + "\nvalid users = tuser wuser\nread only = yes\n"
                            "write list = wuser\n"
                            "[userfull]\npath = " + peers.ShareDir("userfull") + "\nvalid users = tuser\nread only = no\n"
                            "[nodelro]\npath = " + peers.ShareDir("nodelro") + "\nvalid users = tuser\nread only = no\n"
                            "delete readonly = no\n"
                            "[names]\npath = " + peers.ShareDir("names") + "\nvalid users = tuser\nread only = no\n"
                            "[kshare]\npath = " + peers.ShareDir("kshare") + "\nvalid users = tuser\nread only = no\n"
                            "kernel share modes = yes\n"),
            "");
  const std::string server = std::string("smb://") + SambaPeers::kServerAddress + "/";
  const std::string tree = top + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree, 300));
  const std::string big = top + "/big";
  ASSERT_NO_FATAL_FAILURE(MakeTree(big, 3000));
  const std::string user = Credentials(top, "user", SambaPeers::kUser);
  const std::string writer = Credentials(top, "wuser", "wuser", "Wri-pass:1");
  const std::string disk = top + "/disk.img";
  ASSERT_EQ(Sh("head -c 1M /dev/urandom > " + Quote(disk) + " && echo ok"), "ok\n");
  // Below the share `names`: a folder path of `length` bytes (the share's
  // name and "/" too), made on the server.
  const auto deepFolder = [&](std::size_t length) {
    std::string path = "names";
    while (path.size() + 101 < length) path += "/" + std::string(100, 'd');
    path += "/" + std::string(length - path.size() - 1, 'e');
    EXPECT_EQ(Sh("mkdir -p " + Quote(peers.ShareDir("") + path) + " && chmod -R 777 " + Quote(peers.ShareDir("names")) +
                 " && echo ok"),
              "ok\n");
    return path;
  };
  // The longest folder path that smbnetfs, which reaches nothing past
  // smb://ADDRESS/SHARE/PATH of 2047 bytes, takes with the paths a writer
  // may make in it (66 bytes: a writer that judges another's claim sets its
  // record aside in the claim's folder under a longer name than its own):
  // a longer one failed every call as an input/output error, the lock's
  // first, after the whole tree was read.
  const std::size_t longest = 2047 - 66 - std::string("smb://").size() - std::string(SambaPeers::kServerAddress).size() - 1;
  const std::string fits = deepFolder(longest), over = deepFolder(longest + 1), far = deepFolder(3900);
  AtOnce({
      [&] {
        // One run of the tool fits in the one connection, its appends and
        // restores too; a second run while the first holds the share is
        // told it is busy (it was "The drive is not ready").
        Works(top, server + "one/a.kfa", user, tree, "a share of one connection");
        const std::string go = top + "/one.go", said = top + "/one.out";
        ASSERT_EQ(Sh("(env -u KESTROM_SHARE_USER -u KESTROM_SHARE_PASSWORD KESTROM_HOST_HOLD_UNTIL=" + Quote(go) + " " +
                     g_sanitizer + std::string(KESTROM_HOST_TOOL_SHARED) + " --progress file-backup --append " + user +
                     Quote(server + "one/a.kfa") + " " + Quote(big + "/") + " > " + Quote(said) +
                     " 2>&1 < /dev/null; echo \"rc $?\" >> " + Quote(said) + ") > /dev/null 2>&1 & "
                     "for i in $(seq 600); do grep -q '^progress:' " + Quote(said) +
                     " 2>/dev/null && echo held && break; sleep 0.1; done"),
                  "held\n")
            << Sh("cat " + Quote(said));
        std::string out;
        EXPECT_EQ(Tool("info " + user + Quote(server + "one/a.kfa"), &out), 11) << out;
        EXPECT_NE(out.find("The share takes no more connections now: its `max connections` is reached"), std::string::npos)
            << out;
        EXPECT_NE(out.find("Run the command again once they end"), std::string::npos) << out;
        EXPECT_EQ(Sh("touch " + Quote(go) + " && for i in $(seq 1200); do grep -q '^rc ' " + Quote(said) +
                     " && break; sleep 0.1; done; grep '^rc ' " + Quote(said)),
                  "rc 0\n")
            << Sh("cat " + Quote(said));
        const std::string back = top + "/back-one";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "one/a.kfa") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(big) + " " + Quote(back)), "");
      },
      [&] {
        // Read-only to this user, writable to the one in its write list:
        // the other user's archive restores, and this user's backups and
        // appends, on either road, name the folder it cannot write (a
        // file append said "Access to the file is denied" alone).
        Works(top, server + "wlist/w.kfa", writer, tree, "a share the write list lets its user write");
        std::string out;
        ASSERT_EQ(Tool("backup " + writer + Quote(server + "wlist/d.kst") + " " + Quote(disk), &out), 0) << out;
        const std::string before = Sh("cd " + Quote(peers.ShareDir("wlist")) + " && md5sum * | sort");
        const std::string readOnly = "The folder " + server + "wlist that is to hold the archive cannot be written by this user";
        const struct {
          const char* what;
          std::string command;
          int code;
        } refused[] = {
            {"a new file backup", "file-backup " + user + Quote(server + "wlist/a.kfa") + " " + Quote(tree + "/"), 7},
            {"a file append", "file-backup --append " + user + Quote(server + "wlist/w.kfa") + " " + Quote(tree + "/"), 7},
            {"a disk append", "backup --append " + user + Quote(server + "wlist/d.kst") + " " + Quote(disk), 20},
        };
        for (const auto& c : refused) {
          EXPECT_EQ(Tool(c.command, &out), c.code) << c.what << "\n" << out;
          EXPECT_NE(out.find(c.code == 7 ? readOnly : "cannot be written by this user"), std::string::npos) << c.what << "\n" << out;
          EXPECT_EQ(out.find("can't write the archive: Access to the file is denied"), std::string::npos) << c.what << "\n" << out;
        }
        EXPECT_EQ(Sh("cd " + Quote(peers.ShareDir("wlist")) + " && md5sum * | sort"), before);
        const std::string back = top + "/back-wlist";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "wlist/w.kfa") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
      },
      [&] {
        // Full for the share's users while root still has room: the
        // backup ends as on a full share, leaving only lock files, and a
        // tree that fits goes on.
        EXPECT_EQ(Sh("stat -f -c '%a %f' " + Quote(peers.ShareDir("userfull")) + " | awk '$2 > $1 + 1000 { print \"root\" }'"),
                  "root\n");
        std::string out;
        EXPECT_EQ(Tool("file-backup " + user + Quote(server + "userfull/a.kfa") + " " + Quote(big + "/"), &out), 26) << out;
        EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
        EXPECT_EQ(Sh("cd " + Quote(peers.ShareDir("userfull")) + " && ls -A | grep -v -e '^~kestrom-lock-' -e '^lost+found$'"), "");
        Works(top, server + "userfull/a.kfa", user, tree, "a share full for its users alone, with a tree that fits");
      },
      [&] {
        // A killed append's volume is removed by the next writer on a share
        // that removes no read-only file: the writer's files are not.
        Works(top, server + "nodelro/a.kfa", user, tree, "a share that removes no read-only file");
        const std::string hold = top + "/hold-nodelro";
        ASSERT_EQ(Sh("setsid env -u KESTROM_SHARE_USER -u KESTROM_SHARE_PASSWORD KESTROM_TEST_HOLD_BEFORE_APPEND_NOTE_ENDS=" +
                     Quote(hold) + " " + g_sanitizer + std::string(KESTROM_HOST_TOOL_SHARED) + " file-backup --append " + user +
                     Quote(server + "nodelro/a.kfa") + " " + Quote(tree + "/") + " >/dev/null 2>&1 </dev/null & echo $! > " +
                     Quote(hold + ".pid") + "; for i in $(seq 600); do [ -e " + Quote(hold + ".reached") +
                     " ] && break; sleep 0.1; done; kill -9 -$(cat " + Quote(hold + ".pid") + ") && echo ok"),
                  "ok\n");
        std::string out;
        EXPECT_EQ(Tool("file-backup --append " + user + Quote(server + "nodelro/a.kfa") + " " + Quote(big + "/"), &out), 0) << out;
        EXPECT_NE(out.find("An append into a.kfa did not end; the volumes it left are removed"), std::string::npos) << out;
        EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("nodelro")) + " | grep -v '^~kestrom-lock-'"), "a.kfa\na2.kfa\n");
        const std::string back = top + "/back-nodelro";
        EXPECT_EQ(Tool("file-restore " + user + Quote(server + "nodelro/a.kfa") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(big) + " " + Quote(back)), "");
      },
      [&] {
        // Names a Windows server refuses and Samba on Linux keeps as they
        // are: each archive reads back under its own name.
        ASSERT_EQ(Sh("mkdir -m 777 " + Quote(peers.ShareDir("names") + "/dot.") + " " +
                     Quote(peers.ShareDir("names") + "/space ") + " && echo ok"),
                  "ok\n");
        for (const char* name : {"a.kfa.", "a.kfa ", "CON.kfa", "nul", "dot./a.kfa", "space /a.kfa"})
          Works(top, server + "names/" + name, user, tree, std::string("a name Windows keeps for itself or ends: ") + name);
        std::string out;
        ASSERT_EQ(Tool("backup " + user + Quote(server + "names/aux.kst") + " " + Quote(disk), &out), 0) << out;
        EXPECT_EQ(Tool("read " + user + Quote(server + "names/aux.kst") + " " + Quote(top + "/aux.img"), &out), 0) << out;
        EXPECT_EQ(Sh("cmp " + Quote(disk) + " " + Quote(top + "/aux.img")), "");
      },
      [&] {
        // Samba opens no file for any client where it cannot serve the
        // kernel's share modes, which smbnetfs answers as an input/output
        // error, and logs nothing of it: the words name the setting.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + user + Quote(server + "kshare/a.kfa") + " " + Quote(tree + "/"), &out), 7) << out;
        EXPECT_NE(out.find("an input/output error on a share is how its client reports a connection the server"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("`kernel share modes = yes` without a module that serves them"), std::string::npos) << out;
        EXPECT_EQ(Sh("ls -A " + Quote(peers.ShareDir("kshare")) + " | grep -v '^~kestrom-lock-'"), "") << out;
      },
      [&] {
        Works(top, server + fits + "/a.kfa", user, tree, "the longest folder path smbnetfs takes");
        for (const std::string* folder : {&over, &far}) {
          SCOPED_TRACE(folder->size());
          std::string out;
          EXPECT_EQ(Tool("file-backup " + user + Quote(server + *folder + "/a.kfa") + " " + Quote(tree + "/"), &out), 65) << out;
          EXPECT_NE(out.find("The share URI's folder path is too long for the SMB client: smbnetfs"), std::string::npos) << out;
          EXPECT_NE(out.find("give a shorter folder path or archive name"), std::string::npos) << out;
          EXPECT_EQ(Listing(peers.ShareDir("") + *folder), "") << out;
        }
      },
  });
}

TEST(ShareSetups, SmbSharesAtTheirLimitsOrReadOnlyToThisUserWorkOrSayWhatToDo) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "diff", "cmp",
                                      "mkfs.ext4", "mountpoint", "md5sum", "awk"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { OnLimitedServer(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

void OnStrictServer(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  SambaPeers peers;
  ASSERT_EQ(MakeShareFolder(peers, "sealed"), "");
  // SMB 3.1.1 alone, the dialect a hardened server allows.
  ASSERT_EQ(peers.Start("server min protocol = SMB3_11\nserver signing = mandatory\n",
                        "[sealed]\npath = " + peers.ShareDir("sealed") +
                            "\nvalid users = tuser\nread only = no\nsmb encrypt = required\n"),
            "");
  const std::string server = std::string("smb://") + SambaPeers::kServerAddress + "/";
  const std::string tree = top + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree, 300));
  const std::string user = Credentials(top, "user", SambaPeers::kUser);
  AtOnce({
      [&] { Works(top, server + "rw/a.kfa", user, tree, "a server that requires SMB 3.1.1 and signing"); },
      [&] { Works(top, server + "sealed/a.kfa", user, tree, "a share that requires encryption"); },
  });
}

TEST(ShareSetups, AnSmbServerThatRequiresSigningEncryptionAndSmb3TakesTheArchive) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "diff", "python3"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { OnStrictServer(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

// Encryption for every session (Samba's `server smb encrypt`): a guest's
// session has no key to seal with, so the server lets no guest in, and a
// guest-only share takes a user, whom it serves as its guest. Then the
// server's own `hosts allow` leaves this machine out, it takes no NTLM
// logon, and it speaks SMB1 alone.
void OnSealedServer(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  SambaPeers peers;
  ASSERT_EQ(MakeShareFolder(peers, "guest"), "");
  const std::string later = top + "/later.conf";
  ASSERT_EQ(Sh(": > " + Quote(later) + " && echo ok"), "ok\n");
  ASSERT_EQ(peers.Start("server min protocol = SMB3\nserver smb encrypt = required\ninclude = " + later + "\n",
                        "[guest]\npath = " + peers.ShareDir("guest") + "\nguest ok = yes\nguest only = yes\nread only = no\n"),
            "");
  const std::string server = std::string("smb://") + SambaPeers::kServerAddress + "/";
  const std::string tree = top + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree, 300));
  const std::string user = Credentials(top, "user", SambaPeers::kUser);
  AtOnce({
      [&] { Works(top, server + "rw/a.kfa", user, tree, "a server that seals every session"); },
      [&] { Works(top, server + "guest/a.kfa", user, tree, "a guest-only share of a server that seals every session"); },
      [&] {
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + "guest/b.kfa") + " " + Quote(tree + "/"), &out), 20) << out;
        EXPECT_NE(out.find("no user and password were given for the share"), std::string::npos) << out;
      },
  });
  EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("guest")) + " | grep -v '^~kestrom-lock-'"), "a.kfa\n");
  // A server started with a `hosts allow` of its own that leaves this
  // machine out refuses it before any logon: the words say so, where they
  // said only that the drive was not ready.
  ASSERT_EQ(Sh("echo 'hosts allow = 192.0.2.7' > " + Quote(later) + " && echo ok"), "ok\n");
  peers.KillSmbd();
  ASSERT_EQ(peers.StartSmbd(false), "");
  std::string out;
  EXPECT_EQ(Tool("file-backup " + user + Quote(server + "rw/b.kfa") + " " + Quote(tree + "/"), &out), 11) << out;
  EXPECT_NE(out.find("The server refused this machine before any logon: Samba does so where the `hosts allow` or `hosts "
                     "deny` of its [global] section leave this machine's address out"),
            std::string::npos)
      << out;
  EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("rw")) + " | grep -v '^~kestrom-lock-'"), "a.kfa\n");
  // A server that takes no NTLM logon, and one that speaks SMB1 alone: the
  // words were that the drive was not ready, and for the second that the
  // host was down.
  const struct {
    const char* global;
    const char* words;
  } unmet[] = {
      {"ntlm auth = disabled", "The server takes no NTLM logon (Samba's `ntlm auth = disabled`)"},
      {"server min protocol = NT1\nserver max protocol = NT1",
       "The server answered, but it and this client share no SMB protocol: a server that speaks SMB1 alone"},
  };
  for (const auto& c : unmet) {
    SCOPED_TRACE(c.global);
    ASSERT_EQ(Sh("printf '%s\\n' " + Quote(c.global) + " > " + Quote(later) + " && echo ok"), "ok\n");
    peers.KillSmbd();
    ASSERT_EQ(peers.StartSmbd(false), "");
    EXPECT_EQ(Tool("file-backup " + user + Quote(server + "rw/b.kfa") + " " + Quote(tree + "/"), &out), 11) << out;
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    EXPECT_EQ(out.find("Host is down"), std::string::npos) << out;
  }
  EXPECT_EQ(Sh("ls " + Quote(peers.ShareDir("rw")) + " | grep -v '^~kestrom-lock-'"), "a.kfa\n");
}

TEST(ShareSetups, AnSmbServerThatSealsEverySessionOrRefusesThisMachineSaysWhatToDo) {
  ASSERT_EQ(Testing::MissingPrograms({"smbnetfs", "fusermount", "smbclient", "nmblookup", "smbd", "nmbd", "diff", "python3"}),
            "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { OnSealedServer(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

void OnGanesha(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  Testing::NfsPeers peers;
  // Exports as servers set them up: root mapped to the anonymous user on a
  // folder only root may write, every user mapped so on a subfolder of
  // another export, and exports served to NFSv4 or NFSv3 alone.
  const std::string squashed = peers.ExportDir("squashed");
  const std::string all = peers.ExportDir("rw") + "/all";
  const std::string v4 = peers.ExportDir("v4");
  const std::string v3 = peers.ExportDir("v3");
  const std::string denied = peers.ExportDir("denied"), tcp = peers.ExportDir("tcp"), udp = peers.ExportDir("udp");
  const std::string renamed = peers.ExportDir("renamed");
  // Reads and writes of 4 KiB at most, and of 8 KiB; a file system mounted
  // on a folder below another, exported by itself; and an export whose
  // clients list gives this machine no access.
  const std::string narrow = peers.ExportDir("narrow"), eight = peers.ExportDir("eight");
  const std::string mounted = peers.ExportDir("outer") + "/inner", refused = peers.ExportDir("refused");
  // Served with Kerberos alone; every user mapped to one that may not
  // write the folder; a file system with room for one small backup and not
  // its append.
  const std::string kerberos = peers.ExportDir("kerberos"), stranger = peers.ExportDir("stranger");
  const std::string full = peers.ExportDir("full");
  // Two exports whose server restarts while they are read, one of them
  // left out of its configuration.
  const std::string removed = peers.ExportDir("removed"), kept = peers.ExportDir("kept");
  // An export whose path is a link to its folder; root mapped to a uid of
  // its own (root_id); AUTH_SYS named with every user mapped to an
  // anonymous uid.
  const std::string linkedTo = peers.ExportDir("linked-to"), linked = peers.ExportDir("linked");
  const std::string rootId = peers.ExportDir("rootid"), sys = peers.ExportDir("sys");
  // Served without NFSv4 ACLs; and names an SMB server refuses, in a
  // folder path near the system's 4096 bytes.
  const std::string noAcl = peers.ExportDir("noacl"), names = peers.ExportDir("names");
  // Let go before the servers' folder goes (the servers keep a copy of
  // the mount in their own namespace).
  struct Unmounted {
    const std::string& at;
    const std::string& full;
    ~Unmounted() { (void)Testing::RunShell("umount -l " + Quote(at) + " " + Quote(full) + " 2>/dev/null"); }
  } unmounted{mounted, full};
  ASSERT_EQ(Sh("mkdir -p " + Quote(narrow) + " " + Quote(eight) + " " + Quote(mounted) + " " + Quote(refused) + " " +
               Quote(kerberos) + " " + Quote(stranger) + " " + Quote(full) + " " + Quote(removed) + " " + Quote(kept) + " " +
               Quote(linkedTo) + " " + Quote(rootId) + " " + Quote(sys) + " && ln -s " + Quote(linkedTo) + " " + Quote(linked) +
               " && chmod 777 " + Quote(linkedTo) + " " + Quote(rootId) + " " + Quote(sys) + " && chmod 777 " + Quote(narrow) + " " +
               Quote(eight) + " " + Quote(refused) + " " + Quote(kerberos) + " && mount -t tmpfs -o size=4m,mode=0777 tmpfs " +
               Quote(mounted) + " && mount -t tmpfs -o size=2m,mode=0777 tmpfs " + Quote(full) + " && echo ok"),
            "ok\n");
  ASSERT_EQ(Sh("mkdir -p -m 777 " + Quote(noAcl) + " " + Quote(names) + " && echo ok"), "ok\n");
  ASSERT_EQ(Sh("mkdir -p " + Quote(squashed) + " " + Quote(all) + " " + Quote(v4) + " " + Quote(v3) + " " + Quote(denied) +
               " " + Quote(tcp) + " " + Quote(udp) + " " + Quote(renamed) + " && chmod 755 " + Quote(squashed) + " && chmod 777 " + Quote(all) +
               " " + Quote(v4) + " " + Quote(v3) + " " + Quote(denied) + " " + Quote(tcp) + " " + Quote(udp) +
               " && mkdir -m 777 " + Quote(all + "/Ordner \xc3\xbc 2") + " " + Quote(squashed + "/open") + " " +
               Quote(stranger + "/open") + " && echo ok"),
            "ok\n");
  const auto block = [](int id, const std::string& path, const std::string& pseudo, const std::string& rest) {
    return "EXPORT { Export_Id = " + std::to_string(id) + "; Path = " + path + "; Pseudo = " + pseudo +
           "; Access_Type = RW; " + rest + " Transports = UDP, TCP; FSAL { Name = VFS; } }\n";
  };
  ASSERT_EQ(peers.Start(block(10, squashed, "/squashed", "Squash = Root_Squash; Protocols = 3, 4;") +
                        block(11, all, "/all", "Squash = All_Squash; Anonymous_Uid = 65534; Anonymous_Gid = 65534; Protocols = 3, 4;") +
                        block(12, v4, "/v4", "Squash = No_Root_Squash; Protocols = 4;") +
                        block(13, v3, "/v3", "Squash = No_Root_Squash; Protocols = 3;") +
                        // Served to another client alone.
                        "EXPORT { Export_Id = 14; Path = " + denied + "; Pseudo = /denied; Access_Type = None; "
                        "Squash = No_Root_Squash; Protocols = 3, 4; Transports = UDP, TCP; "
                        "CLIENT { Clients = 192.0.2.7; Access_Type = RW; } FSAL { Name = VFS; } }\n" +
                        "EXPORT { Export_Id = 15; Path = " + tcp + "; Pseudo = /tcp; Access_Type = RW; "
                        "Squash = No_Root_Squash; Protocols = 3; Transports = TCP; FSAL { Name = VFS; } }\n" +
                        "EXPORT { Export_Id = 16; Path = " + udp + "; Pseudo = /udp; Access_Type = RW; "
                        "Squash = No_Root_Squash; Protocols = 3; Transports = UDP; FSAL { Name = VFS; } }\n" +
                        // Its pseudo path unlike its path, as NFSv4 clients see it.
                        block(17, renamed, "/backups", "Squash = No_Root_Squash; Protocols = 3, 4;") +
                        block(18, narrow, "/narrow", "Squash = No_Root_Squash; Protocols = 3; MaxRead = 4096; MaxWrite = 4096; "
                                                     "PrefRead = 4096; PrefWrite = 4096;") +
                        block(19, eight, "/eight", "Squash = No_Root_Squash; Protocols = 3; MaxRead = 8192; MaxWrite = 8192; "
                                                   "PrefRead = 8192; PrefWrite = 8192;") +
                        block(20, mounted, "/inner", "Squash = No_Root_Squash; Protocols = 3;") +
                        block(21, refused, "/refused", "Squash = No_Root_Squash; Protocols = 3; CLIENT { Clients = " +
                                                           std::string(Testing::NfsPeers::kClientAddress) +
                                                           "; Access_Type = None; }") +
                        block(22, kerberos, "/kerberos", "Squash = No_Root_Squash; Protocols = 3; SecType = krb5;") +
                        block(23, stranger, "/stranger", "Squash = All_Squash; Anonymous_Uid = 4321; Anonymous_Gid = 4321; "
                                                         "Protocols = 3;") +
                        block(24, full, "/full", "Squash = No_Root_Squash; Protocols = 3;") +
                        block(25, removed, "/removed", "Squash = No_Root_Squash; Protocols = 3;") +
                        block(26, kept, "/kept", "Squash = No_Root_Squash; Protocols = 3;") +
                        block(27, linked, "/linked", "Squash = No_Root_Squash; Protocols = 3;") +
                        block(28, rootId, "/rootid", "Squash = Root_Id_Squash; Anonymous_Uid = 4322; Anonymous_Gid = 4322; "
                                                     "Protocols = 3;") +
                        block(29, sys, "/sys", "Squash = All_Squash; SecType = sys; Anonymous_Uid = 4323; "
                                               "Anonymous_Gid = 4323; Protocols = 3;") +
                        block(30, noAcl, "/noacl", "Squash = No_Root_Squash; Protocols = 3; Disable_ACL = true;") +
                        block(31, names, "/names", "Squash = No_Root_Squash; Protocols = 3;")),
            "");
  // libtirpc's broadcast, which the tool's NFS browser runs, drops the
  // address buffer of every reply that rpcbind's newer versions send.
  const std::string suppressions = top + "/lsan.supp";
  ASSERT_EQ(Sh("echo leak:__rpc_uaddr2taddr_af > " + Quote(suppressions)), "");
  g_sanitizer = "LSAN_OPTIONS=suppressions=" + Quote(suppressions) + " ";
  const std::string tree = top + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree, 300));
  const std::string big = top + "/big";
  ASSERT_NO_FATAL_FAILURE(MakeTree(big, 3000));
  const std::string server = "nfs://" + std::string(Testing::NfsPeers::kServerAddress);
  // Names a name service knows (/etc/hosts of this test's own): one of
  // the server's address, one whose first address is dead. The dead one is
  // on the namespace pair's subnet, where no one holds it; it is .3, not
  // the pair's silent .77, since the resolver puts addresses sharing a
  // longer prefix with the client's first, and .3 ties with the server's.
  const std::string hosts = top + "/hosts";
  ASSERT_EQ(Sh("cp /etc/hosts " + Quote(hosts) + " && printf '%s nas.lan\\n10.234.0.3 moved.lan\\n%s moved.lan\\n' " +
               Testing::NfsPeers::kServerAddress + " " + Testing::NfsPeers::kServerAddress + " >> " + Quote(hosts) +
               " && mount --bind " + Quote(hosts) + " /etc/hosts && getent ahosts moved.lan | head -1"),
            "10.234.0.3      STREAM moved.lan\n");
  AtOnce({
      [&] { Works(top, server + noAcl + "/a.kfa", "", tree, "an export without NFSv4 ACLs"); },
      [&] {
        // NFS keeps every name as its file system does: none is refused
        // as on SMB, and no folder path is bounded below the system's.
        for (const char* name : {"backup 10:00.kfa", "a*.kfa", "a?.kfa", "q\"t.kfa", "a.kfa.", "a.kfa ", "CON.kfa"})
          Works(top, server + names + "/" + name, "", tree, std::string("a name SMB refuses: ") + name);
        std::string deep = names;
        while (deep.size() + 101 < 4000) deep += "/" + std::string(100, 'd');
        ASSERT_EQ(Sh("mkdir -p " + Quote(deep) + " && echo ok"), "ok\n");
        Works(top, server + deep + "/a.kfa", "", tree, "a folder path of near 4000 bytes");
      },
      [&] {
        // The first address of a name that answers is the server's, and
        // a name nothing knows is said to be one.
        Works(top, "nfs://nas.lan" + v3 + "/dns.kfa", "", tree, "a server by a DNS name");
        Works(top, "nfs://moved.lan" + v3 + "/moved.kfa", "", tree, "a server by a DNS name whose first address is dead");
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote("nfs://nosuch.invalid" + v3 + "/c.kfa") + " " + Quote(tree + "/"), &out), 17)
            << out;
        EXPECT_NE(out.find("no name service (DNS, /etc/hosts) knows its name: give the server's address, or a name DNS knows: "
                           "nosuch.invalid"),
                  std::string::npos)
            << out;
      },
      [&] {
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + stranger + "/a.kfa") + " " + Quote(tree + "/"), &out), 7) << out;
        EXPECT_NE(out.find("The folder " + server + stranger + " that is to hold the archive cannot be written by this user"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("all_squash"), std::string::npos) << out;
        EXPECT_EQ(Sh("cd " + Quote(stranger) + " && find . -mindepth 1 ! -path './open'"), "") << out;
        // A folder that user may write takes the archive, whose files are
        // then owned by a uid with no name on either side, and its appends.
        Works(top, server + stranger + "/open/a.kfa", "", tree, "an export that maps every user to a uid with no name");
        EXPECT_EQ(Tool("file-backup --append " + Quote(server + stranger + "/open/a.kfa") + " " + Quote(tree + "/"), &out), 0)
            << out;
        EXPECT_EQ(Sh("stat -c %u " + Quote(stranger + "/open/a2.kfa")), "4321\n");
      },
      [&] {
        // The append that fills the export fails in words that say so
        // (they were "Bad address": the NFS library drops the server's
        // reason for a write it refused), takes nothing of the archive with
        // it, and the next append that fits goes on; a disk backup that
        // does not fit is refused as one for a full disk.
        Works(top, server + full + "/a.kfa", "", tree, "an export with room for one small backup");
        std::string out;
        EXPECT_EQ(Tool("file-backup --append " + Quote(server + full + "/a.kfa") + " " + Quote(big + "/"), &out), 26) << out;
        EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
        EXPECT_EQ(out.find("Bad address"), std::string::npos) << out;
        EXPECT_EQ(Sh("cd " + Quote(full) + " && ls | grep -v '^~kestrom-lock-'"), "a.kfa\n");
        const std::string back = top + "/back-full";
        EXPECT_EQ(Tool("file-restore " + Quote(server + full + "/a.kfa") + " " + Quote(back), &out), 0) << out;
        EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
        EXPECT_EQ(Tool("file-backup --append " + Quote(server + full + "/a.kfa") + " " + Quote(tree + "/"), &out), 0) << out;
        const std::string image = top + "/full.img";
        ASSERT_EQ(Sh("head -c 4M /dev/urandom > " + Quote(image) + " && echo ok"), "ok\n");
        EXPECT_EQ(Tool("backup " + Quote(server + full + "/d.kst") + " " + Quote(image), &out), 4) << out;
        EXPECT_NE(out.find("There is not enough space on the disk."), std::string::npos) << out;
        EXPECT_EQ(out.find("Bad address"), std::string::npos) << out;
      },
      [&] {
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + squashed + "/a.kfa") + " " + Quote(tree + "/"), &out), 7) << out;
        EXPECT_NE(out.find("The folder " + server + squashed + " that is to hold the archive cannot be written by this user"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("root_squash"), std::string::npos) << out;
        EXPECT_EQ(Sh("cd " + Quote(squashed) + " && find . -mindepth 1 ! -path './open' ! -path './open/*'"), "") << out;
      },
      [&] {
        Works(top, server + all + "/a.kfa", "", tree, "an all_squash export below another export");
        // Written through the export that holds it, as its anonymous user.
        EXPECT_EQ(Sh("stat -c %u " + Quote(all + "/a.kfa")), "65534\n");
      },
      [&] { Works(top, server + all + "/Ordner \xc3\xbc 2/a.kfa", "", tree, "a folder with spaces and letters past ASCII"); },
      [&] {
        // This client speaks NFSv3: an export served to NFSv4 alone is one
        // the server's admin must open to NFSv3, and the words say so.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + v4 + "/a.kfa") + " " + Quote(tree + "/"), &out), 11) << out;
        EXPECT_NE(out.find("an export served to NFSv4 alone needs NFSv3 among its protocols"), std::string::npos) << out;
        EXPECT_EQ(Listing(v4), "") << out;
      },
      [&] { Works(top, server + v3 + "/a.kfa", "", tree, "an export served to NFSv3 alone"); },
      [&] {
        // nfs-ganesha serves no export whose path is a link (it looks the
        // path up without following one and leaves the export out): it is
        // not listed, and the words say what `showmount -e` lists.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + linked + "/a.kfa") + " " + Quote(tree + "/"), &out), 11) << out;
        EXPECT_NE(out.find("The server exports no folder that holds the archive"), std::string::npos) << out;
        EXPECT_EQ(Listing(linkedTo), "") << out;
      },
      [&] {
        // Root's files become the anonymous uid's, root's group kept.
        Works(top, server + rootId + "/a.kfa", "", tree, "an export that maps root's uid alone");
        EXPECT_EQ(Sh("stat -c %u " + Quote(rootId + "/a.kfa")), "4322\n");
      },
      [&] {
        Works(top, server + sys + "/a.kfa", "", tree, "an AUTH_SYS export that maps every user to an anonymous uid");
        EXPECT_EQ(Sh("stat -c %u " + Quote(sys + "/a.kfa")), "4323\n");
      },
      [&] { Works(top, server + squashed + "/open/a.kfa", "", tree, "root, squashed, on a folder every user may write"); },
      [&] { Works(top, server + tcp + "/a.kfa", "", tree, "an export served over TCP alone"); },
      [&] {
        // The server lists no export to a client it does not serve.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + denied + "/a.kfa") + " " + Quote(tree + "/"), &out), 11) << out;
        EXPECT_NE(out.find("one whose clients list leaves this machine out needs it added"), std::string::npos) << out;
        EXPECT_EQ(Listing(denied), "") << out;
      },
      [&] {
        // Named by its pseudo path, which NFSv3 knows nothing of: the
        // words say to give the export's path, and that path works.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + "/backups/a.kfa") + " " + Quote(tree + "/"), &out), 11) << out;
        EXPECT_NE(out.find("an NFSv4 pseudo path, the export's `Pseudo` where it differs from its `Path`, names no such folder"),
                  std::string::npos)
            << out;
        Works(top, server + renamed + "/a.kfa", "", tree, "an export whose pseudo path differs from its path");
      },
      [&] {
        // The client takes no read or write below 8 KiB: the words say what
        // the server's admin raises, and 8 KiB works.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + narrow + "/a.kfa") + " " + Quote(tree + "/"), &out), 7) << out;
        EXPECT_NE(out.find("serves reads or writes smaller than this client takes: its largest read (rsize) and write (wsize) "
                           "must be 8192 bytes at least, which the server's admin sets (nfs-ganesha's MaxRead and MaxWrite"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("the one transport this client speaks"), std::string::npos) << out;
        EXPECT_EQ(Listing(narrow), "") << out;
        Works(top, server + eight + "/a.kfa", "", tree, "an export of 8 KiB reads and writes");
      },
      [&] { Works(top, server + mounted + "/a.kfa", "", tree, "an export that is a file system mounted below another"); },
      [&] {
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + refused + "/a.kfa") + " " + Quote(tree + "/"), &out), 11) << out;
        EXPECT_NE(out.find("one whose clients list leaves this machine out needs it added"), std::string::npos) << out;
        EXPECT_EQ(Listing(refused), "") << out;
      },
      [&] {
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + udp + "/a.kfa") + " " + Quote(tree + "/"), &out), 7) << out;
        EXPECT_NE(out.find("cannot be mounted over NFSv3 on TCP, the one transport this client speaks"), std::string::npos)
            << out;
        EXPECT_EQ(Listing(udp), "") << out;
      },
      [&] {
        // MOUNT takes it and every call after is refused: the words were
        // those of a server that serves UDP alone.
        std::string out;
        EXPECT_EQ(Tool("file-backup " + Quote(server + kerberos + "/a.kfa") + " " + Quote(tree + "/"), &out), 7) << out;
        EXPECT_NE(out.find("is served with Kerberos alone (its security flavors: krb5), and this client speaks AUTH_SYS "
                           "(sys) alone: the server's admin adds sys to the export's security flavors (nfs-ganesha's SecType"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("the one transport this client speaks"), std::string::npos) << out;
        EXPECT_EQ(Listing(kerberos), "") << out;
      },
  });
  // Files whose reader loses them on the server while it reads (their read
  // right taken away, the file removed), through knfs alone: the reads that
  // follow are refused with the server's reason, where libnfs gave EFAULT
  // for every refused READ ("Bad address", a restore's input/output
  // error). The server starts again in between, so that no cache of its
  // own serves what its file system no longer does.
  {
    const std::string mnt = top + "/knfs-read", flag = top + "/knfs-read.half", go = top + "/knfs-read.go";
    const std::string said = top + "/knfs-read.out";
    ASSERT_EQ(Sh("mkdir " + Quote(mnt) + " && head -c 4M /dev/urandom > " + Quote(all + "/denied") + " && cp " +
                 Quote(all + "/denied") + " " + Quote(all + "/removed") + " && chown 65534:65534 " +
                 Quote(all + "/denied") + " " + Quote(all + "/removed") + " && " KESTROM_KNFS_PROGRAM " mount " +
                 Testing::NfsPeers::kServerAddress + " " + Quote(all) + " " + Quote(mnt) + " && echo ok"),
              "ok\n");
    struct KnfsUnmounted {
      const std::string& at;
      ~KnfsUnmounted() { (void)Testing::RunShell("fusermount -u " + Quote(at) + " 2>/dev/null"); }
    } knfsUnmounted{mnt};
    const std::string reader =
        "import os, sys, time\n"
        "fds = [os.open(sys.argv[1] + '/' + n, os.O_RDONLY) for n in ('denied', 'removed')]\n"
        "for fd in fds: os.read(fd, 65536)\n"
        "open(sys.argv[2], 'w').close()\n"
        "while not os.path.exists(sys.argv[3]): time.sleep(0.05)\n"
        "for fd in fds:\n"
        "    try:\n"
        "        os.pread(fd, 65536, 3 << 20)\n"
        "        print('read')\n"
        "    except OSError as e:\n"
        "        print(e.strerror)\n";
    ASSERT_EQ(Sh("(python3 -c " + Quote(reader) + " " + Quote(mnt) + " " + Quote(flag) + " " + Quote(go) + " > " +
                 Quote(said) + " 2>&1 &) ; for i in $(seq 300); do test -e " + Quote(flag) +
                 " && echo half && break; sleep 0.1; done"),
              "half\n")
        << Sh("cat " + Quote(said));
    ASSERT_EQ(Sh("chown 0:0 " + Quote(all + "/denied") + " && chmod 600 " + Quote(all + "/denied") + " && rm " +
                 Quote(all + "/removed") + " && echo ok"),
              "ok\n");
    peers.StopGanesha();
    ASSERT_EQ(peers.StartGanesha(), "");
    EXPECT_EQ(Sh("touch " + Quote(go) + " && for i in $(seq 600); do [ $(wc -l < " + Quote(said) +
                 ") -ge 2 ] && break; sleep 0.1; done; cat " + Quote(said)),
              "Permission denied\nStale file handle\n");
  }
  const std::string conf = peers.Scratch("ganesha.conf");
  // The server restarted while files are read and an append writes, away
  // for a few seconds, and back without one of the exports: reads of the
  // export it kept go on, and those of the one it left out, the append's
  // too, fail as the stale handles they are. libnfs spent its reconnect
  // tries at once while the server was away, and knfs failed every call
  // after with "Input/output error", of the kept export too. Once the
  // export is served again, the archive reads as before.
  {
    std::string out;
    const std::string uri = server + removed + "/a.kfa";
    ASSERT_EQ(Tool("file-backup " + Quote(uri) + " " + Quote(tree + "/"), &out), 0) << out;
    const std::string go = top + "/away.go", appended = top + "/away.out";
    ASSERT_EQ(Sh("(KESTROM_HOST_HOLD_UNTIL=" + Quote(go) + " " + g_sanitizer + std::string(KESTROM_HOST_TOOL_SHARED) +
                 " --progress file-backup --append " + Quote(uri) + " " + Quote(big + "/") + " > " + Quote(appended) +
                 " 2>&1 < /dev/null; echo \"rc $?\" >> " + Quote(appended) + ") > /dev/null 2>&1 & "
                 "for i in $(seq 600); do grep -q '^progress:' " + Quote(appended) +
                 " 2>/dev/null && echo held && break; sleep 0.1; done"),
              "held\n")
        << Sh("cat " + Quote(appended));
    const std::string reader =
        "import os, sys, time\n"
        "fd = os.open(sys.argv[1] + '/f', os.O_RDONLY)\n"
        "os.read(fd, 65536)\n"
        "open(sys.argv[2], 'w').close()\n"
        "while not os.path.exists(sys.argv[3]): time.sleep(0.05)\n"
        "for call in (lambda: os.pread(fd, 65536, 3 << 20), lambda: os.stat(sys.argv[1] + '/f'),\n"
        "             lambda: os.listdir(sys.argv[1])):\n"
        "    try:\n"
        "        call()\n"
        "        print('ok')\n"
        "    except OSError as e:\n"
        "        print(e.strerror)\n";
    const std::string folders[] = {removed, kept};
    struct KnfsUnmounted {
      const std::string& top;
      ~KnfsUnmounted() {
        (void)Testing::RunShell("fusermount -u " + Quote(top + "/away-0") + " 2>/dev/null; fusermount -u " +
                                Quote(top + "/away-1") + " 2>/dev/null");
      }
    } knfsUnmounted{top};
    for (int i = 0; i < 2; ++i) {
      const std::string mnt = top + "/away-" + std::to_string(i), half = mnt + ".half";
      ASSERT_EQ(Sh("head -c 4M /dev/urandom > " + Quote(folders[i] + "/f") + " && mkdir " + Quote(mnt) + " && " +
                   KESTROM_KNFS_PROGRAM " mount " + Testing::NfsPeers::kServerAddress + " " + Quote(folders[i]) + " " +
                   Quote(mnt) + " && (python3 -c " + Quote(reader) + " " + Quote(mnt) + " " + Quote(half) + " " +
                   Quote(go) + " > " + Quote(mnt + ".out") + " 2>&1 &) ; for i in $(seq 300); do test -e " +
                   Quote(half) + " && echo half && break; sleep 0.1; done"),
                "half\n");
    }
    const std::string whole = peers.Scratch("ganesha.conf.whole");
    ASSERT_EQ(Sh("cp " + Quote(conf) + " " + Quote(whole) + " && sed -i '/Export_Id = 25;/d' " + Quote(conf) +
                 " && echo ok"),
              "ok\n");
    peers.StopGanesha();
    ASSERT_EQ(Sh("touch " + Quote(go) + " && sleep 3"), "");
    ASSERT_EQ(peers.StartGanesha(), "");
    const auto said = [&](int i, int lines) {
      const std::string file = Quote(top + "/away-" + std::to_string(i) + ".out");
      return Sh("for i in $(seq 600); do [ $(wc -l < " + file + ") -ge " + std::to_string(lines) +
                " ] && break; sleep 0.1; done; cat " + file);
    };
    EXPECT_EQ(said(0, 3), "Stale file handle\nStale file handle\nStale file handle\n");
    EXPECT_EQ(said(1, 3), "ok\nok\nok\n");
    EXPECT_EQ(Sh("for i in $(seq 1200); do grep -q '^rc ' " + Quote(appended) + " && break; sleep 0.1; done; grep '^rc ' " +
                 Quote(appended)),
              "rc 26\n")
        << Sh("cat " + Quote(appended));
    EXPECT_NE(Sh("cat " + Quote(appended)).find("Stale file handle"), std::string::npos) << Sh("cat " + Quote(appended));
    EXPECT_EQ(Sh("cat " + Quote(appended)).find("Input/output error"), std::string::npos) << Sh("cat " + Quote(appended));
    ASSERT_EQ(Sh("cp " + Quote(whole) + " " + Quote(conf) + " && echo ok"), "ok\n");
    peers.StopGanesha();
    ASSERT_EQ(peers.StartGanesha(), "");
    EXPECT_EQ(Tool("info " + Quote(uri), &out), 0) << out;
    const std::string back = top + "/back-away";
    EXPECT_EQ(Tool("file-restore " + Quote(uri) + " " + Quote(back), &out), 0) << out;
    EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(tree) + " " + Quote(back)), "");
  }
  // The server restarted with its grace period (which the cases above go
  // without) between the volumes of one archive, and under an append that
  // holds the archive's lock: NFSv3 without NLM locks meets nothing of the
  // grace period, and the client connects again.
  ASSERT_EQ(Sh("sed -i 's/Graceless = true;/Graceless = false; Grace_Period = 20; Lease_Lifetime = 15;/' " + Quote(conf) +
               " && grep -c 'Graceless = false' " + Quote(conf)),
            "1\n");
  const std::string again = server + v3 + "/again.kfa";
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Quote(again) + " " + Quote(tree + "/"), &out), 0) << out;
  peers.StopGanesha();
  ASSERT_EQ(peers.StartGanesha(), "");
  EXPECT_EQ(Tool("file-backup --append " + Quote(again) + " " + Quote(tree + "/"), &out), 0) << out;
  const std::string go = top + "/restart.go", said = top + "/restart.out";
  ASSERT_EQ(Sh("(KESTROM_HOST_HOLD_UNTIL=" + Quote(go) + " " + g_sanitizer + std::string(KESTROM_HOST_TOOL_SHARED) +
               " --progress file-backup --append " + Quote(again) + " " + Quote(big + "/") + " > " + Quote(said) +
               " 2>&1 < /dev/null; echo \"rc $?\" >> " + Quote(said) + ") > /dev/null 2>&1 & "
               "for i in $(seq 600); do grep -q '^progress:' " + Quote(said) + " 2>/dev/null && echo held && break; sleep 0.1; done"),
            "held\n")
      << Sh("cat " + Quote(said));
  peers.StopGanesha();
  ASSERT_EQ(peers.StartGanesha(), "");
  EXPECT_EQ(Sh("touch " + Quote(go) + " && for i in $(seq 1200); do grep -q '^rc ' " + Quote(said) +
               " && break; sleep 0.1; done; grep '^rc ' " + Quote(said)),
            "rc 0\n")
      << Sh("cat " + Quote(said));
  const std::string back = top + "/back-again";
  EXPECT_EQ(Tool("file-restore " + Quote(again) + " " + Quote(back), &out), 0) << out;
  EXPECT_EQ(Sh("diff -r --no-dereference " + Quote(big) + " " + Quote(back)), "");
}

TEST(ShareSetups, NfsExportsAsUsersSetThemUpWorkOrSayWhatToDo) {
  ASSERT_EQ(Testing::MissingPrograms({"ganesha.nfsd", "rpcbind", "diff", "head", "stat", "python3", "fusermount"}), "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { OnGanesha(top); }, 300));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

// A server of NFSv4 alone (NFSv3 and its MOUNT service off for the whole
// server, as hardened servers are set up) answers no MOUNT query, as a
// dead one does: it ended 17, "cannot be found". Its rpcbind answers, and
// the words say what its admin turns on.
void OnNfsV4Server(const std::string& top) {
  ASSERT_EQ(Testing::PrivateMountTable(), "");
  Testing::NfsPeers peers;
  const std::string v4 = peers.ExportDir("v4");
  ASSERT_EQ(Sh("mkdir -p -m 777 " + Quote(v4) + " && echo ok"), "ok\n");
  ASSERT_EQ(peers.Start("EXPORT { Export_Id = 10; Path = " + v4 + "; Pseudo = /v4; Access_Type = RW; Squash = No_Root_Squash; "
                        "Protocols = 4; Transports = TCP; FSAL { Name = VFS; } }\n",
                        "4"),
            "");
  const std::string tree = top + "/tree";
  ASSERT_NO_FATAL_FAILURE(MakeTree(tree, 20));
  const std::string server = std::string("nfs://") + Testing::NfsPeers::kServerAddress;
  for (const std::string& path : {v4, std::string("/v4")}) {
    SCOPED_TRACE(path);
    std::string out;
    EXPECT_EQ(Tool("file-backup " + Quote(server + path + "/a.kfa") + " " + Quote(tree + "/"), &out), 11) << out;
    EXPECT_NE(out.find("The NFS server answers, but serves NFSv4 alone (its rpcbind lists no MOUNT service), and this "
                       "client speaks NFSv3: the server's admin adds 3 to the protocols it serves"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(Sh("ls -A " + Quote(v4)), "");
}

TEST(ShareSetups, AnNfsServerOfNfsV4AloneSaysWhatItsAdminTurnsOn) {
  ASSERT_EQ(Testing::MissingPrograms({"ganesha.nfsd", "rpcbind", "rpcinfo"}), "");
  const std::string top = WorkFolder();
  ASSERT_FALSE(top.empty());
  EXPECT_TRUE(Testing::PassesInChild([&] { OnNfsV4Server(top); }, 120));
  (void)Testing::RunShell("rm -rf " + Quote(top));
}

}  // namespace share_setups_test
