// The archive lock file as a reader finds it beside the volumes: any bytes
// read as the record of an append under way and as the record of a
// published archive. A record that decodes is the very bytes its encoder
// writes for what it decoded to; anything else says nothing (no append, no
// published count); and the readers over a directory holding the file say
// what the decoders say of its bytes.
//
// Input: 8 bytes, the archive id a reader asks about (little-endian), then
// the lock file's bytes.

#include <cstring>
#include <memory>
#include <string>

#include "backup/archive_lock.h"
#include "common/endian.h"
#include "fuzz/fuzz.h"
#include "tests/backup/memory_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const std::string id = in.Take(8);
  unsigned char idBytes[8] = {};
  std::memcpy(idBytes, id.data(), id.size());
  const std::uint64_t askedId = Common::LoadLE64(idBytes);
  const std::string bytes = in.Rest();
  const auto* record = reinterpret_cast<const unsigned char*>(bytes.data());

  const unsigned int pending = backupmedia::DecodeLockRecord(record, bytes.size());
  if (pending != 0) {
    unsigned char again[backupmedia::kLockRecordSize];
    backupmedia::EncodeLockRecord(pending, again);
    FUZZ_CHECK(bytes.size() == sizeof again && std::memcmp(again, record, sizeof again) == 0);
  }
  std::uint64_t wholeId = 0;
  unsigned int volumes = 0;
  const bool whole = backupmedia::DecodeWholeRecord(record, bytes.size(), wholeId, volumes);
  if (whole) {
    FUZZ_CHECK(wholeId != 0 && volumes != 0);
    unsigned char again[backupmedia::kWholeRecordSize];
    backupmedia::EncodeWholeRecord(wholeId, volumes, again);
    FUZZ_CHECK(bytes.size() == sizeof again && std::memcmp(again, record, sizeof again) == 0);
  }
  FUZZ_CHECK(pending == 0 || !whole);

  auto fs = std::make_shared<BackupTest::MemoryFs>();
  const Common::WString leaf = BackupTest::W("arc.kst");
  fs->files[BackupTest::N(backupmedia::ArchiveLockName(leaf.c_str()).c_str())] = std::make_shared<std::string>(bytes);
  BackupTest::MemoryDir dir(fs);
  FUZZ_CHECK(backupmedia::PendingAppendVolumes(&dir, leaf.c_str()) == pending);
  const unsigned int published = backupmedia::PublishedVolumes(&dir, leaf.c_str(), askedId);
  FUZZ_CHECK(published == (whole && wholeId == askedId ? volumes : 0u));
  if (whole) FUZZ_CHECK(backupmedia::PublishedVolumes(&dir, leaf.c_str(), wholeId) == volumes);
  return 0;
}
