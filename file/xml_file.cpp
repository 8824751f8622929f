#include "file/xml_file.h"

#include <new>
#include <string>
#include <vector>

#include "file/file_error.h"

namespace xml_file_cpp { namespace {

// Reads everything from the current position; false when the file fails.
bool XmlFileReadAll(i_file* file, std::vector<unsigned char>& out, unsigned long chunk) {
  out.clear();
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + chunk);
    unsigned long got = 0;
    file->Read(out.data() + used, chunk, got);
    out.resize(used + got);
    if (file->IsErrorPending()) return false;
    if (got == 0) return true;
  }
}

} }  // namespace xml_file_cpp

bool XmlReadFile(xml_parser& document, i_file* file, unsigned& line, unsigned& column) {
  line = 0;
  column = 0;
  if (!file) return false;
  std::vector<unsigned char> bytes;
  try {
    if (!xml_file_cpp::XmlFileReadAll(file, bytes, 65536)) return false;
  } catch (const std::bad_alloc&) {
    file->SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return false;
  }
  return document.read(bytes.data(), bytes.size(), line, column);
}

bool XmlWriteFile(const xml_parser& document, o_file* file, unsigned mode) {
  if (!file) return false;
  std::string text;
  if (!document.write(text, mode)) {
    file->SetError(Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED));
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const unsigned long part = static_cast<unsigned long>(text.size() - written);
    unsigned long done = 0;
    file->Write(text.data() + written, part, done);
    if (file->IsErrorPending()) return false;
    written += done;
    if (done < part) {
      file->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
      return false;
    }
  }
  file->Flush();
  return !file->IsErrorPending();
}

bool XmlSetBase64(xml_parser::tag& tag, i_file* file) {
  if (!file) return false;
  std::vector<unsigned char> bytes;
  try {
    if (!xml_file_cpp::XmlFileReadAll(file, bytes, 1536)) return false;
  } catch (const std::bad_alloc&) {
    file->SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
    return false;
  }
  tag.setBase64(bytes.data(), bytes.size());
  return true;
}
