#include "common/registry/linux/reg_linux.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/registry/linux/key_file.h"
#include "common/registry/linux/reg_linux_errors.h"
#include "common/registry/linux/reg_linux_impl.h"
#include "common/text_table.h"
#include "file/file_name.h"
#include "file/unix/posix_dir.h"

namespace Common::RegLinux {

namespace reg_linux_cpp { namespace {

const unsigned short kRegDot[] = {'.', 0};
const unsigned short kRegSlash[] = {'/', 0};
constexpr unsigned short kQuote = u'"';

Error FailedToReadValue(unsigned long long location) {
  return Error(location, kLxFailedToReadValue, TEXT_REG_ERROR_LX_FAILED_TO_READ_VALUE);
}

WString Text(const unsigned short* text) { return text ? WString(text) : WString(); }

// The iterator of `node` on its first entry of that sort named `name`
// (without regard to case), or none. The caller holds the node's lock, so
// the entry stays where it was found while the caller acts on it.
std::unique_ptr<Node::Iterator> FindIn(Node& node, Sort sort, const WString& name) {
  std::unique_ptr<Node::Iterator> iterator = node.GetIterator();
  if (!iterator) return nullptr;
  for (; iterator->Valid(); iterator->Next()) {
    if (iterator->GetSort() == sort && CICompare(iterator->GetName(), name)) return iterator;
  }
  return nullptr;
}

struct NodeGuard {
  explicit NodeGuard(Node& node) : held(node) { held.Lock(); }
  ~NodeGuard() { held.Unlock(); }
  NodeGuard(const NodeGuard&) = delete;
  NodeGuard& operator=(const NodeGuard&) = delete;
  Node& held;
};

} }  // namespace reg_linux_cpp

// --- value text -------------------------------------------------------------

WString Ascii(const char* text) {
  WString wide;
  wide.reserve(std::strlen(text));
  for (const unsigned char byte : std::string_view(text)) wide.push_back(byte);
  return wide;
}

WString AddQuotes(const WString& text) { return WString(1, reg_linux_cpp::kQuote) + text + WString(1, reg_linux_cpp::kQuote); }

WString StripQuotes(const WString& data) {
  const std::size_t first = data.find(reg_linux_cpp::kQuote);
  const std::size_t last = data.rfind(reg_linux_cpp::kQuote);
  if (first == WString::npos || first == last) return data;
  return data.substr(first + 1, last - first - 1);
}

std::pair<WString, WString> Serialize(const RegistryVariable& variable) {
  return std::visit(
      [](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        return std::make_pair(RegValueText<T>::Type2Str(), RegValueText<T>::ToString(value));
      },
      variable);
}

template <class T>
bool ReadVarValue(const WString& text, RegistryVariable& variable) {
  T value{};
  if (!RegValueText<T>::FromString(text, value)) return false;
  variable = std::move(value);
  return true;
}

template bool ReadVarValue<WString>(const WString&, RegistryVariable&);
template bool ReadVarValue<std::vector<WString>>(const WString&, RegistryVariable&);
template bool ReadVarValue<std::uint32_t>(const WString&, RegistryVariable&);
template bool ReadVarValue<std::uint64_t>(const WString&, RegistryVariable&);
template bool ReadVarValue<std::vector<unsigned char>>(const WString&, RegistryVariable&);

Error Deserialize(const WString& type, const WString& text, RegistryVariable& variable) {
  bool read = false;
  if (type == RegValueText<WString>::Type2Str())
    read = ReadVarValue<WString>(text, variable);
  else if (type == RegValueText<std::vector<WString>>::Type2Str())
    read = ReadVarValue<std::vector<WString>>(text, variable);
  else if (type == RegValueText<std::uint32_t>::Type2Str())
    read = ReadVarValue<std::uint32_t>(text, variable);
  else if (type == RegValueText<std::uint64_t>::Type2Str())
    read = ReadVarValue<std::uint64_t>(text, variable);
  else if (type == RegValueText<std::vector<unsigned char>>::Type2Str())
    read = ReadVarValue<std::vector<unsigned char>>(text, variable);
  else
    return Error(COMMON_LOCATION, kLxBadValueType, TEXT_REG_ERROR_LX_BAD_VALUE_TYPE);
  // A text that is not of its type (a hand-edited file) is no value of that
  // type: reading it as something else would hand the caller wrong data.
  if (!read) return Error(COMMON_LOCATION, kLxBadValueData, TEXT_REG_ERROR_LX_BAD_VALUE_DATA);
  return Error();
}

// --- RegValueImpl -----------------------------------------------------------

Error RegValueImpl::GetValue(RegistryVariable& out, bool) {
  std::unique_ptr<Node::Props> props = m_node->GetProps();
  if (!props) return reg_linux_cpp::FailedToReadValue(COMMON_LOCATION);
  const WString text = StripQuotes(props->GetData());
  const WString type = props->Get(Ascii(kTypeAttribute));
  RegistryVariable read;
  Error error = Deserialize(type, text, read);
  if (error.Failed()) return error;
  out.swap(read);
  return Error();
}

Error RegValueImpl::SetValue(const RegistryVariable& value, bool) {
  std::unique_ptr<Node::Props> props = m_node->GetProps();
  if (!props) return reg_linux_cpp::FailedToReadValue(COMMON_LOCATION);
  const auto [type, text] = Serialize(value);
  // Data a key file cannot carry is refused here, with the value as it was:
  // stored, it would only fail the key file's save, and every other change
  // in it with that.
  Error error = CheckStorableElement(true, m_node->GetName(), type, AddQuotes(text));
  if (error.Failed()) return error;
  props->Set(Ascii(kTypeAttribute), type);
  props->SetData(AddQuotes(text));
  return Error();
}

Error RegValueImpl::GetName(WString& out) const {
  out = m_node->GetName();
  return Error();
}

// --- iterators --------------------------------------------------------------

KeyIteratorImpl::KeyIteratorImpl(std::unique_ptr<Node::Iterator> iterator) : m_iterator(std::move(iterator)) {
  OmitValues();
}

void KeyIteratorImpl::OmitValues() {
  while (m_iterator->Valid() && m_iterator->GetSort() != Sort::kKey) m_iterator->Next();
}

void KeyIteratorImpl::Next() {
  m_iterator->Next();
  OmitValues();
}

bool KeyIteratorImpl::Valid() { return m_iterator->Valid(); }

std::unique_ptr<RegKey> KeyIteratorImpl::GetKey() { return static_cast<const KeyIteratorImpl&>(*this).GetKey(); }

std::unique_ptr<RegKey> KeyIteratorImpl::GetKey() const {
  std::shared_ptr<Node> node;
  if (m_iterator->GetNode(node).Failed()) return nullptr;
  return std::make_unique<RegKeyImpl>(std::move(node));
}

ValueIteratorImpl::ValueIteratorImpl(std::unique_ptr<Node::Iterator> iterator) : m_iterator(std::move(iterator)) {
  OmitKeys();
}

void ValueIteratorImpl::OmitKeys() {
  while (m_iterator->Valid() && m_iterator->GetSort() != Sort::kValue) m_iterator->Next();
}

void ValueIteratorImpl::Next() {
  m_iterator->Next();
  OmitKeys();
}

bool ValueIteratorImpl::Valid() { return m_iterator->Valid(); }

std::unique_ptr<RegValue> ValueIteratorImpl::GetValue() {
  return static_cast<const ValueIteratorImpl&>(*this).GetValue();
}

std::unique_ptr<RegValue> ValueIteratorImpl::GetValue() const {
  std::shared_ptr<Node> node;
  if (m_iterator->GetNode(node).Failed()) return nullptr;
  return std::make_unique<RegValueImpl>(std::move(node));
}

// --- RegKeyImpl -------------------------------------------------------------

Error RegKeyImpl::GetName(WString& out) {
  out = m_node->GetName();
  return Error();
}

std::unique_ptr<RegKey::ValueIterator> RegKeyImpl::GetValues() const {
  std::unique_ptr<Node::Iterator> iterator = m_node->GetIterator();
  if (!iterator) return nullptr;
  return std::make_unique<ValueIteratorImpl>(std::move(iterator));
}

std::unique_ptr<RegKey::KeyIterator> RegKeyImpl::GetSubkeys() const {
  std::unique_ptr<Node::Iterator> iterator = m_node->GetIterator();
  if (!iterator) return nullptr;
  return std::make_unique<KeyIteratorImpl>(std::move(iterator));
}

std::shared_ptr<Node> RegKeyImpl::WalkToLast(Sort sort, const WString& path, WString& last) const {
  std::shared_ptr<Node> current = m_node;
  WString rest = path;
  WString head;
  for (;;) {
    SplitPath(rest, head, rest);
    if (rest.empty()) {
      last = std::move(head);
      return current;
    }
    if (sort != Sort::kKey) return nullptr;
    std::shared_ptr<Node> next;
    {
      reg_linux_cpp::NodeGuard guard(*current);
      std::unique_ptr<Node::Iterator> found = reg_linux_cpp::FindIn(*current, Sort::kKey, head);
      // A key of the path that cannot be opened counts as missing.
      if (!found || found->GetNode(next).Failed()) return nullptr;
    }
    current = std::move(next);
  }
}

std::unique_ptr<Node::Iterator> RegKeyImpl::FindItr(Sort sort, const WString& path) const {
  WString last;
  std::shared_ptr<Node> holder = WalkToLast(sort, path, last);
  if (!holder) return nullptr;
  reg_linux_cpp::NodeGuard guard(*holder);
  return reg_linux_cpp::FindIn(*holder, sort, last);
}

Error RegKeyImpl::OpenSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out) {
  const WString asked = reg_linux_cpp::Text(path);
  WString last;
  std::shared_ptr<Node> holder = WalkToLast(Sort::kKey, asked, last);
  std::shared_ptr<Node> node;
  if (holder) {
    reg_linux_cpp::NodeGuard guard(*holder);
    if (std::unique_ptr<Node::Iterator> found = reg_linux_cpp::FindIn(*holder, Sort::kKey, last)) {
      Error error = found->GetNode(node);
      if (error.Failed()) return error;
    }
  }
  if (!node)
    return ErrorRegistryTextAndKey(COMMON_LOCATION, kLxSubkeyNotFound, TEXT_REG_ERROR_LX_SUBKEY_NOT_FOUND, asked);
  out = std::make_unique<RegKeyImpl>(std::move(node));
  return Error();
}

Error RegKeyImpl::OpenValue(const unsigned short* name, std::unique_ptr<RegValue>& out) {
  const WString asked = reg_linux_cpp::Text(name);
  std::shared_ptr<Node> node;
  {
    reg_linux_cpp::NodeGuard guard(*m_node);
    if (std::unique_ptr<Node::Iterator> found = FindItr(Sort::kValue, asked)) {
      Error error = found->GetNode(node);
      if (error.Failed()) return error;
    }
  }
  if (!node)
    return ErrorRegistryTextAndValue(COMMON_LOCATION, kLxValueNotFound, TEXT_REG_ERROR_LX_VALUE_NOT_FOUND, asked);
  out = std::make_unique<RegValueImpl>(std::move(node));
  return Error();
}

Error RegKeyImpl::DeleteValue(const unsigned short* name) {
  const WString asked = reg_linux_cpp::Text(name);
  // Held for the whole deletion: the entry found is the one removed.
  reg_linux_cpp::NodeGuard guard(*m_node);
  std::unique_ptr<Node::Iterator> found = FindItr(Sort::kValue, asked);
  if (!found)
    return ErrorRegistryTextAndValue(COMMON_LOCATION, kLxValueNotFound, TEXT_REG_ERROR_LX_VALUE_NOT_FOUND, asked);
  std::shared_ptr<Node> node;
  Error error = found->GetNode(node);
  if (error.Failed()) return error;
  // The value's properties show it can be read; they are let go before the
  // deletion, which locks the key and then the value, in that order.
  if (!node->GetProps())
    return ErrorRegistryTextAndValue(COMMON_LOCATION, kLxFailedToReadValue, TEXT_REG_ERROR_LX_FAILED_TO_READ_VALUE,
                                     asked);
  return found->Delete();
}

Error RegKeyImpl::CreateSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out,
                               const reg_access_internals*) {
  std::shared_ptr<Node> current = m_node;
  WString rest = reg_linux_cpp::Text(path);
  WString head;
  for (;;) {
    SplitPath(rest, head, rest);
    std::shared_ptr<Node> child;
    bool existed = false;
    Error error = current->CreateChild(Sort::kKey, head, child, existed);
    if (!child) {
      if (error.Failed()) return error;
      return Error(COMMON_LOCATION, kLxAccessToDeletedItem, TEXT_REG_ERROR_LX_ACCESS_TO_DELETED_ITEM);
    }
    if (rest.empty()) {
      out = std::make_unique<RegKeyImpl>(std::move(child));
      return Error();
    }
    current = std::move(child);
  }
}

Error RegKeyImpl::DeleteSubkey(const unsigned short* path) {
  const WString asked = reg_linux_cpp::Text(path);
  WString last;
  std::shared_ptr<Node> holder = WalkToLast(Sort::kKey, asked, last);
  if (holder) {
    reg_linux_cpp::NodeGuard guard(*holder);
    if (std::unique_ptr<Node::Iterator> found = reg_linux_cpp::FindIn(*holder, Sort::kKey, last)) return found->Delete();
  }
  return ErrorRegistryTextAndKey(COMMON_LOCATION, kLxSubkeyNotFound, TEXT_REG_ERROR_LX_SUBKEY_NOT_FOUND, asked);
}

Error RegKeyImpl::DeleteSubkeyForced(const unsigned short* path, std::uint32_t) { return DeleteSubkey(path); }

Error RegKeyImpl::CreateValue(const unsigned short* name, std::unique_ptr<RegValue>& out) {
  std::shared_ptr<Node> child;
  bool existed = false;
  Error error = m_node->CreateChild(Sort::kValue, reg_linux_cpp::Text(name), child, existed);
  if (!child) return error.Failed() ? error : reg_linux_cpp::FailedToReadValue(COMMON_LOCATION);
  {
    std::unique_ptr<Node::Props> props = child->GetProps();
    if (!props) return reg_linux_cpp::FailedToReadValue(COMMON_LOCATION);
    if (!existed) {
      props->Set(Ascii(kTypeAttribute), RegValueText<WString>::Type2Str());
      props->SetData(WString());
    }
  }
  out = std::make_unique<RegValueImpl>(std::move(child));
  return Error();
}

// --- roots ------------------------------------------------------------------

MemItemTreeHolder::MemItemTreeHolder(const WString& name) {
  m_tree.name = name;
  m_tree.payload = std::vector<Composite>();
}

void MemItemTreeHolder::Add(const WString& path, const ItemFab::ArgType& arg) { AddRecursive(m_tree, path, arg); }

void MemItemTreeHolder::AddRecursive(Composite& node, const WString& path, const ItemFab::ArgType& arg) {
  // Walks down the fixed mapping without recursing; every node on the way
  // is a branch (std::get throws otherwise: the mapping is built wrongly).
  Composite* current = &node;
  WString rest = path;
  WString head;
  for (;;) {
    SplitPath(rest, head, rest);
    auto& children = std::get<std::vector<Composite>>(current->payload);
    if (rest.empty()) {
      children.push_back(Composite{head, arg});
      return;
    }
    Composite* next = nullptr;
    for (Composite& child : children) {
      if (child.name == head) {
        next = &child;
        break;
      }
    }
    if (!next) {
      children.push_back(Composite{head, std::vector<Composite>()});
      next = &children.back();
    }
    current = next;
  }
}

StandardTree::StandardTree(bool useHome, const WString& home) : MemItemTreeHolder(Ascii("root")) {
  const WString config = Ascii(".config");
  Add(Ascii("HKEY_LOCAL_MACHINE\\Software\\Kestrom"), {Ascii("/etc/Kestrom"), Mask(WString(), config)});
  Add(Ascii("HKEY_LOCAL_MACHINE\\Software\\Policies\\Kestrom"),
      {Ascii("/etc/Kestrom/Policies"), Mask(WString(), config)});
  Add(Ascii("HKEY_CLASSES_ROOT"), {Ascii("/etc/Kestrom/ClassesRoot"), Mask(WString(), config)});
  Add(Ascii("HKEY_USERS"), {Ascii("/etc/Kestrom/Users"), Mask(WString(), config)});
  if (useHome && home.empty()) return;
  Add(Ascii("HKEY_CURRENT_USER"), {(useHome ? home : WString()) + Ascii("/.Kestrom"), Mask(Ascii(".hkcu_"), config)});
}

namespace reg_linux_cpp { namespace {

// What the file layer calls the directory at these bytes: its own decoding
// of file names, which leads back to exactly these bytes (UTF-8, other bytes
// kept as escapes).
bool FileLayerPath(const char* bytes, WString& out) {
  std::unique_ptr<unsigned short[]> name(ConvertFileNameFromASCII(bytes));
  if (!name) return false;
  out = name.get();
  return true;
}

bool PasswordDatabaseHome(std::string& out) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  for (int round = 0; round < 8; ++round) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || !found || !found->pw_dir || !found->pw_dir[0]) return false;
    out = found->pw_dir;
    return true;
  }
  return false;
}

// A root key's name in the handle table, or none.
const char* RootName(std::uintptr_t root) {
  switch (root) {
    case kRegistryClassesRoot: return "HKEY_CLASSES_ROOT";
    case kRegistryCurrentUser: return "HKEY_CURRENT_USER";
    case kRegistryLocalMachine: return "HKEY_LOCAL_MACHINE";
    case kRegistryUsers: return "HKEY_USERS";
    default: return nullptr;
  }
}

// Owns what the root item stands on; a base of RootItem so that both exist
// before the item is built over them.
struct RootParts {
  RootParts(std::unique_ptr<StandardTree> treeIn, std::unique_ptr<ItemFab> fabIn)
      : fab(std::move(fabIn)), tree(std::move(treeIn)) {}
  // Destroyed in reverse: the tree first, then the fab.
  std::unique_ptr<ItemFab> fab;
  std::unique_ptr<StandardTree> tree;
};

class RootItem : private RootParts, public MemItem {
 public:
  RootItem(std::unique_ptr<StandardTree> treeIn, std::unique_ptr<ItemFab> fabIn)
      : RootParts(std::move(treeIn), std::move(fabIn)), MemItem(tree->GetTree(), *fab) {}
};

} }  // namespace reg_linux_cpp

Error HomeDirectory(WString& out) {
  const char* home = std::getenv("HOME");
  std::string fromDatabase;
  if (!home || !home[0]) {
    // Without HOME the user's own home, never one directory shared by every
    // user that has no HOME.
    if (!reg_linux_cpp::PasswordDatabaseHome(fromDatabase))
      return Error(COMMON_LOCATION, kLxNoHomeDirectory, TEXT_REG_ERROR_LX_NO_HOME_DIRECTORY);
    home = fromDatabase.c_str();
  }
  WString path;
  if (!reg_linux_cpp::FileLayerPath(home, path) || path.empty())
    return Error(COMMON_LOCATION, kLxNoHomeDirectory, TEXT_REG_ERROR_LX_NO_HOME_DIRECTORY);
  out = std::move(path);
  return Error();
}

Error DoCreateRegistry(std::unique_ptr<RegKey>& out, std::uintptr_t root, rio_dir* directory, bool useHome) {
  if (!directory) return Error(COMMON_LOCATION, kLxWrongRoot, TEXT_REG_ERROR_LX_WRONG_ROOT);
  const char* name = reg_linux_cpp::RootName(root);
  if (!name) return Error(COMMON_LOCATION, kLxWrongRoot, TEXT_REG_ERROR_LX_WRONG_ROOT);
  WString home;
  if (useHome) {
    const Error error = HomeDirectory(home);
    // Only the current user's root needs a home.
    if (error.Failed() && root == kRegistryCurrentUser) return error;
  }
  std::unique_ptr<rio_dir> own(static_cast<rio_dir*>(directory->OpenDir(reg_linux_cpp::kRegDot)));
  if (!own) {
    Error error = directory->GetError();
    if (error.Failed()) return error;
    return Error(COMMON_LOCATION, kLxFailedToCreateDir, TEXT_REG_ERROR_LX_FAILED_TO_CREATE_DIR);
  }
  auto fab = std::make_unique<CommonDirItemFab>(std::move(own));
  auto tree = std::make_unique<StandardTree>(useHome, home);
  auto item = std::make_unique<reg_linux_cpp::RootItem>(std::move(tree), std::move(fab));
  RegKeyImpl top(Node::Make(Ascii("root"), nullptr, std::move(item)));
  return top.OpenSubkey(Ascii(name).c_str(), out);
}

}  // namespace Common::RegLinux

namespace Common {

Error CreateRegistryLinux(std::unique_ptr<RegKey>& out, std::uintptr_t root) {
  posix_dir* files = OSFiles();
  if (!files) return Error(COMMON_LOCATION, RegLinux::kLxWrongRoot, TEXT_REG_ERROR_LX_WRONG_ROOT);
  std::unique_ptr<rio_dir> slash(files->OpenDir(RegLinux::reg_linux_cpp::kRegSlash));
  if (files->IsErrorPending()) return files->GetError();
  return RegLinux::DoCreateRegistry(out, root, slash.get(), true);
}

Error CreateRegistryLinux(std::unique_ptr<RegKey>& out, std::uintptr_t root, rio_dir* directory) {
  return RegLinux::DoCreateRegistry(out, root, directory, false);
}

}  // namespace Common
