#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/registry/linux/reg_linux.h"
#include "common/registry/linux/reg_linux_errors.h"
#include "common/registry/linux/reg_linux_impl.h"
#include "common/text_table.h"
#include "file/unix/posix_dir.h"
#include "testing/data_dir.h"
#include "testing/reg_key_promises.h"
#include "testing/temp_dir.h"
#include "tests/common/registry/linux/storage_fixture.h"

namespace reg_linux_test {

using Common::CreateRegistryLinux;
using Common::Error;
using Common::RegistryVariable;
using Common::RegKey;
using Common::RegValue;
using Common::WString;
using RegLinuxTest::N;
using RegLinuxTest::Slurp;
using RegLinuxTest::Spill;
using RegLinuxTest::W;

constexpr Testing::RegKeyTraits kEmulatedTraits{0xBE0081, false, true, true, true};

std::unique_ptr<RegKey> OpenRoot(const std::string& directory, std::uintptr_t root) {
  posix_dir dir(directory);
  std::unique_ptr<RegKey> key;
  const Error error = CreateRegistryLinux(key, root, &dir);
  EXPECT_TRUE(error.IsSuccess()) << std::hex << error.GetCode();
  return key;
}

std::unique_ptr<RegKey> Create(RegKey& parent, const std::string& path) {
  std::unique_ptr<RegKey> key;
  const Error error = parent.CreateSubkey(W(path).c_str(), key, nullptr);
  EXPECT_TRUE(error.IsSuccess()) << path << ": " << std::hex << error.GetCode();
  return key;
}

unsigned OpenCode(RegKey& parent, const std::string& path, std::unique_ptr<RegKey>* out = nullptr) {
  std::unique_ptr<RegKey> key;
  const unsigned code = parent.OpenSubkey(W(path).c_str(), key).GetCode();
  if (out) *out = std::move(key);
  return code;
}

unsigned SetCode(RegKey& key, const std::string& name, const RegistryVariable& value) {
  std::unique_ptr<RegValue> handle;
  const Error created = key.CreateValue(W(name).c_str(), handle);
  if (created.Failed()) return created.GetCode();
  return handle->SetValue(value, false).GetCode();
}

// The value read into a variable holding `before`; the code of the failure
// (with the variable as it was left) otherwise.
struct Read {
  unsigned code = 0;
  RegistryVariable value;
};

Read ReadValue(RegKey& key, const std::string& name, const RegistryVariable& before = RegistryVariable()) {
  Read read{0, before};
  std::unique_ptr<RegValue> handle;
  const Error opened = key.OpenValue(W(name).c_str(), handle);
  if (opened.Failed()) {
    read.code = opened.GetCode();
    return read;
  }
  read.code = handle->GetValue(read.value, false).GetCode();
  return read;
}

std::set<std::string> Listed(const std::string& directory) {
  std::set<std::string> paths;
  const std::string out = Testing::Capture("cd '" + directory + "' && find . -mindepth 1");
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) paths.insert(out.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Sets HOME for one test and puts back what was there.
class HomeVariable {
 public:
  HomeVariable() {
    if (const char* home = std::getenv("HOME")) m_saved = home;
  }
  ~HomeVariable() {
    if (m_saved)
      ::setenv("HOME", m_saved->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  void Set(const std::string& value) { ::setenv("HOME", value.c_str(), 1); }
  void Unset() { ::unsetenv("HOME"); }

 private:
  std::optional<std::string> m_saved;
};

// --- the shared promises ----------------------------------------------------

class LinuxRegKeyPromises : public ::testing::TestWithParam<Testing::RegKeyPromise> {};

TEST_P(LinuxRegKeyPromises, Hold) {
  Testing::TempDir temp;
  std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
  ASSERT_TRUE(root);
  GetParam().check(std::move(root), kEmulatedTraits);
  // Whatever the row left behind was written as well-formed key files.
  for (const std::string& path : Listed(temp.Path())) {
    if (path.size() > 7 && path.compare(path.size() - 7, 7, ".config") == 0) {
      EXPECT_EQ(Testing::RunShell("xmllint --noout '" + temp.Join(path) + "'"), 0) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Emulated, LinuxRegKeyPromises, ::testing::ValuesIn(Testing::RegKeyPromises()),
                         Testing::RegKeyPromiseName);

// --- roots ------------------------------------------------------------------

TEST(RegLinuxTest, CurrentUserKeysAreWrittenInTheHomeDirectoryAsTheGoldenFile) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  Testing::TempDir temp;
  HomeVariable home;
  home.Set(temp.Path());
  {
    std::unique_ptr<RegKey> user;
    ASSERT_TRUE(CreateRegistryLinux(user, Common::kRegistryCurrentUser).IsSuccess());
    WString name;
    ASSERT_TRUE(user->GetName(name).IsSuccess());
    EXPECT_EQ(N(name), "HKEY_CURRENT_USER");
    std::unique_ptr<RegKey> settings = Create(*user, "Settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(SetCode(*settings, "Title", RegistryVariable(W("say \"hi\" & <go>"))), 0u);
    EXPECT_EQ(SetCode(*settings, "Count", RegistryVariable(std::uint32_t{42})), 0u);
    EXPECT_EQ(SetCode(*settings, "Big", RegistryVariable(std::uint64_t{18446744073709551615ull})), 0u);
    EXPECT_EQ(SetCode(*settings, "Blob", RegistryVariable(std::vector<unsigned char>{0, 1, 2, 250})), 0u);
    EXPECT_EQ(SetCode(*settings, "List", RegistryVariable(std::vector<WString>{W("one"), W("two")})), 0u);
    std::unique_ptr<RegKey> inner = Create(*settings, "Inner");
    ASSERT_TRUE(inner);
    EXPECT_EQ(SetCode(*inner, "Flag", RegistryVariable(std::uint32_t{1})), 0u);
  }
  const std::string written = temp.Join(".Kestrom/.hkcu_Settings.config");
  EXPECT_EQ(Listed(temp.Path()), (std::set<std::string>{"./.Kestrom", "./.Kestrom/.hkcu_Settings.config"}));
  EXPECT_EQ(Slurp(written), Slurp(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/hkcu_settings.config")));
  EXPECT_EQ(Testing::RunShell("xmllint --noout '" + written + "'"), 0);

  // HOME is a path of bytes: the registry uses exactly that directory,
  // whether the bytes are UTF-8 or not.
  for (const std::string& leaf : {std::string("caf\xc3\xa9"), std::string("raw\xff")}) {
    home.Set(temp.Join(leaf));
    ASSERT_EQ(::mkdir(temp.Join(leaf).c_str(), 0755), 0);
    {
      std::unique_ptr<RegKey> user;
      ASSERT_TRUE(CreateRegistryLinux(user, Common::kRegistryCurrentUser).IsSuccess());
      ASSERT_TRUE(Create(*user, "K"));
    }
    EXPECT_TRUE(Exists(temp.Join(leaf + "/.Kestrom/.hkcu_K.config"))) << leaf;
  }
}

TEST(RegLinuxTest, WithoutHomeTheUsersHomeComesFromThePasswordDatabase) {
  HomeVariable home;
  home.Unset();
  WString found;
  ASSERT_TRUE(Common::RegLinux::HomeDirectory(found).IsSuccess());
  const std::string expected = Testing::Capture("getent passwd \"$(id -u)\" | cut -d: -f6 | tr -d '\\n'");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(N(found), expected);
  home.Set("");
  ASSERT_TRUE(Common::RegLinux::HomeDirectory(found).IsSuccess());
  EXPECT_EQ(N(found), expected) << "an empty HOME counts as unset";

  // A user the password database does not know, without HOME: the current
  // user's root cannot be opened, the others still can.
  // Only root can become such a user; others have checked their own home.
  if (::geteuid() != 0) return;
  constexpr uid_t kStranger = 54321;
  ASSERT_EQ(Testing::Capture("getent passwd 54321"), "");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) ::_exit(3);
    int failures = 0;
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
      if (value)
        ::setenv("HOME", value, 1);
      else
        ::unsetenv("HOME");
      std::unique_ptr<RegKey> key;
      if (CreateRegistryLinux(key, Common::kRegistryCurrentUser).GetCode() != 0xBE006E || key) ++failures;
      if (CreateRegistryLinux(key, Common::kRegistryLocalMachine).Failed() || !key) ++failures;
    }
    ::_exit(failures);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(RegLinuxTest, TheFourRootHandlesOpenTheirRootsAndNoOtherValueDoes) {
  Testing::TempDir temp;
  const struct {
    std::uintptr_t handle;
    const char* name;
    const char* directory;
  } roots[] = {
      {0x80000000u, "HKEY_CLASSES_ROOT", "etc/Kestrom/ClassesRoot"},
      {0x80000001u, "HKEY_CURRENT_USER", ".Kestrom"},
      {0x80000002u, "HKEY_LOCAL_MACHINE", nullptr},
      {0x80000003u, "HKEY_USERS", "etc/Kestrom/Users"},
  };
  for (const auto& root : roots) {
    std::unique_ptr<RegKey> key = OpenRoot(temp.Path(), root.handle);
    ASSERT_TRUE(key) << root.name;
    WString name;
    ASSERT_TRUE(key->GetName(name).IsSuccess());
    EXPECT_EQ(N(name), root.name);
    if (root.directory) {
      struct stat st {};
      EXPECT_TRUE(::stat(temp.Join(root.directory).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << root.directory;
    }
  }

  posix_dir dir(temp.Path());
  std::unique_ptr<RegKey> held = OpenRoot(temp.Path(), Common::kRegistryUsers);
  RegKey* before = held.get();
  for (const std::uintptr_t handle : {std::uintptr_t{0x80000004u}, std::uintptr_t{0xFFFFFFFF80000002ull},
                                      std::uintptr_t{0x7FFFFFFFu}, std::uintptr_t{0}}) {
    EXPECT_EQ(CreateRegistryLinux(held, handle, &dir).GetCode(), 0xBE0061u) << std::hex << handle;
    EXPECT_EQ(held.get(), before);
    EXPECT_EQ(CreateRegistryLinux(held, handle).GetCode(), 0xBE0061u) << std::hex << handle;
    EXPECT_EQ(held.get(), before);
  }
  EXPECT_EQ(CreateRegistryLinux(held, Common::kRegistryUsers, nullptr).GetCode(), 0xBE0061u);
  EXPECT_EQ(held.get(), before);

  // A root whose directory cannot be made gives the storage's error and no key.
  Testing::TempDir blocked;
  Spill(blocked.Join("etc"), "a file where a directory should be");
  posix_dir blockedDir(blocked.Path());
  const Error error = CreateRegistryLinux(held, Common::kRegistryUsers, &blockedDir);
  EXPECT_TRUE(error.Failed());
  EXPECT_EQ(held.get(), before);
}

TEST(RegLinuxTest, TheFixedKeysOfTheLocalMachineRefuseChangesAndKeepTheirHandles) {
  Testing::TempDir temp;
  std::unique_ptr<RegKey> machine = OpenRoot(temp.Path(), Common::kRegistryLocalMachine);
  ASSERT_TRUE(machine);
  EXPECT_TRUE(Listed(temp.Path()).empty()) << "opening the machine's root makes no directory";
  EXPECT_EQ(Testing::RegKeyPromiseDetail::SubkeyNames(*machine), std::vector<WString>{W("Software")});
  std::unique_ptr<RegKey> software;
  ASSERT_EQ(OpenCode(*machine, "SOFTWARE", &software), 0u);
  EXPECT_EQ(Testing::RegKeyPromiseDetail::SubkeyNames(*software),
            (std::vector<WString>{W("Kestrom"), W("Policies")}));

  std::unique_ptr<RegKey> made;
  EXPECT_EQ(machine->CreateSubkey(W("New").c_str(), made, nullptr).GetCode(), 0xBE0060u);
  EXPECT_EQ(software->CreateSubkey(W("New").c_str(), made, nullptr).GetCode(), 0xBE0060u);
  EXPECT_EQ(SetCode(*machine, "v", RegistryVariable()), 0xBE0060u);
  EXPECT_EQ(machine->DeleteSubkey(W("Software").c_str()).GetCode(), 0xBE0060u);

  std::unique_ptr<RegKey> kestrom;
  ASSERT_EQ(OpenCode(*machine, "Software\\Kestrom", &kestrom), 0u);
  EXPECT_TRUE(Exists(temp.Join("etc/Kestrom")));
  EXPECT_EQ(SetCode(*kestrom, "v", RegistryVariable()), 0xBE0060u) << "no values directly in a directory";
  EXPECT_EQ(software->DeleteSubkeyForced(W("Kestrom").c_str(), 3).GetCode(), 0xBE0060u);
  // The refused deletion left the open key as it was.
  std::unique_ptr<RegKey> app = Create(*kestrom, "App");
  ASSERT_TRUE(app);
  EXPECT_EQ(SetCode(*app, "Mode", RegistryVariable(std::uint32_t{2})), 0u);
  app.reset();
  EXPECT_TRUE(Exists(temp.Join("etc/Kestrom/App.config")));
  std::unique_ptr<RegKey> policies = Create(*machine, "software\\policies\\kestrom\\Rule");
  ASSERT_TRUE(policies);
  policies.reset();
  EXPECT_TRUE(Exists(temp.Join("etc/Kestrom/Policies/Rule.config")));
}

// --- nodes ------------------------------------------------------------------

TEST(RegLinuxTest, HandlesOfOneKeyShareOneNodeAndADeletionReachesThemAll) {
  Testing::TempDir temp;
  std::unique_ptr<RegKey> users = OpenRoot(temp.Path(), Common::kRegistryUsers);
  ASSERT_TRUE(users);
  std::unique_ptr<RegKey> a = Create(*users, "Key\\Sub\\Deep");
  std::unique_ptr<RegKey> b;
  ASSERT_EQ(OpenCode(*users, "KEY\\sub\\DEEP", &b), 0u);
  std::unique_ptr<RegKey> top;
  ASSERT_EQ(OpenCode(*users, "key", &top), 0u);
  ASSERT_EQ(SetCode(*a, "Shared", RegistryVariable(std::uint32_t{9})), 0u);
  EXPECT_EQ(ReadValue(*b, "shared").value, RegistryVariable(std::uint32_t{9})) << "one node behind both handles";

  ASSERT_EQ(users->DeleteSubkey(W("KEY").c_str()).GetCode(), 0u);
  EXPECT_FALSE(Exists(temp.Join("etc/Kestrom/Users/Key.config")));
  for (RegKey* handle : {a.get(), b.get(), top.get()}) {
    std::unique_ptr<RegValue> value;
    std::unique_ptr<RegKey> key;
    EXPECT_EQ(handle->CreateValue(W("x").c_str(), value).GetCode(), 0xBE0064u);
    EXPECT_EQ(handle->CreateSubkey(W("x").c_str(), key, nullptr).GetCode(), 0xBE0064u);
    EXPECT_EQ(handle->OpenValue(W("Shared").c_str(), value).GetCode(), 0xBE0082u);
    EXPECT_EQ(OpenCode(*handle, "Sub"), 0xBE0081u);
    EXPECT_FALSE(handle->GetValues());
    EXPECT_FALSE(handle->GetSubkeys());
  }
  // A value handle of the deleted key answers as deleted too.
  std::unique_ptr<RegKey> again = Create(*users, "Key");
  ASSERT_TRUE(again);
  EXPECT_TRUE(Testing::RegKeyPromiseDetail::SubkeyNames(*again).empty()) << "created anew, empty";
  ASSERT_EQ(SetCode(*again, "Fresh", RegistryVariable(W("new"))), 0u);
  EXPECT_EQ(top->OpenValue(W("Fresh").c_str(), *std::make_unique<std::unique_ptr<RegValue>>()).GetCode(), 0xBE0082u);
  a.reset();
  b.reset();
  top.reset();
  again.reset();
  // The deleted handles wrote nothing back; the new key is what the file holds.
  std::unique_ptr<RegKey> reread;
  ASSERT_EQ(OpenCode(*users, "Key", &reread), 0u);
  EXPECT_EQ(Testing::RegKeyPromiseDetail::ValueNames(*reread), std::vector<WString>{W("Fresh")});
  EXPECT_TRUE(Testing::RegKeyPromiseDetail::SubkeyNames(*reread).empty());

  // A value deleted while a handle to it is open.
  std::unique_ptr<RegValue> value;
  ASSERT_EQ(reread->OpenValue(W("fresh").c_str(), value).GetCode(), 0u);
  ASSERT_EQ(reread->DeleteValue(W("FRESH").c_str()).GetCode(), 0u);
  RegistryVariable kept(std::uint64_t{5});
  EXPECT_EQ(value->GetValue(kept, false).GetCode(), 0xBE0062u);
  EXPECT_EQ(kept, RegistryVariable(std::uint64_t{5}));
  EXPECT_EQ(value->SetValue(RegistryVariable(), false).GetCode(), 0xBE0062u);
}

TEST(RegLinuxTest, ADeletionTheDirectoryRefusesLeavesEveryHandleWorking) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  Testing::TempDir temp;
  ASSERT_TRUE(OpenRoot(temp.Path(), Common::kRegistryUsers));
  const std::string users = temp.Join("etc/Kestrom/Users");
  // Root passes over permissions: then the registry runs as nobody.
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(Testing::RunShell("chown -R 65534:65534 '" + temp.Path() + "'"), 0);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    int step = 0;
    auto check = [&step](bool ok) {
      ++step;
      if (!ok) ::_exit(step);
    };
    {
      std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
      check(root != nullptr);
      std::unique_ptr<RegKey> first = Create(*root, "Kept\\Inner");
      std::unique_ptr<RegKey> second;
      check(first && OpenCode(*root, "kept\\inner", &second) == 0);
      check(SetCode(*first, "before", RegistryVariable(std::uint32_t{1})) == 0);
      check(::chmod(users.c_str(), 0555) == 0);
      const Error refused = root->DeleteSubkey(W("KEPT").c_str());
      check(refused.Failed() && refused.GetCode() != 0xBE0081);
      check(SetCode(*second, "after", RegistryVariable(W("still here"))) == 0);
      check(ReadValue(*first, "after").value == RegistryVariable(W("still here")));
      check(ReadValue(*second, "before").value == RegistryVariable(std::uint32_t{1}));
      check(::chmod(users.c_str(), 0755) == 0);
    }
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(users.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed at step " << WEXITSTATUS(status);
  EXPECT_EQ(Testing::RunShell("xmllint --noout '" + users + "/Kept.config'"), 0);
  std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
  std::unique_ptr<RegKey> inner;
  ASSERT_EQ(OpenCode(*root, "Kept\\Inner", &inner), 0u);
  EXPECT_EQ(ReadValue(*inner, "before").value, RegistryVariable(std::uint32_t{1}));
  EXPECT_EQ(ReadValue(*inner, "after").value, RegistryVariable(W("still here")));
}

// --- values -----------------------------------------------------------------

// A byte of 0x80 or above widens to the unit of its own value, not to a
// sign-extended 0xFFxx: a name or text of such bytes stays what it was.
TEST(RegLinuxTest, AsciiWidensEachByteAsUnsigned) {
  const struct {
    const char* text;
    std::vector<unsigned short> units;
  } cases[] = {
      {"", {}},
      {"type", {'t', 'y', 'p', 'e'}},
      {"\x7f\x80\xc3\xa9\xff", {0x7F, 0x80, 0xC3, 0xA9, 0xFF}},
  };
  for (const auto& c : cases) {
    const WString wide = Common::RegLinux::Ascii(c.text);
    EXPECT_EQ(std::vector<unsigned short>(wide.begin(), wide.end()), c.units) << c.text;
  }
}

TEST(RegLinuxTest, StoredDataReadsAsItsTypeOrFailsLeavingTheVariable) {
  Testing::TempDir temp;
  ASSERT_TRUE(OpenRoot(temp.Path(), Common::kRegistryUsers));
  Spill(temp.Join("etc/Kestrom/Users/Hand.config"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
        "<registry name=\"Hand\">\n"
        "  <value name=\"bare\" type=\"TString\">plain words</value>\n"
        "  <value name=\"one quote\" type=\"TString\">\"</value>\n"
        "  <value name=\"outside\" type=\"TString\">a\"word\"b</value>\n"
        "  <value name=\"inner quotes\" type=\"TString\">\"\"x\"\"</value>\n"
        "  <value name=\"number\" type=\"Tdword\">\"12\"</value>\n"
        "  <value name=\"bare number\" type=\"Tqword\">77</value>\n"
        "  <value name=\"not a number\" type=\"Tdword\">\"abc\"</value>\n"
        "  <value name=\"too big\" type=\"Tdword\">\"4294967296\"</value>\n"
        "  <value name=\"negative\" type=\"Tqword\">\"-1\"</value>\n"
        "  <value name=\"bad base64\" type=\"TBinaryValue\">\"@@\"</value>\n"
        "  <value name=\"lower case type\" type=\"tdword\">\"12\"</value>\n"
        "  <value name=\"no type\">\"x\"</value>\n"
        "  <value name=\"lines\" type=\"TMultiString\">\"a\nb\"</value>\n"
        "</registry>\n");
  const std::string before = Slurp(temp.Join("etc/Kestrom/Users/Hand.config"));
  const RegistryVariable untouched(std::uint64_t{99});
  const struct {
    const char* name;
    unsigned code;
    RegistryVariable value;
  } rows[] = {
      {"bare", 0, RegistryVariable(W("plain words"))},
      {"one quote", 0, RegistryVariable(W("\""))},
      {"outside", 0, RegistryVariable(W("word"))},
      {"inner quotes", 0, RegistryVariable(W("\"x\""))},
      {"number", 0, RegistryVariable(std::uint32_t{12})},
      {"bare number", 0, RegistryVariable(std::uint64_t{77})},
      {"not a number", 0xBE006D, untouched},
      {"too big", 0xBE006D, untouched},
      {"negative", 0xBE006D, untouched},
      {"bad base64", 0xBE006D, untouched},
      {"lower case type", 0xBE0063, untouched},
      {"no type", 0xBE0063, untouched},
      {"lines", 0, RegistryVariable(std::vector<WString>{W("a"), W("b")})},
  };
  {
    std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
    std::unique_ptr<RegKey> hand;
    ASSERT_EQ(OpenCode(*root, "Hand", &hand), 0u);
    for (const auto& row : rows) {
      const Read read = ReadValue(*hand, row.name, untouched);
      EXPECT_EQ(read.code, row.code) << row.name;
      EXPECT_EQ(read.value, row.value) << row.name;
    }
    const Error damaged = Common::RegLinux::Deserialize(W("Tdword"), W("abc"), *std::make_unique<RegistryVariable>());
    EXPECT_EQ(damaged.GetText(), WString(TEXT_REG_ERROR_LX_BAD_VALUE_DATA));
  }
  EXPECT_EQ(Slurp(temp.Join("etc/Kestrom/Users/Hand.config")), before) << "reading rewrites nothing";

  // Quotes in a string survive the quoting of the stored form.
  {
    std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
    std::unique_ptr<RegKey> key = Create(*root, "Quotes");
    for (const char* text : {"\"", "\"\"", "say \"hi\"", "a\"b", ""}) {
      ASSERT_EQ(SetCode(*key, "q", RegistryVariable(W(text))), 0u);
      EXPECT_EQ(ReadValue(*key, "q").value, RegistryVariable(W(text))) << text;
    }
    ASSERT_EQ(SetCode(*key, "q", RegistryVariable(W("say \"hi\""))), 0u);
  }
  std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
  std::unique_ptr<RegKey> key;
  ASSERT_EQ(OpenCode(*root, "Quotes", &key), 0u);
  EXPECT_EQ(ReadValue(*key, "q").value, RegistryVariable(W("say \"hi\""))) << "read back from the file";
}

TEST(RegLinuxTest, NamesAreLookedUpOnlyWhereTheyBelong) {
  Testing::TempDir temp;
  std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
  std::unique_ptr<RegKey> key = Create(*root, "App\\Sub\\Leaf");
  ASSERT_TRUE(key);
  key.reset();
  EXPECT_EQ(Listed(temp.Join("etc/Kestrom/Users")), std::set<std::string>{"./App.config"})
      << "one key file; the deeper keys are its elements";
  std::unique_ptr<RegKey> app = Create(*root, "app");
  std::unique_ptr<RegKey> sub = Create(*root, "APP\\sub");
  ASSERT_TRUE(app && sub);
  EXPECT_EQ(Testing::RegKeyPromiseDetail::SubkeyNames(*app), std::vector<WString>{W("Sub")});

  ASSERT_EQ(SetCode(*app, "Value", RegistryVariable(std::uint32_t{3})), 0u);
  std::unique_ptr<RegValue> existing;
  ASSERT_EQ(app->CreateValue(W("VALUE").c_str(), existing).GetCode(), 0u);
  RegistryVariable read;
  ASSERT_EQ(existing->GetValue(read, false).GetCode(), 0u);
  EXPECT_EQ(read, RegistryVariable(std::uint32_t{3})) << "CreateValue of another spelling opens the value";
  EXPECT_EQ(Testing::RegKeyPromiseDetail::ValueNames(*app), std::vector<WString>{W("Value")});
  std::unique_ptr<RegValue> fresh;
  ASSERT_EQ(app->CreateValue(W("fresh").c_str(), fresh).GetCode(), 0u);
  read = RegistryVariable(std::uint32_t{1});
  ASSERT_EQ(fresh->GetValue(read, false).GetCode(), 0u);
  EXPECT_EQ(read, RegistryVariable(WString()));

  // A value named with a backslash is listed but cannot be named.
  ASSERT_EQ(SetCode(*app, "a\\b", RegistryVariable(W("x"))), 0u);
  std::vector<WString> names = Testing::RegKeyPromiseDetail::ValueNames(*app);
  EXPECT_EQ(std::count(names.begin(), names.end(), W("a\\b")), 1);
  EXPECT_EQ(ReadValue(*app, "a\\b").code, 0xBE0082u);
  EXPECT_EQ(app->DeleteValue(W("a\\b").c_str()).GetCode(), 0xBE0082u);
  ASSERT_EQ(SetCode(*sub, "inner", RegistryVariable(W("x"))), 0u);
  EXPECT_EQ(ReadValue(*app, "Sub\\inner").code, 0xBE0082u) << "values only in the key asked";
  EXPECT_EQ(OpenCode(*app, "Value"), 0xBE0081u) << "a value is no key";
  EXPECT_EQ(OpenCode(*app, "Value\\x"), 0xBE0081u);
  std::unique_ptr<RegKey> only = Create(*root, "Only\\Values");
  ASSERT_EQ(SetCode(*only, "v", RegistryVariable()), 0u);
  EXPECT_FALSE(only->GetSubkeys()->Valid()) << "only values";
  EXPECT_FALSE(app->GetValues()->Valid() && !sub->GetValues()->Valid());
  std::unique_ptr<RegKey> keysOnly = Create(*root, "Only");
  EXPECT_FALSE(keysOnly->GetValues()->Valid()) << "only subkeys";

  // The not-found records carry the name as asked.
  std::unique_ptr<RegKey> none;
  const Error missingKey = app->OpenSubkey(W("Sub\\Missing").c_str(), none);
  EXPECT_EQ(missingKey.GetCode(), 0xBE0081u);
  ASSERT_TRUE(missingKey.GetWString("Key"));
  EXPECT_EQ(WString(missingKey.GetWString("Key")), W("Sub\\Missing"));
  EXPECT_EQ(std::string(missingKey.GetFieldList()), "Key,$module");
  EXPECT_EQ(missingKey.GetWString("Value"), nullptr);
  EXPECT_EQ(missingKey.GetNumber("code"), 0u);
  EXPECT_EQ(missingKey.GetText(), WString(TEXT_REG_ERROR_LX_SUBKEY_NOT_FOUND));
  EXPECT_EQ(app->DeleteSubkey(W("Sub\\Missing").c_str()).GetCode(), 0xBE0081u);
  Error copied = missingKey;
  copied.AddSuberror(Error(COMMON_LOCATION, 0xBE0060u));  // copies the shared record
  ASSERT_TRUE(copied.GetWString("Key"));
  EXPECT_EQ(WString(copied.GetWString("Key")), W("Sub\\Missing"));
  EXPECT_EQ(missingKey.GetSuberror().GetCode(), 0u);
  const Error missingValue = app->DeleteValue(W("Gone").c_str());
  EXPECT_EQ(missingValue.GetCode(), 0xBE0082u);
  ASSERT_TRUE(missingValue.GetWString("Value"));
  EXPECT_EQ(WString(missingValue.GetWString("Value")), W("Gone"));
  EXPECT_EQ(std::string(missingValue.GetFieldList()), "Value,$module");
}

TEST(RegLinuxTest, KeyNamesNeverLeadOutOfTheirDirectory) {
  Testing::TempDir temp;
  std::unique_ptr<RegKey> users = OpenRoot(temp.Path(), Common::kRegistryUsers);
  std::unique_ptr<RegKey> user = OpenRoot(temp.Path(), Common::kRegistryCurrentUser);
  ASSERT_TRUE(users && user);
  const std::set<std::string> before = Listed(temp.Path());
  for (RegKey* root : {users.get(), user.get()}) {
    for (const char* path : {"..", ".", "", "../x", "..\\x", "a/b", "x/..", "../../etc/passwd", "/abs"}) {
      std::unique_ptr<RegKey> made;
      EXPECT_EQ(root->CreateSubkey(W(path).c_str(), made, nullptr).GetCode(), 0xBE0069u) << path;
      EXPECT_FALSE(made) << path;
      EXPECT_EQ(OpenCode(*root, path), 0xBE0081u) << path;
    }
  }
  EXPECT_EQ(Listed(temp.Path()), before) << "nothing made anywhere";
  // Inside a key file a name is only an attribute: any text stays there.
  std::unique_ptr<RegKey> inside = Create(*users, "K\\..\\a/b");
  ASSERT_TRUE(inside);
  inside.reset();
  std::set<std::string> expected = before;
  expected.insert("./etc/Kestrom/Users/K.config");
  EXPECT_EQ(Listed(temp.Path()), expected);
}

// --- threads ----------------------------------------------------------------

TEST(RegLinuxTest, EightThreadsWritingOneKeyKeepEveryWrite) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  constexpr int kThreads = 8;
  constexpr int kValues = 25;
  for (const bool ownRegistry : {false, true}) {
    Testing::TempDir temp;
    std::unique_ptr<RegKey> shared = OpenRoot(temp.Path(), Common::kRegistryUsers);
    ASSERT_TRUE(Create(*shared, "Busy"));
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::unique_ptr<RegKey> root = ownRegistry ? OpenRoot(temp.Path(), Common::kRegistryUsers) : nullptr;
        RegKey& from = ownRegistry ? *root : *shared;
        std::unique_ptr<RegKey> key;
        if (!root && ownRegistry) ++failures[t];
        if (from.OpenSubkey(W(t % 2 ? "BUSY" : "busy").c_str(), key).Failed()) {
          ++failures[t];
          return;
        }
        for (int v = 0; v < kValues; ++v) {
          const std::string name = std::to_string(t).insert(0, 1, 't') + 'v' + std::to_string(v);
          if (SetCode(*key, name, RegistryVariable(std::uint32_t(t * 1000 + v))) != 0) ++failures[t];
          if (ReadValue(*key, name).value != RegistryVariable(std::uint32_t(t * 1000 + v))) ++failures[t];
          (void)Testing::RegKeyPromiseDetail::ValueNames(*key);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0)) << (ownRegistry ? "own registries" : "one registry");
    shared.reset();
    const std::string file = temp.Join("etc/Kestrom/Users/Busy.config");
    EXPECT_EQ(Testing::RunShell("xmllint --noout '" + file + "'"), 0);
    std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
    std::unique_ptr<RegKey> busy;
    ASSERT_EQ(OpenCode(*root, "Busy", &busy), 0u);
    EXPECT_EQ(Testing::RegKeyPromiseDetail::ValueNames(*busy).size(), std::size_t{kThreads * kValues});
    for (int t = 0; t < kThreads; ++t) {
      for (int v = 0; v < kValues; ++v) {
        const std::string name = std::to_string(t).insert(0, 1, 't') + 'v' + std::to_string(v);
        EXPECT_EQ(ReadValue(*busy, name).value, RegistryVariable(std::uint32_t(t * 1000 + v))) << name;
      }
    }
  }
}

// --- node helpers -----------------------------------------------------------

TEST(RegLinuxNodeTest, PathsSplitAtTheFirstBackslashAndIdsIgnoreCase) {
  const struct {
    const char* path;
    const char* head;
    const char* rest;
  } rows[] = {
      {"name", "name", ""}, {"name\\", "name", ""}, {"\\name", "", "name"}, {"a\\\\b", "a", "\\b"}, {"", "", ""},
  };
  for (const auto& row : rows) {
    WString head = W("old");
    WString rest = W(row.path);
    Common::RegLinux::SplitPath(rest, head, rest);
    EXPECT_EQ(N(head), row.head) << row.path;
    EXPECT_EQ(N(rest), row.rest) << row.path;
  }
  using Common::RegLinux::MakeId;
  using Common::RegLinux::Sort;
  EXPECT_EQ(N(MakeId(Sort::kKey, W("Name"))), "kNAME");
  EXPECT_EQ(N(MakeId(Sort::kValue, W("name"))), "vNAME");
  EXPECT_EQ(N(MakeId(static_cast<Sort>(7), W("x"))), "vX");
  EXPECT_EQ(MakeId(Sort::kKey, W("stra\xc3\x9f" "e")), MakeId(Sort::kKey, W("STRASSE")));
  EXPECT_TRUE(Common::RegLinux::CICompare(W("\xc3\xa9t\xc3\xa9"), W("\xc3\x89T\xc3\x89")));
  EXPECT_FALSE(Common::RegLinux::CICompare(W("a"), W("b")));
}

}  // namespace

namespace reg_linux_test {

TEST(RegLinuxTest, WhatAKeyFileCannotCarryIsRefusedAndTheRestIsSaved) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  Testing::TempDir temp;
  {
    std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
    std::unique_ptr<RegKey> key = Create(*root, "K");
    ASSERT_TRUE(key);
    ASSERT_EQ(SetCode(*key, "good", RegistryVariable(std::uint32_t{1})), 0u);
    ASSERT_EQ(SetCode(*key, "bad", RegistryVariable(W("kept"))), 0u);
    const WString unwritable[] = {WString{u'a', 0, u'b'}, WString{u'a', 1, u'b'}, WString{0xD800},
                                  WString{u'x', 0xDC00}, WString{0xFFFF}};
    for (const WString& text : unwritable) {
      EXPECT_EQ(SetCode(*key, "bad", RegistryVariable(text)), 0xBE006Cu) << N(text);
      EXPECT_EQ(SetCode(*key, "bad", RegistryVariable(std::vector<WString>{W("x"), text})), 0xBE006Cu);
    }
    EXPECT_EQ(ReadValue(*key, "bad").value, RegistryVariable(W("kept")));
    std::unique_ptr<RegValue> value;
    EXPECT_EQ(key->CreateValue(WString{u'v', 1}.c_str(), value).GetCode(), 0xBE006Cu);
    std::unique_ptr<RegKey> sub;
    EXPECT_EQ(key->CreateSubkey(WString{u's', 0xDFFF}.c_str(), sub, nullptr).GetCode(), 0xBE006Cu);
    EXPECT_EQ(SetCode(*key, "tab and line", RegistryVariable(W("a\tb\nc\rd \xf0\x9f\x98\x80"))), 0u)
        << "these are fine";
  }
  const std::string file = temp.Join("etc/Kestrom/Users/K.config");
  EXPECT_EQ(Testing::RunShell("xmllint --noout '" + file + "'"), 0);
  std::unique_ptr<RegKey> root = OpenRoot(temp.Path(), Common::kRegistryUsers);
  std::unique_ptr<RegKey> key;
  ASSERT_EQ(OpenCode(*root, "K", &key), 0u);
  EXPECT_EQ(ReadValue(*key, "good").value, RegistryVariable(std::uint32_t{1}));
  EXPECT_EQ(ReadValue(*key, "bad").value, RegistryVariable(W("kept")));
  EXPECT_EQ(ReadValue(*key, "tab and line").value, RegistryVariable(W("a\tb\nc\rd \xf0\x9f\x98\x80")));
}

}  // namespace
