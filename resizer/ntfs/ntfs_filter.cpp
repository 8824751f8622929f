// The file filter walk of an NTFS volume: every directory from the root,
// each file described to a backup file filter, the answers kept as a bitmap
// of MFT records that later readings obey.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "file/backup_file_filter.h"
#include "file/file_error.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace ntfs_filter_cpp { namespace {

constexpr std::uint32_t kNameDirectory = 0x10000000;
constexpr std::uint32_t kNameReparsePoint = 0x400;
constexpr std::uint32_t kNameHidden = 0x2;
constexpr std::uint32_t kTagSymbolicLink = 0xA000000C;
constexpr std::uint32_t kTagNameSurrogate = 0x20000000;

Common::WString NTFSNameText(const NTFSFileName& name) {
  Common::WString text;
  const auto* chars = reinterpret_cast<const unsigned char*>(&name) + kFileNameHeaderSize;
  for (unsigned int i = 0; i < name.nameLength; ++i) text.push_back(Common::LoadLE16(chars + 2 * i));
  return text;
}

long long NTFSMilliseconds(std::uint64_t time) {
  return time < kNTFSTimeEpochOffset ? 0 : MillisecondsFromNTFS(time);
}

} }  // namespace ntfs_filter_cpp

// ---- FileInfo --------------------------------------------------------------

class NTFSProcessor::FileInfo : public BackupFileInfo {
 public:
  FileInfo(const NTFSFileReference& ref, const Common::WString& path, const Common::WString& name,
           const NTFSFileName& longName, const NTFSFileName* shortName, FileRecord& holder, unsigned int partition)
      : m_ref(ref), m_path(path), m_name(name), m_holder(holder), m_partition(partition) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&longName);
    m_long.assign(bytes, bytes + kFileNameHeaderSize + 2u * longName.nameLength);
    // A name of the node that does not fit leaves the question to the
    // file's record.
    if (longName.nameSpace == kNamespaceWin32) m_shortPending = shortName == nullptr || !SetShortName(*shortName);
  }

  // A DOS name of the long name's directory decides the short name: its
  // name when it has at most 15 units, else none. False for any other name.
  bool SetShortName(const NTFSFileName& value) {
    if (value.nameSpace != kNamespaceDos ||
        Common::LoadLE64(reinterpret_cast<const unsigned char*>(&value.parent)) !=
            Common::LoadLE64(reinterpret_cast<const unsigned char*>(&Long().parent)))
      return false;
    m_short.clear();
    if (value.nameLength <= 15) {
      const Common::WString text = ntfs_filter_cpp::NTFSNameText(value);
      m_short.assign(text.begin(), text.end());
      m_short.push_back(0);
    }
    m_shortPending = false;
    return true;
  }
  bool SetShortName(const NTFSAttrHeader& attr) {
    if (attr.attrType.Get() != kAttrFileName || attr.nonResident != 0 || ResidentLength(attr) <= 65) return false;
    const auto& value = *reinterpret_cast<const NTFSFileName*>(ResidentValue(attr));
    if (kFileNameHeaderSize + 2u * value.nameLength > ResidentLength(attr)) return false;
    return SetShortName(value);
  }

  void Next() override { SetError(Common::Error(COMMON_LOCATION, ::File::kUnsupported, TEXT_FILE_UNSUPPORTED)); }
  file_identifier* GetIdentifier() override { return nullptr; }
  const unsigned short* FileName() override { return m_name.c_str(); }
  const unsigned short* ShortName() override {
    if (m_shortPending) {
      m_shortPending = false;
      try {
        FindShortName();
      } catch (const Common::Error&) {
        // A record that cannot be read has no short name to offer.
        m_short.clear();
      } catch (const std::bad_alloc&) {
        m_short.clear();
      }
    }
    return m_short.empty() ? nullptr : m_short.data();
  }
  long long Size() override { return static_cast<long long>(Long().dataSize.Get()); }
  long long SizeOnDisk() override { return static_cast<long long>(Long().allocatedSize.Get()); }
  file_type FileType() override {
    const std::uint32_t flags = Long().fileAttributes.Get();
    const bool directory = (flags & ntfs_filter_cpp::kNameDirectory) != 0;
    if ((flags & ntfs_filter_cpp::kNameReparsePoint) == 0) return directory ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
    const std::uint32_t tag = Long().reparseTag.Get();
    if (tag == ntfs_filter_cpp::kTagSymbolicLink) return directory ? FILE_TYPE_OPAQUE_DIR_2 : FILE_TYPE_SYMLINK;
    if (!directory) return FILE_TYPE_REGULAR;
    return (tag & ntfs_filter_cpp::kTagNameSurrogate) != 0 ? FILE_TYPE_OPAQUE_DIR : FILE_TYPE_DIRECTORY;
  }
  long long ModificationTime() override { return ntfs_filter_cpp::NTFSMilliseconds(Long().modificationTime.Get()); }
  long long CreationTime() override { return ntfs_filter_cpp::NTFSMilliseconds(Long().creationTime.Get()); }
  long long AccessTime() override { return ntfs_filter_cpp::NTFSMilliseconds(Long().accessTime.Get()); }
  unsigned int DOSAttributes() override {
    const std::uint32_t flags = Long().fileAttributes.Get();
    return (flags & ~(0x10u | ntfs_filter_cpp::kNameDirectory)) | ((flags & ntfs_filter_cpp::kNameDirectory) != 0 ? 0x10u : 0u);
  }
  bool IsHidden() override { return (Long().fileAttributes.Get() & ntfs_filter_cpp::kNameHidden) != 0; }
  unsigned int HardLinkCount() override {
    if (m_links < 0) {
      m_links = 1;
      try {
        m_holder.Load(Get(m_ref));
        m_holder.CheckFileRef(m_ref);
        m_links = m_holder.Header().linkCount.Get();
      } catch (const Common::Error&) {
        // Reported as a single link, as for a file without a readable record.
      }
    }
    return static_cast<unsigned int>(m_links);
  }
  unsigned long long InodeId() override {
    return Common::LoadLE64(reinterpret_cast<const unsigned char*>(&m_ref));
  }
  unsigned int PartitionID() override { return m_partition; }
  const unsigned short* Path() override { return m_path.c_str(); }

 private:
  const NTFSFileName& Long() const { return *reinterpret_cast<const NTFSFileName*>(m_long.data()); }

  // The DOS name beside the long one: in the base record, or for a file
  // with more names, in an extension its attribute list names.
  void FindShortName() {
    m_holder.Load(Get(m_ref));
    m_holder.CheckFileRef(m_ref);
    for (NTFSAttrHeader* a = m_holder.Attributes(); a->attrType.Get() != kAttrEnd; a = FileRecord::Next(a))
      if (SetShortName(*a)) return;
    if (m_holder.Header().linkCount.Get() < 2) return;
    File file(m_holder);
    for (const NTFSAttrListRecord* entry = file.FirstEntry(); entry != nullptr; entry = file.NextEntry(entry)) {
      if (entry->type.Get() != kAttrFileName) continue;
      FileRecord* holder = nullptr;
      if (SetShortName(*file.FindAttr(holder, *entry))) return;
    }
  }

  NTFSFileReference m_ref;
  Common::WString m_path;
  Common::WString m_name;
  std::vector<unsigned char> m_long;
  std::vector<unsigned short> m_short;
  bool m_shortPending = false;
  long long m_links = -1;
  FileRecord& m_holder;
  unsigned int m_partition;
};

// ---- FileFilterTraverser ---------------------------------------------------

class NTFSProcessor::FileFilterTraverser : public IndexTraverser {
 public:
  struct DirItem {
    NTFSFileReference ref;
    Common::WString path;
    unsigned int result;
    std::size_t parent;  // index of the parent item; kNoParent for the root
  };
  static constexpr std::size_t kNoParent = ~static_cast<std::size_t>(0);

  FileFilterTraverser(FileRecord& record, BackupFileFilter* filter, unsigned int partition)
      : m_owner(record.Owner()), m_record(record), m_lookup(record.Owner()), m_filter(filter), m_partition(partition) {
    const unsigned long long records = m_owner.MftRecordCount();
    m_keep.Init(records, 0);
    m_keep.SetRange(0, std::min<unsigned long long>(kFirstUserRecord, records), true);
    m_walked.Init(records, 0);
    m_record.Load(kRecordRoot);
    NTFSFileReference root;
    Common::StoreLE64(reinterpret_cast<unsigned char*>(&root), kRecordRoot);
    root.sequence.Set(m_record.Header().sequenceNumber.Get());
    m_items.push_back({root, Common::WString(), BackupFileFilter::kIncludeAndAsk, kNoParent});
    m_current = 0;
    m_walked.Set(kRecordRoot, true);
  }

  void ProcessRecord(unsigned long long, const NTFSIndexRecord* entry) override {
    if ((entry->entryFlags.Get() & kIndexEntryLast) != 0) return;
    const std::uint32_t keyLength = entry->keyLength.Get();
    const auto& name =
        *reinterpret_cast<const NTFSFileName*>(reinterpret_cast<const unsigned char*>(entry) + kIndexEntryHeaderSize);
    if (keyLength <= 65 || Get(entry->fileRef) >= m_owner.MftRecordCount() ||
        kFileNameHeaderSize + 2u * name.nameLength > keyLength)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", m_record.Number(), kDamageNoOffset,
                                "a directory entry with a key of %u bytes naming record %llu",
                                static_cast<unsigned int>(keyLength),
                                static_cast<unsigned long long>(Get(entry->fileRef)));
    const NTFSFileReference& directory = m_items[m_current].ref;
    if (Get(name.parent) != Get(directory) || name.parent.sequence.Get() != directory.sequence.Get())
      ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", m_record.Number(), kDamageNoOffset,
                                        "an entry whose file name names another parent, record %llu",
                                        static_cast<unsigned long long>(Get(name.parent)));
    // The entry is kept by value: asking the filter may reload the record
    // that holds the root's entries.
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry);
    m_batch.emplace_back(bytes, bytes + kIndexEntryHeaderSize + keyLength);
  }

  void NextBuffer() override {
    std::stable_sort(m_batch.begin(), m_batch.end(),
                     [](const auto& a, const auto& b) { return CompareIndexRecords(&Entry(a), &Entry(b)); });
    for (std::size_t i = 1; i < m_batch.size(); ++i) {
      const NTFSFileReference& a = Entry(m_batch[i - 1]).fileRef;
      const NTFSFileReference& b = Entry(m_batch[i]).fileRef;
      if (Get(a) == Get(b) && a.sequence.Get() != b.sequence.Get())
        ThrowDamage<InvalidFileReference>(COMMON_LOCATION, "MFT record", m_record.Number(), kDamageNoOffset,
                                          "entries naming record %llu with two sequence numbers",
                                          static_cast<unsigned long long>(Get(b)));
    }
    const std::size_t current = m_current;
    const bool inRoot = current == 0;
    for (std::size_t i = 0; i < m_batch.size(); ++i) {
      const NTFSIndexRecord& entry = Entry(m_batch[i]);
      const NTFSFileName& name = Key(m_batch[i]);
      const unsigned long long r = Get(entry.fileRef);
      const Common::WString text = ntfs_filter_cpp::NTFSNameText(name);
      unsigned int result;
      if (text.size() == 1 && text[0] == '.') {
        result = BackupFileFilter::kExclude;
      } else if (r < kFirstUserRecord) {
        result = BackupFileFilter::kIncludeAll;
      } else if ((m_owner.FilterActive() && !m_owner.FilterKeeps(r)) || name.nameSpace == kNamespaceDos) {
        // A DOS name is decided through the file's other name.
        result = BackupFileFilter::kExclude;
      } else if (m_owner.ExcludesPagefiles() && IsPageFile(text.c_str(), inRoot)) {
        result = BackupFileFilter::kExclude;
      } else if (m_items[current].result == BackupFileFilter::kIncludeAll) {
        result = BackupFileFilter::kIncludeAll;
      } else {
        const NTFSFileName* dos = nullptr;
        if (name.nameSpace == kNamespaceWin32) {
          // The same record's DOS name among the collected entries, looking
          // back first.
          for (std::size_t k = i; k-- > 0 && Get(Entry(m_batch[k]).fileRef) == r;)
            if (Key(m_batch[k]).nameSpace == kNamespaceDos) dos = &Key(m_batch[k]);
          for (std::size_t k = i + 1; dos == nullptr && k < m_batch.size() && Get(Entry(m_batch[k]).fileRef) == r; ++k)
            if (Key(m_batch[k]).nameSpace == kNamespaceDos) dos = &Key(m_batch[k]);
        }
        // The filter's own questions load records elsewhere: the directory's
        // record still serves the walk.
        FileInfo info(entry.fileRef, m_items[current].path, text, name, dos, m_lookup, m_partition);
        result = m_filter != nullptr ? m_filter->Filter(&info) : BackupFileFilter::kIncludeAndAsk;
        if (result > BackupFileFilter::kExcludeButDescend) throw Canceled(COMMON_LOCATION);
      }
      if (result <= BackupFileFilter::kIncludeAll) {
        m_keep.Set(r, true);
        // Directories kept only for what lies below them now are kept.
        for (std::size_t a = current; a != kNoParent && m_items[a].result == BackupFileFilter::kExcludeButDescend;
             a = m_items[a].parent) {
          m_keep.Set(Get(m_items[a].ref), true);
          m_items[a].result = BackupFileFilter::kIncludeAndAsk;
        }
      }
      const bool directory = (name.fileAttributes.Get() & ntfs_filter_cpp::kNameDirectory) != 0;
      if (directory && (result == BackupFileFilter::kIncludeAndAsk || result == BackupFileFilter::kIncludeAll ||
                        result == BackupFileFilter::kExcludeButDescend)) {
        // NTFS has no directory hard links: a directory met twice is an
        // entry pointing back up the tree, which would be walked forever.
        if (m_walked.Get(r))
          ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", r, kDamageNoOffset,
                                    "a directory met twice in the tree");
        m_walked.Set(r, true);
        Common::WString path = m_items[current].path;
        path.push_back('/');
        path += text;
        m_children.push_back(m_items.size());
        m_items.push_back({entry.fileRef, path, result, current});
      }
    }
    m_batch.clear();
  }

  // The next directory, depth first; false when every one is walked.
  bool Next() {
    // The directory just walked hands its subdirectories on, first first.
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) m_pending.push_back(*it);
    m_children.clear();
    if (m_pending.empty()) return false;
    m_current = m_pending.back();
    m_pending.pop_back();
    const NTFSFileReference& ref = m_items[m_current].ref;
    m_record.Load(Get(ref));
    m_record.CheckFileRef(ref);
    return true;
  }

  Bitmap& Keep() { return m_keep; }

 private:
  static const NTFSIndexRecord& Entry(const std::vector<unsigned char>& bytes) {
    return *reinterpret_cast<const NTFSIndexRecord*>(bytes.data());
  }
  static const NTFSFileName& Key(const std::vector<unsigned char>& bytes) {
    return *reinterpret_cast<const NTFSFileName*>(bytes.data() + kIndexEntryHeaderSize);
  }

  NTFSProcessor& m_owner;
  FileRecord& m_record;
  FileRecord m_lookup;
  BackupFileFilter* m_filter;
  unsigned int m_partition;
  std::vector<std::vector<unsigned char>> m_batch;
  std::vector<DirItem> m_items;
  std::vector<std::size_t> m_children;
  std::vector<std::size_t> m_pending;
  std::size_t m_current = 0;
  Bitmap m_keep;
  Bitmap m_walked;
};

void NTFSProcessor::TraverseDirectoryTree(BackupFileFilter* filter, unsigned int partitionId, bool) {
  MinimalReadControlStructures();
  FileRecord record(*this);
  FileFilterTraverser traverser(record, filter, partitionId);
  do {
    if ((record.Header().recordFlags.Get() & kRecordDirectory) == 0)
      ThrowDamage<CorruptIndex>(COMMON_LOCATION, "MFT record", record.Number(), kDamageNoOffset,
                                "a directory's entry names a record that is not a directory");
    File directory(record);
    TraverseIndex(directory, kNameI30, 4, traverser);
  } while (traverser.Next());
  m_filterBitmap = traverser.Keep();
  m_filterActive = true;
}

}  // namespace resizer
