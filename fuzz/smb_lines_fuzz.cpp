// What the SMB client program prints of a server's answers, as the browser
// reads it (linex/smb_supp/impl/smb_browser.h): the output split into lines
// as it comes from the child's pipe (ReadFileWithLineFilter), each line an
// address line of a name query, a host line of a master's list or a share
// line of a host's, in the order a browse asks for them. Names, workgroups
// and descriptions come from the servers of the network, as bytes of any
// kind. Every line is taken or ignored, never a read past it; the lines are
// the output up to its last newline; every workgroup, host and share is
// kept under the upper-case form of its name and points back at its parent;
// a decoded field is never longer than its text.
//
// Input: an option byte (bits 0-1: the parser of every line, 3 for each in
// turn; bit 2: address lines name the host in the place of the line's
// name), then the program's output.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz/fuzz.h"
#include "linex/smb_supp/impl/smb_browser.h"
#include "linex/smb_supp/ksamba_bin.h"

namespace {

using WString = SambaBrowserImpl::WString;

void Collect(const std::string& line, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// The lines as the browser reads them from the child: through a file
// descriptor, in the reads the kernel gives.
std::vector<std::string> Split(const std::string& output) {
  std::vector<std::string> lines;
  const int fd = memfd_create("smb-lines", 0);
  if (fd < 0) std::abort();
  if (!output.empty() && write(fd, output.data(), output.size()) != static_cast<ssize_t>(output.size()))
    std::abort();
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  LinuxEx::ReadFileWithLineFilter(fd, Collect, &lines);
  return lines;
}

// The fields of a line as the program writes them: split at single spaces.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t space = line.find(' ', from);
    fields.push_back(line.substr(from, space - from));
    if (space == std::string::npos) return fields;
    from = space + 1;
  }
}

std::string Decode(const std::string& field) { return SmbBrowserDetails::DecodeString(field); }

// The host an address line gave: kept under its name (or the name it was
// asked by) in the workgroup of the line's name.
void CheckHost(SambaBrowserImpl& browser, SambaBrowserImpl::HostInfo* host, const WString& name,
               const std::string& workgroup) {
  WString got;
  FUZZ_CHECK(!browser.GetNameByHolder(host, got).Failed());
  FUZZ_CHECK(SmbBrowserDetails::UpcaseSmbName(got) == SmbBrowserDetails::UpcaseSmbName(name));
  LinuxEx::BaseHolder* group = browser.GetWorkgroupByHost(host);
  FUZZ_CHECK(group != nullptr);
  FUZZ_CHECK(!browser.GetNameByHolder(group, got).Failed());
  FUZZ_CHECK(SmbBrowserDetails::UpcaseSmbName(got) ==
             SmbBrowserDetails::UpcaseSmbName(Common::Utf8ToWString(workgroup)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  Fuzz::Input in(data, size);
  const unsigned int options = in.Byte();
  const std::string output = in.Rest();
  const std::vector<std::string> lines = Split(output);

  std::string joined;
  for (const std::string& line : lines) joined += line + '\n';
  FUZZ_CHECK(joined == output.substr(0, output.rfind('\n') + 1));

  SambaBrowserImpl browser;
  unsigned int added = 0;
  browser.RegisterWorkgroupNotificationCallback([](void* count) { ++*static_cast<unsigned int*>(count); }, &added);
  // The host the share lines and a master's host lines are read for: the
  // last one an address line gave.
  SambaBrowserImpl::HostInfo* host = nullptr;
  const WString queried = (options & 4) != 0 ? Common::Utf8ToWString("Queried-Name") : WString();
  unsigned int turn = 0, named = 0;
  for (const std::string& line : lines) {
    const std::string decoded = SmbBrowserDetails::DecodeString(line);
    FUZZ_CHECK(decoded.size() <= line.size());
    if (line.find('\\') == std::string::npos) FUZZ_CHECK(decoded == line);
    const std::vector<std::string> fields = Fields(line);
    const unsigned int parser = (options & 3) == 3 ? turn++ % 3 : options & 3;
    if (parser == 0) {
      SambaBrowserImpl::HostInfo* got = nullptr;
      SambaBrowserImpl::HostInfoHolder holder{&got, queried};
      browser.AddHostIP(line, &holder);
      // "address name workgroup flag", the flag one byte (of any value).
      const bool taken = fields.size() >= 4 && line.size() == fields[0].size() + fields[1].size() +
                                                                 fields[2].size() + 4;
      FUZZ_CHECK((got != nullptr) == taken);
      if (!taken) continue;
      ++named;
      const WString name = queried.empty() ? Common::Utf8ToWString(Decode(fields[1])) : queried;
      CheckHost(browser, got, name, Decode(fields[2]));
      host = got;
    } else if (parser == 1) {
      // "name workgroup description", of the master's list.
      if (host == nullptr) continue;
      browser.AddHost(line, host);
      if (fields.size() >= 3) ++named;
    } else {
      // "name description"; the description may hold spaces of its own.
      browser.AddShare(line, host);
      const std::size_t space = line.find(' ');
      if (host == nullptr || space == std::string::npos) continue;
      const WString name = Common::Utf8ToWString(Decode(line.substr(0, space)));
      LinuxEx::BaseHolder* share = browser.GetShareHolderByName(host, name);
      FUZZ_CHECK(share != nullptr);
      WString got, description;
      FUZZ_CHECK(!browser.GetNameByHolder(share, got).Failed());
      FUZZ_CHECK(got == name);
      FUZZ_CHECK(browser.GetShareDescription(share, description));
      FUZZ_CHECK(description == Common::Utf8ToWString(Decode(line.substr(space + 1))));
    }
  }
  FUZZ_CHECK(added <= named);
  return 0;
}
