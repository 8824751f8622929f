#pragma once

// A stand-in for the file-level movers that the file-system driver layer
// provides: it records every call the operation context makes (Check,
// Emulate, Commit, the parameter blocks and paths) into a shared log and
// answers what the test set. Installed through SetDaMoverFactory by a
// Scope for the test's lifetime. Header-only.

#include <memory>
#include <string>
#include <vector>

#include "da_api/mover.h"

namespace Testing {

class RecordingMover : public parter_operation::MergeMover {
 public:
  struct Script {
    std::vector<std::string> calls;
    unsigned int checkResult = 0;
    // The partition id Emulate and Commit answer (0: failed).
    unsigned long long resultId = 1;
    unsigned long long usedBytes = 0;
    unsigned long long movedSectors = 0;
    unsigned int sparse = 0;
    unsigned int symlinks = 0;
    unsigned long long source = 0;
    bool refuseCreation = false;
    unsigned int made = 0;
    unsigned int destroyed = 0;
  };

  explicit RecordingMover(std::shared_ptr<Script> script) : m_script(std::move(script)) { ++m_script->made; }
  ~RecordingMover() override {
    ++m_script->destroyed;
    delete[] m_pre;
    delete[] m_file;
    delete[] m_path;
  }

  unsigned int Check(bool quick) override {
    Log(quick ? "Check(quick)" : "Check(files)");
    return m_script->checkResult;
  }
  unsigned long long Emulate() override {
    Log("Emulate");
    return m_script->resultId;
  }
  unsigned long long Commit() override {
    Log("Commit");
    return m_script->resultId;
  }
  void SetSourcePartition(unsigned long long id) override {
    m_script->source = id;
    Log("SetSourcePartition");
  }
  void SetToPath(unsigned short* text) override {
    delete[] m_path;
    m_path = text;
    Log("SetToPath");
  }
  void AddPath(unsigned short* text) override {
    delete[] text;
    Log("AddPath");
  }
  void RemovePath(unsigned short* text) override {
    delete[] text;
    Log("RemovePath");
  }
  void SetPreCheckParametrs(unsigned char* block) override {
    delete[] m_pre;
    m_pre = block;
    Log("SetPreCheckParametrs");
  }
  void SetFileCheckParametrs(unsigned char* block) override {
    delete[] m_file;
    m_file = block;
    Log("SetFileCheckParametrs");
  }
  unsigned char* GetPreCheckParametrs() override {
    Log("GetPreCheckParametrs");
    return Block(0x13);
  }
  unsigned char* GetFileCheckParametrs() override {
    Log("GetFileCheckParametrs");
    return Block(0x41);
  }
  unsigned long long GetNumMovedSectors() const override { return m_script->movedSectors; }
  unsigned int NumberSparse() const override { return m_script->sparse; }
  unsigned int NumberSymlinks() const override { return m_script->symlinks; }
  unsigned int NumberCrypted() const override { return 0; }
  unsigned int NumberCompressed() const override { return 0; }
  unsigned long long GetUsedSizePartition() const override { return m_script->usedBytes; }

  // Installs a factory that makes RecordingMovers over one script for the
  // scope's lifetime, and puts the previous factory back afterwards.
  class Scope {
   public:
    Scope() : script(std::make_shared<Script>()) {
      s_script = script;
      DaMoverFactory factory;
      factory.CreateMerge = &Create;
      m_previous = SetDaMoverFactory(factory);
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
  static parter_operation::MergeMover* Create(DaMoverProgress) {
    if (!s_script || s_script->refuseCreation) return nullptr;
    return new RecordingMover(s_script);
  }
  void Log(const char* what) { m_script->calls.emplace_back(what); }
  // A five-byte block (length 5, no payload) with a marker in its spare byte.
  static unsigned char* Block(unsigned char marker) {
    auto* block = new unsigned char[5]{5, 0, 0, 0, marker};
    return block;
  }

  std::shared_ptr<Script> m_script;
  unsigned char* m_pre = nullptr;
  unsigned char* m_file = nullptr;
  unsigned short* m_path = nullptr;
  static inline std::shared_ptr<Script> s_script;
};

}  // namespace Testing
