// mkdiscimg: writes a disc session image of a local tree through the
// image builder, for the tests to read back with outside tools.
//
//   mkdiscimg [--udf] [--label TEXT] [--boot FILE | --loader FILE --image FILE]
//             [--efi FILE] [--special NAME --stream FILE [--max BYTES] [--fixed]]
//             [--disc-end SECTORS] TREE OUTPUT
//
// --fixed gives the special file its length before the session starts.
// Prints "sectors=N md5=HEX data_end=E special=F metadata_end=M" of the
// finished session (E the sector after the last file's data or directory,
// F and M of the special file when there is one); exits 1 with the
// builder's error code on failure.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/cdimage/cd_image.h"
#include "common/text.h"
#include "file/unix/posix_file.h"

namespace {

si_file* OpenSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  return new posix_file(fd, false);
}

// The sector after the last extent the tree's entries and directories
// take in this session's image.
unsigned DataEnd(const CDImageDir& dir) {
  unsigned end = static_cast<unsigned>(dir.sector + dir.size / 2048);
  end = std::max(end, dir.iso_dir_sector + dir.iso_dir_size / 2048);
  for (const auto& child : dir.children) {
    if (child->IsDir()) {
      end = std::max(end, DataEnd(static_cast<const CDImageDir&>(*child)));
    } else if (child->size > 0) {
      end = std::max(end, static_cast<unsigned>(child->sector + (child->size + 2047) / 2048));
    }
  }
  return end;
}

int Fail(CDImageBuilderISO& builder, const char* step) {
  std::fprintf(stderr, "mkdiscimg: %s failed: 0x%X\n", step, builder.GetError().GetCode());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool udf = false;
  std::string label, boot, loader, image, efi, special, stream;
  long long maxSize = -1;
  bool fixed = false;
  unsigned long discEnd = 0xFFFFFFFF;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "mkdiscimg: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--udf") udf = true;
    else if (arg == "--label") label = value();
    else if (arg == "--boot") boot = value();
    else if (arg == "--loader") loader = value();
    else if (arg == "--image") image = value();
    else if (arg == "--efi") efi = value();
    else if (arg == "--special") special = value();
    else if (arg == "--stream") stream = value();
    else if (arg == "--max") maxSize = std::stoll(value());
    else if (arg == "--fixed") fixed = true;
    else if (arg == "--disc-end") discEnd = std::stoul(value());
    else positional.push_back(arg);
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: mkdiscimg [options] TREE OUTPUT\n");
    return 2;
  }
  const std::string tree = positional[0], output = positional[1];

  CDImageBuilderISO builder(udf);
  if (!label.empty()) {
    const Common::WString wide = Common::Utf8ToWString(label);
    builder.SetVolumeLabel(wide.c_str());
    if (builder.IsErrorPending()) return Fail(builder, "the label");
  }
  namespace fs = std::filesystem;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string relative = fs::relative(entry, tree).string();
    if (fs::is_directory(fs::symlink_status(entry))) {
      Common::WString name;
      if (!FindDir(builder.root.get(), Common::Utf8ToWString(relative + "/x").c_str(), true, name)) {
        std::fprintf(stderr, "mkdiscimg: %s refused\n", relative.c_str());
        return 1;
      }
      continue;
    }
    builder.AddFile(OpenSource(entry.string()), Common::Utf8ToWString(relative).c_str());
    if (builder.IsErrorPending()) return Fail(builder, relative.c_str());
  }
  if (!boot.empty()) builder.AddMSBootCode(OpenSource(boot));
  if (!loader.empty()) builder.AddBootCode(OpenSource(loader), OpenSource(image));
  if (!efi.empty()) builder.AddEfiBootCode(OpenSource(efi));
  if (builder.IsErrorPending()) return Fail(builder, "the boot images");
  if (!special.empty()) {
    const long long streamed = static_cast<long long>(fs::file_size(stream));
    const long long most = maxSize >= 0 ? maxSize : streamed;
    builder.AddSpecialFile(Common::Utf8ToWString(special).c_str(), fixed ? most : 0, most);
    if (builder.IsErrorPending()) return Fail(builder, "the special file");
  }

  const int fd = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(output.c_str());
    return 2;
  }
  posix_file out(fd, false);
  builder.WriteImage(&out, static_cast<std::uint32_t>(discEnd));
  if (builder.IsErrorPending()) return Fail(builder, "the session");
  const unsigned specialSector = builder.special_file ? builder.special_file->sector : 0;
  const unsigned metadataEnd = builder.special_file ? builder.special_file->metadata_end : 0;
  if (!special.empty()) {
    std::unique_ptr<si_file> bytes(OpenSource(stream));
    std::vector<char> chunk(1 << 20);
    for (;;) {
      unsigned long got = 0, done = 0;
      bytes->Read(chunk.data(), chunk.size(), got);
      if (got == 0) break;
      builder.Write(chunk.data(), got, done);
      if (builder.IsErrorPending()) return Fail(builder, "the stream");
    }
    builder.Flush();
    if (builder.IsErrorPending()) return Fail(builder, "the end of the session");
  }
  unsigned char md5[16];
  builder.GetImageMD5(md5);
  std::printf("sectors=%u md5=", builder.session_sectors);
  for (unsigned char b : md5) std::printf("%02x", b);
  std::printf(" data_end=%u special=%u metadata_end=%u\n", DataEnd(*builder.root), specialSector, metadataEnd);
  return 0;
}
