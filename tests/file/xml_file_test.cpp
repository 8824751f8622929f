#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/file_error.h"
#include "file/xml_file.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace xml_file_test {

xml_parser Sample() {
  xml_parser doc;
  auto root = std::make_unique<xml_parser::tag>("root");
  root->setUInt("n", 7);
  root->insertTag(xml_parser::tag::npos, std::make_unique<xml_parser::tag>("child"));
  doc.setRoot(std::move(root));
  return doc;
}

TEST(XmlFile, WritesAndReadsBackThroughFiles) {
  const xml_parser doc = Sample();
  std::string expected;
  ASSERT_TRUE(doc.write(expected, 3));
  Testing::MemoryFile file;
  ASSERT_TRUE(XmlWriteFile(doc, &file, 3));
  EXPECT_EQ(file.Data(), expected);
  EXPECT_EQ(file.Data().substr(0, 3), "\xEF\xBB\xBF");

  file.Seek(0);
  xml_parser back;
  unsigned line = 9, column = 9;
  ASSERT_TRUE(XmlReadFile(back, &file, line, column));
  ASSERT_NE(back.getRoot(), nullptr);
  EXPECT_EQ(back.getRoot()->getUInt("n", 0), 7u);
  EXPECT_NE(back.getRoot()->findTag("child"), nullptr);
}

TEST(XmlFile, FailuresStayInTheFile) {
  const xml_parser doc = Sample();
  Testing::MemoryFile full;
  full.SetCapacity(10);
  EXPECT_FALSE(XmlWriteFile(doc, &full, 1));
  EXPECT_EQ(full.GetError().GetCode(), File::kDiskFull);

  Testing::FailingWriteFile failing(1, File::kNetworkError);
  EXPECT_FALSE(XmlWriteFile(doc, &failing, 1));
  EXPECT_EQ(failing.GetError().GetCode(), File::kNetworkError);

  Testing::MemoryFile binary;
  EXPECT_FALSE(XmlWriteFile(doc, &binary, xml_parser::kBinary));
  EXPECT_EQ(binary.GetError().GetCode(), File::kUnsupported);

  Testing::MemoryFile broken("<root><a></root>");
  xml_parser back = Sample();
  unsigned line = 0, column = 0;
  EXPECT_FALSE(XmlReadFile(back, &broken, line, column));
  EXPECT_EQ(line, 1u);
  EXPECT_GT(column, 0u);
  EXPECT_EQ(back.getRoot()->getUInt("n", 0), 7u);  // left as it was
  EXPECT_TRUE(broken.GetError().IsSuccess());

  Testing::MemoryFile unreadable("<root/>");
  unreadable.Seek(-1);
  EXPECT_FALSE(XmlReadFile(back, &unreadable, line, column));
  EXPECT_EQ(line, 0u);
  EXPECT_EQ(unreadable.GetError().GetCode(), File::kSeekError);
}

TEST(XmlFile, Base64OfTheRestOfAFileAgreesWithTheBase64Tool) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>(i * 31 + 7));
  Testing::TempDir temp;
  {
    FILE* f = fopen(temp.Join("data").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data() + 100, 1, content.size() - 100, f);
    fclose(f);
  }
  Testing::MemoryFile file(content);
  file.Seek(100);
  xml_parser::tag tag("blob");
  ASSERT_TRUE(XmlSetBase64(tag, &file));
  std::string text;
  for (unsigned short u : tag.getText()) text.push_back(static_cast<char>(u));
  int status = -1;
  const std::string oracle = Testing::Capture("base64 -w0 " + temp.Join("data"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(text, oracle);
  std::vector<unsigned char> decoded;
  ASSERT_TRUE(tag.getBase64(decoded));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), content.substr(100));
}

}  // namespace
