#include "common/registry/raw/file_reg.h"

#include <strings.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/endian.h"
#include "common/registry/raw/hive_format.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"

namespace Common {

using Hive::Bytes;

namespace file_reg_cpp { namespace {

static_assert(Hive::kKeyFixed == sizeof(Hive::CM_KEY_NODE) && Hive::kValueFixed == sizeof(Hive::CM_KEY_VALUE));

// Key cell fields.
constexpr std::uint32_t kSignature = 0;  // of every cell kind
constexpr std::uint32_t kKeyFlags = offsetof(Hive::CM_KEY_NODE, flags);
constexpr std::uint32_t kKeyTime = offsetof(Hive::CM_KEY_NODE, lastWritten);
constexpr std::uint32_t kKeyParent = offsetof(Hive::CM_KEY_NODE, parent);
constexpr std::uint32_t kKeySubkeys = offsetof(Hive::CM_KEY_NODE, subkeyCount);
constexpr std::uint32_t kKeyVolatileSubkeys = offsetof(Hive::CM_KEY_NODE, volatileSubkeyCount);
constexpr std::uint32_t kKeyIndex = offsetof(Hive::CM_KEY_NODE, subkeyIndex);
constexpr std::uint32_t kKeyVolatileIndex = offsetof(Hive::CM_KEY_NODE, volatileSubkeyIndex);
constexpr std::uint32_t kKeyValues = offsetof(Hive::CM_KEY_NODE, valueCount);
constexpr std::uint32_t kKeyValueList = offsetof(Hive::CM_KEY_NODE, valueList);
constexpr std::uint32_t kKeySecurity = offsetof(Hive::CM_KEY_NODE, security);
constexpr std::uint32_t kKeyClass = offsetof(Hive::CM_KEY_NODE, className);
constexpr std::uint32_t kKeyMaxSubkeyName = offsetof(Hive::CM_KEY_NODE, longestSubkeyName);
constexpr std::uint32_t kKeyMaxValueName = offsetof(Hive::CM_KEY_NODE, longestValueName);
constexpr std::uint32_t kKeyMaxValueData = offsetof(Hive::CM_KEY_NODE, longestValueData);
constexpr std::uint32_t kKeyNameLength = offsetof(Hive::CM_KEY_NODE, nameLength);
constexpr std::uint16_t kKeyCompressedName = 0x20;
// Value cell fields.
constexpr std::uint32_t kValueNameLength = offsetof(Hive::CM_KEY_VALUE, nameLength);
constexpr std::uint32_t kValueLength = offsetof(Hive::CM_KEY_VALUE, dataLength);
constexpr std::uint32_t kValueData = offsetof(Hive::CM_KEY_VALUE, data);
constexpr std::uint32_t kValueType = offsetof(Hive::CM_KEY_VALUE, type);
constexpr std::uint32_t kValueFlags = offsetof(Hive::CM_KEY_VALUE, flags);
// Security cell fields.
constexpr std::uint32_t kSecurityFixed = sizeof(Hive::CM_KEY_SECURITY);
constexpr std::uint32_t kSecurityNext = offsetof(Hive::CM_KEY_SECURITY, next);
constexpr std::uint32_t kSecurityPrevious = offsetof(Hive::CM_KEY_SECURITY, previous);
constexpr std::uint32_t kSecurityReferences = offsetof(Hive::CM_KEY_SECURITY, referenceCount);
constexpr std::uint32_t kSecurityLength = offsetof(Hive::CM_KEY_SECURITY, descriptorLength);
// Index cells: the header, then entries of a cell index (li, ri) or of a
// cell index and a hint or hash (lf, lh).
constexpr std::uint32_t kIndexCount = offsetof(Hive::INDEX_HEADER, count);
constexpr std::uint32_t kIndexEntries = sizeof(Hive::INDEX_HEADER);
constexpr std::uint32_t kIndexStep = sizeof(Hive::CM_KEY_INDEX);
constexpr std::uint32_t kFastIndexStep = sizeof(Hive::CM_KEY_FAST_INDEX);
constexpr std::uint32_t kFastIndexHint = offsetof(Hive::CM_KEY_FAST_INDEX, hint);
constexpr std::uint32_t kInline = 0x80000000u;
constexpr unsigned int kRegBinary = 3;
constexpr unsigned int kRegSz = 1;
constexpr unsigned int kRegExpandSz = 2;
constexpr unsigned int kRegDword = 4;
// No index cell holds more: its count is 16 bits.
constexpr std::uint32_t kLeafLimit = 0xFFFF;

std::uint16_t L16(const Bytes& b, std::uint32_t at) { return LoadLE16(b.data() + at); }
std::uint32_t L32(const Bytes& b, std::uint32_t at) { return LoadLE32(b.data() + at); }
void S16(Bytes& b, std::uint32_t at, std::uint16_t v) { StoreLE16(b.data() + at, v); }
void S32(Bytes& b, std::uint32_t at, std::uint32_t v) { StoreLE32(b.data() + at, v); }

bool OneByteForm(const WString& name) {
  return std::all_of(name.begin(), name.end(), [](unsigned short c) { return c <= 0xFF; });
}

// The stored bytes of a name and their length in the cell.
Bytes StoredName(const WString& name, bool oneByte) {
  Bytes out;
  if (oneByte) {
    for (unsigned short c : name) out.push_back(static_cast<unsigned char>(c));
  } else {
    out.resize(name.size() * 2);
    for (std::size_t i = 0; i < name.size(); ++i) StoreLE16(out.data() + 2 * i, name[i]);
  }
  return out;
}

WString Upper(WString text) {
  ConvertToUpperCase(text);
  return text;
}

bool ValidIndex(std::uint32_t cell) { return cell != 0 && cell < Hive::kMaxArea; }

} }  // namespace file_reg_cpp

std::uint32_t Hive::Calc2kHash(const WString& name) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  const std::size_t count = std::min<std::size_t>(4, name.size());
  for (std::size_t i = count; i-- > 0;) {
    if (name[i] > 0xFF) break;
    bytes[i] = static_cast<unsigned char>(name[i]);
  }
  return LoadLE32(bytes);
}

std::uint32_t Hive::CalcXpHash(const WString& name) {
  std::uint32_t h = 0;
  for (unsigned short u : file_reg_cpp::Upper(name)) h = h * 37 + u;
  return h;
}

bool Hive::IsKeyNameGreater(const WString& a, const WString& b) {
  const WString ua = file_reg_cpp::Upper(a);
  const WString ub = file_reg_cpp::Upper(b);
  const std::size_t n = std::min(ua.size(), ub.size());
  for (std::size_t i = 0; i < n; ++i)
    if (ua[i] != ub[i]) return ua[i] > ub[i];
  return ua.size() > ub.size();
}

std::shared_ptr<rio_reg> rio_reg::OpenHive(ri_dir* dir, const WString& name, bool readOnly, Error& error) {
  return file_reg::Create(dir, name, readOnly, error);
}

std::shared_ptr<file_reg> file_reg::Create(ri_dir* dir, const WString& name, bool readOnly, Error& error) {
  long long root = 0;
  std::shared_ptr<hive_provider> provider = hive_provider::Create(dir, name, root, readOnly, error);
  if (!provider) return nullptr;
  return std::make_shared<file_reg>(std::move(provider), static_cast<std::uint32_t>(root));
}

std::shared_ptr<file_reg> file_reg::OpenForCheck(ri_dir* dir, const WString& name, bool readOnly, Error& error) {
  long long root = 0;
  std::shared_ptr<hive_provider> provider = hive_provider::Create(dir, name, root, readOnly, error, false);
  if (!provider) return nullptr;
  return std::make_shared<file_reg>(std::move(provider), static_cast<std::uint32_t>(root));
}

file_reg::file_reg(std::shared_ptr<hive_provider> provider, std::uint32_t cell)
    : m_provider(std::move(provider)), m_cell(cell) {}

// ---------------------------------------------------------------------------
// Cells.

bool file_reg::ReadNode(std::uint32_t cell, std::uint16_t signature, std::uint32_t fixed, std::uint32_t nameLengthAt,
                        Bytes& out) {
  if (!file_reg_cpp::ValidIndex(cell) || !m_provider->ReadCell(cell, out)) return false;
  // The cell is read whole, bounded by its bin: the name must lie inside it.
  if (out.size() < fixed || file_reg_cpp::L16(out, file_reg_cpp::kSignature) != signature || fixed + file_reg_cpp::L16(out, nameLengthAt) > out.size()) {
    out.clear();
    return false;
  }
  return true;
}

bool file_reg::GetKeyNode(std::uint32_t cell, Bytes& out) {
  return ReadNode(cell, Hive::kSigNk, Hive::kKeyFixed, file_reg_cpp::kKeyNameLength, out);
}

bool file_reg::GetKeyValue(std::uint32_t cell, Bytes& out) {
  return ReadNode(cell, Hive::kSigVk, Hive::kValueFixed, file_reg_cpp::kValueNameLength, out);
}

bool file_reg::GetSecurityNode(std::uint32_t cell, Bytes& out) {
  if (!file_reg_cpp::ValidIndex(cell) || !m_provider->ReadCell(cell, out)) return false;
  if (out.size() < file_reg_cpp::kSecurityFixed || file_reg_cpp::L16(out, file_reg_cpp::kSignature) != Hive::kSigSk || file_reg_cpp::L32(out, file_reg_cpp::kSecurityLength) > out.size() - file_reg_cpp::kSecurityFixed) {
    out.clear();
    return false;
  }
  return true;
}

bool file_reg::GetLeafNode(std::uint32_t cell, Bytes& out) {
  if (!file_reg_cpp::ValidIndex(cell) || !m_provider->ReadCell(cell, out)) return false;
  if (out.size() < file_reg_cpp::kIndexEntries) {
    out.clear();
    return false;
  }
  const std::uint16_t kind = file_reg_cpp::L16(out, file_reg_cpp::kSignature);
  const std::uint64_t step = (kind == Hive::kSigLf || kind == Hive::kSigLh) ? file_reg_cpp::kFastIndexStep : file_reg_cpp::kIndexStep;
  if ((kind != Hive::kSigLi && kind != Hive::kSigRi && step != file_reg_cpp::kFastIndexStep) ||
      file_reg_cpp::kIndexEntries + step * file_reg_cpp::L16(out, file_reg_cpp::kIndexCount) > out.size()) {
    out.clear();
    return false;
  }
  return true;
}

bool file_reg::SetKeyNode(std::uint32_t cell, const Bytes& node) {
  if (!file_reg_cpp::ValidIndex(cell) || node.size() < Hive::kKeyFixed) return false;
  return m_provider->HiveWrite(cell, node.data(), Hive::kKeyFixed + file_reg_cpp::L16(node, file_reg_cpp::kKeyNameLength));
}

bool file_reg::SetSecurityNode(std::uint32_t cell, const Bytes& node) {
  if (!file_reg_cpp::ValidIndex(cell) || node.size() < file_reg_cpp::kSecurityFixed || file_reg_cpp::L32(node, file_reg_cpp::kSecurityLength) > node.size() - file_reg_cpp::kSecurityFixed)
    return false;
  return m_provider->HiveWrite(cell, node.data(), file_reg_cpp::kSecurityFixed + file_reg_cpp::L32(node, file_reg_cpp::kSecurityLength));
}

bool file_reg::SetKeyValue(std::uint32_t cell, const Bytes& node) {
  if (!file_reg_cpp::ValidIndex(cell) || node.size() < Hive::kValueFixed) return false;
  return m_provider->HiveWrite(cell, node.data(), Hive::kValueFixed + file_reg_cpp::L16(node, file_reg_cpp::kValueNameLength));
}

WString file_reg::ExtractName(const Bytes& node) {
  const bool key = file_reg_cpp::L16(node, file_reg_cpp::kSignature) == Hive::kSigNk;
  const std::uint32_t at = key ? Hive::kKeyFixed : Hive::kValueFixed;
  const std::uint32_t length = key ? file_reg_cpp::L16(node, file_reg_cpp::kKeyNameLength) : file_reg_cpp::L16(node, file_reg_cpp::kValueNameLength);
  const bool oneByte = key ? (file_reg_cpp::L16(node, file_reg_cpp::kKeyFlags) & file_reg_cpp::kKeyCompressedName) != 0 : (file_reg_cpp::L16(node, file_reg_cpp::kValueFlags) & 1) != 0;
  WString name;
  if (oneByte) {
    for (std::uint32_t i = 0; i < length; ++i) name.push_back(node[at + i]);
  } else {
    for (std::uint32_t i = 0; i + 1 < length; i += 2) name.push_back(LoadLE16(node.data() + at + i));
  }
  return name;
}

bool file_reg::NameMatches(const Bytes& node, const WString& name, bool value) const {
  const std::uint32_t at = value ? Hive::kValueFixed : Hive::kKeyFixed;
  const std::uint32_t length = value ? file_reg_cpp::L16(node, file_reg_cpp::kValueNameLength) : file_reg_cpp::L16(node, file_reg_cpp::kKeyNameLength);
  const bool oneByte = value ? (file_reg_cpp::L16(node, file_reg_cpp::kValueFlags) & 1) != 0 : (file_reg_cpp::L16(node, file_reg_cpp::kKeyFlags) & file_reg_cpp::kKeyCompressedName) != 0;
  // The default value has an empty name, whatever form its flag names:
  // writing it must find it, or the key would get a second one.
  if (name.empty()) return (oneByte ? length : length / 2) == 0;
  if (oneByte) {
    if (name.size() != length || !file_reg_cpp::OneByteForm(name)) return false;
    std::string sought;
    for (unsigned short c : name) sought.push_back(static_cast<char>(c));
    return strncasecmp(sought.c_str(), reinterpret_cast<const char*>(node.data() + at), length) == 0;
  }
  WString stored;
  for (std::uint32_t i = 0; i + 1 < length; i += 2) stored.push_back(LoadLE16(node.data() + at + i));
  return CompareNames(name, stored, length / 2);
}

bool file_reg::CompareNames(const WString& sought, const WString& stored, std::uint32_t storedLength) {
  if (sought.size() != storedLength || stored.size() < storedLength) return false;
  UErrorCode status = U_ZERO_ERROR;
  const int order = u_strCaseCompare(reinterpret_cast<const UChar*>(sought.data()), static_cast<int32_t>(sought.size()),
                                     reinterpret_cast<const UChar*>(stored.data()), static_cast<int32_t>(storedLength),
                                     U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) && order == 0;
}

bool file_reg::KeyName(std::uint32_t cell, WString& name) {
  Bytes node;
  if (!GetKeyNode(cell, node)) return false;
  name = ExtractName(node);
  return true;
}

bool file_reg::LeafEntries(std::uint32_t cell, std::uint16_t& kind, std::vector<std::uint32_t>& keys,
                           std::vector<std::uint32_t>& hints) {
  keys.clear();
  hints.clear();
  Bytes leaf;
  if (!GetLeafNode(cell, leaf)) return false;
  kind = file_reg_cpp::L16(leaf, file_reg_cpp::kSignature);
  const std::uint32_t count = file_reg_cpp::L16(leaf, file_reg_cpp::kIndexCount);
  const bool fast = kind == Hive::kSigLf || kind == Hive::kSigLh;
  for (std::uint32_t i = 0; i < count; ++i) {
    keys.push_back(GetKeyIndexFromLeaf(leaf, i));
    hints.push_back(fast ? file_reg_cpp::L32(leaf, file_reg_cpp::kIndexEntries + i * file_reg_cpp::kFastIndexStep + file_reg_cpp::kFastIndexHint) : 0);
  }
  return true;
}

std::uint32_t file_reg::GetKeyIndexFromLeaf(const Bytes& leaf, std::uint32_t position) {
  const std::uint16_t kind = file_reg_cpp::L16(leaf, file_reg_cpp::kSignature);
  const std::uint32_t step = kind == Hive::kSigLi || kind == Hive::kSigRi ? file_reg_cpp::kIndexStep : file_reg_cpp::kFastIndexStep;
  return file_reg_cpp::L32(leaf, file_reg_cpp::kIndexEntries + position * step);
}

std::uint32_t file_reg::DoRetrieveKeyNodeFromLeaf(std::uint32_t leafCell, const WString& name) {
  std::uint16_t kind = 0;
  std::vector<std::uint32_t> keys, hints;
  if (!LeafEntries(leafCell, kind, keys, hints) || kind == Hive::kSigRi) return 0;
  for (std::uint32_t key : keys) {
    Bytes node;
    if (GetKeyNode(key, node) && NameMatches(node, name, false)) return key;
  }
  return 0;
}

std::uint32_t file_reg::RetrieveKeyNodeFromLeaf(std::uint32_t indexCell, const WString& name) {
  std::uint16_t kind = 0;
  std::vector<std::uint32_t> keys, hints;
  if (!LeafEntries(indexCell, kind, keys, hints)) return 0;
  if (kind != Hive::kSigRi) return DoRetrieveKeyNodeFromLeaf(indexCell, name);
  // An index root names leaves only; a root below a root is not followed.
  for (std::uint32_t leafCell : keys) {
    if (leafCell >= Hive::kMaxArea) continue;
    if (const std::uint32_t found = DoRetrieveKeyNodeFromLeaf(leafCell, name)) return found;
  }
  return 0;
}

std::uint32_t file_reg::FetchSubkeyFromLeafByIndex(std::uint32_t indexCell, std::uint32_t position) {
  std::uint16_t kind = 0;
  std::vector<std::uint32_t> keys, hints;
  if (!LeafEntries(indexCell, kind, keys, hints)) return 0;
  if (kind != Hive::kSigRi) return position < keys.size() ? keys[position] : 0;
  return FetchSubkeyFromIndexRootByIndex(keys, position);
}

std::uint32_t file_reg::FetchSubkeyFromIndexRootByIndex(const std::vector<std::uint32_t>& leaves,
                                                         std::uint32_t position) {
  std::vector<std::uint32_t> keys, hints;
  for (std::uint32_t leafCell : leaves) {
    if (leafCell >= Hive::kMaxArea) return 0;
    std::uint16_t leafKind = 0;
    if (!LeafEntries(leafCell, leafKind, keys, hints) || leafKind == Hive::kSigRi) return 0;
    if (position < keys.size()) return keys[position];
    position -= static_cast<std::uint32_t>(keys.size());
  }
  return 0;
}

long file_reg::FindPlaceInIndexRoot(const WString& name, const std::vector<std::uint32_t>& keys) {
  if (keys.empty()) return -1;
  WString last;
  if (!KeyName(keys.back(), last))
    throw Error(COMMON_LOCATION, Hive::kNodeNotFound, TEXT_REG_RAW_ERROR_NODE_NOT_FOUND);
  if (Hive::IsKeyNameGreater(name, last)) return -1;
  std::size_t lo = 0;
  std::size_t n = keys.size() - 1;
  while (n > 0) {
    const std::size_t h = n / 2;
    WString middle;
    if (!KeyName(keys[lo + h], middle))
      throw Error(COMMON_LOCATION, Hive::kNodeNotFound, TEXT_REG_RAW_ERROR_NODE_NOT_FOUND);
    if (Hive::IsKeyNameGreater(name, middle)) {
      lo += h + 1;
      n -= h + 1;
    } else {
      n = h;
    }
  }
  return static_cast<long>(lo);
}

std::uint32_t file_reg::CreateLeafNode(std::uint16_t kind, std::uint32_t count) {
  const bool fast = kind == Hive::kSigLf || kind == Hive::kSigLh;
  std::uint32_t cell = 0;
  if (!m_provider->AllocateCell(file_reg_cpp::kIndexEntries + (fast ? file_reg_cpp::kFastIndexStep : file_reg_cpp::kIndexStep) * count, cell)) return 0;
  return cell;
}

bool file_reg::SetLeafNode(std::uint32_t cell, std::uint16_t kind, const std::vector<std::uint32_t>& keys,
                           const std::vector<std::uint32_t>& hints) {
  const bool fast = kind == Hive::kSigLf || kind == Hive::kSigLh;
  const std::uint32_t step = fast ? file_reg_cpp::kFastIndexStep : file_reg_cpp::kIndexStep;
  Bytes leaf(file_reg_cpp::kIndexEntries + step * keys.size());
  file_reg_cpp::S16(leaf, file_reg_cpp::kSignature, kind);
  file_reg_cpp::S16(leaf, file_reg_cpp::kIndexCount, static_cast<std::uint16_t>(keys.size()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    file_reg_cpp::S32(leaf, static_cast<std::uint32_t>(file_reg_cpp::kIndexEntries + step * i), keys[i]);
    if (fast) file_reg_cpp::S32(leaf, static_cast<std::uint32_t>(file_reg_cpp::kIndexEntries + step * i + file_reg_cpp::kFastIndexHint), hints[i]);
  }
  return m_provider->HiveWrite(cell, leaf.data(), static_cast<std::uint32_t>(leaf.size()));
}

std::uint32_t file_reg::WriteLeaf(std::uint16_t kind, const std::vector<std::uint32_t>& keys,
                                  const std::vector<std::uint32_t>& hints) {
  const std::uint32_t cell = CreateLeafNode(kind, static_cast<std::uint32_t>(keys.size()));
  if (cell == 0 || !SetLeafNode(cell, kind, keys, hints)) return 0;
  return cell;
}

std::uint32_t file_reg::CreateIndexLeafNode(std::uint32_t count) { return CreateLeafNode(Hive::kSigLi, count); }

std::uint32_t file_reg::AddKeyNodeToIndexLeaf(std::uint32_t keyCell, const std::vector<std::uint32_t>& keys,
                                              std::size_t position) {
  std::vector<std::uint32_t> newKeys = keys;
  newKeys.insert(newKeys.begin() + static_cast<long>(std::min(position, keys.size())), keyCell);
  const std::uint32_t cell = CreateIndexLeafNode(static_cast<std::uint32_t>(newKeys.size()));
  if (cell == 0 || !SetLeafNode(cell, Hive::kSigLi, newKeys, std::vector<std::uint32_t>(newKeys.size(), 0))) return 0;
  return cell;
}

void file_reg::InsertEntry(std::uint16_t kind, std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& hints,
                           const WString& name, std::uint32_t keyCell) {
  const long place = FindPlaceInIndexRoot(name, keys);
  const std::size_t at = place < 0 ? keys.size() : static_cast<std::size_t>(place);
  const std::uint32_t hint = kind == Hive::kSigLf ? Hive::Calc2kHash(name)
                             : kind == Hive::kSigLh ? Hive::CalcXpHash(name)
                                                    : 0;
  keys.insert(keys.begin() + static_cast<long>(at), keyCell);
  hints.insert(hints.begin() + static_cast<long>(at), hint);
}

std::vector<std::uint32_t> file_reg::WriteLeaves(std::uint16_t kind, const std::vector<std::uint32_t>& keys,
                                                 const std::vector<std::uint32_t>& hints) {
  // A leaf that outgrows one block is cut in two halves, as Windows does:
  // its count is only 16 bits, and readers expect leaves of block size.
  const std::size_t capacity = kind == Hive::kSigLi ? Hive::kIndexLeafLimit : Hive::kFastLeafLimit;
  std::vector<std::uint32_t> cells;
  if (keys.size() <= capacity) {
    if (const std::uint32_t cell = WriteLeaf(kind, keys, hints)) cells.push_back(cell);
    return cells;
  }
  const auto half = static_cast<long>(keys.size() / 2);
  const std::uint32_t first = WriteLeaf(kind, std::vector<std::uint32_t>(keys.begin(), keys.begin() + half),
                                        std::vector<std::uint32_t>(hints.begin(), hints.begin() + half));
  const std::uint32_t second = first ? WriteLeaf(kind, std::vector<std::uint32_t>(keys.begin() + half, keys.end()),
                                                 std::vector<std::uint32_t>(hints.begin() + half, hints.end()))
                                     : 0;
  if (first == 0 || second == 0) {
    FreeCells({first, second});
    return cells;
  }
  return {first, second};
}

std::uint32_t file_reg::WriteIndexRoot(const std::vector<std::uint32_t>& leaves) {
  if (leaves.empty() || leaves.size() > file_reg_cpp::kLeafLimit) {
    Event(kEventError, Error(COMMON_LOCATION, Hive::kIndexFull, TEXT_REG_ERROR_RAW_INDEX_FULL));
    return 0;
  }
  return WriteLeaf(Hive::kSigRi, leaves, std::vector<std::uint32_t>(leaves.size(), 0));
}

void file_reg::FreeCells(std::initializer_list<std::uint32_t> cells) {
  // Cells made for a change that did not complete: nothing names them.
  for (std::uint32_t cell : cells)
    if (cell != 0) m_provider->MarkCellEmpty(cell);
}

bool file_reg::UpdateParentAfterInsert(const WString& name, std::uint32_t newIndex, bool setIndex) {
  Bytes parent;
  if (!GetKeyNode(m_cell, parent)) return false;
  if (setIndex) file_reg_cpp::S32(parent, file_reg_cpp::kKeyIndex, newIndex);
  file_reg_cpp::S32(parent, file_reg_cpp::kKeySubkeys, file_reg_cpp::L32(parent, file_reg_cpp::kKeySubkeys) + 1);
  file_reg_cpp::S32(parent, file_reg_cpp::kKeyMaxSubkeyName,
      std::max<std::uint32_t>(file_reg_cpp::L32(parent, file_reg_cpp::kKeyMaxSubkeyName), static_cast<std::uint32_t>(2 * name.size())));
  return SetKeyNode(m_cell, parent);
}

bool file_reg::AddKeyNodeToLeaf(const WString& name, std::uint32_t keyCell) {
  Bytes parent;
  if (!GetKeyNode(m_cell, parent)) return false;
  const std::uint32_t indexCell = file_reg_cpp::L32(parent, file_reg_cpp::kKeyIndex);
  std::uint16_t kind = 0;
  std::vector<std::uint32_t> keys, hints;
  const bool haveIndex = file_reg_cpp::L32(parent, file_reg_cpp::kKeySubkeys) != 0 && LeafEntries(indexCell, kind, keys, hints);
  if (haveIndex && kind == Hive::kSigRi) return AddKeyNodeToIndexRoot(name, keyCell);
  if (!haveIndex) {
    kind = m_provider->GetHiveMinorVersion() >= 4 ? Hive::kSigLh : Hive::kSigLf;
    keys.clear();
    hints.clear();
  }
  try {
    InsertEntry(kind, keys, hints, name, keyCell);
  } catch (const Error&) {
    // An unreadable entry: the parent and its index stay.
    return false;
  }
  const std::vector<std::uint32_t> leaves = WriteLeaves(kind, keys, hints);
  if (leaves.empty()) return false;
  // A leaf cut in two gets an index root over its halves.
  const std::uint32_t root = leaves.size() == 1 ? 0 : WriteIndexRoot(leaves);
  if (leaves.size() > 1 && root == 0) {
    FreeCells({leaves[0], leaves[1]});
    return false;
  }
  if (!UpdateParentAfterInsert(name, root ? root : leaves[0], true)) {
    FreeCells({root, leaves[0], leaves.size() > 1 ? leaves[1] : 0});
    return false;
  }
  if (haveIndex) m_provider->MarkCellEmpty(indexCell);
  return true;
}

bool file_reg::AddKeyNodeToIndexRoot(const WString& name, std::uint32_t keyCell) {
  Bytes parent;
  if (!GetKeyNode(m_cell, parent)) return false;
  const std::uint32_t rootCell = file_reg_cpp::L32(parent, file_reg_cpp::kKeyIndex);
  std::uint16_t rootKind = 0;
  std::vector<std::uint32_t> entries, unused;
  if (!LeafEntries(rootCell, rootKind, entries, unused) || rootKind != Hive::kSigRi || entries.empty()) return false;
  std::uint16_t kind = 0;
  std::vector<std::uint32_t> keys, hints;
  std::size_t target = entries.size();
  try {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i] >= Hive::kMaxArea) return false;
      if (!LeafEntries(entries[i], kind, keys, hints) || kind == Hive::kSigRi) return false;
      if (FindPlaceInIndexRoot(name, keys) != -1) {
        target = i;
        break;
      }
    }
    if (target == entries.size()) {
      target = entries.size() - 1;
      if (!LeafEntries(entries[target], kind, keys, hints)) return false;
    }
    InsertEntry(kind, keys, hints, name, keyCell);
  } catch (const Error&) {
    return false;
  }
  const std::uint32_t oldLeaf = entries[target];
  const std::vector<std::uint32_t> leaves = WriteLeaves(kind, keys, hints);
  if (leaves.empty()) return false;
  entries[target] = leaves[0];
  if (leaves.size() == 1) {
    // The root keeps its cell: one entry changes.
    if (!SetLeafNode(rootCell, Hive::kSigRi, entries, std::vector<std::uint32_t>(entries.size(), 0))) {
      FreeCells({leaves[0]});
      return false;
    }
    m_provider->MarkCellEmpty(oldLeaf);
    return UpdateParentAfterInsert(name, 0, false);
  }
  // The leaf was cut in two: the root grows by one entry, into a new cell.
  entries.insert(entries.begin() + static_cast<long>(target) + 1, leaves[1]);
  const std::uint32_t root = WriteIndexRoot(entries);
  if (root == 0 || !UpdateParentAfterInsert(name, root, true)) {
    FreeCells({root, leaves[0], leaves[1]});
    return false;
  }
  m_provider->MarkCellEmpty(oldLeaf);
  m_provider->MarkCellEmpty(rootCell);
  return true;
}

unsigned char* file_reg::CreateKeyNode(const WString& name, std::uint32_t& cell) {
  cell = 0;
  Bytes parent;
  if (name.empty() || name.size() > 255 || !GetKeyNode(m_cell, parent)) return nullptr;
  const bool oneByte = file_reg_cpp::OneByteForm(name);
  const Bytes stored = file_reg_cpp::StoredName(name, oneByte);
  const std::uint32_t nameLength = static_cast<std::uint32_t>(stored.size());
  Bytes node(Hive::kKeyFixed + nameLength + (oneByte ? 1 : 2), 0);
  file_reg_cpp::S16(node, file_reg_cpp::kSignature, Hive::kSigNk);
  file_reg_cpp::S16(node, file_reg_cpp::kKeyFlags, oneByte ? file_reg_cpp::kKeyCompressedName : 0);
  StoreLE64(node.data() + file_reg_cpp::kKeyTime, LoadLE64(parent.data() + file_reg_cpp::kKeyTime) + 256);
  file_reg_cpp::S32(node, file_reg_cpp::kKeyParent, m_cell);
  file_reg_cpp::S32(node, file_reg_cpp::kKeyIndex, Hive::kNoCell);
  file_reg_cpp::S32(node, file_reg_cpp::kKeyVolatileIndex, Hive::kNoCell);
  file_reg_cpp::S32(node, file_reg_cpp::kKeyValueList, Hive::kNoCell);
  file_reg_cpp::S32(node, file_reg_cpp::kKeySecurity, file_reg_cpp::L32(parent, file_reg_cpp::kKeySecurity));
  file_reg_cpp::S32(node, file_reg_cpp::kKeyClass, Hive::kNoCell);
  file_reg_cpp::S16(node, file_reg_cpp::kKeyNameLength, static_cast<std::uint16_t>(nameLength));
  std::copy(stored.begin(), stored.end(), node.begin() + Hive::kKeyFixed);
  unsigned char* data = m_provider->AllocateCell(static_cast<std::uint32_t>(node.size()), cell);
  if (!data) return nullptr;
  std::memcpy(data, node.data(), node.size());
  Bytes security;
  const std::uint32_t securityCell = file_reg_cpp::L32(parent, file_reg_cpp::kKeySecurity);
  if (GetSecurityNode(securityCell, security)) {
    file_reg_cpp::S32(security, file_reg_cpp::kSecurityReferences, file_reg_cpp::L32(security, file_reg_cpp::kSecurityReferences) + 1);
    SetSecurityNode(securityCell, security);
  }
  return data;
}

std::uint32_t file_reg::CopySecurityNode(std::uint32_t cell) {
  Bytes security;
  if (!GetSecurityNode(cell, security)) return 0;
  const std::uint32_t length = file_reg_cpp::kSecurityFixed + file_reg_cpp::L32(security, file_reg_cpp::kSecurityLength);
  std::uint32_t copy = 0;
  unsigned char* data = m_provider->AllocateCell(length, copy);
  if (!data) return Hive::kNoCell;
  std::memcpy(data, security.data(), length);
  file_reg_cpp::S32(security, file_reg_cpp::kSecurityNext, copy);
  SetSecurityNode(cell, security);
  StoreLE32(data + file_reg_cpp::kSecurityPrevious, cell);
  StoreLE32(data + file_reg_cpp::kSecurityReferences, 1);
  return copy;
}

// ---------------------------------------------------------------------------
// Keys.

std::shared_ptr<file_reg> file_reg::OpenKeyIOWorker(const WString& path, bool create) {
  WString rest = path;
  if (!rest.empty() && rest.back() == u'\\') rest.pop_back();
  if (rest.empty()) return nullptr;
  std::uint32_t current = m_cell;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find(u'\\', start);
    const WString part = rest.substr(start, end == WString::npos ? WString::npos : end - start);
    if (part.empty()) return nullptr;
    Bytes node;
    if (!GetKeyNode(current, node)) return nullptr;
    std::uint32_t found = file_reg_cpp::L32(node, file_reg_cpp::kKeySubkeys) ? RetrieveKeyNodeFromLeaf(file_reg_cpp::L32(node, file_reg_cpp::kKeyIndex), part) : 0;
    if (found == 0) {
      if (!create) return nullptr;
      file_reg parent(m_provider, current);
      if (!parent.CreateKeyNode(part, found) || !parent.AddKeyNodeToLeaf(part, found)) return nullptr;
    }
    current = found;
    if (end == WString::npos) break;
    start = end + 1;
  }
  return std::make_shared<file_reg>(m_provider, current);
}

std::shared_ptr<file_reg> file_reg::OpenExistingKeyIOWorker(const WString& path) { return OpenKeyIOWorker(path, false); }
std::shared_ptr<file_reg> file_reg::OpenNewKeyIOWorker(const WString& path) { return OpenKeyIOWorker(path, true); }

std::shared_ptr<ri_reg> file_reg::OpenKeyI(const WString& path) { return OpenExistingKeyIOWorker(path); }
std::shared_ptr<rio_reg> file_reg::OpenKeyIO(const WString& path) { return OpenNewKeyIOWorker(path); }
std::shared_ptr<ro_reg> file_reg::OpenKeyO(const WString& path) { return OpenNewKeyIOWorker(path); }

Error file_reg::Flush() { return m_provider->FlushBins(); }

WString file_reg::GetKeyName() {
  WString name;
  KeyName(m_cell, name);
  return name;
}

// The counts are those of the key cell, but never more than its index or
// value list holds: a damaged count cannot make a caller walk 2^32 entries.
unsigned int file_reg::GetSubkeyCount() {
  Bytes node;
  if (!GetKeyNode(m_cell, node) || file_reg_cpp::L32(node, file_reg_cpp::kKeySubkeys) == 0) return 0;
  std::uint16_t kind = 0;
  std::vector<std::uint32_t> keys, hints;
  if (!LeafEntries(file_reg_cpp::L32(node, file_reg_cpp::kKeyIndex), kind, keys, hints)) return 0;
  std::uint64_t entries = keys.size();
  if (kind == Hive::kSigRi) {
    entries = 0;
    const std::vector<std::uint32_t> leaves = keys;
    for (std::uint32_t leaf : leaves) {
      std::uint16_t leafKind = 0;
      if (leaf >= Hive::kMaxArea || !LeafEntries(leaf, leafKind, keys, hints) || leafKind == Hive::kSigRi) break;
      entries += keys.size();
    }
  }
  return static_cast<unsigned int>(std::min<std::uint64_t>(file_reg_cpp::L32(node, file_reg_cpp::kKeySubkeys), entries));
}

unsigned int file_reg::GetValueCount() {
  Bytes node;
  if (!GetKeyNode(m_cell, node) || file_reg_cpp::L32(node, file_reg_cpp::kKeyValues) == 0) return 0;
  std::uint32_t listLength = 0;
  if (!file_reg_cpp::ValidIndex(file_reg_cpp::L32(node, file_reg_cpp::kKeyValueList)) || !m_provider->CellDataLength(file_reg_cpp::L32(node, file_reg_cpp::kKeyValueList), listLength))
    return 0;
  return std::min<std::uint32_t>(file_reg_cpp::L32(node, file_reg_cpp::kKeyValues), listLength / 4);
}

WString file_reg::GetSubkeyByIndex(unsigned int index) {
  Bytes node;
  if (!GetKeyNode(m_cell, node) || index >= file_reg_cpp::L32(node, file_reg_cpp::kKeySubkeys)) return WString();
  WString name;
  KeyName(FetchSubkeyFromLeafByIndex(file_reg_cpp::L32(node, file_reg_cpp::kKeyIndex), index), name);
  return name;
}

void file_reg::FreeKeyCells(std::uint32_t keyCell, const Bytes& key) {
  // A deleted key takes its values, their data and its lists along; the
  // security cell it shared loses one reference (it stays, as other keys may
  // still name it).
  const std::uint32_t count = file_reg_cpp::L32(key, file_reg_cpp::kKeyValues);
  Bytes list;
  if (count != 0 && file_reg_cpp::ValidIndex(file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList)) && m_provider->ReadCell(file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList), list)) {
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, static_cast<std::uint32_t>(list.size() / 4)); ++i) {
      Bytes value;
      if (!GetKeyValue(file_reg_cpp::L32(list, 4 * i), value)) continue;
      FreeValueData(value);
      m_provider->MarkCellEmpty(file_reg_cpp::L32(list, 4 * i));
    }
    m_provider->MarkCellEmpty(file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList));
  }
  if (file_reg_cpp::ValidIndex(file_reg_cpp::L32(key, file_reg_cpp::kKeyClass))) m_provider->MarkCellEmpty(file_reg_cpp::L32(key, file_reg_cpp::kKeyClass));
  Bytes security;
  const std::uint32_t securityCell = file_reg_cpp::L32(key, file_reg_cpp::kKeySecurity);
  if (GetSecurityNode(securityCell, security) && file_reg_cpp::L32(security, file_reg_cpp::kSecurityReferences) > 1) {
    file_reg_cpp::S32(security, file_reg_cpp::kSecurityReferences, file_reg_cpp::L32(security, file_reg_cpp::kSecurityReferences) - 1);
    SetSecurityNode(securityCell, security);
  }
  m_provider->MarkCellEmpty(keyCell);
}

bool file_reg::DeleteKey(const WString& name) {
  Bytes parent;
  if (!GetKeyNode(m_cell, parent) || file_reg_cpp::L32(parent, file_reg_cpp::kKeySubkeys) == 0) return false;
  const std::uint32_t indexCell = file_reg_cpp::L32(parent, file_reg_cpp::kKeyIndex);
  std::uint16_t kind = 0;
  std::vector<std::uint32_t> top, topHints;
  if (!LeafEntries(indexCell, kind, top, topHints)) return false;
  // The leaves to search: the index itself, or the leaves of its root.
  const bool rooted = kind == Hive::kSigRi;
  std::vector<std::uint32_t> leaves;
  if (rooted) {
    leaves = top;
  } else {
    leaves.push_back(indexCell);
  }
  for (std::size_t l = 0; l < leaves.size(); ++l) {
    std::uint16_t leafKind = 0;
    std::vector<std::uint32_t> keys, hints;
    if (leaves[l] >= Hive::kMaxArea || !LeafEntries(leaves[l], leafKind, keys, hints) || leafKind == Hive::kSigRi)
      return false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      Bytes node;
      if (!GetKeyNode(keys[i], node) || !NameMatches(node, name, false)) continue;
      if (file_reg_cpp::L32(node, file_reg_cpp::kKeySubkeys) != 0) return false;
      const std::uint32_t keyCell = keys[i];
      keys.erase(keys.begin() + static_cast<long>(i));
      hints.erase(hints.begin() + static_cast<long>(i));
      std::vector<std::uint32_t> entries = top;
      std::uint32_t freedLeaf = 0, freedRoot = 0;
      std::uint32_t newIndex = indexCell;
      if (keys.empty() && !rooted) {
        // The last subkey: the key keeps no empty leaf.
        freedLeaf = leaves[l];
        newIndex = Hive::kNoCell;
      } else if (keys.empty()) {
        // An emptied leaf leaves its root; an emptied root leaves the key.
        entries.erase(entries.begin() + static_cast<long>(l));
        freedLeaf = leaves[l];
        if (entries.empty()) {
          freedRoot = indexCell;
          newIndex = Hive::kNoCell;
        } else if (!SetLeafNode(indexCell, Hive::kSigRi, entries, std::vector<std::uint32_t>(entries.size(), 0))) {
          return false;
        }
      } else if (!SetLeafNode(leaves[l], leafKind, keys, hints)) {
        return false;
      }
      file_reg_cpp::S32(parent, file_reg_cpp::kKeySubkeys, file_reg_cpp::L32(parent, file_reg_cpp::kKeySubkeys) - 1);
      file_reg_cpp::S32(parent, file_reg_cpp::kKeyIndex, newIndex);
      if (!SetKeyNode(m_cell, parent)) return false;
      FreeCells({freedLeaf, freedRoot});
      FreeKeyCells(keyCell, node);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Values.

std::uint32_t file_reg::RetrieveValueFromKeyNode(const Bytes& key, const WString& name, Bytes* value,
                                                 std::uint32_t* position) {
  std::uint32_t count = file_reg_cpp::L32(key, file_reg_cpp::kKeyValues);
  if (count == 0) return 0;
  Bytes list;
  if (!file_reg_cpp::ValidIndex(file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList)) || !m_provider->ReadCell(file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList), list)) return 0;
  // As GetValueCount: no more entries than the list holds.
  count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(list.size() / 4));
  for (std::uint32_t i = 0; i < count; ++i) {
    Bytes node;
    const std::uint32_t cell = file_reg_cpp::L32(list, 4 * i);
    if (GetKeyValue(cell, node) && NameMatches(node, name, true)) {
      if (value) *value = std::move(node);
      if (position) *position = i;
      return cell;
    }
  }
  return 0;
}

bool file_reg::ReadValueData(const Bytes& value, Bytes& data) {
  data.clear();
  std::uint32_t length = file_reg_cpp::L32(value, file_reg_cpp::kValueLength);
  if (length & file_reg_cpp::kInline) {
    length &= ~file_reg_cpp::kInline;
    if (length > 4) return false;
    data.assign(value.begin() + file_reg_cpp::kValueData, value.begin() + file_reg_cpp::kValueData + length);
    return true;
  }
  if (length == 0) return true;
  Bytes cell;
  if (!file_reg_cpp::ValidIndex(file_reg_cpp::L32(value, file_reg_cpp::kValueData)) || !m_provider->ReadCell(file_reg_cpp::L32(value, file_reg_cpp::kValueData), cell)) return false;
  if (m_provider->GetHiveMinorVersion() >= 4 && length > Hive::kBigDataSegment && cell.size() >= 8 &&
      file_reg_cpp::L16(cell, file_reg_cpp::kSignature) == Hive::kSigDb) {
    // Big data: a list of segment cells, each holding up to one segment.
    const std::uint32_t segments = file_reg_cpp::L16(cell, 2);
    Bytes list;
    if (static_cast<std::uint64_t>(segments) * Hive::kBigDataSegment < length || !file_reg_cpp::ValidIndex(file_reg_cpp::L32(cell, 4)) ||
        !m_provider->ReadCell(file_reg_cpp::L32(cell, 4), list) || segments > list.size() / 4)
      return false;
    data.reserve(length);
    for (std::uint32_t i = 0; i < segments && data.size() < length; ++i) {
      Bytes segment;
      if (!file_reg_cpp::ValidIndex(file_reg_cpp::L32(list, 4 * i)) || !m_provider->ReadCell(file_reg_cpp::L32(list, 4 * i), segment)) return false;
      const std::size_t take = std::min<std::size_t>(length - data.size(), Hive::kBigDataSegment);
      if (segment.size() < take) return false;
      data.insert(data.end(), segment.begin(), segment.begin() + static_cast<long>(take));
    }
    return data.size() == length;
  }
  if (length > cell.size()) return false;
  cell.resize(length);
  data = std::move(cell);
  return true;
}

bool file_reg::ReadBinaryEntry(const WString& name, void* buffer, unsigned int& length) {
  unsigned int type = 0;
  return ReadBinaryEntry(name, buffer, length, type);
}

bool file_reg::ReadBinaryEntry(const WString& name, void* buffer, unsigned int& length, unsigned int& type) {
  const unsigned int room = length;
  length = 0;
  type = 0;
  Bytes key, value;
  if (!GetKeyNode(m_cell, key) || !RetrieveValueFromKeyNode(key, name, &value, nullptr)) return false;
  type = file_reg_cpp::L32(value, file_reg_cpp::kValueType);
  length = file_reg_cpp::L32(value, file_reg_cpp::kValueLength) & ~file_reg_cpp::kInline;
  if (room < length) return false;
  Bytes data;
  if (!ReadValueData(value, data)) return false;
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return true;
}

WString file_reg::ReadStringEntry(const WString& name, const WString& fallback) {
  unsigned int length = 0;
  unsigned int type = 0;
  ReadBinaryEntry(name, nullptr, length, type);
  if (type != file_reg_cpp::kRegSz) return fallback;
  Bytes key, value, data;
  if (!GetKeyNode(m_cell, key) || !RetrieveValueFromKeyNode(key, name, &value, nullptr) || !ReadValueData(value, data))
    return fallback;
  WString text;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const unsigned short unit = LoadLE16(data.data() + i);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

int file_reg::ReadIntEntry(const WString& name, int fallback) {
  unsigned char bytes[4];
  unsigned int length = 4;
  if (!ReadBinaryEntry(name, bytes, length) || length != 4) return fallback;
  return static_cast<int>(LoadLE32(bytes));
}

std::uint32_t file_reg::FetchValueFromKeyNodeByIndex(const Bytes& key, std::uint32_t position) {
  Bytes list;
  if (position >= file_reg_cpp::L32(key, file_reg_cpp::kKeyValues)) return 0;
  if (!file_reg_cpp::ValidIndex(file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList)) || !m_provider->ReadCell(file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList), list) ||
      position >= list.size() / 4)
    return 0;
  return file_reg_cpp::L32(list, 4 * position);
}

WString file_reg::GetValueByIndex(unsigned int index) {
  Bytes key, value;
  if (!GetKeyNode(m_cell, key) || !GetKeyValue(FetchValueFromKeyNodeByIndex(key, index), value)) return WString();
  return ExtractName(value);
}

std::uint32_t file_reg::GetValueIndex(const WString& name) {
  Bytes key;
  std::uint32_t position = Hive::kNoCell;
  if (!GetKeyNode(m_cell, key) || !RetrieveValueFromKeyNode(key, name, nullptr, &position)) return Hive::kNoCell;
  return position;
}

std::unique_ptr<unsigned char[]> file_reg::ReadBinaryEntryByIndex(std::uint32_t index, unsigned int& length,
                                                                  unsigned int& type) {
  length = 0;
  type = 0;
  Bytes key, value, data;
  if (!GetKeyNode(m_cell, key) || !GetKeyValue(FetchValueFromKeyNodeByIndex(key, index), value) ||
      !ReadValueData(value, data))
    return nullptr;
  auto out = std::make_unique<unsigned char[]>(data.size() + 8);
  std::memset(out.get(), 0, data.size() + 8);
  if (!data.empty()) std::memcpy(out.get(), data.data(), data.size());
  length = static_cast<unsigned int>(data.size());
  type = file_reg_cpp::L32(value, file_reg_cpp::kValueType);
  return out;
}

bool file_reg::WriteBinaryEntry(const WString& name, const void* data, unsigned int length) {
  return WriteBinaryEntry(name, data, length, file_reg_cpp::kRegBinary);
}

bool file_reg::WriteBinaryEntry(const WString& name, const void* data, unsigned int length, unsigned int type) {
  if (length > 0 && !data) return false;
  if (m_provider->IsReadOnly()) return false;
  if (length >= file_reg_cpp::kInline) return false;
  Bytes key, value;
  if (!GetKeyNode(m_cell, key)) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (const std::uint32_t cell = RetrieveValueFromKeyNode(key, name, &value, nullptr))
    return WriteExistingBinaryEntry(cell, value, bytes, length, type);
  return WriteNewBinaryEntry(name, bytes, length, type);
}

bool file_reg::WriteStringEntry(const WString& name, const WString& text, bool expandable) {
  Bytes data((text.size() + 1) * 2, 0);
  for (std::size_t i = 0; i < text.size(); ++i) StoreLE16(data.data() + 2 * i, text[i]);
  return WriteBinaryEntry(name, data.data(), static_cast<unsigned int>(data.size()),
                          expandable ? file_reg_cpp::kRegExpandSz : file_reg_cpp::kRegSz);
}

bool file_reg::WriteIntEntry(const WString& name, int value) {
  unsigned char data[4];
  StoreLE32(data, static_cast<std::uint32_t>(value));
  return WriteBinaryEntry(name, data, 4, file_reg_cpp::kRegDword);
}

bool file_reg::WriteNewBinaryEntry(const WString& name, const unsigned char* data, std::uint32_t length,
                                   std::uint32_t type) {
  const std::uint32_t valueCell = CreateKeyValue(name, data, length, type);
  return valueCell != 0 && AddValueToKeyNode(name, length, valueCell);
}

std::uint32_t file_reg::CreateKeyValue(const WString& name, const unsigned char* data, std::uint32_t length,
                                       std::uint32_t type) {
  if (name.size() > 16383) return 0;
  const bool oneByte = file_reg_cpp::OneByteForm(name);
  const Bytes stored = file_reg_cpp::StoredName(name, oneByte);
  Bytes value(Hive::kValueFixed + stored.size() + (oneByte ? 1 : 2), 0);
  file_reg_cpp::S16(value, file_reg_cpp::kSignature, Hive::kSigVk);
  file_reg_cpp::S16(value, file_reg_cpp::kValueNameLength, static_cast<std::uint16_t>(stored.size()));
  file_reg_cpp::S32(value, file_reg_cpp::kValueLength, length <= 4 ? (length | file_reg_cpp::kInline) : length);
  file_reg_cpp::S32(value, file_reg_cpp::kValueType, type);
  file_reg_cpp::S16(value, file_reg_cpp::kValueFlags, oneByte ? 1 : 0);
  std::copy(stored.begin(), stored.end(), value.begin() + Hive::kValueFixed);
  if (length <= 4) {
    if (length) std::memcpy(value.data() + file_reg_cpp::kValueData, data, length);
  } else {
    const std::uint32_t dataCell = WriteData(data, length);
    if (dataCell == 0) return 0;
    file_reg_cpp::S32(value, file_reg_cpp::kValueData, dataCell);
  }
  std::uint32_t valueCell = 0;
  unsigned char* at = m_provider->AllocateCell(static_cast<std::uint32_t>(value.size()), valueCell);
  if (!at) {
    FreeValueData(value);
    return 0;
  }
  std::memcpy(at, value.data(), value.size());
  return valueCell;
}

bool file_reg::AddValueToKeyNode(const WString& name, std::uint32_t length, std::uint32_t valueCell) {
  Bytes key;
  if (!GetKeyNode(m_cell, key)) return false;
  std::uint32_t count = file_reg_cpp::L32(key, file_reg_cpp::kKeyValues);
  const std::uint32_t oldList = file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList);
  Bytes list;
  if (count == 0 && oldList != Hive::kNoCell) {
    Event(kEventError, Hive::kModule, 0, "Keynode with invalid value list found.");
  } else if (count != 0) {
    if (!file_reg_cpp::ValidIndex(oldList) || !m_provider->ReadCell(oldList, list) || count > list.size() / 4) return false;
    list.resize(4 * static_cast<std::size_t>(count));
  }
  if (count >= 0x10000000) return false;
  list.resize(4 * static_cast<std::size_t>(count) + 4);
  file_reg_cpp::S32(list, 4 * count, valueCell);
  std::uint32_t newList = 0;
  unsigned char* at = m_provider->AllocateCell(static_cast<std::uint32_t>(list.size()), newList);
  if (!at) return false;
  std::memcpy(at, list.data(), list.size());
  file_reg_cpp::S32(key, file_reg_cpp::kKeyValueList, newList);
  file_reg_cpp::S32(key, file_reg_cpp::kKeyValues, count + 1);
  file_reg_cpp::S32(key, file_reg_cpp::kKeyMaxValueName,
      std::max<std::uint32_t>(file_reg_cpp::L32(key, file_reg_cpp::kKeyMaxValueName), static_cast<std::uint32_t>(2 * name.size())));
  file_reg_cpp::S32(key, file_reg_cpp::kKeyMaxValueData, std::max<std::uint32_t>(file_reg_cpp::L32(key, file_reg_cpp::kKeyMaxValueData), length));
  if (!SetKeyNode(m_cell, key)) return false;
  if (count != 0) m_provider->MarkCellEmpty(oldList);
  return true;
}

bool file_reg::IsBigData(std::uint32_t length) const {
  return m_provider->GetHiveMinorVersion() >= 4 && length > Hive::kBigDataSegment;
}

std::uint32_t file_reg::WriteData(const unsigned char* data, std::uint32_t length) {
  if (!IsBigData(length)) {
    std::uint32_t cell = 0;
    unsigned char* at = m_provider->AllocateCell(length, cell);
    if (!at) return 0;
    std::memcpy(at, data, length);
    return cell;
  }
  // Hives of minor version 4 on keep longer data in segments of 16,344
  // bytes, listed by a big-data cell: Windows takes the data cell of any
  // longer value in such a hive for a big-data cell.
  const std::uint32_t segments = (length + Hive::kBigDataSegment - 1) / Hive::kBigDataSegment;
  if (segments > file_reg_cpp::kLeafLimit) return 0;
  std::vector<std::uint32_t> cells;
  cells.reserve(segments + 2);
  Bytes list(4 * static_cast<std::size_t>(segments));
  bool written = true;
  for (std::uint32_t i = 0; i < segments && written; ++i) {
    const std::uint32_t offset = i * Hive::kBigDataSegment;
    const std::uint32_t take = std::min(Hive::kBigDataSegment, length - offset);
    std::uint32_t cell = 0;
    unsigned char* at = m_provider->AllocateCell(take, cell);
    written = at != nullptr;
    if (!written) break;
    std::memcpy(at, data + offset, take);
    cells.push_back(cell);
    file_reg_cpp::S32(list, 4 * i, cell);
  }
  std::uint32_t listCell = 0, bigCell = 0;
  unsigned char* listAt = written ? m_provider->AllocateCell(static_cast<std::uint32_t>(list.size()), listCell) : nullptr;
  if (listAt) {
    std::memcpy(listAt, list.data(), list.size());
    cells.push_back(listCell);
  }
  unsigned char* bigAt = listAt ? m_provider->AllocateCell(8, bigCell) : nullptr;
  if (!bigAt) {
    for (std::uint32_t cell : cells) m_provider->MarkCellEmpty(cell);
    return 0;
  }
  StoreLE16(bigAt + file_reg_cpp::kSignature, Hive::kSigDb);
  StoreLE16(bigAt + 2, static_cast<std::uint16_t>(segments));
  StoreLE32(bigAt + 4, listCell);
  return bigCell;
}

void file_reg::FreeValueData(const Bytes& value) {
  const std::uint32_t stored = file_reg_cpp::L32(value, file_reg_cpp::kValueLength);
  const std::uint32_t cell = file_reg_cpp::L32(value, file_reg_cpp::kValueData);
  if ((stored & file_reg_cpp::kInline) != 0 || stored == 0 || !file_reg_cpp::ValidIndex(cell)) return;
  Bytes big, list;
  if (IsBigData(stored) && m_provider->ReadCell(cell, big) && big.size() >= 8 && file_reg_cpp::L16(big, file_reg_cpp::kSignature) == Hive::kSigDb) {
    if (file_reg_cpp::ValidIndex(file_reg_cpp::L32(big, 4)) && m_provider->ReadCell(file_reg_cpp::L32(big, 4), list)) {
      const std::uint32_t segments = std::min<std::uint32_t>(file_reg_cpp::L16(big, 2), static_cast<std::uint32_t>(list.size() / 4));
      for (std::uint32_t i = 0; i < segments; ++i)
        if (file_reg_cpp::ValidIndex(file_reg_cpp::L32(list, 4 * i))) m_provider->MarkCellEmpty(file_reg_cpp::L32(list, 4 * i));
      m_provider->MarkCellEmpty(file_reg_cpp::L32(big, 4));
    }
  }
  m_provider->MarkCellEmpty(cell);
}

bool file_reg::WriteExistingBinaryEntry(std::uint32_t valueCell, Bytes& value, const unsigned char* data,
                                        std::uint32_t length, std::uint32_t type) {
  const Bytes old = value;
  const std::uint32_t stored = file_reg_cpp::L32(value, file_reg_cpp::kValueLength);
  const bool inlineOld = (stored & file_reg_cpp::kInline) != 0;
  const std::uint32_t oldLength = stored & ~file_reg_cpp::kInline;
  const std::uint32_t oldCell = file_reg_cpp::L32(value, file_reg_cpp::kValueData);
  // Only plain data is rewritten in place; big data is written afresh.
  std::uint32_t oldRoom = 0;
  const bool plainOld = !inlineOld && oldLength > 0 && !IsBigData(oldLength) && m_provider->CellDataLength(oldCell, oldRoom);
  std::uint32_t newCell = 0;
  if (length > 4 && plainOld && !IsBigData(length) && length <= oldLength && length <= oldRoom) {
    if (!m_provider->HiveWrite(oldCell, data, length)) return false;
    file_reg_cpp::S32(value, file_reg_cpp::kValueLength, length);
  } else if (length > 4) {
    newCell = WriteData(data, length);
    if (newCell == 0) return false;
    file_reg_cpp::S32(value, file_reg_cpp::kValueLength, length);
    file_reg_cpp::S32(value, file_reg_cpp::kValueData, newCell);
  } else {
    file_reg_cpp::S32(value, file_reg_cpp::kValueLength, length | file_reg_cpp::kInline);
    file_reg_cpp::S32(value, file_reg_cpp::kValueData, 0);
    if (length) std::memcpy(value.data() + file_reg_cpp::kValueData, data, length);
  }
  file_reg_cpp::S32(value, file_reg_cpp::kValueType, type);
  if (!SetKeyValue(valueCell, value)) {
    if (newCell != 0) FreeValueData(value);
    value = old;
    return false;
  }
  // The old data is freed once nothing names it any more.
  if (newCell != 0 || length <= 4) FreeValueData(old);
  return true;
}

bool file_reg::DeleteEntry(const WString& name) {
  Bytes key, value;
  std::uint32_t position = 0;
  if (!GetKeyNode(m_cell, key)) return false;
  const std::uint32_t cell = RetrieveValueFromKeyNode(key, name, &value, &position);
  if (cell == 0) return false;
  const std::uint32_t count = file_reg_cpp::L32(key, file_reg_cpp::kKeyValues);
  const std::uint32_t listCell = file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList);
  Bytes list;
  if (!m_provider->ReadCell(listCell, list) || count > list.size() / 4) return false;
  std::memmove(list.data() + 4 * position, list.data() + 4 * (position + 1), 4 * (count - position - 1));
  if (count > 1 && !m_provider->HiveWrite(listCell, list.data(), 4 * (count - 1))) return false;
  file_reg_cpp::S32(key, file_reg_cpp::kKeyValues, count - 1);
  if (!SetKeyNode(m_cell, key)) return false;
  FreeValueData(value);
  m_provider->MarkCellEmpty(cell);
  return true;
}

// ---------------------------------------------------------------------------
// The check.

namespace file_reg_cpp { namespace {
using Hive::kSignatureHbin;
using Hive::kSignatureRegf;
// The part of a key cell the check writes back.
constexpr std::uint32_t kCheckedKeyBytes = 80;
} }  // namespace file_reg_cpp

int file_reg::CheckRegistry(RegistryErrorStatistics* statistics) {
  RegistryErrorStatistics local;
  RegistryErrorStatistics& s = statistics ? *statistics : local;
  s = RegistryErrorStatistics();
  // The walk reads and writes the file itself: what is still cached goes
  // first, and a hive that cannot take it is only examined.
  const Error flushed = m_provider->FlushBins();
  if (flushed.Failed()) Event(kEventWarning, flushed);
  m_checkMayWrite = !m_provider->IsReadOnly() && flushed.IsSuccess() && !m_provider->HasPending();
  const std::uint64_t size = m_provider->GetHiveSize();
  int problems = 0;
  // Every step moves on by at least one block, so the walk ends.
  for (std::uint64_t position = 0; position < size;) {
    unsigned char block[Hive::kBlock];
    if (!m_provider->RawRead(position, block, sizeof block)) {
      Event(kEventWarning, m_provider->LastError());
      ++problems;
      position += Hive::kBlock;
      continue;
    }
    const std::uint32_t signature = LoadLE32(block);
    if (signature == file_reg_cpp::kSignatureRegf) {
      position += Hive::kBlock;
      continue;
    }
    if (signature != file_reg_cpp::kSignatureHbin) {
      s.flags |= Hive::kCheckStrayBlock;
      ++problems;
      position += Hive::kBlock;
      continue;
    }
    const bool misplaced = position < Hive::kBlock || LoadLE32(block + 4) != position - Hive::kBlock;
    if (misplaced) {
      s.flags |= Hive::kCheckBinOffset;
      ++problems;
    }
    const std::uint32_t binSize = LoadLE32(block + 8);
    if (binSize == 0 || binSize % Hive::kBlock != 0) {
      // No size to move on by: the block is skipped, its cells unexamined.
      s.flags |= Hive::kCheckStrayBlock;
      ++problems;
      position += Hive::kBlock;
      continue;
    }
    if (misplaced && position >= Hive::kBlock) MendBinOffset(s, position);
    // Cells past the hive's end are not the hive's: only the part inside it
    // is examined.
    const std::uint64_t inside = std::min<std::uint64_t>(binSize, size - position);
    problems += CheckHbinBlock(s, position, static_cast<std::uint32_t>(inside));
    position += binSize;
    if (position > size) {
      s.flags |= Hive::kCheckBinPastEnd;
      ++problems;
      break;
    }
  }
  m_checkMayWrite = false;
  return problems;
}

void file_reg::MendBinOffset(RegistryErrorStatistics& s, std::uint64_t position) {
  // A bin whose header names another place fails every later open, though
  // its cells may be sound: the walk found it where it lies, so that is what
  // its header gets.
  if (!m_checkMayWrite) return;
  unsigned char field[4];
  StoreLE32(field, static_cast<std::uint32_t>(position - Hive::kBlock));
  Error error;
  if (!m_provider->RawWrite(position + offsetof(Hive::HBIN, offset), field, sizeof field, error)) {
    Event(kEventWarning, error);
    m_checkMayWrite = false;
    return;
  }
  ++s.binOffsetResets;
}

int file_reg::CheckHbinBlock(RegistryErrorStatistics& s, std::uint64_t offset, std::uint32_t size) {
  Bytes bin(size);
  if (size < Hive::kBinHeader || !m_provider->RawRead(offset, bin.data(), size)) {
    // Nothing of a bin that did not read whole is judged or written.
    Event(kEventWarning, m_provider->LastError());
    return 1;
  }
  int problems = 0;
  for (std::uint32_t at = Hive::kBinHeader; at < size;) {
    if (size - at < 4) {
      s.flags |= Hive::kCheckCellPastBin;
      return problems + 1;
    }
    const std::int32_t stored = static_cast<std::int32_t>(LoadLE32(bin.data() + at));
    const std::uint64_t whole = stored < 0 ? -static_cast<std::int64_t>(stored) : stored;
    if (whole < 8 || whole > size - at) {
      // A size of 0 (or less than a cell) would never move on; one past the
      // bin leaves nothing behind it to trust.
      s.flags |= Hive::kCheckCellPastBin;
      return problems + 1;
    }
    // Free cells hold leftovers: only cells in use are judged and mended.
    if (stored < 0 && whole - 4 >= Hive::kKeyFixed && file_reg_cpp::L16(bin, at + 4) == Hive::kSigNk) {
      const std::uint32_t length = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole - 4, file_reg_cpp::kCheckedKeyBytes));
      Bytes key(bin.begin() + at + 4, bin.begin() + at + 4 + length);
      problems += CheckKeyNode(s, offset + at + 4, key);
    }
    at += static_cast<std::uint32_t>(whole);
  }
  return problems;
}

int file_reg::CheckKeyNode(RegistryErrorStatistics& s, std::uint64_t offset, Bytes& key) {
  if (key.size() < Hive::kKeyFixed) return 0;
  const std::uint64_t size = m_provider->GetHiveSize();
  bool changed = false;
  int result = 0;
  if (file_reg_cpp::L32(key, file_reg_cpp::kKeyVolatileSubkeys) != 0 || file_reg_cpp::L32(key, file_reg_cpp::kKeyVolatileIndex) != Hive::kNoCell) {
    file_reg_cpp::S32(key, file_reg_cpp::kKeyVolatileSubkeys, 0);
    file_reg_cpp::S32(key, file_reg_cpp::kKeyVolatileIndex, Hive::kNoCell);
    ++s.volatileResets;
    changed = true;
  }
  const std::uint32_t count = file_reg_cpp::L32(key, file_reg_cpp::kKeyValues);
  const std::uint32_t list = file_reg_cpp::L32(key, file_reg_cpp::kKeyValueList);
  if (count == 0) {
    if (list != Hive::kNoCell) {
      file_reg_cpp::S32(key, file_reg_cpp::kKeyValueList, Hive::kNoCell);
      changed = true;
      result = 1;
    }
  } else if (list != Hive::kNoCell) {
    bool reset = static_cast<std::uint64_t>(list) + Hive::kBlock + 4 + 4ull * count > size;
    Bytes cell;
    if (!reset) {
      cell.resize(4 + 4ull * count);
      if (!m_provider->RawRead(Hive::kBlock + static_cast<std::uint64_t>(list), cell.data(),
                               static_cast<std::uint32_t>(cell.size()))) {
        // What a failed read left is not judged: the key stays as it is.
        Event(kEventWarning, m_provider->LastError());
        return 1;
      }
      for (std::uint32_t i = 0; i < count && !reset; ++i) {
        const std::int32_t entry = static_cast<std::int32_t>(file_reg_cpp::L32(cell, 4 + 4 * i));
        const std::uint64_t magnitude = entry < 0 ? -static_cast<std::int64_t>(entry) : entry;
        reset = magnitude < 4 || static_cast<std::uint64_t>(static_cast<std::uint32_t>(entry)) + Hive::kBlock >= size;
      }
    }
    if (reset) {
      file_reg_cpp::S32(key, file_reg_cpp::kKeyValues, 0);
      file_reg_cpp::S32(key, file_reg_cpp::kKeyValueList, Hive::kNoCell);
      ++s.valueListResets;
      changed = true;
    } else {
      const std::int32_t stored = static_cast<std::int32_t>(file_reg_cpp::L32(cell, 0));
      const std::uint64_t magnitude = stored < 0 ? -static_cast<std::int64_t>(stored) : stored;
      if (magnitude < 4ull * count) {
        s.flags |= Hive::kCheckValueList;
        result = 1;
      }
    }
  }
  const std::uint32_t index = file_reg_cpp::L32(key, file_reg_cpp::kKeyIndex);
  if (file_reg_cpp::L32(key, file_reg_cpp::kKeySubkeys) != 0 &&
      (index == Hive::kNoCell || static_cast<std::uint64_t>(index) + Hive::kBlock >= size)) {
    file_reg_cpp::S32(key, file_reg_cpp::kKeySubkeys, 0);
    file_reg_cpp::S32(key, file_reg_cpp::kKeyIndex, Hive::kNoCell);
    ++s.subkeyResets;
    changed = true;
  }
  if (changed && m_checkMayWrite) {
    Error error;
    if (!m_provider->RawWrite(offset, key.data(), static_cast<std::uint32_t>(key.size()), error)) {
      Event(kEventWarning, error);
      // One failed write makes every later repair of this walk suspect.
      m_checkMayWrite = false;
      ++result;
    }
  }
  return result;
}

namespace file_reg_cpp { namespace {
// Whatever links the hive registry object also gets the reader installed
// behind the partition engine's hive seam, at load.
[[maybe_unused]] const bool kReaderInstalled = InstallHiveReader();
} }  // namespace file_reg_cpp

}  // namespace Common
