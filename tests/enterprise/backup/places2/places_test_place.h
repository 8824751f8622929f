#pragma once

// A place for the tests: it records the URI it was made for and the key of
// the accessor that made it, and writes archives into a directory given to
// it (none: OpenForWrite refuses).

#include <functional>
#include <memory>
#include <string>

#include "enterprise/backup/places2/place.h"
#include "file/file_error.h"

namespace PlacesTest {

class TestPlace : public Places::Place {
 public:
  TestPlace(const Common::Uri& uri, std::string key) : Place(uri), tag(std::move(key)) {}

  std::unique_ptr<ri_file> OpenForRead(const Common::WString&) override { return nullptr; }
  std::unique_ptr<o_file> OpenForWrite(const Common::WString& name) override {
    if (writer) return writer(name);
    throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  }
  std::unique_ptr<rio_file> OpenForReadWrite(const Common::WString&) override { return nullptr; }
  std::unique_ptr<i_dir> AsDir() override { return nullptr; }

  std::string tag;
  std::function<std::unique_ptr<o_file>(const Common::WString&)> writer;
};

}  // namespace PlacesTest
