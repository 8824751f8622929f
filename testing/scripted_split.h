#pragma once

// A stand-in for the partition split that the file-system driver layer
// provides: it logs every call the operation context makes into a shared
// script (the texts and blocks it was handed, the share it was given) and
// answers what the test scripted. Its blocks are length-prefixed records of
// five bytes whose spare byte tells them apart (0x21 pre-check, 0x42 file
// check). Installed through SetDaMoverFactory by a Scope for the test's
// lifetime; the merge entry of the factory in force stays. Header-only.

#include <memory>
#include <string>
#include <vector>

#include "da_api/mover.h"

namespace Testing {

class ScriptedSplit : public parter_operation::SplitMover {
 public:
  static constexpr unsigned char kPreCheckMarker = 0x21;
  static constexpr unsigned char kFileCheckMarker = 0x42;

  struct Script {
    std::vector<std::string> calls;
    unsigned int quickCheck = 0;
    unsigned int fileCheck = 0;
    // The partition id Emulate and Commit answer (0: failed).
    unsigned long long resultId = 0;
    unsigned long long usedSource = 0;
    unsigned long long usedDestination = 0;
    unsigned long long movedSectors = 0;
    unsigned int crypted = 0;
    unsigned int compressed = 0;
    // GetPreCheckParametrs answers null.
    bool noPreCheckBlock = false;
    bool refuseCreation = false;
    std::vector<float> shares;
    std::vector<std::string> paths;      // "+name" added, "-name" removed
    std::vector<unsigned char> blockMarkers;  // spare byte of each block handed in
    unsigned int made = 0;
    unsigned int destroyed = 0;
  };

  explicit ScriptedSplit(std::shared_ptr<Script> script) : m_script(std::move(script)) { ++m_script->made; }
  ~ScriptedSplit() override {
    ++m_script->destroyed;
    delete[] m_pre;
    delete[] m_file;
  }
  ScriptedSplit(const ScriptedSplit&) = delete;
  ScriptedSplit& operator=(const ScriptedSplit&) = delete;

  unsigned int Check(bool quick) override {
    Log(quick ? "Check(quick)" : "Check(files)");
    return quick ? m_script->quickCheck : m_script->fileCheck;
  }
  unsigned long long Emulate() override {
    Log("Emulate");
    return m_script->resultId;
  }
  unsigned long long Commit() override {
    Log("Commit");
    return m_script->resultId;
  }
  void SetSourcePartition(unsigned long long) override { Log("SetSourcePartition"); }
  void SetToPath(unsigned short* text) override {
    delete[] text;
    Log("SetToPath");
  }
  void AddPath(unsigned short* text) override { TakePath('+', text, "AddPath"); }
  void RemovePath(unsigned short* text) override { TakePath('-', text, "RemovePath"); }
  void SetPreCheckParametrs(unsigned char* block) override { Take(m_pre, block, "SetPreCheckParametrs"); }
  void SetFileCheckParametrs(unsigned char* block) override { Take(m_file, block, "SetFileCheckParametrs"); }
  unsigned char* GetPreCheckParametrs() override {
    Log("GetPreCheckParametrs");
    return m_script->noPreCheckBlock ? nullptr : Block(kPreCheckMarker);
  }
  unsigned char* GetFileCheckParametrs() override {
    Log("GetFileCheckParametrs");
    return Block(kFileCheckMarker);
  }
  void SetOriginalPercent(float share) override {
    m_script->shares.push_back(share);
    Log("SetOriginalPercent");
  }
  unsigned long long GetUsedSizeSourcePartition() const override { return m_script->usedSource; }
  unsigned long long GetUsedSizeDestinationPartition() const override { return m_script->usedDestination; }
  unsigned long long GetNumMovedSectors() const override { return m_script->movedSectors; }
  unsigned int NumberSparse() const override { return 0; }
  unsigned int NumberSymlinks() const override { return 0; }
  unsigned int NumberCrypted() const override { return m_script->crypted; }
  unsigned int NumberCompressed() const override { return m_script->compressed; }

  // Makes ScriptedSplits over one script for the scope's lifetime, and puts
  // the previous factory back afterwards.
  class Scope {
   public:
    Scope() : script(std::make_shared<Script>()) {
      s_script = script;
      m_previous = SetDaMoverFactory(DaMoverFactory());
      DaMoverFactory factory = m_previous;
      factory.CreateSplit = &Create;
      (void)SetDaMoverFactory(factory);
    }
    ~Scope() {
      (void)SetDaMoverFactory(m_previous);
      s_script.reset();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    std::shared_ptr<Script> script;

   private:
    DaMoverFactory m_previous;
  };

 private:
  static parter_operation::SplitMover* Create(DaMoverProgress) {
    if (!s_script || s_script->refuseCreation) return nullptr;
    return new ScriptedSplit(s_script);
  }
  void Log(const char* what) { m_script->calls.emplace_back(what); }
  void TakePath(char sign, unsigned short* text, const char* what) {
    std::string narrow(1, sign);
    for (const unsigned short* p = text; p && *p; ++p) narrow.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
    delete[] text;
    m_script->paths.push_back(narrow);
    Log(what);
  }
  void Take(unsigned char*& slot, unsigned char* block, const char* what) {
    m_script->blockMarkers.push_back(block ? block[4] : 0);
    delete[] slot;
    slot = block;
    Log(what);
  }
  static unsigned char* Block(unsigned char marker) { return new unsigned char[5]{5, 0, 0, 0, marker}; }

  std::shared_ptr<Script> m_script;
  unsigned char* m_pre = nullptr;
  unsigned char* m_file = nullptr;
  static inline std::shared_ptr<Script> s_script;
};

}  // namespace Testing
