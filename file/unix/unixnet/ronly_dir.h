#pragma once

// ronly_dir: the base of the directories that only show what a network
// browser found (workgroups, hosts, shares, exports). It is a full rio_dir so
// that any code expecting one can take it, but every file opening and every
// write refuses with 0x4000E and leaves its arguments alone; a level stays
// usable after a refusal.
//
// self_iterator: an iterator standing on exactly one entry whose name,
// display name and kind are given; the roots of the network trees describe
// themselves to their parent with it.

#include <string>

#include "file/file.h"

class ronly_dir : public rio_dir {
 public:
  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  // `name` is never moved.
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short PathSeparator() const override;
  ~ronly_dir() override;

  ro_file* OpenO(const unsigned short* name, bool shared) override;
  ro_file* OpenO(iterator* entry, bool shared) override;
  ro_file* OpenO(const file_identifier* id, bool shared) override;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(iterator* entry, bool shared) override;
  rio_file* OpenIO(const file_identifier* id, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared,
                   const file_access_internals* access) override;
  void Remove(const unsigned short* name) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void CreateDir(const unsigned short* name, const file_access_internals* access) override;
  void RemoveDir(const unsigned short* name) override;

 protected:
  // Stores 0x4000E, replacing what the directory held.
  void Refuse(unsigned long long location);
};

class self_iterator : public i_dir::iterator {
 public:
  // Copies both texts; a null text counts as empty.
  self_iterator(const unsigned short* name, file_type kind, const unsigned short* displayName);
  ~self_iterator() override;

  // Ends the listing: every call stores 0x40002.
  void Next() override;
  // The name, with the name's narrow form and its zero byte as key; null
  // when the narrow form is empty.
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  // The display name, or FileName() when it is empty.
  const unsigned short* DisplayName() override;
  long long Size() override;
  file_type FileType() override;

 private:
  std::basic_string<unsigned short> m_name;
  std::basic_string<unsigned short> m_displayName;
  file_type m_type;
};
