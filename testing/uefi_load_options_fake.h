#pragma once

// A recording fake of Uefi::LoadOptions: it keeps what the setters were
// given (and the order of the calls), answers the getters from fields the
// test sets, and fails any named operation with a chosen code. Header-only.

#include <map>
#include <string>
#include <vector>

#include "grub_parser/uefi/bootvars/load_options.h"

namespace Testing {

class UefiLoadOptionsFake : public Uefi::LoadOptions {
 public:
  // The hard-drive node: a GPT one answers the GUID getter and refuses the
  // signature getter with 0x12F0007, an MBR one the other way round.
  bool gpt = true;
  Uefi::GUID guid;
  unsigned int signature = 0;
  unsigned int number = 0;
  unsigned long long start = 0;
  unsigned long long size = 0;
  Common::WString description;
  Common::WString path;
  // Operation name -> code it fails with.
  std::map<std::string, unsigned int> failures;
  // "Name" or "Name value" for every call, in order.
  std::vector<std::string> calls;
  // Whether any setter stored anything.
  bool Written() const {
    for (const std::string& call : calls)
      if (call.compare(0, 3, "Set") == 0) return true;
    return false;
  }

  Common::Error FixHardDriveDevicePathFromTemplate(std::shared_ptr<Uefi::LoadOptions>&) override {
    return Call("FixHardDriveDevicePathFromTemplate", "");
  }
  Common::Error GetDescription(Common::WString& out) const override {
    return Answer("GetDescription", [&] { out = description; });
  }
  Common::Error GetPath(Common::WString& out) const override { return Answer("GetPath", [&] { out = path; }); }
  Common::Error GetPartitionGUID(Uefi::GUID& out) const override {
    if (!gpt) return Refused("GetPartitionGUID");
    return Answer("GetPartitionGUID", [&] { out = guid; });
  }
  Common::Error GetPartitionStart(unsigned long long& out) const override {
    return Answer("GetPartitionStart", [&] { out = start; });
  }
  Common::Error GetPartitionSize(unsigned long long& out) const override {
    return Answer("GetPartitionSize", [&] { out = size; });
  }
  Common::Error GetNtSignature(unsigned int& out) const override {
    if (gpt) return Refused("GetNtSignature");
    return Answer("GetNtSignature", [&] { out = signature; });
  }
  Common::Error GetPartitionNumber(unsigned int& out) const override {
    return Answer("GetPartitionNumber", [&] { out = number; });
  }
  Common::Error GetDiskType(Fdisk::PS::Type& out) const override {
    return Answer("GetDiskType", [&] { out = static_cast<Fdisk::PS::Type>(gpt ? 8u : 2u); });
  }
  Common::Error SetDescription(const Common::WString& value) override {
    Common::Error e = Call("SetDescription", Common::WStringToUtf8(value));
    if (e.IsSuccess()) description = value;
    return e;
  }
  Common::Error SetPath(const Common::WString& value) override {
    Common::Error e = Call("SetPath", Common::WStringToUtf8(value));
    if (e.IsSuccess()) path = value;
    return e;
  }
  Common::Error SetPartitionGUID(const Uefi::GUID& value) override {
    Common::Error e = Call("SetPartitionGUID", Common::Guid2Text(value));
    if (e.IsSuccess()) gpt = true, guid = value;
    return e;
  }
  Common::Error SetNtSignature(unsigned int value) override {
    Common::Error e = Call("SetNtSignature", std::to_string(value));
    if (e.IsSuccess()) gpt = false, signature = value;
    return e;
  }
  Common::Error SetPartitionStart(unsigned long long& value) override {
    Common::Error e = Call("SetPartitionStart", std::to_string(value));
    if (e.IsSuccess()) start = value;
    return e;
  }
  Common::Error SetPartitionSize(unsigned long long& value) override {
    Common::Error e = Call("SetPartitionSize", std::to_string(value));
    if (e.IsSuccess()) size = value;
    return e;
  }
  Common::Error SetPartitionNumber(unsigned int value) override {
    Common::Error e = Call("SetPartitionNumber", std::to_string(value));
    if (e.IsSuccess()) number = value;
    return e;
  }

 private:
  Common::Error Call(const std::string& name, const std::string& value) {
    calls.push_back(value.empty() ? name : name + " " + value);
    auto failure = failures.find(name);
    return failure == failures.end() ? Common::Error() : Common::Error(COMMON_LOCATION, failure->second);
  }
  template <class Fill>
  Common::Error Answer(const std::string& name, Fill fill) const {
    m_gets.push_back(name);
    auto failure = failures.find(name);
    if (failure != failures.end()) return Common::Error(COMMON_LOCATION, failure->second);
    fill();
    return Common::Error();
  }
  Common::Error Refused(const std::string& name) const {
    m_gets.push_back(name);
    return Common::Error(COMMON_LOCATION, Uefi::kUefiOtherDevicePathKind);
  }

 public:
  // The getters asked, in order.
  const std::vector<std::string>& Gets() const { return m_gets; }

 private:
  mutable std::vector<std::string> m_gets;
};

}  // namespace Testing
