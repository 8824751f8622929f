#include "da_api/file_op_list.h"

#include <algorithm>

#include "da_api/context.h"
#include "fdisk/computer.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"

namespace file_op_list_cpp { namespace {

DaPropertyWriter g_fileRenameWriter = nullptr;

std::size_t TextLength(const unsigned short* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

bool IsSeparator(unsigned short c) { return c == '/'; }

} }  // namespace file_op_list_cpp

FileOpItem::FileOpItem(unsigned int partitionId, const unsigned short* name)
    : m_partitionId(partitionId), m_name(name ? Common::WString(name) : Common::WString()) {}

FileOpItem::~FileOpItem() {
  if (auto* owner = FileOpItem_list::OwnerOf(this)) owner->Remove(this);
}

void FileOpItem::SetNewName(const unsigned short* name) { m_newName = name ? Common::WString(name) : Common::WString(); }

unsigned int FileOpItem::GetOrdinal() const { return FileOpItem_list::OrdinalOf(this); }

void FileOpItem::Store(da_property property, const unsigned short* text) {
  if (!text) return;
  FileOpItem_list& list = GetFileOpItemList();
  if (property == prop_file_delete) {
    list.AddLast(new FileOpItem(GetContext().GetCurrentPartitionId(), text));
  } else if (property == prop_file_rename) {
    FileOpItem* last = list.GetLast();
    if (last && last->GetNewName().empty()) last->SetNewName(text);
  }
}

FileOpItem_list& GetFileOpItemList() {
  static FileOpItem_list list;
  return list;
}

void CleanupFileOpItemList() { GetFileOpItemList().Clear(); }

unsigned short* CloneStr(const unsigned short* text, std::size_t length) {
  if (!text || length == 0) return nullptr;
  auto* copy = new unsigned short[length + 1];
  std::copy(text, text + length, copy);
  copy[length] = 0;
  return copy;
}

unsigned short* CloneStr(const unsigned short* text) { return CloneStr(text, file_op_list_cpp::TextLength(text)); }

unsigned int GetVolIndexAndParse(const unsigned short*& path, const unsigned short*& last, std::size_t length) {
  last = nullptr;
  if (!path || length == 0) return 0;
  da_computer* local = GetLocalComputer();
  if (!local) {
    path = nullptr;
    return 0;
  }
  const unsigned short* const text = path;
  const unsigned short* found = nullptr;
  unsigned int volume = 0;
  for (std::size_t i = length; i-- > 0;) {
    if (!file_op_list_cpp::IsSeparator(text[i])) continue;
    if (!last) last = text + i;
    const Common::WString cut(text, i);
    unsigned int index = 0;
    // A directory the computer cannot place belongs to no volume.
    if (local->SbGetVolIndexByDir(0, 0, cut.c_str(), index).Failed()) index = 0;
    if (volume != 0 && index != volume) break;
    found = text + i;
    volume = index;
  }
  path = found;
  return volume;
}

DaPropertyWriter SetFileRenamePropertyWriter(DaPropertyWriter writer) {
  const DaPropertyWriter previous = file_op_list_cpp::g_fileRenameWriter;
  file_op_list_cpp::g_fileRenameWriter = writer;
  return previous;
}

bool DaAddFileRename(const unsigned short* from, const unsigned short* to) {
  if (!from || !to) return false;
  const std::size_t toLength = file_op_list_cpp::TextLength(to);
  const std::size_t fromLength = file_op_list_cpp::TextLength(from);
  const unsigned short* toPath = to;
  const unsigned short* toLast = nullptr;
  const unsigned int toVolume = GetVolIndexAndParse(toPath, toLast, toLength);
  const unsigned short* fromPath = from;
  const unsigned short* fromLast = nullptr;
  const unsigned int fromVolume = GetVolIndexAndParse(fromPath, fromLast, fromLength);

  if (toVolume == 0 && fromVolume == 0) return false;
  if (toVolume != 0 && fromVolume != 0 && toVolume != fromVolume) return false;
  const unsigned int volume = toVolume != 0 ? toVolume : fromVolume;

  // The volume-relative names; one given without a volume is a name in the
  // other's directory.
  Common::WString toName;
  Common::WString fromName;
  if (toVolume != 0) toName.assign(toPath, to + toLength);
  if (fromVolume != 0) fromName.assign(fromPath, from + fromLength);
  if (toVolume == 0 || fromVolume == 0) {
    const unsigned short* start = toVolume != 0 ? toPath : fromPath;
    const unsigned short* separator = toVolume != 0 ? toLast : fromLast;
    const Common::WString base(start, separator + 1);
    if (toVolume == 0) {
      toName = base + Common::WString(to, toLength);
    } else {
      fromName = base + Common::WString(from, fromLength);
    }
  }

  da_computer* local = GetLocalComputer();
  holder* partition = GetHolderByVolIndex(local, volume);
  if (!partition || !file_op_list_cpp::g_fileRenameWriter) return false;
  // Each write depends on the one before: a rename after a refused deletion
  // would complete an older item. The writer owns the texts either way.
  if (file_op_list_cpp::g_fileRenameWriter(prop_id, partition->GetId()) == 0) return false;
  if (file_op_list_cpp::g_fileRenameWriter(prop_file_delete,
                         reinterpret_cast<unsigned long long>(CloneStr(toName.data(), toName.size()))) == 0)
    return false;
  return file_op_list_cpp::g_fileRenameWriter(prop_file_rename,
                            reinterpret_cast<unsigned long long>(CloneStr(fromName.data(), fromName.size()))) != 0;
}
