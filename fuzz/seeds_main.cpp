// fuzz_seeds <corpus-folder>: writes the seeds that the library's own
// writers make (error records, XML documents, split archives, key
// information and key blobs) into the targets' corpus folders. fuzz/make-seeds
// runs it beside the real tools that make the other seeds.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "backup/crypt/genkey.h"
#include "common/error.h"
#include "fuzz/fuzz.h"
#include "tests/backup/memory_dir.h"
#include "xml/xml_parser.h"

namespace {

std::filesystem::path g_root;

void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using Fuzz::SerializedBytes;

Common::WString W(const char16_t* text) {
  Common::WString out;
  while (*text) out.push_back(static_cast<unsigned short>(*text++));
  return out;
}

void ErrorRecords() {
  Put("error_record", "plain", SerializedBytes(Common::Error(COMMON_LOCATION, 0x40005, "read failed")));
  Common::Error chain(COMMON_LOCATION, 0x70003, "imaging");
  chain.AddSuberror(Common::Error(COMMON_LOCATION, 0x40001, "file"));
  chain.AddPosixError(5);
  Put("error_record", "chain", SerializedBytes(chain));
  const Common::WString wide = W(u"C:\\archive\u00e9.tib");
  const Common::ErrorFieldValue fields[] = {
      {"sector", Common::ErrorFieldType::Number, 2048, {}, {}},
      {"device", Common::ErrorFieldType::Narrow, 0, "/dev/sda", {}},
      {"path", Common::ErrorFieldType::Wide, 0, {}, wide},
  };
  const Common::WString text = W(u"fields \u4e2d");
  Put("error_record", "fields",
      SerializedBytes(Common::MakeFieldError(COMMON_LOCATION, 0x102801, text, "sector,device,path,$module", fields, 3)));
}

void XmlDocuments() {
  xml_parser doc;
  auto* root = new xml_parser::tag("archive");
  root->setCString("name", "backup \"one\" & <two>");
  root->setUInt("version", 3);
  auto* disk = root->insertTag(xml_parser::tag::npos, new xml_parser::tag("disk"));
  disk->setULongLong("size", 1ull << 40);
  disk->setString("label", W(u"Syst\u00e8me \u4e2d"));
  disk->setText(W(u"  edge spaces  "));
  auto* volume = disk->insertTag(xml_parser::tag::npos, new xml_parser::tag("volume"));
  const unsigned char bytes[] = {0, 1, 2, 250, 251, 252};
  volume->setBase64(bytes, sizeof bytes);
  root->setText(W(u"between"), 1);
  doc.setRoot(root);
  for (unsigned mode : {0u, xml_parser::kIndent | xml_parser::kByteOrderMark}) {
    std::string out;
    doc.write(out, mode);
    Put("xml", mode ? "written-indented" : "written", out);
  }
  Put("xml", "hand-doctype",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e \"x\">]>\n"
      "<!-- c --><a x='1' y=\"&lt;&#x41;&#66;\"><![CDATA[<raw>]]><?pi data?><b/>&amp;&quot;</a>\n");
}

// Archive target input: mode, one length word per volume but the last, the
// writer's split word, then the volumes' bytes.
std::string ArchiveInput(unsigned mode, const std::vector<std::string>& volumes) {
  std::string out(1, static_cast<char>(mode));
  for (std::size_t i = 0; i + 1 < volumes.size(); ++i) {
    out.push_back(static_cast<char>(volumes[i].size() & 0xFF));
    out.push_back(static_cast<char>(volumes[i].size() >> 8));
  }
  out += std::string("\x10\x00", 2);
  for (const auto& v : volumes) out += v;
  return out;
}

void Archives() {
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 7 + i / 13));
  for (long long split : {0x7FFFFFFFFFFFFFFFll, 1500ll}) {
    auto fs = std::make_shared<BackupTest::MemoryFs>();
    BackupTest::MemoryDir dir(fs);
    MultiFileArchiveParameters parameters;
    parameters.splitSize = split;
    const Common::WString name = BackupTest::W("a.tib");
    std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr),
                                                       parameters));
    unsigned long done = 0;
    out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    out->Flush();
    out.reset();
    std::vector<std::string> volumes;
    for (const auto& [file, bytes] : fs->files) volumes.push_back(*bytes);
    if (volumes.size() == 1) {
      Put("archive", "one-volume", ArchiveInput(8, volumes));
      Put("archive", "one-volume-search", ArchiveInput(1, volumes));
    } else {
      // The files sort as a1 a2 a3: the last is the one with the trailer.
      volumes.resize(std::min<std::size_t>(volumes.size(), 3));
      Put("archive", "volumes", ArchiveInput(static_cast<unsigned>(volumes.size()) << 1 | 9, volumes));
      Put("archive", "last-volume", ArchiveInput(0, {volumes.back()}));
    }
  }
}

void Keys() {
  using Crypto::Algorithm;
  int n = 0;
  for (Algorithm a : {Crypto::kAlgorithmNone, Crypto::kAlgorithmAES128, Crypto::kAlgorithmAES192,
                      Crypto::kAlgorithmAES256, Crypto::kAlgorithmGOST}) {
    Crypto::EncryptionParameters p;
    p.algorithm = a;
    p.recipients.push_back(Crypto::Recipient{{}, W(u"fuzz")});
    std::vector<unsigned char> blob, info;
    if (Crypto::GenerateKey(p, blob, info).Failed()) continue;
    ++n;
    Put("key_information", "info-" + std::to_string(n), std::string(1, '\0') + std::string(info.begin(), info.end()));
    Put("key_information", "blob-" + std::to_string(n), std::string(1, '\2') + std::string(blob.begin(), blob.end()));
  }
  // The oldest form: a CRC-32 of the password's units.
  Put("key_information", "old-password", std::string("\0\2\x01\x02\x03\x04", 6));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus-folder>\n");
    return 2;
  }
  g_root = argv[1];
  ErrorRecords();
  XmlDocuments();
  Archives();
  Keys();
  return 0;
}
