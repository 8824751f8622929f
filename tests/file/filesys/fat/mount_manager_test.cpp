// The mount managers over a FAT volume made by mkfs.fat and filled by
// mcopy (mounted by sector range on first use) and a local directory of the
// mount stand-in: drive letters and drive names, reads checked with mtype,
// writes flushed with "DMNT" and checked with fsck.fat -n and mcopy, names
// that try to climb out of a drive, the manager's lifetime and a flush that
// fails.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/mount_handler.h"
#include "file/filesys/mount_manager.h"
#include "file/identifier.h"
#include "testing/fdisk_disks.h"
#include "testing/mount_manager_doubles.h"
#include "testing/mount_standin.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"

namespace mount_manager_test {

using Common::WString;
using FatDriverTest::Layout;

constexpr unsigned int kFatId = 0x7101;
constexpr unsigned int kDataId = 0x7102;

WString U(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const unsigned short* text) { return text ? Common::WStringToUtf8(WString(text)) : std::string("<null>"); }
unsigned int Code(file_object& object) { return object.GetError().GetCode(); }

template <class T>
std::unique_ptr<T> Own(T* object) {
  return std::unique_ptr<T>(object);
}

std::string ReadAll(i_file* file) {
  std::string out;
  char block[4096];
  for (;;) {
    unsigned long done = 0;
    file->Read(block, sizeof block, done);
    out.append(block, done);
    if (done < sizeof block) break;
  }
  return out;
}

std::string Mtype(const std::string& image, const std::string& path) {
  return Testing::Capture("MTOOLS_SKIP_CHECK=1 mtype -i '" + image + "' '::" + path + "'");
}

// The names and drive types a listing gives, in order.
std::vector<std::string> List(i_dir& dir) {
  std::vector<std::string> names;
  auto it = Own(dir.GetIterator());
  if (!it) return {"<no iterator>"};
  while (!it->IsErrorPending()) {
    names.push_back(N(it->FileName()) + " " + std::to_string(it->FileType()));
    it->Next();
  }
  EXPECT_EQ(Code(*it), File::kEof);
  return names;
}

// A drive of its own that counts its flushes and its deletion.
class CountingHandler : public MountManagerBase::DriveHandler {
 public:
  CountingHandler(int* flushes, int* deleted) : m_flushes(flushes), m_deleted(deleted) {}
  ~CountingHandler() override {
    if (m_deleted) ++*m_deleted;
  }
  rio_dir* OpenDir(const WString&) override { return nullptr; }
  file_type DriveType() const override { return FILE_TYPE_LOCAL_DRIVE; }
  Common::Error Flush() override {
    if (m_flushes) ++*m_flushes;
    return Common::Error();
  }

 private:
  int* m_flushes;
  int* m_deleted;
};

class MountManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    m_image = FatDriverTest::MakeVolume(m_dir, "c.img", Layout{16, 512, 4, 2, 16384});
    std::ofstream(m_dir.Join("readme.txt")) << "hello from mcopy\n";
    FatDriverTest::Mtools(m_image, "mmd -i %I ::docs\nmmd -i %I ::docs/sub\n"
                                   "mcopy -i %I '" + m_dir.Join("readme.txt") + "' ::docs/readme.txt\n");
    m_disk = Testing::FileDisk::Open(m_image, 512);
    ASSERT_TRUE(m_disk);

    // The local drive lies one level below a file that no name given to the
    // manager may reach.
    std::ofstream(m_dir.Join("outside.txt")) << "outside\n";
    ASSERT_EQ(::mkdir(m_dir.Join("data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m_dir.Join("data/sub").c_str(), 0755), 0);
    std::ofstream(m_dir.Join("data/notes.txt")) << "local notes\n";
    m_volume = m_standin.Add(kDataId, Testing::MountStandinVolume::Kind::kSystem, m_dir.Join("data"));
  }

  // A test that failed half-way leaves its manager, and with it a driver in
  // the partition-id map that is flushed at exit: its disks must outlive it.
  void TearDown() override {
    bool mounted = false;
    {
      Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
      mounted = FileSystemMountHandler::DriverMap().Find(kFatId) != nullptr;
    }
    EXPECT_FALSE(mounted) << "a manager of the test was never destroyed";
    if (mounted) {
      (void)m_disk.release();
      (void)m_faulty.release();
    }
  }

  unsigned long long Sectors() const { return m_disk->GetMaxAbsSector() + 1; }

  Testing::TestLetterManager* MakeLetters(Testing::FatRangeDriveHandler** fat = nullptr) {
    auto* handler = new Testing::FatRangeDriveHandler(m_disk.get(), 0, Sectors(), kFatId);
    if (fat) *fat = handler;
    auto* manager = new Testing::TestLetterManager(
        {{'C', handler}, {'E', new Testing::StandinDriveHandler(kDataId)}}, &m_destroyed);
    manager->AddRef();
    return manager;
  }

  Testing::TestUnixManager* MakeNames(Testing::FatRangeDriveHandler** fat = nullptr) {
    auto* handler = new Testing::FatRangeDriveHandler(m_disk.get(), 0, Sectors(), kFatId);
    if (fat) *fat = handler;
    auto* manager = new Testing::TestUnixManager(
        {{"fat", handler}, {"data", new Testing::StandinDriveHandler(kDataId)}}, &m_destroyed);
    manager->AddRef();
    return manager;
  }

  Testing::TempDir m_dir;
  std::string m_image;
  std::unique_ptr<Testing::FileDisk> m_disk;
  std::unique_ptr<Testing::FaultyDisk> m_faulty;
  Testing::MountStandin m_standin;
  std::shared_ptr<Testing::MountStandinVolume> m_volume;
  int m_destroyed = 0;
};

TEST_F(MountManagerTest, DriveLettersListReadWriteAndFlush) {
  Testing::FatRangeDriveHandler* fat = nullptr;
  Testing::TestLetterManager* manager = MakeLetters(&fat);
  i_dir* root = manager->GetRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(manager->GetRoot(), root);

  EXPECT_EQ(List(*root), (std::vector<std::string>{"C: 131", "E: 131"}));
  EXPECT_EQ(manager->GetFreeLetters(), 0x3FFFFFFu & ~((1u << 2) | (1u << 4)));
  // Listing the drives looks inside none of them.
  EXPECT_FALSE(fat->Mounted());

  auto readme = Own(root->OpenI(U("C:\\docs\\readme.txt").c_str(), false));
  ASSERT_TRUE(readme) << Code(*root);
  EXPECT_EQ(ReadAll(readme.get()), Mtype(m_image, "docs/readme.txt"));
  readme.reset();
  EXPECT_EQ(fat->Mounts(), 1);

  auto notes = Own(root->OpenI(U("e:/notes.txt").c_str(), false));
  ASSERT_TRUE(notes) << Code(*root);
  EXPECT_EQ(ReadAll(notes.get()), "local notes\n");
  notes.reset();

  // Writing through C:, then "DMNT" on the root: the volume is clean and
  // mtools reads what was written.
  auto docs = Own(dynamic_cast<rio_dir*>(root)->OpenDir(U("C:\\docs").c_str()));
  ASSERT_TRUE(docs);
  {
    auto file = Own(docs->Create(U("written.txt").c_str(), false, nullptr));
    ASSERT_TRUE(file) << Code(*docs);
    const std::string text = "written through the manager\n";
    unsigned long done = 0;
    file->Write(text.data(), static_cast<unsigned long>(text.size()), done);
    EXPECT_EQ(done, text.size());
  }
  ioctl_argument dismount{kIoctlDriverDismount};
  root->IOCTL(dismount);
  EXPECT_EQ(Code(*root), 0u);
  EXPECT_EQ(FatDriverTest::FsckStatus(m_image), 0);
  Testing::RunShell("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + m_image + "' ::docs/written.txt '" +
                    m_dir.Join("back.txt") + "'");
  std::ifstream back(m_dir.Join("back.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), "written through the manager\n");

  // D: carries no drive.
  auto d = Own(dynamic_cast<rio_dir*>(root)->OpenDir(U("D:").c_str()));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetIterator(), nullptr);
  EXPECT_EQ(Code(*d), File::kOpenError);
  EXPECT_EQ(d->OpenI(U("x.txt").c_str(), false), nullptr);
  EXPECT_EQ(Code(*d), File::kOpenError);
  EXPECT_EQ(d->DriveType(), FILE_TYPE_UNKNOWN_DRIVE);

  // The drives' partitions, and the drive of a path.
  ioctl_get_system_partition gsyp{};
  gsyp.code = kIoctlGetSystemPartition;
  docs->IOCTL(gsyp);
  EXPECT_EQ(Code(*docs), 0u);
  EXPECT_EQ(gsyp.partition_id, kFatId);
  root->IOCTL(gsyp);
  EXPECT_EQ(Code(*root), File::kUnsupported);

  // ".." at a drive root is the root of drives; a move never crosses drives.
  auto e = Own(dynamic_cast<rio_dir*>(root)->OpenDir(U("E:\\").c_str()));
  ASSERT_TRUE(e);
  auto up = Own(e->OpenDir(U("..").c_str()));
  ASSERT_TRUE(up);
  EXPECT_EQ(N(up->FullPath()), "");
  docs->Rename(U("readme.txt").c_str(), U("E:\\readme.txt").c_str());
  EXPECT_EQ(Code(*docs), File::kRenameError);
  EXPECT_EQ(Mtype(m_image, "docs/readme.txt"), "hello from mcopy\n");

  // "NCDR" answers the Directory itself, with the volume's sector size.
  ioctl_nocache_dir ncdr;
  ncdr.code = kIoctlNoCacheDir;
  docs->IOCTL(ncdr);
  EXPECT_EQ(Code(*docs), 0u);
  ASSERT_NE(ncdr.dir, nullptr);
  EXPECT_EQ(ncdr.dir->GetSectorSize(), 512u);

  docs.reset();
  d.reset();
  e.reset();
  up.reset();
  manager->Release();
  EXPECT_EQ(m_destroyed, 1);
}

// Names given to a Directory are outside input: none may leave its drive,
// neither upwards into the local directory that holds the stand-in's
// volume nor sideways into another drive.
TEST_F(MountManagerTest, NamesNeverClimbOutOfADrive) {
  Testing::TestLetterManager* letters = MakeLetters();
  Testing::TestUnixManager* names = MakeNames();
  auto* lroot = dynamic_cast<rio_dir*>(letters->GetRoot());
  auto* uroot = dynamic_cast<rio_dir*>(names->GetRoot());
  auto e = Own(lroot->OpenDir(U("E:\\sub").c_str()));
  auto data = Own(uroot->OpenDir(U("data/sub").c_str()));
  ASSERT_TRUE(e && data);

  struct Case {
    rio_dir* dir;
    const char* name;
  };
  const std::vector<Case> refused = {
      {e.get(), "..\\..\\outside.txt"},
      {e.get(), "../../../outside.txt"},
      {e.get(), "..\\..\\..\\..\\etc\\hostname"},
      {lroot, "E:\\..\\outside.txt"},
      {lroot, "\\\\srv\\share\\outside.txt"},
      {data.get(), "../../outside.txt"},
      {data.get(), "../../data/notes.txt"},
      {data.get(), "../../../etc/hostname"},
      {uroot, "data/../outside.txt"},
      {uroot, "../data/notes.txt"},
      {uroot, "outside.txt"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(c.dir->OpenI(U(c.name).c_str(), false), nullptr) << c.name;
    EXPECT_EQ(Code(*c.dir), File::kOpenError) << c.name;
    c.dir->Remove(U(c.name).c_str());
    EXPECT_EQ(Code(*c.dir), File::kRemoveError) << c.name;
  }
  std::ifstream outside(m_dir.Join("outside.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside\n");

  // Inside the drive ".." still works.
  auto notes = Own(e->OpenI(U("..\\notes.txt").c_str(), false));
  ASSERT_TRUE(notes);
  EXPECT_EQ(ReadAll(notes.get()), "local notes\n");
  auto unixNotes = Own(data->OpenI(U("../notes.txt").c_str(), false));
  ASSERT_TRUE(unixNotes);
  EXPECT_EQ(ReadAll(unixNotes.get()), "local notes\n");
  // A handler refuses a volume path with "..", whoever hands it over.
  Testing::StandinDriveHandler direct(kDataId);
  EXPECT_EQ(direct.OpenDir(U("/../")), nullptr);
  EXPECT_EQ(direct.OpenDir(U("/sub/..")), nullptr);

  notes.reset();
  unixNotes.reset();
  e.reset();
  data.reset();
  letters->Release();
  names->Release();
  EXPECT_EQ(m_destroyed, 2);
}

TEST_F(MountManagerTest, DriveNamesListInByteOrderAndUseFatAndLocalVolumes) {
  Testing::TestUnixManager* manager = MakeNames();
  auto* root = dynamic_cast<rio_dir*>(manager->GetRoot());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(List(*root), (std::vector<std::string>{"data 131", "fat 131"}));

  auto readme = Own(root->OpenI(U("fat/docs/readme.txt").c_str(), false));
  ASSERT_TRUE(readme) << Code(*root);
  EXPECT_EQ(ReadAll(readme.get()), Mtype(m_image, "docs/readme.txt"));
  readme.reset();

  // ".." at a subdirectory is its parent; at a drive directory it fails
  // with an error of its own.
  auto sub = Own(root->OpenDir(U("fat/docs/sub").c_str()));
  ASSERT_TRUE(sub);
  auto parent = Own(sub->OpenDir(U("..").c_str()));
  ASSERT_TRUE(parent);
  EXPECT_EQ(N(parent->FullPath()), "fat/docs/");
  EXPECT_EQ(parent->CompareDir(sub.get()), DIR_COMPARE_INSIDE);
  auto again = Own(parent->OpenI(U("readme.txt").c_str(), false));
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadAll(again.get()), "hello from mcopy\n");
  again.reset();
  auto drive = Own(root->OpenDir(U("fat").c_str()));
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->OpenDir(U("..").c_str()), nullptr);
  EXPECT_EQ(Code(*drive), File::kOpenError);

  // The drive directory's own entry, and the drives' order of identifiers.
  auto self = Own(drive->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(N(self->FileName()), "fat");
  the_identifier c(U("C:").c_str(), nullptr, 0);
  the_identifier cc(U("C:x").c_str(), nullptr, 0);
  the_identifier d(U("D:").c_str(), nullptr, 0);
  EXPECT_EQ(root->CompareIDs(&c, &d), -1);
  EXPECT_EQ(root->CompareIDs(&cc, &c), 1);
  EXPECT_EQ(root->CompareIDs(&c, &c), 0);

  // A name at the root that is no drive, and a move between drives.
  EXPECT_EQ(root->GetIterator(U("nodrive").c_str()), nullptr);
  EXPECT_EQ(Code(*root), File::kOpenError);
  root->Rename(U("fat/docs/readme.txt").c_str(), U("data/readme.txt").c_str());
  EXPECT_EQ(Code(*root), File::kRenameError);
  EXPECT_EQ(Mtype(m_image, "docs/readme.txt"), "hello from mcopy\n");

  sub.reset();
  parent.reset();
  drive.reset();
  self.reset();
  manager->Release();
  EXPECT_EQ(m_destroyed, 1);
}

// The letter manager's answers where a name does not resolve, at the root,
// at drive roots and below them.
TEST_F(MountManagerTest, LetterManagerAnswersAtTheRootAndAtDriveRoots) {
  Testing::TestLetterManager* manager = MakeLetters();
  auto* root = dynamic_cast<rio_dir*>(manager->GetRoot());
  auto c = Own(root->OpenDir(U("c:").c_str()));
  auto docs = Own(root->OpenDir(U("C:\\docs\\").c_str()));
  ASSERT_TRUE(c && docs);
  EXPECT_EQ(N(c->FullPath()), "C:\\");

  // Lower case by name, upper case only by identifier.
  auto byName = Own(root->GetIterator(U("c:").c_str()));
  ASSERT_TRUE(byName);
  EXPECT_EQ(N(byName->FileName()), "C:");
  the_identifier upper(U("E:").c_str(), nullptr, 0);
  the_identifier lower(U("e:").c_str(), nullptr, 0);
  auto byId = Own(root->GetIterator(&upper));
  ASSERT_TRUE(byId);
  EXPECT_EQ(N(byId->FileName()), "E:");
  EXPECT_EQ(root->GetIterator(&lower), nullptr);
  EXPECT_EQ(Code(*root), File::kOpenError);
  // An entry of the root listing opens as its drive's root.
  auto listed = Own(root->GetIterator());
  auto fromEntry = Own(root->OpenDir(listed.get()));
  ASSERT_TRUE(fromEntry);
  EXPECT_EQ(N(fromEntry->FullPath()), "C:\\");
  auto self = Own(c->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(N(self->FileName()), "C:");
  auto rootSelf = Own(root->GetSelfIterator());
  ASSERT_TRUE(rootSelf);
  EXPECT_EQ(rootSelf->FileType(), FILE_TYPE_DRIVES_ROOT);

  // Names that resolve to no drive: each operation its own code.
  EXPECT_EQ(root->OpenI(U("readme.txt").c_str(), false), nullptr);
  EXPECT_EQ(Code(*root), File::kOpenError);
  root->Remove(U("Q:\\x.txt").c_str());
  EXPECT_EQ(Code(*root), File::kRemoveError);
  root->CreateDir(U("Q:\\x").c_str(), nullptr);
  EXPECT_EQ(Code(*root), File::kCreateError);
  EXPECT_EQ(root->Create(U("Q:\\x").c_str(), false, nullptr), nullptr);
  EXPECT_EQ(Code(*root), File::kCreateError);
  root->SetUnixOwner(U("Q:\\x").c_str(), 0, 0);
  EXPECT_EQ(Code(*root), File::kOpenError);
  EXPECT_EQ(root->OpenI(&upper, false), nullptr);
  EXPECT_EQ(Code(*root), File::kOpenError);
  EXPECT_EQ(root->OpenSpecialDir(FILE_TYPE_TEMP), nullptr);
  EXPECT_EQ(Code(*root), File::kUnsupported);

  // A drive root is no name to move.
  docs->Rename(U("C:\\").c_str(), U("C:\\docs\\moved").c_str());
  EXPECT_EQ(Code(*docs), File::kRenameError);
  // Within one drive a move goes through.
  docs->Rename(U("readme.txt").c_str(), U("C:\\docs\\sub\\moved.txt").c_str());
  EXPECT_EQ(Code(*docs), 0u);
  ioctl_argument dismount{kIoctlDriverDismount};
  docs->IOCTL(dismount);
  EXPECT_EQ(Code(*docs), 0u);
  EXPECT_EQ(Mtype(m_image, "docs/sub/moved.txt"), "hello from mcopy\n");

  // The label of the volume at its drive root only.
  unsigned short label[32] = {'z', 0};
  c->GetVolumeLabel(label, 32);
  EXPECT_EQ(Code(*c), 0u);
  EXPECT_EQ(N(label), "KESTROMVOL");
  label[0] = 'z';
  docs->GetVolumeLabel(label, 32);
  EXPECT_EQ(Code(*docs), File::kUnsupported);
  EXPECT_EQ(label[0], 0);
  label[0] = 'z';
  root->GetVolumeLabel(label, 32);
  EXPECT_EQ(Code(*root), File::kUnsupported);
  EXPECT_EQ(label[0], 0);
  long long total = 1, free = 1, available = 1;
  root->GetDriveSize(total, free, available);
  EXPECT_EQ(Code(*root), File::kOpenError);
  EXPECT_EQ(total + free + available, 0);
  c->GetDriveSize(total, free, available);
  EXPECT_GT(total, 0);

  // Comparisons: the root holds every drive path; case does not matter.
  auto upperDocs = Own(root->OpenDir(U("C:\\DOCS").c_str()));
  EXPECT_EQ(root->CompareDir(docs.get()), DIR_COMPARE_INSIDE);
  EXPECT_EQ(docs->CompareDir(upperDocs.get()), DIR_COMPARE_SAME);
  EXPECT_EQ(docs->CompareDir(c.get()), DIR_COMPARE_UNRELATED);
  EXPECT_EQ(docs->CompareDir(nullptr), DIR_COMPARE_UNRELATED);
  the_identifier cId(U("C:").c_str(), nullptr, 0);
  EXPECT_EQ(root->CompareIDs(&cId, &upper), -1);
  EXPECT_EQ(root->CompareIDs(&upper, &cId), 1);

  // Files through the uncached interface, at the sector size of the volume.
  ioctl_nocache_dir ncdr;
  ncdr.code = kIoctlNoCacheDir;
  root->IOCTL(ncdr);
  EXPECT_EQ(Code(*root), File::kUnsupported);
  EXPECT_EQ(ncdr.dir, nullptr);
  docs->IOCTL(ncdr);
  nocache_dir* nocache = ncdr.dir;
  EXPECT_NE(nocache, nullptr);
  if (nocache != nullptr) {
    auto direct = Own(nocache->OpenNoCache(U("direct.txt").c_str(), nocache_dir::OPEN_MODE_CREATE, false));
    EXPECT_TRUE(direct) << Code(*docs);
    const std::string bytes(512, 'd');
    unsigned long done = 0;
    if (direct) direct->Write(bytes.data(), 512, done);
    EXPECT_EQ(done, 512u);
  }

  c.reset();
  docs.reset();
  upperDocs.reset();
  byName.reset();
  byId.reset();
  listed.reset();
  fromEntry.reset();
  self.reset();
  rootSelf.reset();
  root->IOCTL(dismount);
  EXPECT_EQ(Code(*root), 0u);
  manager->Release();
  EXPECT_EQ(FatDriverTest::FsckStatus(m_image), 0);
  EXPECT_EQ(Mtype(m_image, "docs/direct.txt"), std::string(512, 'd'));
}

// Managers without drives: the root lists nothing and flushes fine.
TEST(MountManagerEmpty, RootListsNothing) {
  int destroyed = 0;
  auto* letters = new Testing::TestLetterManager({}, &destroyed);
  auto* names = new Testing::TestUnixManager({}, &destroyed);
  letters->AddRef();
  names->AddRef();
  EXPECT_EQ(letters->GetFreeLetters(), 0x3FFFFFFu);
  for (i_dir* root : {letters->GetRoot(), names->GetRoot()}) {
    auto it = Own(root->GetIterator());
    ASSERT_TRUE(it);
    EXPECT_TRUE(it->IsErrorPending());
    EXPECT_EQ(it->PeekError().GetCode(), File::kEof);
    EXPECT_EQ(it->FileName(), nullptr);
    EXPECT_EQ(it->GetIdentifier(), nullptr);
    EXPECT_EQ(it->FileType(), FILE_TYPE_UNKNOWN_DRIVE);
    it->Next();
    EXPECT_EQ(it->PeekError().GetCode(), File::kEof);
    ioctl_argument dismount{kIoctlDriverDismount};
    root->IOCTL(dismount);
    EXPECT_EQ(Code(*root), 0u);
    EXPECT_EQ(root->DriveType(), FILE_TYPE_UNKNOWN_DRIVE);
  }
  letters->Release();
  names->Release();
  EXPECT_EQ(destroyed, 2);
}

// The only volume paths a handler is given.
TEST(MountManagerVolumePath, OnlyPathsInsideTheVolume) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"/", true},           {"/docs", true},         {"/docs/sub", true},   {"/a..b/...", true},
      {"/.hidden", true},    {"", false},             {"docs", false},       {"//", false},
      {"/docs/", false},     {"/docs//sub", false},   {"/..", false},        {"/docs/..", false},
      {"/./docs", false},    {"/docs\\..\\..", false}, {"/a\\.", false},     {"/a\\b", true},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(MountManagerBase::IsContainedVolumePath(U(path)), expected) << path;
}

// The lifetime cases as rows, each run over both managers: the manager is
// destroyed exactly once, when its last user goes, and its handlers with it.
TEST(MountManagerLifetime, DestroyedOnceWhenTheLastUserGoes) {
  struct Users {
    std::function<i_dir*()> getRoot;
    std::function<i_dir*(file_type)> openSpecial;
    std::function<void()> release;
  };
  struct Row {
    const char* name;
    std::function<void(Users&, const int& destroyed)> run;
  };
  const std::vector<Row> rows = {
      {"creator only, with a root",
       [](Users& u, const int& destroyed) {
         u.getRoot();
         u.release();
         EXPECT_EQ(destroyed, 1);
       }},
      {"a Directory outlives the creator",
       [](Users& u, const int& destroyed) {
         auto own = Own(u.getRoot()->OpenDir(U(".").c_str()));
         u.release();
         EXPECT_EQ(destroyed, 0);
         EXPECT_EQ(List(*own).size(), 1u);
         own.reset();
         EXPECT_EQ(destroyed, 1);
       }},
      {"iterators outlive the creator",
       [](Users& u, const int& destroyed) {
         auto first = Own(u.getRoot()->GetIterator());
         auto second = Own(u.getRoot()->GetIterator());
         u.release();
         EXPECT_EQ(destroyed, 0);
         ASSERT_TRUE(first);
         EXPECT_FALSE(N(first->FileName()).empty());
         first.reset();
         EXPECT_EQ(destroyed, 0);
         second.reset();
         EXPECT_EQ(destroyed, 1);
       }},
      {"no root ever made",
       [](Users& u, const int& destroyed) {
         u.release();
         EXPECT_EQ(destroyed, 1);
       }},
      {"no root, a root of drives of the caller's own",
       [](Users& u, const int& destroyed) {
         auto own = Own(u.openSpecial(FILE_TYPE_DRIVES_ROOT));
         ASSERT_TRUE(own);
         EXPECT_EQ(u.openSpecial(FILE_TYPE_TEMP), nullptr);
         u.release();
         EXPECT_EQ(destroyed, 0);
         own.reset();
         EXPECT_EQ(destroyed, 1);
       }},
  };
  for (const Row& row : rows) {
    for (int kind = 0; kind < 2; ++kind) {
      SCOPED_TRACE(std::string(row.name) + (kind == 0 ? " (letters)" : " (names)"));
      int destroyed = 0;
      int handlersDeleted = 0;
      Users users;
      if (kind == 0) {
        auto* m = new Testing::TestLetterManager({{'X', new CountingHandler(nullptr, &handlersDeleted)}}, &destroyed);
        m->AddRef();
        users = {[m] { return m->GetRoot(); }, [m](file_type t) { return m->OpenSpecialDir(t); },
                 [m] { m->Release(); }};
      } else {
        auto* m = new Testing::TestUnixManager({{"x", new CountingHandler(nullptr, &handlersDeleted)}}, &destroyed);
        m->AddRef();
        users = {[m] { return m->GetRoot(); }, [m](file_type t) { return m->OpenSpecialDir(t); },
                 [m] { m->Release(); }};
      }
      row.run(users, destroyed);
      EXPECT_EQ(destroyed, 1);
      EXPECT_EQ(handlersDeleted, 1);
    }
  }
}

TEST_F(MountManagerTest, ShutdownUnmountsTheDrives) {
  Testing::FatRangeDriveHandler* fat = nullptr;
  Testing::TestLetterManager* manager = MakeLetters(&fat);
  auto* root = dynamic_cast<rio_dir*>(manager->GetRoot());
  auto c = Own(root->OpenDir(U("C:").c_str()));
  auto e = Own(root->OpenDir(U("E:").c_str()));
  EXPECT_EQ(List(*c).size(), 1u);  // docs
  EXPECT_EQ(List(*e).size(), 2u);  // notes.txt, sub
  {
    Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
    EXPECT_NE(FileSystemMountHandler::DriverMap().Find(kFatId), nullptr);
  }
  EXPECT_EQ(m_volume->mountedRoots, 1);
  c.reset();
  e.reset();
  manager->Release();
  EXPECT_EQ(m_destroyed, 1);
  Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
  EXPECT_EQ(FileSystemMountHandler::DriverMap().Find(kFatId), nullptr);
  EXPECT_EQ(FileSystemMountHandler::DriverMap().Size(), 0u);
  EXPECT_EQ(m_volume->mountedRoots, 0);
}

// A volume that can no longer write: "DMNT" reports its error, and the other
// drives are flushed all the same.
TEST_F(MountManagerTest, FailedFlushIsReportedAndTheOtherDrivesAreFlushed) {
  m_faulty = std::make_unique<Testing::FaultyDisk>(m_disk.get());
  Testing::FaultyDisk& faulty = *m_faulty;
  int flushes = 0;
  auto* letters = new Testing::TestLetterManager(
      {{'A', new CountingHandler(&flushes, nullptr)},
       {'C', new Testing::FatRangeDriveHandler(&faulty, 0, Sectors(), kFatId)},
       {'D', new CountingHandler(&flushes, nullptr)}},
      &m_destroyed);
  letters->AddRef();
  auto* root = dynamic_cast<rio_dir*>(letters->GetRoot());
  {
    auto file = Own(root->Create(U("C:\\docs\\lost.txt").c_str(), false, nullptr));
    ASSERT_TRUE(file) << Code(*root);
    const std::string text(3000, 'x');
    unsigned long done = 0;
    file->Write(text.data(), static_cast<unsigned long>(text.size()), done);
  }
  faulty.FailAll();
  ioctl_argument dismount{kIoctlDriverDismount};
  root->IOCTL(dismount);
  EXPECT_NE(Code(*root), 0u);
  EXPECT_EQ(flushes, 2);

  // The same on the drive alone; a drive without a volume flushes fine.
  auto c = Own(root->OpenDir(U("C:\\docs").c_str()));
  c->IOCTL(dismount);
  EXPECT_NE(Code(*c), 0u);
  auto a = Own(root->OpenDir(U("A:").c_str()));
  a->IOCTL(dismount);
  EXPECT_EQ(Code(*a), 0u);
  EXPECT_EQ(flushes, 3);

  faulty.FailAll(false);
  c.reset();
  a.reset();
  letters->Release();
  EXPECT_EQ(m_destroyed, 1);

  // The same through drive names, in map order.
  flushes = 0;
  auto* names = new Testing::TestUnixManager(
      {{"a", new CountingHandler(&flushes, nullptr)},
       {"c", new Testing::FatRangeDriveHandler(&faulty, 0, Sectors(), kFatId)},
       {"d", new CountingHandler(&flushes, nullptr)}},
      &m_destroyed);
  names->AddRef();
  auto* unixRoot = dynamic_cast<rio_dir*>(names->GetRoot());
  {
    auto file = Own(unixRoot->Create(U("c/docs/lost2.txt").c_str(), false, nullptr));
    ASSERT_TRUE(file) << Code(*unixRoot);
    const std::string text(3000, 'y');
    unsigned long done = 0;
    file->Write(text.data(), static_cast<unsigned long>(text.size()), done);
  }
  faulty.FailAll();
  unixRoot->IOCTL(dismount);
  EXPECT_NE(Code(*unixRoot), 0u);
  EXPECT_EQ(flushes, 2);
  faulty.FailAll(false);
  names->Release();
  EXPECT_EQ(m_destroyed, 2);
}

}  // namespace
