// The file archive's item tree read from outside bytes into an item store
// through the root item. A refusal is a read error with the store's reason
// behind it; every item the store took carries a path without a zero unit
// and without "." or ".." components, and what it took writes out and reads
// back as the same number of items, or fails with the store's error.
//
// Each record the tree's frames hold that is carried over as bytes (into
// the store's form when read, back into the archive form when an unchanged
// item is written) gives the very bytes an item decoded from it writes.
//
// Input: the bytes of a serialised item tree.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.h"
#include "archive/item_store.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "fuzz/fuzz.h"
#include "testing/per_file_stream_standins.h"

namespace {

using Archive::Header::DataBaseTreeHolder;
using Archive::Header::Item;

bool SafePath(const Common::WString& path) {
  if (path.empty() || path.find(static_cast<unsigned short>(0)) != Common::WString::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(u'/', start);
    if (end == Common::WString::npos) end = path.size();
    const Common::WString part = path.substr(start, end - start);
    if (part == Common::WString(1, u'.') || part == Common::WString(2, u'.')) return false;
    start = end + 1;
  }
  return true;
}

// A store held by its root item; none when the temporary files fail.
std::shared_ptr<Item> NewRoot() {
  auto* store = new DataBaseTreeHolder();
  if (store->GetError().Failed()) {
    delete store;
    return nullptr;
  }
  auto root = std::make_shared<Item>(FILE_TYPE_UNKNOWN_DRIVE);
  if (!store->InsertItem(Common::WString(), root)) {
    delete store;
    return nullptr;
  }
  return root;
}

// What an item decoded from `record` writes in the form asked for; empty
// when it does not decode.
std::string Rewritten(std::string_view record, bool fromArchiveForm, bool archiveForm, bool presentAsUnchanged = false) {
  buf_ifile<char> in(record.data(), static_cast<long long>(record.size()));
  Item item(static_cast<file_type>(0));
  if (!item.ReadFromStream(&in, Archive::MakeVersion(5, 2), fromArchiveForm) || in.IsErrorPending()) return {};
  if (presentAsUnchanged && Item::IsItemPresentInSlice(item.GetStatus())) item.SetStatus(Archive::Header::kStatusUnchanged);
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  FUZZ_CHECK(item.WriteToStream(file.get(), archiveForm));
  return std::string(static_cast<const char*>(file->GetData()), file->Size());
}

// What an item decoded from a record of the temporary form writes once
// named `name` and settled (visited when `marked`); empty when it does not
// decode.
std::string Settled(std::string_view record, const Common::WString& name, bool marked, bool archiveForm) {
  buf_ifile<char> in(record.data(), static_cast<long long>(record.size()));
  Item item(static_cast<file_type>(0));
  if (!item.ReadFromStream(&in, Archive::MakeVersion(5, 2), false) || in.IsErrorPending()) return {};
  item.SetName(name);
  if (marked) item.SetVisited(true);
  item.SettleStatus(nullptr);
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  FUZZ_CHECK(item.WriteToStream(file.get(), archiveForm));
  return std::string(static_cast<const char*>(file->GetData()), file->Size());
}

// The carry-overs of every record of the tree's frames (a u32 count, then
// path and record frames) against the items' own writing.
void CheckCarriedRecords(const std::uint8_t* data, std::size_t size) {
  buf_ifile<char> in(data, static_cast<long long>(size));
  unsigned char raw[4] = {};
  in.Read(raw, 4);
  if (in.IsErrorPending()) return;
  std::vector<unsigned short> units(Archive::Header::kMaxFrameUnits);
  for (int i = 0; i < 64; ++i) {
    unsigned int n = 0;
    if (Item::ReadRecord(in, units.data(), n).Failed() || n == 0) return;
    const Common::WString path(units.data(), n - 1);
    if (Item::ReadRecord(in, units.data(), n).Failed()) return;
    std::string record(2ull * n, '\0');
    for (unsigned int j = 0; j < n; ++j) {
      record[2 * j] = static_cast<char>(units[j] & 0xFF);
      record[2 * j + 1] = static_cast<char>(units[j] >> 8);
    }
    std::string temporary;
    const bool asBytes = Item::ArchivedTemporaryForm(record, temporary);
    if (asBytes) FUZZ_CHECK(temporary == Rewritten(record, true, false));
    // Read to seed a new point: taken alike, its present status unchanged.
    FUZZ_CHECK(Item::ArchivedTemporaryForm(record, temporary, true) == asBytes);
    if (asBytes) FUZZ_CHECK(temporary == Rewritten(record, true, false, true));
    // The same bytes taken as a record of the store's form.
    const std::size_t slash = path.rfind(u'/');
    const Common::WString name = slash == Common::WString::npos ? path : path.substr(slash + 1);
    std::string archived;
    if (Item::SettledArchiveForm(record, name, archived)) FUZZ_CHECK(archived == Rewritten(record, false, true));
    // Settled as bytes, with or without the walk's mark.
    std::string settled;
    for (bool marked : {false, true})
      if (Item::SettleRecord(record, name, marked, settled, archived)) {
        FUZZ_CHECK(settled == Settled(record, name, marked, false));
        FUZZ_CHECK(archived == Settled(record, name, marked, true));
      }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckCarriedRecords(data, size);
  std::shared_ptr<Item> root = NewRoot();
  if (!root) return 0;
  DataBaseTreeHolder* store = root->GetStore();
  buf_ifile<char> in(data, static_cast<long long>(size));
  Common::Error error;
  root->ReadRootItem(&in, Archive::MakeVersion(5, 2), error);
  if (error.Failed()) {
    FUZZ_CHECK(error.GetCode() == File::kReadError);
    FUZZ_CHECK(error.GetSuberror().Failed());
  }
  long long count = 0;
  for (auto it = store->Begin(); it.IsValid(); ++it) {
    const std::shared_ptr<Item> item = *it;
    FUZZ_CHECK(item != nullptr);
    FUZZ_CHECK(SafePath(item->GetFullPath()));
    ++count;
  }
  FUZZ_CHECK(!store->IsErrorPending());
  FUZZ_CHECK(count == store->Count());

  Testing::RecordingChunkWriter writer;
  {
    std::unique_ptr<file_backup_stream> stream = writer.CreateChunk('g');
    root->WriteRootItem(stream.get(), error);
  }
  // Writing settles hard links by their content items: one the tree names
  // but lacks (a damaged tree that marks its link visited) stops the write
  // with the store's lookup error.
  if (error.Failed()) {
    FUZZ_CHECK(error.GetCode() == Archive::kItzamFailed || Common::GetModuleCode(error.GetCode()) == 4);
    return 0;
  }
  std::shared_ptr<Item> again = NewRoot();
  if (!again) return 0;
  const std::string& bytes = writer.chunks.at(0).bytes;
  buf_ifile<char> back(bytes.data(), static_cast<long long>(bytes.size()));
  again->ReadRootItem(&back, Archive::MakeVersion(5, 2), error);
  FUZZ_CHECK(error.IsSuccess());
  FUZZ_CHECK(again->GetStore()->Count() == count);
  return 0;
}
