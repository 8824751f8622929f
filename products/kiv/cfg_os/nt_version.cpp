#include "products/kiv/cfg_os/nt_version.h"

#include <memory>
#include <vector>

#include "file/file.h"
#include "products/kiv/cfg_os/os_loader.h"
#include "products/kiv/cfg_os/pe_info.h"
#include "products/kiv/cfg_os/relative_path.h"

namespace nt_version_cpp { namespace {

constexpr char kNtldrVersionText[] = "OS Loader V";
constexpr unsigned int kNtldrVersionTextLength = sizeof(kNtldrVersionText) - 1;
// The loader is searched a chunk at a time: a damaged or hostile file of
// any size costs one chunk of memory.
constexpr unsigned long kNtldrChunk = 1u << 20;

} }  // namespace nt_version_cpp

bool GetWinntVer(ri_dir* root, const Common::WString& systemRoot, unsigned int& major, unsigned int& minor) {
  std::unique_ptr<i_dir> system32 = kiv::cfg_os_detail::OpenRelativeDir(root, systemRoot + Common::ToWString(u"\\system32"));
  auto* folder = dynamic_cast<ri_dir*>(system32.get());
  return folder && GetPeVer(folder, Common::ToWString(u"ntoskrnl.exe"), major, minor);
}

char GetNtldrVersion(ri_dir* root) {
  if (!root) return 0;
  static const unsigned short kName[] = {u'n', u't', u'l', u'd', u'r', 0};
  std::unique_ptr<i_dir::iterator> entry(root->GetIterator(kName));
  if (!entry) {
    (void)root->GetError();  // no loader: the answer is 0
    return 0;
  }
  if (entry->IsErrorPending() || entry->Size() == 0) return 0;
  std::unique_ptr<ri_file> file(root->OpenI(entry.get(), false));
  if (!file) {
    (void)root->GetError();  // the answer is 0
    return 0;
  }
  // Each pass searches what is left of the last chunk (the text's length,
  // so a text cut by the chunk boundary is found whole) and a new chunk.
  std::vector<unsigned char> buffer;
  buffer.reserve(nt_version_cpp::kNtldrChunk + nt_version_cpp::kNtldrVersionTextLength);
  for (;;) {
    const std::size_t kept = buffer.size();
    buffer.resize(kept + nt_version_cpp::kNtldrChunk);
    unsigned long done = 0;
    file->Read(buffer.data() + kept, nt_version_cpp::kNtldrChunk, done);
    if (file->IsErrorPending()) return 0;
    buffer.resize(kept + done);
    const int at = Memimem(buffer.data(), static_cast<int>(buffer.size()), nt_version_cpp::kNtldrVersionText,
                           static_cast<int>(nt_version_cpp::kNtldrVersionTextLength));
    if (at >= 0 && static_cast<std::size_t>(at) + nt_version_cpp::kNtldrVersionTextLength < buffer.size())
      return static_cast<char>(buffer[static_cast<std::size_t>(at) + nt_version_cpp::kNtldrVersionTextLength]);
    if (done == 0) return 0;  // the end: the text is absent, or nothing follows it
    const std::size_t keep = buffer.size() < nt_version_cpp::kNtldrVersionTextLength ? buffer.size() : nt_version_cpp::kNtldrVersionTextLength;
    buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

namespace kiv_api {

number_order GetNumberOrderByNtldrVersion(char version) {
  switch (version) {
    case '3':
      return static_cast<number_order>(1);
    case '4':
    case '5':
      return static_cast<number_order>(2);
    default:
      return static_cast<number_order>(3);
  }
}

}  // namespace kiv_api
