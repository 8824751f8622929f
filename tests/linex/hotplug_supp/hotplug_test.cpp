#include "linex/hotplug_supp/hotplug.h"
#include "testing/hotplug_source_standin.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utility>
#include <vector>

namespace hotplug_test {

using Testing::HotplugSourceStandin;

// One event as text, so it outlives the callback.
struct Event {
  std::optional<std::string> action, devpath, devtype, major, minor, subsystem;
};

std::optional<std::string> Text(const char* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// The arrays a callback was given, in order.
class Collector {
 public:
  static void Callback(const LinuxKernelHotplugMessage* events, void* self) {
    auto* collector = static_cast<Collector*>(self);
    std::vector<Event> array;
    for (const LinuxKernelHotplugMessage* e = events; e->action; ++e)
      array.push_back({Text(e->action), Text(e->devpath), Text(e->devtype), Text(e->major), Text(e->minor),
                       Text(e->subsystem)});
    std::lock_guard<std::mutex> lock(collector->m_mutex);
    collector->m_arrays.push_back(std::move(array));
    collector->m_changed.notify_all();
  }
  // The arrays once `count` have come (or after `seconds`).
  std::vector<std::vector<Event>> WaitFor(std::size_t count, int seconds = 10) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_arrays.size() >= count; });
    return m_arrays;
  }
  // The events that match `match`, once there are at least `count`.
  template <class Match>
  std::vector<Event> WaitForEvents(Match match, std::size_t count, int seconds = 10) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::vector<Event> found;
    m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
      found.clear();
      for (const auto& array : m_arrays)
        for (const auto& e : array)
          if (match(e)) found.push_back(e);
      return found.size() >= count;
    });
    return found;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::vector<Event>> m_arrays;
};

std::string Datagram(const std::vector<std::string>& fields) {
  std::string text;
  for (const auto& field : fields) {
    text += field;
    text.push_back('\0');
  }
  return text;
}

// --- conversion -------------------------------------------------------------

TEST(HotplugConversion, BlockEventsOfDisksAndPartitionsBecomeRawRecords) {
  struct Row {
    const char* action;
    const char* subsystem;
    const char* devtype;
    const char* major;
    const char* minor;
    bool converts;
    std::uint32_t type;
  } rows[] = {
      {"add", "block", "partition", "8", "1", true, 0x103},
      {"add", "block", "disk", "8", "1", true, 0x100},
      {"add", "block", nullptr, "8", "0", true, 0x100},
      {"remove", "block", "partition", "8", "1", true, 0x104},
      {"remove", "cdrom", "disk", "11", "0", true, 0x101},
      {"change", "floppy", "disk", "2", "0", true, 0x102},
      {"change", "block", "partition", "259", "4294967295", true, 0x105},
      {"add", "usb", "partition", "8", "1", false, 0},
      {"online", "block", "disk", "8", "0", false, 0},
      {"add", "Block", "disk", "8", "0", false, 0},
      // Numbers that are not whole decimal numbers of 32 bits.
      {"add", "block", "disk", "8x", "0", false, 0},
      {"add", "block", "disk", "-8", "0", false, 0},
      {"add", "block", "disk", " 8", "0", false, 0},
      {"add", "block", "disk", "8", "", false, 0},
      {"add", "block", "disk", "8", "4294967296", false, 0},
      {"add", "block", "disk", "99999999999999999999", "0", false, 0},
  };
  for (const Row& row : rows) {
    LinuxKernelHotplugMessage message;
    message.action = row.action;
    message.devpath = "/devices/x";
    message.devtype = row.devtype;
    message.major = row.major;
    message.minor = row.minor;
    message.subsystem = row.subsystem;
    snap_message record;
    record.reserved = 7;
    const std::string what = std::string(row.action) + " " + row.subsystem + " " + row.major + ":" + row.minor;
    ASSERT_EQ(ConvertHotplugMessageToQuilletAPIMessage(&message, &record), row.converts) << what;
    if (!row.converts) continue;
    EXPECT_EQ(record.type, row.type) << what;
    EXPECT_EQ(record.major, std::stoul(row.major)) << what;
    EXPECT_EQ(record.minor, std::stoul(row.minor)) << what;
    EXPECT_EQ(record.start, 0u);
    EXPECT_EQ(record.count, 0u);
    EXPECT_EQ(record.reserved, 0u);
  }
  // An event without one of the five needed keys gives nothing.
  LinuxKernelHotplugMessage partial;
  partial.action = "add";
  partial.major = "8";
  partial.minor = "0";
  partial.subsystem = "block";
  snap_message record;
  EXPECT_FALSE(ConvertHotplugMessageToQuilletAPIMessage(&partial, &record));
  EXPECT_FALSE(ConvertHotplugMessageToQuilletAPIMessage(nullptr, &record));
}

TEST(HotplugConversion, KeysMatchOnlyWholeFieldsOfANulEndedDatagram) {
  const std::string datagram = Datagram({"add@/devices/ACTION=remove", "XACTION=change", "DEVPATH=/devices/MAJOR=9",
                                         "ACTION=add", "SUBSYSTEM=block", "MAJOR=8", "MINOR=", "DEVTYPE=disk"});
  const char* buffer = datagram.data();
  LinuxKernelHotplugMessage message;
  InitHotplugMessageViaNetlinkRawBuffer(message, buffer, datagram.size());
  ASSERT_NE(message.action, nullptr);
  EXPECT_STREQ(message.action, "add");
  EXPECT_STREQ(message.devpath, "/devices/MAJOR=9");
  EXPECT_STREQ(message.major, "8");
  EXPECT_STREQ(message.minor, "");
  EXPECT_STREQ(message.devtype, "disk");
  EXPECT_STREQ(message.subsystem, "block");
  // Every value lies inside the datagram.
  for (const char* value : {message.action, message.devpath, message.major, message.minor, message.subsystem}) {
    EXPECT_GE(value, buffer);
    EXPECT_LT(value + std::strlen(value), buffer + datagram.size());
  }
  EXPECT_EQ(GetTokenValue(buffer, datagram.size(), "DEVNAME="), nullptr);
  // Without its final NUL the last value would run past the datagram.
  EXPECT_EQ(GetTokenValue(buffer, datagram.size() - 1, "DEVTYPE="), nullptr);
  EXPECT_EQ(GetTokenValue(buffer, datagram.size() - 1, "ACTION="), nullptr);
}

TEST(HotplugConversion, TheEnvironmentOfAHotplugProgramGivesTheSameEvent) {
  setenv("ACTION", "remove", 1);
  setenv("DEVPATH", "/devices/virtual/block/loop3", 1);
  unsetenv("DEVTYPE");
  setenv("MAJOR", "7", 1);
  setenv("MINOR", "3", 1);
  setenv("SUBSYSTEM", "block", 1);
  LinuxKernelHotplugMessage message;
  InitHotplugMessageViaEnvironment(message);
  EXPECT_EQ(message.devtype, nullptr);
  snap_message record;
  ASSERT_TRUE(ConvertHotplugMessageToQuilletAPIMessage(&message, &record));
  EXPECT_EQ(record.type, 0x101u);
  EXPECT_EQ(record.major, 7u);
  EXPECT_EQ(record.minor, 3u);
  for (const char* name : {"ACTION", "DEVPATH", "MAJOR", "MINOR", "SUBSYSTEM"}) unsetenv(name);
}

// --- the listener through its seam -----------------------------------------

std::string BlockEvent(const std::string& action, const std::string& devtype, unsigned int minor) {
  return HotplugSourceStandin::Uevent(action, {"ACTION=" + action, "DEVPATH=/devices/virtual/block/x",
                                               "SUBSYSTEM=block", "MAJOR=8", "MINOR=" + std::to_string(minor),
                                               "DEVTYPE=" + devtype});
}

TEST(HotplugListener, OnlyTheKernelsWholeDatagramsBecomeEvents) {
  HotplugSourceStandin source;
  Collector collector;
  ASSERT_TRUE(LinuxEx::RegisterHotplugCallback(&Collector::Callback, &collector));
  const std::string good = BlockEvent("add", "partition", 1);
  std::string unterminated = BlockEvent("add", "disk", 2);
  unterminated.pop_back();
  ASSERT_TRUE(source.Send("udev-" + BlockEvent("add", "disk", 3)));
  ASSERT_TRUE(source.Send(std::string("add\0", 4)));
  ASSERT_TRUE(source.Send(unterminated));
  ASSERT_TRUE(source.Send(BlockEvent("add", "disk", 4), 4242));  // a local process's forgery
  ASSERT_TRUE(source.Send(good));
  const auto arrays = collector.WaitFor(1);
  ASSERT_EQ(arrays.size(), 1u);
  ASSERT_EQ(arrays[0].size(), 1u);
  const Event& e = arrays[0][0];
  EXPECT_EQ(e.action, "add");
  EXPECT_EQ(e.devtype, "partition");
  EXPECT_EQ(e.minor, "1");
  EXPECT_EQ(e.subsystem, "block");
  LinuxEx::UnregisterHotplugCallback(&Collector::Callback);
}

TEST(HotplugListener, ABurstOfSeventyArrivesAsArraysOfSixtyFourAndSix) {
  HotplugSourceStandin source;
  Collector collector;
  ASSERT_TRUE(LinuxEx::RegisterHotplugCallback(&Collector::Callback, &collector));
  for (unsigned int i = 0; i < 70; ++i) ASSERT_TRUE(source.Send(BlockEvent("change", "disk", i)));
  const auto arrays = collector.WaitFor(2);
  ASSERT_EQ(arrays.size(), 2u);
  ASSERT_EQ(arrays[0].size(), 64u);
  ASSERT_EQ(arrays[1].size(), 6u);
  unsigned int minor = 0;
  for (const auto& array : arrays)
    for (const auto& e : array) EXPECT_EQ(e.minor, std::to_string(minor++));
  // Nothing more comes.
  EXPECT_EQ(collector.WaitFor(3, 1).size(), 2u);
}

TEST(HotplugListener, ARaidStatusChangeIsOneArrivalOfZeroZero) {
  HotplugSourceStandin source;
  Collector collector;
  LinuxEx::SetHotplugRaidStatusPath("/root of a test/proc/mdstat");
  ASSERT_TRUE(LinuxEx::RegisterHotplugCallback(&Collector::Callback, &collector));
  EXPECT_EQ(source.raidPath, "/root of a test/proc/mdstat");
  source.SignalRaidChange();
  const auto arrays = collector.WaitFor(1);
  ASSERT_EQ(arrays.size(), 1u);
  ASSERT_EQ(arrays[0].size(), 1u);
  const Event& e = arrays[0][0];
  EXPECT_EQ(e.devpath, "/proc/mdstat");
  LinuxKernelHotplugMessage message{e.action->c_str(), e.devpath->c_str(), e.devtype->c_str(),
                                    e.major->c_str(), e.minor->c_str(), e.subsystem->c_str()};
  snap_message record;
  ASSERT_TRUE(ConvertHotplugMessageToQuilletAPIMessage(&message, &record));
  EXPECT_EQ(record.type, 0x100u);
  EXPECT_EQ(record.major, 0u);
  EXPECT_EQ(record.minor, 0u);
  EXPECT_EQ(collector.WaitFor(2, 1).size(), 1u);
  LinuxEx::SetHotplugRaidStatusPath("/proc/mdstat");
}

TEST(HotplugListener, AfterTheExitHandlingRegistrationIsRefused) {
  HotplugSourceStandin source;
  Collector collector;
  ASSERT_TRUE(LinuxEx::RegisterHotplugCallback(&Collector::Callback, &collector));
  LinuxEx::DestroyHotplugNotifier();
  EXPECT_FALSE(LinuxEx::RegisterHotplugCallback(&Collector::Callback, &collector));
  // Events sent now reach nobody.
  ASSERT_TRUE(source.Send(BlockEvent("add", "disk", 0)));
  EXPECT_TRUE(collector.WaitFor(1, 1).empty());
}

TEST(HotplugListener, ASourceWithoutAnEventSocketRefusesEveryRegistration) {
  struct NoSocket : LinuxEx::HotplugSource {
    int OpenEventSocket() override { return -1; }
  } source;
  LinuxEx::ResetHotplugForTesting(&source);
  Collector collector;
  EXPECT_FALSE(LinuxEx::RegisterHotplugCallback(&Collector::Callback, &collector));
  EXPECT_FALSE(LinuxEx::RegisterHotplugCallback(&Collector::Callback, &collector));
  LinuxEx::ResetHotplugForTesting(nullptr);
}

// --- the kernel's own events (root) ------------------------------------------

// The kernel's source, remembering each datagram with its sender.
class RecordingKernelSource : public LinuxEx::HotplugSource {
 public:
  ssize_t Receive(int fd, void* buffer, std::size_t length, unsigned int& sender) override {
    const ssize_t got = HotplugSource::Receive(fd, buffer, length, sender);
    if (got > 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_seen.emplace_back(sender, std::string(static_cast<const char*>(buffer), std::min<std::size_t>(got, length)));
    }
    return got;
  }
  // The senders of the datagrams that name the device `name`.
  std::vector<unsigned int> SendersNaming(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<unsigned int> senders;
    const std::string field = "DEVNAME=" + name + '\0';
    for (const auto& [sender, text] : m_seen)
      if (text.find(field) != std::string::npos) senders.push_back(sender);
    return senders;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<unsigned int, std::string>> m_seen;
};

TEST(HotplugListener, TheKernelReportsALoopDeviceAttachedAndDetachedAsDiskChanges) {
  ASSERT_EQ(Testing::MissingPrograms({"losetup", "truncate"}), "");
  ASSERT_EQ(geteuid(), 0u) << "the kernel's events of loop devices need root";
  Testing::TempDir dir;
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 1M " + Testing::Quote(image)), 0);

  RecordingKernelSource source;
  LinuxEx::ResetHotplugForTesting(&source);
  Collector collector;
  ASSERT_TRUE(LinuxEx::RegisterHotplugCallback(&Collector::Callback, &collector));
  std::string node = Testing::Capture("losetup -f --show " + Testing::Quote(image));
  while (!node.empty() && node.back() == '\n') node.pop_back();
  ASSERT_FALSE(node.empty());
  const std::string name = node.substr(node.rfind('/') + 1);
  struct stat st;
  ASSERT_EQ(stat(node.c_str(), &st), 0);
  const std::string minor = std::to_string(::minor(st.st_rdev));
  auto change = [&](const Event& e) {
    return e.action == "change" && e.subsystem == "block" && e.major == "7" && e.minor == minor && e.devtype == "disk";
  };
  const std::size_t afterAttach = collector.WaitForEvents(change, 1).size();
  ASSERT_GE(afterAttach, 1u) << "no change of " << node << " after the attach";
  ASSERT_EQ(Testing::RunShell("losetup -d " + node), 0);
  const std::vector<Event> changes = collector.WaitForEvents(change, afterAttach + 1);
  EXPECT_GT(changes.size(), afterAttach) << "no change of " << node << " after the detach";
  LinuxEx::UnregisterHotplugCallback(&Collector::Callback);
  LinuxEx::ResetHotplugForTesting(nullptr);

  for (const Event& e : changes) {
    LinuxKernelHotplugMessage message{e.action->c_str(), e.devpath->c_str(), e.devtype->c_str(),
                                      e.major->c_str(),  e.minor->c_str(),   e.subsystem->c_str()};
    snap_message record;
    ASSERT_TRUE(ConvertHotplugMessageToQuilletAPIMessage(&message, &record));
    EXPECT_EQ(record.type, 0x102u);
    EXPECT_EQ(record.major, 7u);
    EXPECT_EQ(record.minor, ::minor(st.st_rdev));
  }
  const std::vector<unsigned int> senders = source.SendersNaming(name);
  ASSERT_FALSE(senders.empty());
  for (unsigned int sender : senders) EXPECT_EQ(sender, 0u);
}

}  // namespace hotplug_test
