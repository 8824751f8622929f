#pragma once

// An SMB browser over a fixed model of workgroups, hosts and shares, for the
// facade and level tests. Mounting records the calls and reports the mount
// point given to the share; nothing touches the network.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/text_table.h"
#include "file/file_error.h"
#include "linex/smb_supp/browser.h"

namespace fake_smb_browser {

using Text = std::basic_string<unsigned short>;

inline Text W(const char* text) {
  Text out;
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

struct Share : LinuxEx::BaseHolder {
  std::string mountPoint;   // what QueryShareMountPoint and GetShareMountPoint report
  bool failQuery = false;   // QueryShareMountPoint fails with 0x40007
};
struct Host : LinuxEx::BaseHolder {
  LinuxEx::BaseHolder* workgroup = nullptr;
  Text description;
  std::vector<std::unique_ptr<Share>> shares;
  bool hasCredentials = false;
  LinuxEx::SambaBrowser::Credentials credentials;
};
struct Workgroup : LinuxEx::BaseHolder {
  std::vector<Host*> hosts;
};

class Iterator : public LinuxEx::BaseBrowser::Iterator {
 public:
  explicit Iterator(std::vector<LinuxEx::BaseHolder*> list, std::size_t at = 0)
      : m_list(std::move(list)), m_at(at) {}
  LinuxEx::BaseHolder* GetHolder() override { return m_at < m_list.size() ? m_list[m_at] : nullptr; }
  void Next() override {
    if (m_at < m_list.size()) ++m_at;
  }

 private:
  std::vector<LinuxEx::BaseHolder*> m_list;
  std::size_t m_at;
};

class Browser : public LinuxEx::SambaBrowser {
 public:
  using BaseHolder = LinuxEx::BaseHolder;
  using Iterator = LinuxEx::BaseBrowser::Iterator;

  Workgroup* AddWorkgroup(const char* name) {
    m_workgroups.push_back(std::make_unique<Workgroup>());
    m_workgroups.back()->name = W(name);
    return m_workgroups.back().get();
  }
  Host* AddHost(Workgroup* workgroup, const char* name) {
    m_hosts.push_back(std::make_unique<Host>());
    Host* host = m_hosts.back().get();
    host->name = W(name);
    host->workgroup = workgroup;
    if (workgroup) workgroup->hosts.push_back(host);
    return host;
  }
  Share* AddShare(Host* host, const char* name, std::string mountPoint = {}) {
    host->shares.push_back(std::make_unique<Share>());
    Share* share = host->shares.back().get();
    share->name = W(name);
    share->mountPoint = std::move(mountPoint);
    return share;
  }

  Iterator* CreateHostIterator(BaseHolder* parent, Common::Error& error) override {
    auto* workgroup = dynamic_cast<Workgroup*>(parent);
    if (!workgroup) return Fail(error);
    return new fake_smb_browser::Iterator({workgroup->hosts.begin(), workgroup->hosts.end()});
  }
  Iterator* CreateShareIterator(BaseHolder* holder, Common::Error& error) override {
    auto* host = dynamic_cast<Host*>(holder);
    if (!host) return Fail(error);
    return new fake_smb_browser::Iterator(ShareList(host));
  }
  Iterator* CreateIteratorByHolder(BaseHolder* holder, Common::Error& error) override {
    std::vector<BaseHolder*> list;
    for (auto& w : m_workgroups) list.push_back(w.get());
    if (auto it = Position(list, holder)) return it;
    for (auto& w : m_workgroups) {
      if (auto it = Position({w->hosts.begin(), w->hosts.end()}, holder)) return it;
    }
    for (auto& h : m_hosts) {
      if (auto it = Position(ShareList(h.get()), holder)) return it;
    }
    return Fail(error);
  }
  BaseHolder* FindShare(BaseHolder* holder, const Text& name, Common::Error& error) override {
    auto* host = dynamic_cast<Host*>(holder);
    if (host) {
      for (auto& s : host->shares)
        if (s->name == name) return s.get();
    }
    Fail(error);
    return nullptr;
  }
  BaseHolder* ResolveHost(const Text& name, BaseHolder*) override {
    for (auto& h : m_hosts)
      if (h->name == name) return h.get();
    return nullptr;
  }
  Common::Error QueryShareMountPoint(BaseHolder* holder, Text& mountPoint) override {
    auto* share = dynamic_cast<Share*>(holder);
    if (!share || share->failQuery)
      return Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
    mountPoint.clear();
    for (char c : share->mountPoint) mountPoint.push_back(static_cast<unsigned char>(c));
    return {};
  }
  // Like the real browser, these look at the host they are given.
  Common::Error MountShare(BaseHolder* holder, const Text&, Text&) override {
    if (!dynamic_cast<Host*>(holder)) return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    std::lock_guard<std::mutex> lock(m_lock);
    ++mounts;
    return {};
  }
  Common::Error UmountShare(BaseHolder* holder, const Text& share) override {
    if (!dynamic_cast<Host*>(holder)) return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    std::lock_guard<std::mutex> lock(m_lock);
    ++unmounts;
    ++m_unmountsOf[share];
    return {};
  }
  // The unmounts of one share: a delayed unmount of another test's share
  // may come at any moment.
  int UnmountsOf(const char* share) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_unmountsOf.find(W(share));
    return found == m_unmountsOf.end() ? 0 : found->second;
  }
  Common::Error GetNameByHolder(BaseHolder* holder, Text& name) override {
    if (!holder) return Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    name = holder->name;
    return {};
  }
  Iterator* CreateWorkgroupIterator(Common::Error&) override {
    std::vector<BaseHolder*> list;
    for (auto& w : m_workgroups) list.push_back(w.get());
    return new fake_smb_browser::Iterator(list);
  }
  void RegisterWorkgroupNotificationCallback(void (*callback)(void*), void* context) override {
    notify = callback;
    notifyContext = context;
  }
  void RegisterAskPasswordCallback(AskPasswordCallback callback, void* context) override {
    askPassword = callback;
    askContext = context;
  }
  bool GetGlobalCredentials(Credentials& out) override {
    if (global.user.empty()) return false;
    out = global;
    return true;
  }
  bool SetGlobalCredentials(const Credentials& in) override {
    if (in.user.empty()) return false;
    global = in;
    return true;
  }
  bool GetHostCredentials(BaseHolder* holder, Credentials& out) override {
    auto* host = dynamic_cast<Host*>(holder);
    if (!host || !host->hasCredentials) return false;
    out = host->credentials;
    return true;
  }
  bool SetHostCredentials(BaseHolder* holder, const Credentials& in) override {
    auto* host = dynamic_cast<Host*>(holder);
    if (!host) return false;
    host->credentials = in;
    host->hasCredentials = !in.user.empty();
    return true;
  }
  bool GetHostDescription(BaseHolder* holder, Text& out) override {
    auto* host = dynamic_cast<Host*>(holder);
    if (!host) return false;
    out = host->description;
    return true;
  }
  bool GetShareDescription(BaseHolder*, Text&) override { return false; }
  BaseHolder* GetShareHolderByName(BaseHolder* holder, Text name) override {
    Common::Error ignored;
    return FindShare(holder, name, ignored);
  }
  std::string GetShareMountPoint(BaseHolder* holder) override {
    auto* share = dynamic_cast<Share*>(holder);
    return share ? share->mountPoint : std::string();
  }
  BaseHolder* FindWorkgroup(const Text& name) override {
    for (auto& w : m_workgroups)
      if (w->name == name) return w.get();
    return nullptr;
  }
  BaseHolder* GetWorkgroupByHost(BaseHolder* holder) override {
    auto* host = dynamic_cast<Host*>(holder);
    return host ? host->workgroup : nullptr;
  }

  Credentials global;
  int mounts = 0;
  int unmounts = 0;
  std::map<Text, int> m_unmountsOf;
  void (*notify)(void*) = nullptr;
  void* notifyContext = nullptr;
  AskPasswordCallback askPassword = nullptr;
  void* askContext = nullptr;

 private:
  static Iterator* Fail(Common::Error& error) {
    error = Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
    return nullptr;
  }
  static std::vector<BaseHolder*> ShareList(Host* host) {
    std::vector<BaseHolder*> list;
    for (auto& s : host->shares) list.push_back(s.get());
    return list;
  }
  static Iterator* Position(std::vector<BaseHolder*> list, BaseHolder* holder) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == holder) return new fake_smb_browser::Iterator(list, i);
    return nullptr;
  }

  std::mutex m_lock;
  std::vector<std::unique_ptr<Workgroup>> m_workgroups;
  std::vector<std::unique_ptr<Host>> m_hosts;
};

}  // namespace fake_smb_browser
