#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/pipeline/stage_thread.h"
#include "file/file_error.h"
#include "file/file_name.h"
#include "file/identifier.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_file.h"
#include "testing/narrow_text.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/file_unix_test_util.h"

namespace posix_dir_iterator_test {

using FileUnixTest::W;

using Testing::Narrow;

// What the listing says of one entry, in the order and units of
//   stat -c '%s %b %f %i %h %u %g %X %Y %Z'
// (%b counts 512-byte blocks, %f is the mode in hex, times are seconds).
std::string StatLine(i_dir::iterator* it) {
  std::ostringstream out;
  out << it->Size() << ' ' << it->SizeOnDisk() / 512 << ' ' << std::hex << it->UnixPermissions()
      << std::dec << ' ' << it->InodeId() << ' ' << it->HardLinkCount() << ' ' << it->OwnerID()
      << ' ' << it->GroupID() << ' ' << it->AccessTime() / 1000 << ' '
      << it->ModificationTime() / 1000 << ' ' << it->StatusChangeTime() / 1000;
  return out.str();
}

TEST(PosixListing, AgreesWithStatFieldByField) {
  Testing::TempDir temp;
  const std::string p = temp.Path();
  ASSERT_EQ(Testing::RunShell("cd " + FileUnixTest::Quote(p) +
                              " && printf 'some content' > file && ln file hardlink &&"
                              " ln -s missing-target dangling && mkfifo fifo &&"
                              " printf x > .hidden && mkdir subdir"),
            0);
  const std::map<std::string, file_type> expected = {
      {"file", FILE_TYPE_REGULAR},   {"hardlink", FILE_TYPE_REGULAR},
      {"dangling", FILE_TYPE_SYMLINK}, {"fifo", FILE_TYPE_FIFO},
      {".hidden", FILE_TYPE_REGULAR}, {"subdir", FILE_TYPE_DIRECTORY},
  };
  posix_dir dir(p);
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_TRUE(it);
  EXPECT_TRUE(dir.GetError().IsSuccess());
  std::map<std::string, std::string> listed;
  for (; !it->IsErrorPending(); it->Next()) {
    const std::string name = Narrow(it->FileName());
    SCOPED_TRACE(name);
    ASSERT_TRUE(expected.count(name));
    EXPECT_EQ(it->FileType(), expected.at(name));
    EXPECT_EQ(it->IsHidden(), name[0] == '.');
    listed[name] = StatLine(it.get());
    // stat(1) runs before the link is read: reading it may move its access
    // time (relatime) when a second has passed since it was made.
    EXPECT_EQ(listed[name], FileUnixTest::Capture("stat -c '%s %b %f %i %h %u %g %X %Y %Z' " +
                                                  FileUnixTest::Quote(p + "/" + name)));
    if (name == "dangling") {
      const unsigned short* target = it->SymbolicLinkTarget();
      EXPECT_EQ(Narrow(target), "missing-target");
      EXPECT_EQ(it->Size(), 14);  // the link's own size, never the target's
      EXPECT_EQ(it->SymbolicLinkTarget(), target);
      EXPECT_EQ(Narrow(target), "missing-target");  // still owned, still valid
    } else {
      EXPECT_EQ(it->SymbolicLinkTarget(), nullptr);
    }
  }
  EXPECT_EQ(it->GetError().GetCode(), File::kEof);
  ASSERT_EQ(listed.size(), expected.size());
  EXPECT_EQ(listed["file"].substr(0, 3), "12 ");
  EXPECT_EQ(listed["file"], listed["hardlink"]);
}

TEST(PosixListing, AnEmptyDirectoryEndsAtOnce) {
  Testing::TempDir temp;
  posix_dir dir(temp.Path());
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(it->PeekError().GetCode(), File::kEof);
  it->Next();
  EXPECT_EQ(it->PeekError().GetCode(), File::kEof);
  // Past the end every attribute answers its default.
  EXPECT_EQ(it->FileName(), nullptr);
  EXPECT_EQ(it->GetIdentifier(), nullptr);
  EXPECT_EQ(it->HardLinkCount(), 1u);
  EXPECT_EQ(it->OwnerID(), 0xFFFFFFFFu);
  EXPECT_EQ(it->UnixPermissions(), 0xFFFFFFFFu);
  EXPECT_EQ(it->Size(), 0);
  EXPECT_TRUE(it->IsHidden());
  EXPECT_EQ(it->GetError().GetCode(), File::kEof);

  posix_dir missing(temp.Join("missing"));
  EXPECT_EQ(missing.GetIterator(), nullptr);
  EXPECT_EQ(missing.GetError().GetCode(), File::kNotFound);
}

TEST(PosixListing, SelfIteratorsAndEntriesByName) {
  Testing::TempDir temp;
  std::ofstream(temp.Join("x")) << "abc";
  ASSERT_EQ(chmod(temp.Join("x").c_str(), 0644), 0);
  posix_dir dir(temp.Path());

  std::unique_ptr<i_dir::iterator> x(dir.GetIterator(W("x").c_str()));
  ASSERT_TRUE(x);
  EXPECT_EQ(Narrow(x->FileName()), "x");
  EXPECT_EQ(x->Size(), 3);
  EXPECT_EQ(x->UnixPermissions(), 0100644u);
  x->Next();
  EXPECT_EQ(x->GetError().GetCode(), File::kUnsupported);

  EXPECT_EQ(dir.GetIterator(W("nothing").c_str()), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kNotFound);

  posix_dir root("/");
  std::unique_ptr<i_dir::iterator> self(root.GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(Narrow(self->FileName()), "/");
  EXPECT_EQ(self->FileType(), FILE_TYPE_DIRECTORY);
  posix_dir xdir(temp.Join("x"));
  std::unique_ptr<i_dir::iterator> xs(xdir.GetSelfIterator());
  ASSERT_TRUE(xs);
  EXPECT_EQ(Narrow(xs->FileName()), "x");
  posix_dir gone(temp.Join("gone"));
  EXPECT_EQ(gone.GetSelfIterator(), nullptr);
  EXPECT_EQ(gone.GetError().GetCode(), File::kNotFound);
}

TEST(PosixListing, DeviceNodesReportTheirNumbers) {
  posix_dir dev("/dev");
  std::unique_ptr<i_dir::iterator> null(dev.GetIterator(W("null").c_str()));
  ASSERT_TRUE(null);
  EXPECT_EQ(null->FileType(), FILE_TYPE_CHAR_DEVICE);
  EXPECT_EQ(null->DeviceMajor(), 1u);
  EXPECT_EQ(null->DeviceMinor(), 3u);
}

TEST(PosixListing, IdentifiersOpenAndCompare) {
  Testing::TempDir temp;
  std::ofstream(temp.Join("a")) << "A";
  std::ofstream(temp.Join("b")) << "B";
  posix_dir dir(temp.Path());
  std::map<std::string, std::unique_ptr<file_identifier>> ids;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_TRUE(it);
  for (; !it->IsErrorPending(); it->Next())
    ids[Narrow(it->FileName())].reset(it->GetIdentifier());
  ASSERT_EQ(ids.size(), 2u);
  const auto* a = static_cast<the_identifier*>(ids["a"].get());
  EXPECT_EQ(Narrow(a->Name()), "a");
  EXPECT_STREQ(reinterpret_cast<const char*>(a->Key()), "a");
  EXPECT_LT(dir.CompareIDs(ids["a"].get(), ids["b"].get()), 0);
  EXPECT_EQ(dir.CompareIDs(ids["a"].get(), ids["a"].get()), 0);

  std::unique_ptr<ri_file> file(dir.OpenI(ids["b"].get(), true));
  ASSERT_TRUE(file);
  char c = 0;
  unsigned long done = 0;
  file->Read(&c, 1, done);
  EXPECT_EQ(c, 'B');
  std::unique_ptr<i_dir::iterator> byId(dir.GetIterator(ids["a"].get()));
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->Size(), 1);
  EXPECT_EQ(dir.GetIterator(static_cast<const file_identifier*>(nullptr)), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kOpenError);
  the_identifier noKey(W("a").c_str(), nullptr, 0);
  EXPECT_EQ(dir.OpenI(&noKey, true), nullptr);
  EXPECT_EQ(dir.GetError().GetCode(), File::kOpenError);
}

TEST(PosixListing, LinkTargetsAreCutAt4095Bytes) {
  Testing::TempDir temp;
  const std::string text(4095, 't');
  ASSERT_EQ(symlink(text.c_str(), temp.Join("long").c_str()), 0);
  posix_dir dir(temp.Path());
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator(W("long").c_str()));
  ASSERT_TRUE(it);
  EXPECT_EQ(Narrow(it->SymbolicLinkTarget()), text);
}

// A name that is not valid UTF-8, made with open(2), survives the listing,
// a reopen by its UTF-16 name and a removal.
void ListReopenReadRemove(const std::string& dirPath) {
  const std::string name = "a\xE9" "b";
  const int fd = open((dirPath + "/" + name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "payload", 7), 7);
  close(fd);

  posix_dir dir(dirPath);
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  ASSERT_TRUE(it);
  ASSERT_FALSE(it->IsErrorPending());
  const Common::WString listed = it->FileName();
  EXPECT_EQ(listed, (Common::WString{'a', 0xF8E9, 'b'}));
  std::unique_ptr<ri_file> byEntry(dir.OpenI(it.get(), false));
  ASSERT_TRUE(byEntry);
  it.reset();

  std::unique_ptr<ri_file> byName(dir.OpenI(listed.c_str(), false));
  ASSERT_TRUE(byName);
  char buffer[16] = {};
  unsigned long done = 0;
  byName->Read(buffer, sizeof(buffer), done);
  EXPECT_EQ(std::string(buffer, done), "payload");
  byName.reset();
  byEntry.reset();

  dir.Remove(listed.c_str());
  EXPECT_TRUE(dir.GetError().IsSuccess());
  EXPECT_NE(access((dirPath + "/" + name).c_str(), F_OK), 0);
}

// The errno a failed call left at the end of `error`'s chain, or 0.
int PosixErrno(Common::Error error) {
  for (; error.Failed(); error = error.GetSuberror())
    if (error.GetCode() == Common::kPosixErrorCode) return static_cast<int>(error.GetNumber("errno"));
  return 0;
}

// A file listed, then replaced at its name before it is opened: a FIFO
// would hold the open until a writer came, a device would read without
// end. Both are gone from the name (ESTALE, at once); a new file there
// opens and reads as any file. A FIFO that a fault lets the open wait on
// is opened for writing after five seconds, so that the test fails, not
// hangs.
TEST(PosixListing, AFileReplacedByAFifoOrADeviceBeforeItsOpenIsGoneAtOnce) {
  ASSERT_EQ(geteuid(), 0u) << "mknod needs root";
  for (const std::string kind : {"fifo", "device", "file"}) {
    SCOPED_TRACE(kind);
    Testing::TempDir temp;
    const std::string path = temp.Join("f");
    ASSERT_EQ(Testing::RunShell("printf data > " + FileUnixTest::Quote(path)), 0);
    posix_dir dir(temp.Path());
    std::unique_ptr<i_dir::iterator> it(dir.GetIterator(W("f").c_str()));
    ASSERT_TRUE(it);
    ASSERT_EQ(it->Size(), 4);
    ASSERT_EQ(unlink(path.c_str()), 0);
    const int made = kind == "fifo"     ? mkfifo(path.c_str(), 0644)
                     : kind == "device" ? mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5))
                                        : Testing::RunShell("printf other > " + FileUnixTest::Quote(path));
    ASSERT_EQ(made, 0);
    std::atomic<bool> opened{false};
    std::thread unblocker([&] {
      for (int i = 0; i < 500 && !opened.load(); ++i) usleep(10000);
      if (opened.load() || kind != "fifo") return;
      const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    });
    const auto began = std::chrono::steady_clock::now();
    std::unique_ptr<ri_file> file(dir.OpenI(it.get(), false));
    opened.store(true);
    unblocker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    if (kind != "file") {
      EXPECT_FALSE(file);
      EXPECT_EQ(PosixErrno(dir.GetError()), ESTALE);
      continue;
    }
    ASSERT_TRUE(file);
    auto* local = dynamic_cast<posix_file*>(file.get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(fcntl(local->Descriptor(), F_GETFL) & O_NONBLOCK, 0);
    char buffer[16] = {};
    unsigned long done = 0;
    file->Read(buffer, sizeof(buffer), done);
    EXPECT_EQ(std::string(buffer, done), "other");
  }
}

TEST(PosixListing, NamesThatAreNotUtf8) {
  Testing::TempDir temp;
  ResetFileNameConverter(nullptr);  // no converter yet
  ListReopenReadRemove(temp.Path());
  ResetFileNameConverter("UTF-8");
  (void)ConvertFileNameFromAscii("\xC3\xA9");  // the converter exists now
  ListReopenReadRemove(temp.Path());
  ResetFileNameConverter(nullptr);
}

// An entry taken out of the listing answers as the directory itself gives
// it by identifier (status, name, type, link target), though its status is
// read relative to the folder the listing holds open.
TEST(PosixListing, AnEntryTakenOutAnswersAsItsDirectoryGivesIt) {
  Testing::TempDir temp;
  const std::string p = temp.Join("d");
  ASSERT_EQ(Testing::RunShell("mkdir " + FileUnixTest::Quote(p) + " && cd " + FileUnixTest::Quote(p) +
                              " && printf 'some content' > file && ln -s file tofile &&"
                              " ln -s missing-target dangling && mkfifo fifo && mkdir subdir"),
            0);
  posix_dir dir(p);
  posix_dir other(temp.Path());
  std::unique_ptr<i_dir::iterator> listing(dir.GetIterator());
  ASSERT_TRUE(listing);
  auto* local = dynamic_cast<posix_dir::iterator*>(listing.get());
  ASSERT_NE(local, nullptr);
  unsigned int seen = 0;
  for (; !listing->IsErrorPending(); listing->Next(), ++seen) {
    const std::string name = Narrow(listing->FileName());
    SCOPED_TRACE(name);
    // A listing of another folder gives nothing and stays where it is.
    EXPECT_EQ(local->StandAlone(other), nullptr);
    std::unique_ptr<i_dir::iterator> alone(local->StandAlone(dir));
    ASSERT_TRUE(alone);
    std::unique_ptr<file_identifier> id(listing->GetIdentifier());
    std::unique_ptr<i_dir::iterator> byId(dir.GetIterator(id.get()));
    ASSERT_TRUE(byId);
    EXPECT_EQ(Narrow(alone->FileName()), name);
    EXPECT_EQ(alone->FileType(), byId->FileType());
    EXPECT_EQ(StatLine(alone.get()), StatLine(byId.get()));
    // stat(1) runs before the link is read: reading it may move its access
    // time (relatime) when a second has passed since it was made.
    EXPECT_EQ(StatLine(alone.get()), FileUnixTest::Capture("stat -c '%s %b %f %i %h %u %g %X %Y %Z' " +
                                                           FileUnixTest::Quote(p + "/" + name)));
    EXPECT_EQ(Narrow(alone->SymbolicLinkTarget()), Narrow(byId->SymbolicLinkTarget()));
    EXPECT_FALSE(listing->IsErrorPending());
  }
  EXPECT_EQ(seen, 5u);
  EXPECT_EQ(listing->GetError().GetCode(), File::kEof);
}

// Taken out for its type alone, an entry reads no status: its type is the
// listing's even once the entry is gone; anything more is read when first
// asked for, and agrees with stat.
TEST(PosixListing, AnEntryTakenOutForItsTypeReadsItsStatusOnlyWhenAsked) {
  Testing::TempDir temp;
  const std::string p = temp.Join("d");
  ASSERT_EQ(Testing::RunShell("mkdir " + FileUnixTest::Quote(p) + " && cd " + FileUnixTest::Quote(p) +
                              " && printf 'some content' > file && ln -s file tofile && mkfifo fifo && mkdir subdir"),
            0);
  const std::map<std::string, file_type> kinds{{"file", FILE_TYPE_REGULAR},
                                               {"tofile", FILE_TYPE_SYMLINK},
                                               {"fifo", FILE_TYPE_FIFO},
                                               {"subdir", FILE_TYPE_DIRECTORY}};
  posix_dir dir(p);
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed after it was taken out" : "kept");
    std::unique_ptr<i_dir::iterator> listing(dir.GetIterator());
    ASSERT_TRUE(listing);
    auto* local = dynamic_cast<posix_dir::iterator*>(listing.get());
    ASSERT_NE(local, nullptr);
    std::map<std::string, file_type> seen;
    for (; !listing->IsErrorPending(); listing->Next()) {
      const std::string name = Narrow(listing->FileName());
      SCOPED_TRACE(name);
      std::unique_ptr<i_dir::iterator> alone(local->StandAlone(dir, true));
      ASSERT_TRUE(alone);
      if (removed) {
        ASSERT_EQ(Testing::RunShell("cd " + FileUnixTest::Quote(p) + " && mv " + FileUnixTest::Quote(name) + " ../"),
                  0);
      }
      seen[name] = alone->FileType();
      EXPECT_FALSE(alone->IsErrorPending());
      EXPECT_EQ(Narrow(alone->FileName()), name);
      if (removed) {
        // The status is read only now, and the entry is no longer there.
        EXPECT_EQ(alone->Size(), 0);
        EXPECT_TRUE(alone->IsErrorPending());
        continue;
      }
      EXPECT_EQ(StatLine(alone.get()), FileUnixTest::Capture("stat -c '%s %b %f %i %h %u %g %X %Y %Z' " +
                                                             FileUnixTest::Quote(p + "/" + name)));
      EXPECT_EQ(alone->FileType(), kinds.at(name));
      if (name == "tofile") {
        EXPECT_EQ(Narrow(alone->SymbolicLinkTarget()), "file");
      }
    }
    EXPECT_EQ(listing->GetError().GetCode(), File::kEof);
    EXPECT_EQ(seen, kinds);
  }
}

// The folder renamed while it is listed: its entries are still read through
// the listing, and an entry gone from it gives nothing without ending the
// listing.
TEST(PosixListing, AnEntryTakenOutOfAFolderRenamedOrEmptiedMeanwhile) {
  Testing::TempDir temp;
  const std::string p = temp.Join("before");
  ASSERT_EQ(Testing::RunShell("mkdir " + FileUnixTest::Quote(p) + " && cd " + FileUnixTest::Quote(p) +
                              " && printf abc > a && printf abcd > b && printf abcde > c"),
            0);
  posix_dir dir(p);
  std::unique_ptr<i_dir::iterator> listing(dir.GetIterator());
  ASSERT_TRUE(listing);
  auto* local = dynamic_cast<posix_dir::iterator*>(listing.get());
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(rename(p.c_str(), temp.Join("after").c_str()), 0);
  std::map<std::string, long long> sizes;
  bool removed = false;
  for (; !listing->IsErrorPending(); listing->Next()) {
    const std::string name = Narrow(listing->FileName());
    if (!removed) {
      // The first entry goes before it is looked at.
      ASSERT_EQ(unlink((temp.Join("after") + "/" + name).c_str()), 0);
      removed = true;
      EXPECT_EQ(local->StandAlone(dir), nullptr);
      EXPECT_FALSE(listing->IsErrorPending());
      continue;
    }
    std::unique_ptr<i_dir::iterator> alone(local->StandAlone(dir));
    ASSERT_TRUE(alone) << name;
    sizes[name] = alone->Size();
    EXPECT_EQ(listing->Size(), sizes[name]);
  }
  EXPECT_EQ(listing->GetError().GetCode(), File::kEof);
  ASSERT_EQ(sizes.size(), 2u);
  for (const auto& [name, size] : sizes) EXPECT_EQ(size, 2 + static_cast<long long>(name[0] - 'a' + 1)) << name;
}

// An entry's status as the listings below compare it: its access time
// left out, which reading a link may move (relatime) between two listings,
// and its blocks, which a file just written gets when its data is written
// back, between one read of its status and the next.
std::string StatusLine(i_dir::iterator* it) {
  std::ostringstream out;
  out << it->Size() << ' ' << std::hex << it->UnixPermissions() << std::dec << ' '
      << it->InodeId() << ' ' << it->HardLinkCount() << ' ' << it->OwnerID() << ' ' << it->GroupID() << ' '
      << it->ModificationTime() << ' ' << it->StatusChangeTime() << ' ' << it->FileType() << ' '
      << Narrow(it->SymbolicLinkTarget());
  return out.str();
}

// Each entry as a listing that reads its statuses ahead gives it: its name
// to its status, and the same of the entry taken out of the listing.
std::map<std::string, std::string> ListAhead(posix_dir& dir, bool ahead, bool endEarly = false) {
  std::map<std::string, std::string> seen;
  std::unique_ptr<i_dir::iterator> listing(dir.GetIterator());
  EXPECT_TRUE(listing);
  if (!listing) return seen;
  auto* local = dynamic_cast<posix_dir::iterator*>(listing.get());
  if (ahead) local->StatAhead();
  for (; !listing->IsErrorPending(); listing->Next()) {
    const std::string name = Narrow(listing->FileName());
    std::unique_ptr<i_dir::iterator> alone(local->StandAlone(dir));
    EXPECT_TRUE(alone) << name;
    if (!alone) continue;
    const std::string line = StatusLine(listing.get());
    EXPECT_EQ(StatusLine(alone.get()), line) << name;
    EXPECT_TRUE(seen.emplace(name, line).second) << name << " listed twice";
    // Stopped in its first batch, with the thread still reading.
    if (endEarly && seen.size() == 3) return seen;
  }
  EXPECT_EQ(listing->GetError().GetCode(), File::kEof);
  return seen;
}

// A listing that reads its statuses ahead answers what one reading each
// when asked does, entry by entry, over batches and their ends, in folders
// too small for a thread and without threads to be had.
TEST(PosixStatAhead, AnswersAsAListingThatReadsEachStatusWhenAsked) {
  Testing::TempDir temp;
  struct Case {
    const char* what;
    const char* recipe;
    std::size_t entries;
  };
  const Case cases[] = {
      {"empty", ":", 0},
      {"one", "printf x > only", 1},
      {"a few of each kind", "printf 'some content' > file && ln file hardlink && ln -s file tofile &&"
                             " ln -s missing-target dangling && mkfifo fifo && mkdir subdir && printf y > .hidden", 7},
      {"several batches", "for i in $(seq 700); do printf $i > f$i; done && for i in $(seq 40); do"
                          " ln -s f$i l$i && mkdir d$i; done && mkfifo fifo", 781},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = temp.Join(std::to_string(&c - cases));
    ASSERT_EQ(Testing::RunShell("mkdir " + FileUnixTest::Quote(p) + " && cd " + FileUnixTest::Quote(p) + " && " +
                                c.recipe),
              0);
    posix_dir dir(p);
    const std::map<std::string, std::string> plain = ListAhead(dir, false);
    EXPECT_EQ(plain.size(), c.entries);
    EXPECT_EQ(ListAhead(dir, true), plain);
    Common::FailStageThreadStartsForTesting(1000);
    EXPECT_EQ(ListAhead(dir, true), plain);
    Common::FailStageThreadStartsForTesting(0);
    // Let go of while its thread reads: the listing waits for it.
    const std::map<std::string, std::string> part = ListAhead(dir, true, true);
    for (const auto& [name, line] : part) EXPECT_EQ(plain.at(name), line) << name;
  }
}

// An entry gone before its status was read gives nothing, as without the
// reading ahead, and the listing goes on past it: the entry the listing
// stands on when it starts to read ahead is read when asked, with a thread
// for the rest or without.
TEST(PosixStatAhead, AnEntryGoneBeforeItsStatusGivesNothingAndTheListingGoesOn) {
  Testing::TempDir temp;
  for (const bool threads : {true, false}) {
    SCOPED_TRACE(threads ? "a thread reads ahead" : "no thread to be had");
    const std::string p = temp.Join(threads ? "t" : "n");
    ASSERT_EQ(Testing::RunShell("mkdir " + FileUnixTest::Quote(p) + " && cd " + FileUnixTest::Quote(p) +
                                " && for i in $(seq 20); do printf $i > f$i; done"),
              0);
    posix_dir dir(p);
    if (!threads) Common::FailStageThreadStartsForTesting(1000);
    std::unique_ptr<i_dir::iterator> listing(dir.GetIterator());
    ASSERT_TRUE(listing);
    auto* local = dynamic_cast<posix_dir::iterator*>(listing.get());
    local->StatAhead();
    Common::FailStageThreadStartsForTesting(0);
    ASSERT_EQ(unlink((p + "/" + Narrow(listing->FileName())).c_str()), 0);
    EXPECT_EQ(local->StandAlone(dir), nullptr);
    EXPECT_FALSE(listing->IsErrorPending());
    unsigned int rest = 0;
    for (listing->Next(); !listing->IsErrorPending(); listing->Next(), ++rest) {
      const std::string name = Narrow(listing->FileName());
      std::unique_ptr<i_dir::iterator> alone(local->StandAlone(dir));
      ASSERT_TRUE(alone) << name;
      EXPECT_EQ(alone->Size(), static_cast<long long>(name.size() - 1)) << name;
    }
    EXPECT_EQ(rest, 19u);
    EXPECT_EQ(listing->GetError().GetCode(), File::kEof);
  }
}

// A folder's status is read when it is asked for, not ahead: one swapped
// for a link after the listing began to read ahead is the link.
TEST(PosixStatAhead, AFolderSwappedForALinkMeanwhileIsTheLink) {
  Testing::TempDir temp;
  const std::string p = temp.Join("d");
  ASSERT_EQ(Testing::RunShell("mkdir " + FileUnixTest::Quote(p) + " && cd " + FileUnixTest::Quote(p) +
                              " && for i in $(seq 40); do printf $i > f$i; done && mkdir folder && mkdir elsewhere"),
            0);
  posix_dir dir(p);
  std::unique_ptr<i_dir::iterator> listing(dir.GetIterator());
  ASSERT_TRUE(listing);
  auto* local = dynamic_cast<posix_dir::iterator*>(listing.get());
  local->StatAhead();
  // Time for the thread to read all it reads.
  usleep(200 * 1000);
  ASSERT_EQ(Testing::RunShell("cd " + FileUnixTest::Quote(p) + " && rmdir folder && ln -s elsewhere folder"), 0);
  bool met = false;
  for (; !listing->IsErrorPending(); listing->Next()) {
    if (Narrow(listing->FileName()) != "folder") continue;
    met = true;
    std::unique_ptr<i_dir::iterator> alone(local->StandAlone(dir));
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->FileType(), FILE_TYPE_SYMLINK);
    EXPECT_EQ(Narrow(alone->SymbolicLinkTarget()), "elsewhere");
  }
  EXPECT_TRUE(met);
}

}  // namespace
