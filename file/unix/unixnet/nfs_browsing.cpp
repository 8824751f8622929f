#include "file/unix/unixnet/nfs_browsing.h"

#include <atomic>

#include "file/identifier.h"
#include "file/unix/unixnet/browser_iterator.h"
#include "file/unix/unixnet/smb_browsing.h"

namespace NfsBrowsing {

namespace nfs_browsing_cpp { namespace {

std::atomic<LinuxEx::NfsBrowser*> g_browser{nullptr};

using Delegate = UnixNet::BrowserIterator<LinuxEx::NfsBrowser>;

i_dir::iterator* Wrap(file_type kind, LinuxEx::BaseBrowser::Iterator* iterator, Common::Error& error) {
  return UnixNet::MakeIterator(Browser(), kind, iterator, error);
}

} }  // namespace nfs_browsing_cpp

void UseBrowser(LinuxEx::NfsBrowser* browser) { nfs_browsing_cpp::g_browser.store(browser); }

LinuxEx::NfsBrowser* Browser() {
  LinuxEx::NfsBrowser* browser = nfs_browsing_cpp::g_browser.load();
  return browser != nullptr ? browser : LinuxEx::NfsBrowserInstance();
}

i_dir::iterator* CreateHostIterator(Common::Error& error) {
  return nfs_browsing_cpp::Wrap(kFileTypeNetHost, Browser()->CreateHostIterator(nullptr, error), error);
}

i_dir::iterator* CreateHostIterator(const Text& name, Common::Error& error) {
  Holder* host = nullptr;
  error = Browser()->GetHostByName(name, host, false);
  if (error.Failed()) return nullptr;
  return nfs_browsing_cpp::Wrap(kFileTypeNetHost, Browser()->CreateIteratorByHolder(host, error), error);
}

i_dir::iterator* CreateHostSelfIterator(Holder* host, Common::Error& error) {
  return nfs_browsing_cpp::Wrap(kFileTypeNetHost, Browser()->CreateIteratorByHolder(host, error), error);
}

i_dir::iterator* CreateShareIterator(Holder* host, Common::Error& error) {
  return nfs_browsing_cpp::Wrap(kFileTypeNetShare, Browser()->CreateShareIterator(host, error), error);
}

i_dir::iterator* CreateShareIterator(Holder* host, const Text& path, Common::Error& error) {
  Holder* share = nullptr;
  error = Browser()->GetShareByName(host, path, share);
  if (error.Failed()) return nullptr;
  return nfs_browsing_cpp::Wrap(kFileTypeNetShare, Browser()->CreateIteratorByHolder(share, error), error);
}

i_dir::iterator* CreateShareSelfIterator(Holder* share, Common::Error& error) {
  return nfs_browsing_cpp::Wrap(kFileTypeNetShare, Browser()->CreateIteratorByHolder(share, error), error);
}

Holder* GetHolderByIterator(i_dir::iterator* iterator) {
  auto* delegate = dynamic_cast<nfs_browsing_cpp::Delegate*>(iterator);
  return delegate == nullptr ? nullptr : delegate->Holder();
}

bool GetNameByIdentifier(const file_identifier* id, Text& name) {
  const auto* named = dynamic_cast<const the_identifier*>(id);
  if (named == nullptr) return false;
  name = named->Name();
  return true;
}

int CompareIDs(const file_identifier* a, const file_identifier* b) {
  Text nameA;
  Text nameB;
  if (!GetNameByIdentifier(a, nameA) || !GetNameByIdentifier(b, nameB)) return 1;
  const int order = nameA.compare(nameB);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace NfsBrowsing
