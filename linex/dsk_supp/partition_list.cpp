#include "linex/dsk_supp/partition_list.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace dsk_supp {

namespace partition_list_cpp { namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
}

// A decimal number after blanks, at most `limit`, ending at a blank.
bool Number(std::string_view& text, unsigned long long limit, unsigned long long& value) {
  SkipBlanks(text);
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto [stop, error] = std::from_chars(begin, end, value, 10);
  if (error != std::errc() || stop == begin || value > limit) return false;
  if (stop != end && !IsBlank(*stop)) return false;
  text.remove_prefix(static_cast<std::size_t>(stop - begin));
  return true;
}

} }  // namespace partition_list_cpp

bool ParsePartitionListLine(std::string_view line, PartitionListEntry& entry) {
  namespace P = partition_list_cpp;
  unsigned long long major = 0, minor = 0, blocks = 0;
  if (!P::Number(line, UINT32_MAX, major) || !P::Number(line, UINT32_MAX, minor) ||
      !P::Number(line, INT64_MAX, blocks))
    return false;
  P::SkipBlanks(line);
  std::size_t length = 0;
  while (length < line.size() && !P::IsBlank(line[length])) ++length;
  if (length == 0) return false;
  entry.major = static_cast<unsigned int>(major);
  entry.minor = static_cast<unsigned int>(minor);
  entry.blocks = blocks;
  entry.name.assign(line.data(), length);
  return true;
}

PartitionListRead ForEachPartitionListLine(
    const std::string& path, const std::function<bool(std::string_view line, const PartitionListEntry* device)>& each) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return PartitionListRead::kCannotOpen;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  std::unique_ptr<char*, void (*)(char**)> release(&buffer, [](char** b) { std::free(*b); });
  PartitionListEntry entry;
  ssize_t got = 0;
  while ((got = ::getline(&buffer, &capacity, file.get())) >= 0) {
    std::string_view line(buffer, static_cast<std::size_t>(got));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!each(line, ParsePartitionListLine(line, entry) ? &entry : nullptr)) return PartitionListRead::kRead;
  }
  return std::ferror(file.get()) ? PartitionListRead::kCannotRead : PartitionListRead::kRead;
}

bool ForEachPartitionListDevice(const std::string& path,
                                const std::function<bool(const PartitionListEntry& device)>& each) {
  return ForEachPartitionListLine(path, [&each](std::string_view, const PartitionListEntry* device) {
           return device == nullptr || each(*device);
         }) != PartitionListRead::kCannotOpen;
}

}  // namespace dsk_supp
