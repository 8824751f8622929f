// The restart pages of an NTFS log file (file/filesys/ntfs/ntfs_log_file.h),
// searched, checked and written back as the NTFS driver does before its
// first change to a volume: any bytes give pages or none, never a read past
// the page or the file, a page larger than the reader's bound or a page
// copy of another size than it says. Each restart page found has the LSNs
// of its NTFS clients in use cleared and is written back; a page written
// lies where it was found, keeps the file's size, and reads back with
// those LSNs cleared.
//
// Input: the log file's bytes (its unnamed data).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "file/filesys/ntfs/ntfs_log_file.h"
#include "file/memory_file.h"
#include "fuzz/fuzz.h"

namespace {

// Clears the LSNs of the NTFS clients on the in-use chain; false when
// there were none to clear.
bool ClearClients(lfs::RestartPage& page) {
  lfs::LFSRestartPageHdr& head = page.Header();
  auto* area = const_cast<lfs::LFSRestartArea*>(lfs::RestartArea(head, page.size));
  if (area == nullptr) return false;
  bool any = false;
  unsigned walked = 0;
  for (std::uint16_t index = area->clientInUseList.Get(); index != lfs::kNoClient;) {
    lfs::LFSClientRecord* client = lfs::Client(head, page.size, index);
    if (client == nullptr || ++walked > area->logClients.Get()) break;
    if (lfs::IsNtfsClient(*client) && (client->oldestLsn.Get() != 0 || client->clientRestartLsn.Get() != 0)) {
      client->oldestLsn.Set(0);
      client->clientRestartLsn.Set(0);
      any = true;
    }
    index = client->nextClient.Get();
  }
  return any;
}

// Whether no NTFS client on the in-use chain holds an LSN.
bool ClientsCleared(lfs::RestartPage& page) {
  lfs::LFSRestartPageHdr& head = page.Header();
  const lfs::LFSRestartArea* area = lfs::RestartArea(head, page.size);
  if (area == nullptr) return false;
  unsigned walked = 0;
  for (std::uint16_t index = area->clientInUseList.Get(); index != lfs::kNoClient;) {
    const lfs::LFSClientRecord* client = lfs::Client(head, page.size, index);
    if (client == nullptr || ++walked > area->logClients.Get()) break;
    if (lfs::IsNtfsClient(*client) && (client->oldestLsn.Get() != 0 || client->clientRestartLsn.Get() != 0))
      return false;
    index = client->nextClient.Get();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  unsigned long done = 0;
  file->Write(data, static_cast<unsigned long>(size), done);
  FUZZ_CHECK(done == size && !file->IsErrorPending());
  const long long fileSize = file->Size();
  lfs::LogFileT log(*file);

  unsigned found = 0, written = 0;
  std::uint64_t search = 0;
  for (int n = 0; n < 2; ++n) {
    lfs::RestartPage page;
    std::uint64_t at = search;
    if (!log.ReadRestart(page, at)) break;
    FUZZ_CHECK(page.bytes != nullptr && at >= search && at < size);
    ++found;
    const std::uint32_t system = page.Header().systemPageSize.Get();
    FUZZ_CHECK(page.size == system || page.size == 512);
    FUZZ_CHECK(page.size <= lfs::kMaxSystemPageSize && at + page.size <= size);
    if (page.size == system && page.Header().magic.Get() == lfs::kRestartMagic && ClearClients(page)) {
      if (log.WriteRestart(page.bytes.get(), page.size, at)) {
        FUZZ_CHECK(file->Size() == fileSize);
        lfs::RestartPage back;
        std::uint64_t again = search;
        FUZZ_CHECK(log.ReadRestart(back, again));
        FUZZ_CHECK(again == at && back.size == page.size);
        FUZZ_CHECK(ClientsCleared(back));
        ++written;
      }
    }
    // The second page follows the first; one found further on is last.
    if (at != 0) break;
    search = page.size;
  }
  if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("%u pages, %u written\n", found, written);
  return 0;
}
