#pragma once

// The directory iterator over a browser iterator, shared by the two facades.
// Each facade instantiates it with its own browser type, so a dynamic type
// test tells an SMB entry from an NFS one.

#include <memory>
#include <string>

#include "common/text_table.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/identifier.h"
#include "linex/smb_supp/browser.h"

namespace UnixNet {

template <class Browser>
class BrowserIterator : public i_dir::iterator {
 public:
  BrowserIterator(Browser* browser, file_type kind, LinuxEx::BaseBrowser::Iterator* source)
      : m_browser(browser), m_type(kind), m_iterator(source) {
    if (m_iterator->GetHolder() == nullptr) StoreEnd();
  }
  ~BrowserIterator() override = default;

  // An ended or failed listing stays so.
  void Next() override {
    if (IsErrorPending()) return;
    m_iterator->Next();
    if (m_iterator->GetHolder() == nullptr) StoreEnd();
  }

  file_identifier* GetIdentifier() override {
    const unsigned short* name = FileName();
    if (name == nullptr) return nullptr;
    return new the_identifier(name, nullptr, 0);
  }

  // Valid until the next Next or FileName.
  const unsigned short* FileName() override {
    std::basic_string<unsigned short> name;
    Common::Error error = m_browser->GetNameByHolder(m_iterator->GetHolder(), name);
    SetError(error);
    if (error.Failed()) return nullptr;
    m_name = std::move(name);
    return m_name.c_str();
  }

  long long Size() override { return 0; }
  file_type FileType() override { return m_type; }
  // Unknown without asking the network: neither yes nor no.
  bool HasSubdirectories() override { return true; }

  LinuxEx::BaseHolder* Holder() { return m_iterator->GetHolder(); }

 private:
  void StoreEnd() { SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF)); }

  Browser* m_browser;
  file_type m_type;
  std::unique_ptr<LinuxEx::BaseBrowser::Iterator> m_iterator;
  std::basic_string<unsigned short> m_name;
};

// Wraps what a browser's iterator call returned.
template <class Browser>
i_dir::iterator* MakeIterator(Browser* browser, file_type kind,
                              LinuxEx::BaseBrowser::Iterator* source, Common::Error& error) {
  std::unique_ptr<LinuxEx::BaseBrowser::Iterator> owned(source);
  if (error.Failed() || owned == nullptr) {
    if (!error.Failed()) error = Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    return nullptr;
  }
  return new BrowserIterator<Browser>(browser, kind, owned.release());
}

}  // namespace UnixNet
