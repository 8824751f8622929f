#pragma once

// Points in time of a run-time tree made by the backup engine, for the
// tests that read or restore them: a header manager for point `number`
// (incremental over `previous` when given) and one backup of a folder into
// a scripted archive file.

#include <list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "archive/backuper.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/pit.h"
#include "archive/title.h"
#include "archive_test_util.h"
#include "file/unix/posix_dir.h"
#include "testing/scripted_archive_file.h"

namespace ArchiveTest {

// Its title's id starts with `idBase` + `number`, so the points of one test
// program stay apart.
inline std::unique_ptr<Archive::Header::Manager> NewPointManager(unsigned char idBase, unsigned int number,
                                                                 long long offset, Archive::IncrementType type,
                                                                 std::shared_ptr<Archive::Header::Item> previous,
                                                                 const std::list<Archive::PitImpl*>* earlier) {
  using Archive::Header::Manager;
  using Archive::Header::Title;
  Common::Error error;
  auto title = std::make_unique<Title>(W(u"tree"), 0, offset, number, type, 4, nullptr, Title::Information{});
  Title::Guid id;
  id.Bytes()[0] = static_cast<unsigned char>(idBase + number);
  title->SetID(id);
  std::unique_ptr<Manager> manager =
      previous ? std::make_unique<Manager>(previous, std::move(title), error, earlier)
               : std::make_unique<Manager>(std::move(title), error, earlier);
  EXPECT_TRUE(error.IsSuccess()) << error.GetCode();
  return manager;
}

// Backs the folder `src` up as one point written from `start` of `file`.
inline Common::Error BackUpTree(Testing::ScriptedArchiveFile& file, const std::string& src,
                                std::unique_ptr<Archive::Header::Manager> manager, long long start) {
  posix_dir source(src);
  Archive::Backuper backuper(&file, &source, std::move(manager), start, static_cast<CompressionLevel>(4), 0,
                             nullptr, nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  return backuper.Execute();
}

}  // namespace ArchiveTest
