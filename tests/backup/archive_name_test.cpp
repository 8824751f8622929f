#include "backup/archive_name.h"

#include <gtest/gtest.h>

#include "backup/archive_callback.h"
#include "memory_dir.h"

namespace archive_name_test {

using BackupTest::N;
using BackupTest::W;

std::string Name(backupmedia::ArchiveNameGenerator& g, unsigned int number) { return N(g.GetName(number)); }

TEST(ArchiveNames, NumbersGoBeforeTheExtension) {
  struct Case {
    const char* base;
    unsigned int number;
    const char* name;
  } cases[] = {
      {"name.ext", 0, "name.ext"},           {"name.ext", 2, "name2.ext"},
      {"name.ext", 12, "name12.ext"},        {"name.ext", 0xFFFFFFFF, "name$1.ext"},
      {"name.ext", 0xFFFFFFFE, "name$2.ext"}, {"name.ext", 0xFFFFFFFD, "name"},
      {"name", 3, "name3"},                  {"dir.old/name", 2, "dir.old/name2"},
      {"dir.old\\name", 2, "dir.old\\name2"}, {".ext", 2, "2.ext"},
      {"a.b.c", 7, "a.b7.c"},                {"name.ext", 4294967292u, "name4294967292.ext"},
      {"", 5, "5"},
  };
  for (const Case& c : cases) {
    const Common::WString base = W(c.base);
    backupmedia::ArchiveNameGenerator g(base.c_str());
    EXPECT_EQ(Name(g, c.number), c.name) << c.base << " " << c.number;
  }
}

TEST(ArchiveNames, AlternatingLengthsStayTerminated) {
  const Common::WString base = W("backup.kst");
  backupmedia::ArchiveNameGenerator g(base.c_str());
  EXPECT_EQ(Name(g, 1234567890), "backup1234567890.kst");
  EXPECT_EQ(Name(g, 3), "backup3.kst");
  EXPECT_EQ(Name(g, 0), "backup.kst");
  EXPECT_EQ(Name(g, 99), "backup99.kst");
  backupmedia::ArchiveNameGenerator copy(g);
  EXPECT_EQ(Name(copy, 0), "backup.kst");
  EXPECT_EQ(Name(copy, 5), "backup5.kst");
}

TEST(ArchiveNames, StrippingTheVolumeNumber) {
  const Common::WString n3 = W("name3.ext");
  backupmedia::ArchiveNameGenerator g(n3.c_str());
  EXPECT_TRUE(g.StripOutIndex(3, nullptr));
  EXPECT_EQ(Name(g, 0), "name.ext");
  EXPECT_EQ(Name(g, 4), "name4.ext");

  const Common::WString plain = W("name.ext");
  backupmedia::ArchiveNameGenerator p(plain.c_str());
  EXPECT_FALSE(p.StripOutIndex(3, nullptr));
  EXPECT_EQ(Name(p, 0), "name.ext");

  const Common::WString n13 = W("name13.ext");
  backupmedia::ArchiveNameGenerator a(n13.c_str()), b(n13.c_str());
  EXPECT_TRUE(a.StripOutIndex(3, nullptr));
  EXPECT_EQ(Name(a, 0), "name1.ext");
  EXPECT_TRUE(b.StripOutIndex(13, nullptr));
  EXPECT_EQ(Name(b, 0), "name.ext");

  // A file name that is only a number keeps it.
  auto fs = std::make_shared<BackupTest::MemoryFs>();
  BackupTest::MemoryDir dir(fs);
  const Common::WString only = W("dir/3.ext");
  backupmedia::ArchiveNameGenerator o(only.c_str());
  EXPECT_FALSE(o.StripOutIndex(3, &dir));
  EXPECT_EQ(Name(o, 0), "dir/3.ext");
  const Common::WString dotOnly = W(".ext");
  backupmedia::ArchiveNameGenerator d(dotOnly.c_str());
  EXPECT_FALSE(d.StripOutIndex(2, nullptr));
}

class RecordingCallback : public ArchiveCallback {
 public:
  void Process() override {
    ++calls;
    answer = kCancel;
    error = BackupTest::FileError(File::kNotReady);
    nextVolumeName = W("other/place.ext");
    password = W("secret");
  }
  int calls = 0;
};

class ForwardingCallback : public ArchiveCallback {
 public:
  explicit ForwardingCallback(ArchiveCallback& target) : m_target(target) {}
  void Process() override {
    m_target.CopyFrom(*this);
    m_target.Process();
    CopyFrom(m_target);
  }

 private:
  ArchiveCallback& m_target;
};

TEST(ArchiveCallbackRecord, ResetAndForwarding) {
  RecordingCallback target;
  ForwardingCallback wrapper(target);
  wrapper.Reset();
  EXPECT_EQ(wrapper.kind, 1u);
  wrapper.kind = ArchiveCallback::kVolumeNeeded;
  wrapper.volumeNumber = 4;
  wrapper.volumeRequest = true;
  wrapper.Process();
  EXPECT_EQ(target.calls, 1);
  EXPECT_EQ(target.volumeNumber, 4u);
  EXPECT_EQ(wrapper.answer, ArchiveCallback::kCancel);
  EXPECT_EQ(wrapper.error.GetCode(), File::kNotReady);
  EXPECT_EQ(N(wrapper.nextVolumeName.c_str()), "other/place.ext");
  EXPECT_EQ(N(wrapper.password.c_str()), "secret");
  wrapper.Reset();
  EXPECT_TRUE(wrapper.password.empty());
  EXPECT_TRUE(wrapper.error.IsSuccess());
  EXPECT_EQ(wrapper.kind, 1u);
}

}  // namespace
