// The image-list reader of sector-image archives
// (resizer/backup/image_list_reader.h) over the input as a whole archive:
// the trailer and tail at its end, the items where the tail says. Any
// archive gives a list or a damaged-image error (an encryption error for
// bad key information), never a read outside the file or an allocation
// beyond its size; an encrypted list opens with the password "fuzz" or
// refuses it; and a plain list copied into a writer and saved behind the
// same bytes reads back as a list that saves to the same bytes again.

#include <cstring>
#include <memory>
#include <string>

#include "common/text.h"
#include "fuzz/fuzz.h"
#include "resizer/backup/image_list_reader.h"
#include "resizer/backup/image_list_writer.h"
#include "resizer/errors.h"
#include "testing/scripted_archive_file.h"

namespace {

bool IsListError(const Common::Error& e) {
  const unsigned int code = e.GetCode();
  return code == resizer::CorruptImage::kCode || code == resizer::UnsupportedImageVersion::kCode ||
         code == resizer::EncryptionError::kCode;
}

// The archive as the reader sees it (answering the archive time, so that
// lists without unique ids get theirs).
std::unique_ptr<Testing::ScriptedArchiveFile> ArchiveFile(std::string bytes) {
  auto file = std::make_unique<Testing::ScriptedArchiveFile>(std::move(bytes));
  file->AnswerArchiveTime(1700000000000ull, 0x0123456789ABCDEFull);
  return file;
}

// `list` saved behind the archive's bytes before its list start.
std::string Save(const resizer::ImageListReader& list, const std::string& archive) {
  auto* out = new Testing::ScriptedArchiveFile();
  bool ok = false;
  resizer::ImageListWriter writer(out, ok);
  FUZZ_CHECK(ok);
  writer.CopyFrom(list);
  const std::string prefix = archive.substr(0, static_cast<std::size_t>(list.listStart));
  writer.GetStream().WritePadding();
  writer.GetStream().Write(prefix.data(), static_cast<unsigned long>(prefix.size()), resizer::kDataChunk);
  writer.SaveImageList();
  return out->Data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string archive(reinterpret_cast<const char*>(data), size);
  auto file = ArchiveFile(archive);
  resizer::ImageListReader reader(file.get());
  try {
    reader.LoadImageList();
  } catch (const Common::Error& e) {
    FUZZ_CHECK(IsListError(e));
    return 0;
  }
  FUZZ_CHECK(reader.listStart <= size && reader.listLength <= size - reader.listStart);
  if (reader.IsEncrypted()) {
    const Common::Error opened = reader.SetPassword(Common::ToWString(u"fuzz"));
    if (opened.Failed()) FUZZ_CHECK(IsListError(opened));
    return 0;
  }
  // Every list begins with a point in time (older lists get one made up).
  if (reader.GetCount() != 0) FUZZ_CHECK(reader.GetFirst()->type == resizer::kItemPointInTime);
  for (unsigned int i = 1; i < reader.GetCount(); ++i) FUZZ_CHECK(reader.GetParentPointInTime(i) != nullptr);
  if (reader.GetCount() == 0 || !reader.keyInformation.empty()) return 0;

  std::string saved;
  try {
    saved = Save(reader, archive);
  } catch (const Common::Error& e) {
    // A list whose items no 16-bit length can hold is refused as it stands.
    FUZZ_CHECK(e.GetCode() == 0x70001u);
    return 0;
  }
  auto again = ArchiveFile(saved);
  resizer::ImageListReader back(again.get());
  try {
    back.LoadImageList();
  } catch (const Common::Error& e) {
    for (Common::Error cause = e; cause.Failed(); cause = cause.GetSuberror()) {
      const Common::WString text = cause.GetText();
      std::fprintf(stderr, "the saved list does not read back: 0x%x %s\n", cause.GetCode(),
                   std::string(text.begin(), text.end()).c_str());
    }
    FUZZ_CHECK(!"the saved list reads back");
  }
  FUZZ_CHECK(back.GetCount() == reader.GetCount());
  FUZZ_CHECK(Save(back, saved) == saved);
  return 0;
}
