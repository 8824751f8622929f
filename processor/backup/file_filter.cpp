#include "processor/backup/file_filter.h"

#include <memory>

#include "common/text.h"
#include "common/text_table.h"
#include "da_api/da_interface.h"
#include "enterprise/file_manager/vfs/vfs.h"
#include "file/unix/posix_dir.h"
#include "processor/file/file_match.h"
#include "processor/message.h"

namespace DaProcessor {

namespace file_filter_cpp { namespace {

constexpr unsigned int kFilterMessageModule = 11;
constexpr unsigned int kDosSystemBit = 0x4;
constexpr unsigned int kNoAttributes = 0xFFFFFFFFu;
constexpr unsigned long long kNoLetter = 0x7F;

const unsigned short kFilterDot[] = {'.', 0};

String Slashed(const String& text) {
  String out(text);
  const int32_t length = out.length();
  for (int32_t i = 0; i < length; ++i) {
    const unsigned short c = out.charAt(i);
    const unsigned short to = FileManagement::PathTransformer(c);
    if (to != c) out.setCharAt(i, static_cast<char16_t>(to));
  }
  return out;
}

bool HasLocalSeparator(const String& mask) {
  const i_dir* local = OSFiles();
  for (int32_t i = 0; i < mask.length(); ++i)
    if (local->IsPathSeparator(mask.charAt(i))) return true;
  return false;
}

bool AnyMatches(const std::list<String>& masks, const String& text, i_dir* dir) {
  for (const String& mask : masks)
    if (NormalizedFileMatch(text, mask, dir)) return true;
  return false;
}

String Text(const unsigned short* text) { return text != nullptr ? String(text) : String(); }

} }  // namespace file_filter_cpp

std::list<String> ConvertMasks(const std::list<String>& masks) { return masks; }

bool NormalizedFileMatch(const String& name, const String& mask, i_dir* dir) {
  return Processor::FileMatch(file_filter_cpp::Slashed(mask), file_filter_cpp::Slashed(name), Processor::MatchNoEscape | Processor::MatchCaseFold,
                              dir);
}

String ConvertPathSeparators(const String& path) {
  const i_dir* local = OSFiles();
  const unsigned short separator = local->PathSeparator();
  String out(path);
  for (int32_t i = 0; i < out.length(); ++i)
    if (local->IsPathSeparator(out.charAt(i))) out.setCharAt(i, static_cast<char16_t>(separator));
  return out;
}

void FileFilterer::SetMasks(const std::list<String>& masks) {
  for (const String& mask : masks) {
    if (file_filter_cpp::HasLocalSeparator(mask)) {
      m_pathMasks.push_back(mask);
      continue;
    }
    // Backslashes are no separators here, so such a mask is compared with
    // bare names and can never match a path: say so rather than exclude
    // nothing in silence.
    if (mask.indexOf(static_cast<char16_t>('\\')) >= 0)
      Processor::Message(Common::kEventWarning, file_filter_cpp::kFilterMessageModule, 0, nullptr,
                         String(TEXT_WARNING_MASK_BACKSLASH_ONLY), mask);
    m_nameMasks.push_back(mask);
  }
}

bool FileFilterer::MatchMask(const String& name, i_dir* dir) const { return file_filter_cpp::AnyMatches(m_nameMasks, name, dir); }

bool FileFilterer::MatchCompositeMask(const String& path, i_dir* dir) const {
  return file_filter_cpp::AnyMatches(m_pathMasks, path, dir);
}

bool FileFilterer::MatchMask(i_dir* dir, const unsigned short* name, const unsigned short* mask) const {
  return NormalizedFileMatch(file_filter_cpp::Text(name), file_filter_cpp::Text(mask), dir);
}

bool FileFilterer::NeedExcludeAsSystemOrHidden(i_dir::iterator* entry) const {
  if (entry == nullptr) return false;
  if (m_excludeHidden && entry->IsHidden()) return true;
  if (m_excludeSystem) {
    const unsigned int attributes = entry->DOSAttributes();
    if (attributes != file_filter_cpp::kNoAttributes) return (attributes & file_filter_cpp::kDosSystemBit) != 0;
  }
  return false;
}

bool FileFilterer::ResolveDir(unsigned int, i_dir* dir, i_dir::iterator* entry, const unsigned short* path,
                              const unsigned short* name) const {
  if (NeedExcludeAsSystemOrHidden(entry)) return false;
  if (MatchMask(file_filter_cpp::Text(name), dir)) return false;
  if (m_pathMasks.empty()) return true;
  return !MatchCompositeMask(file_filter_cpp::Text(path), dir);
}

bool FileFilterer::ResolveFile(unsigned int, i_dir* dir, file_identifier*, i_dir::iterator* entry,
                               const unsigned short* path) const {
  if (NeedExcludeAsSystemOrHidden(entry)) return false;
  const String name = entry != nullptr ? file_filter_cpp::Text(entry->FileName()) : String();
  if (entry != nullptr && MatchMask(name, dir)) return false;
  if (m_pathMasks.empty()) return true;
  const String where = file_filter_cpp::Text(path);
  if (MatchCompositeMask(where, dir)) return false;
  if (name.isEmpty()) return true;
  return !MatchCompositeMask(where + name, dir);
}

DiskFileFilter::DiskFileFilter(std::map<unsigned int, String> prefixes)
    : m_separator(OSFiles()->PathSeparator()), m_prefixes(std::move(prefixes)) {}

DiskFileFilter::DiskFileFilter() : m_separator(OSFiles()->PathSeparator()) {
  DaSetProperty(prop_id, 0);
  DaSetProperty(prop_computer_local, 0);
  for (;;) {
    DaSetProperty(prop_next_full, 0);
    if (DaGetProperty(prop_holder) == 0) break;
    if (DaGetProperty(prop_is_partition) == 0 || DaGetProperty(prop_computer_local) == 0) continue;
    const unsigned long long letter = DaGetProperty(prop_letter);
    if (letter == file_filter_cpp::kNoLetter || letter == 0) continue;
    String prefix;
    prefix.append(static_cast<char16_t>(letter));
    prefix.append(u':');
    m_prefixes[static_cast<unsigned int>(DaGetProperty(prop_id))] = prefix;
  }
}

String DiskFileFilter::PathOf(BackupFileInfo* file) const {
  String path = ConvertPathSeparators(file_filter_cpp::Text(file->Path()));
  const auto prefix = m_prefixes.find(file->PartitionID());
  if (prefix != m_prefixes.end()) path = prefix->second + path;
  if (static_cast<long long>(file->FileType()) >= FILE_TYPE_DIRECTORY) path.append(static_cast<char16_t>(m_separator));
  return path;
}

BackupFileFilter::Result DiskFileFilter::Filter(BackupFileInfo* file) {
  if (file == nullptr) return kAbort;
  const unsigned int partition = file->PartitionID();
  const bool folder = static_cast<long long>(file->FileType()) >= FILE_TYPE_DIRECTORY;
  String path = PathOf(file);
  std::unique_ptr<i_dir> dir(OSFiles()->OpenDir(file_filter_cpp::kFilterDot));
  const unsigned short* where = path.GetTerminatedBuffer();
  const bool keep = folder ? ResolveDir(partition, dir.get(), file, where, file->FileName())
                           : ResolveFile(partition, dir.get(), nullptr, file, where);
  return keep ? kIncludeAndAsk : kExclude;
}

}  // namespace DaProcessor
