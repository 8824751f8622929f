// Place parameters in their XML form: the bytes checked with libxml2's and
// xmlstarlet's readers, round trips, and variants edited with xmlstarlet
// (missing, empty, odd and hostile values).

#include "enterprise/backup/places2/place_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace place_params_test {

using Places::Guid;
using Places::PlaceParameters;

Common::WString W(const char* text) { return Common::Utf8ToWString(text); }

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string Text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  ASSERT_EQ(Testing::RunShell(": > " + Testing::Quote(path)), 0);
  if (!bytes.empty()) Testing::WriteFile(path, 0, bytes);
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  const std::string text = Testing::Capture("cat " + Testing::Quote(path));
  return Bytes(text);
}

using Testing::CodeOf;

Guid SomeGuid(unsigned char seed) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 17);
  return Guid::FromBytes(bytes);
}

// Every field away from its default.
PlaceParameters Busy() {
  PlaceParameters p;
  p.media_selection_rule = 3;
  p.backup_set = 7;
  p.execution_policy_id = SomeGuid(1);
  p.execution_machine_id = SomeGuid(2);
  p.execution_instance_id = SomeGuid(3);
  p.execution_reattempts_count = 5;
  p.execution_reattempt_period_type = 2;
  p.execution_reattempt_period_value = 60;
  p.slice_kind = Backup::SliceKind(2);
  p.use_missed_volume_default_callback = false;
  p.use_active_ftp_mode = 1;
  p.ftp_server_command_port_number = 2121;
  p.proxy_server_host = W("proxy.example <&\"'>");
  p.proxy_server_port = 3128;
  p.proxy_server_user_name = W("j\xc3\xbcrgen");
  p.proxy_server_enabled = true;
  p.cache_size = 0x123456789ull;
  p.chunk_size = 65536;
  p.tcp_non_blocking_mode = true;
  p.tcp_input_buffer_size = 8192;
  p.tcp_output_buffer_size = 0xFFFFFFFFFFFFFFFFull;
  p.stream_type = 4;
  p.stream_reading_lock_level = 1;
  p.stream_writing_lock_level = 2;
  p.stream_creation_number = 9;
  p.slice_index = 10;
  p.parent_stream_number = 11;
  p.allow_overwrite_tape = true;
  p.dont_create_events = true;
  p.use_only_cache_for_read = true;
  p.use_cataloging = true;
  p.eject_media_if_succesfull = true;
  p.eject_full_media = true;
  p.allow_cache_fsmeta = true;
  p.use_blocks_in_destination = false;
  return p;
}

class PlaceParamsXml : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Testing::MissingPrograms({"xmllint", "xmlstarlet", "grep"}), ""); }

  // The bytes of `p` in a file of the temporary directory.
  std::string Written(const PlaceParameters& p, const char* name = "params.xml") {
    std::vector<unsigned char> bytes;
    p.Serialize(bytes);
    const std::string path = m_tmp.Join(name);
    WriteBytes(path, bytes);
    return path;
  }
  std::string Sel(const std::string& path, const std::string& xpath) {
    return Testing::Capture("xmlstarlet sel -T -t -v " + Testing::Quote(xpath) + " " + Testing::Quote(path));
  }

  Testing::TempDir m_tmp;
};

TEST_F(PlaceParamsXml, NewObjectIsValidXmlWithEveryAttributeInByteOrder) {
  const std::string path = Written(PlaceParameters());
  EXPECT_EQ(Testing::RunShell("xmllint --noout " + Testing::Quote(path)), 0);
  const std::vector<unsigned char> head = Testing::ReadFile(path, 0, 3);
  EXPECT_EQ(head, (std::vector<unsigned char>{0xEF, 0xBB, 0xBF}));
  const std::string text = Text(ReadBytes(path));
  EXPECT_EQ(text.substr(3, 41), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n");
  EXPECT_EQ(text.substr(text.size() - 6), "\" />\r\n");

  const std::string names = Testing::Capture("xmlstarlet sel -t -m '/place_params/@*' -v 'name()' -n " +
                                             Testing::Quote(path));
  EXPECT_EQ(names,
            "allow_cache_fsmeta\nallow_overwrite_tape\nbackup_set\ncache_size\nchunk_size\n"
            "dont_create_events\neject_full_media\neject_media_if_succesfull\nexecution_instance_id\n"
            "execution_machine_id\nexecution_policy_id\nexecution_reattempt_period_type\n"
            "execution_reattempt_period_value\nexecution_reattempts_count\nftp_server_command_port_number\n"
            "media_selection_rule\nparent_stream_number\nproxy_server_enabled\nproxy_server_host\n"
            "proxy_server_password\nproxy_server_port\nproxy_server_user_name\nslice_index\nslice_kind\n"
            "stream_creation_number\nstream_reading_lock_level\nstream_type\nstream_writing_lock_level\n"
            "tcp_input_buffer_size\ntcp_non_blocking_mode\ntcp_output_buffer_size\nuse_active_ftp_mode\n"
            "use_blocks_in_destination\nuse_cataloging\nuse_missed_volume_default_callback\n"
            "use_only_cache_for_read\n");

  const struct {
    const char* attribute;
    const char* value;
  } kValues[] = {
      {"ftp_server_command_port_number", "21"},
      {"proxy_server_port", "8080"},
      {"stream_creation_number", "4294967295"},
      {"slice_index", "4294967295"},
      {"parent_stream_number", "4294967295"},
      {"execution_reattempt_period_type", "4"},
      {"use_blocks_in_destination", "1"},
      {"use_missed_volume_default_callback", "1"},
      {"use_active_ftp_mode", "0"},
      {"cache_size", "0"},
      {"execution_policy_id", "00000000-0000-0000-0000-000000000000"},
      {"execution_machine_id", "00000000-0000-0000-0000-000000000000"},
      {"execution_instance_id", "00000000-0000-0000-0000-000000000000"},
      {"proxy_server_host", ""},
  };
  for (const auto& row : kValues)
    EXPECT_EQ(Sel(path, std::string("/place_params/@") + row.attribute), row.value) << row.attribute;
}

TEST_F(PlaceParamsXml, TheProxyPasswordNeverReachesTheBytes) {
  PlaceParameters p = Busy();
  p.proxy_server_password = W("Pr0xy-S3cret");
  const std::string path = Written(p);
  EXPECT_EQ(Testing::Capture("xmlstarlet sel -t -m '/place_params/@*' -v . -n " + Testing::Quote(path) +
                             " | grep -c 'Pr0xy-S3cret'"),
            "0\n");
  EXPECT_EQ(Testing::Capture("grep -c 'Pr0xy-S3cret' " + Testing::Quote(path)), "0\n");
  EXPECT_EQ(Sel(path, "/place_params/@proxy_server_password"), "");

  // Reading bytes keeps the password held in memory, even from bytes that
  // carry one.
  PlaceParameters back;
  back.proxy_server_password = W("kept");
  back.Deserialize(ReadBytes(path));
  EXPECT_EQ(back.proxy_server_password, W("kept"));
  PlaceParameters old;
  old.Deserialize(Bytes("<place_params proxy_server_password=\"from-the-archive\"/>"));
  EXPECT_EQ(old.proxy_server_password, Common::WString());
}

TEST_F(PlaceParamsXml, RoundTripsGiveEqualObjects) {
  for (const PlaceParameters& original : {PlaceParameters(), Busy()}) {
    const std::string path = Written(original);
    EXPECT_EQ(Testing::RunShell("xmllint --noout " + Testing::Quote(path)), 0);
    PlaceParameters back;
    back.Deserialize(ReadBytes(path));
    EXPECT_EQ(back, original);
    // And a second write gives the same bytes.
    std::vector<unsigned char> again;
    back.Serialize(again);
    EXPECT_EQ(again, ReadBytes(path));
  }
  // Escaped and non-ASCII texts come back as xmlstarlet reads them.
  const std::string path = Written(Busy());
  EXPECT_EQ(Sel(path, "/place_params/@proxy_server_host"), "proxy.example <&\"'>");
  EXPECT_EQ(Sel(path, "/place_params/@proxy_server_user_name"), "j\xc3\xbcrgen");
  EXPECT_EQ(Sel(path, "/place_params/@cache_size"), "4886718345");
  EXPECT_EQ(Sel(path, "/place_params/@tcp_output_buffer_size"), "18446744073709551615");
  EXPECT_EQ(Sel(path, "/place_params/@execution_policy_id"), Common::Guid2Text(SomeGuid(1)));
}

struct Variant {
  const char* name;
  const char* edit;   // xmlstarlet ed arguments applied to the bytes of Busy(); null: `raw`
  const char* raw;    // the input itself when `edit` is null
  unsigned int code;  // the error Deserialize throws, 0 for none
  std::function<void(const PlaceParameters& before, const PlaceParameters& read)> check;
};

TEST_F(PlaceParamsXml, EditedVariantsReadAsDocumented) {
  const std::vector<Variant> kVariants = {
      {"no attributes give the defaults but keep the GUIDs", "-d '/place_params/@*'", nullptr, 0,
       [](const PlaceParameters& before, const PlaceParameters& read) {
         PlaceParameters expected;
         expected.use_blocks_in_destination = false;
         expected.execution_policy_id = before.execution_policy_id;
         expected.execution_machine_id = before.execution_machine_id;
         expected.execution_instance_id = before.execution_instance_id;
         expected.proxy_server_password = before.proxy_server_password;
         EXPECT_EQ(read, expected);
       }},
      {"a renamed root reads the same", "-r /place_params -v settings", nullptr, 0,
       [](const PlaceParameters& before, const PlaceParameters& read) {
         PlaceParameters expected = Busy();
         expected.proxy_server_password = before.proxy_server_password;
         EXPECT_EQ(read, expected);
       }},
      {"a 35-character GUID is refused after the fields before it",
       "-u /place_params/@execution_machine_id -v 01234567-89AB-CDEF-0123-456789ABCDE", nullptr,
       Places::kWrongArgumentCode,
       [](const PlaceParameters& before, const PlaceParameters& read) {
         const PlaceParameters source = Busy();
         EXPECT_EQ(read.media_selection_rule, source.media_selection_rule);
         EXPECT_EQ(read.parent_stream_number, source.parent_stream_number);
         EXPECT_EQ(read.execution_policy_id, source.execution_policy_id);
         EXPECT_EQ(read.execution_machine_id, before.execution_machine_id);
         EXPECT_EQ(read.execution_reattempts_count, before.execution_reattempts_count);
         EXPECT_EQ(read.use_blocks_in_destination, before.use_blocks_in_destination);
       }},
      {"lower-case GUIDs are read", "-u /place_params/@execution_instance_id -v 0a0b0c0d-0e0f-1011-1213-141516171819",
       nullptr, 0,
       [](const PlaceParameters&, const PlaceParameters& read) {
         EXPECT_EQ(Common::Guid2Text(read.execution_instance_id), "0A0B0C0D-0E0F-1011-1213-141516171819");
       }},
      {"an empty GUID keeps the field", "-u /place_params/@execution_policy_id -v ''", nullptr, 0,
       [](const PlaceParameters& before, const PlaceParameters& read) {
         EXPECT_EQ(read.execution_policy_id, before.execution_policy_id);
       }},
      {"7 reads as true", "-u /place_params/@proxy_server_enabled -v 7", nullptr, 0,
       [](const PlaceParameters&, const PlaceParameters& read) { EXPECT_TRUE(read.proxy_server_enabled); }},
      {"active FTP mode 2 is kept", "-u /place_params/@use_active_ftp_mode -v 2", nullptr, 0,
       [](const PlaceParameters&, const PlaceParameters& read) { EXPECT_EQ(read.use_active_ftp_mode, 2u); }},
      {"an absent period type gives 4", "-d /place_params/@execution_reattempt_period_type", nullptr, 0,
       [](const PlaceParameters&, const PlaceParameters& read) {
         EXPECT_EQ(read.execution_reattempt_period_type, 4u);
       }},
      {"an empty period type gives 0", "-u /place_params/@execution_reattempt_period_type -v ''", nullptr, 0,
       [](const PlaceParameters&, const PlaceParameters& read) {
         EXPECT_EQ(read.execution_reattempt_period_type, 0u);
       }},
      {"digits are read up to the first other character", "-u /place_params/@backup_set -v '42abc'", nullptr, 0,
       [](const PlaceParameters&, const PlaceParameters& read) { EXPECT_EQ(read.backup_set, 42u); }},
      {"the low 32 bits of a wide retry count are kept",
       "-u /place_params/@execution_reattempts_count -v 4294967301", nullptr, 0,
       [](const PlaceParameters&, const PlaceParameters& read) { EXPECT_EQ(read.execution_reattempts_count, 5u); }},
      {"empty input changes nothing", nullptr, "", 0,
       [](const PlaceParameters& before, const PlaceParameters& read) { EXPECT_EQ(read, before); }},
      {"text that is no XML is refused", nullptr, "this is not XML", Places::kWrongArgumentCode,
       [](const PlaceParameters& before, const PlaceParameters& read) { EXPECT_EQ(read, before); }},
      {"a document without an element is refused", nullptr, "<?xml version=\"1.0\"?>\n<!-- none -->\n",
       Places::kWrongArgumentCode,
       [](const PlaceParameters& before, const PlaceParameters& read) { EXPECT_EQ(read, before); }},
      {"an unclosed element is refused", nullptr, "<place_params backup_set=\"1\"", Places::kWrongArgumentCode,
       [](const PlaceParameters& before, const PlaceParameters& read) { EXPECT_EQ(read, before); }},
      {"an entity of a DTD is not expanded", nullptr,
       "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
       "<place_params proxy_server_host=\"&e;\"/>",
       Places::kWrongArgumentCode,
       [](const PlaceParameters& before, const PlaceParameters& read) { EXPECT_EQ(read, before); }},
      {"children and text of the root are ignored", nullptr,
       "<place_params backup_set=\"12\">text<child backup_set=\"99\"/></place_params>", 0,
       [](const PlaceParameters&, const PlaceParameters& read) { EXPECT_EQ(read.backup_set, 12u); }},
  };

  std::vector<unsigned char> source;
  Busy().Serialize(source);
  const std::string sourcePath = m_tmp.Join("busy.xml");
  WriteBytes(sourcePath, source);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::vector<unsigned char> input;
    if (v.edit) {
      const std::string edited = m_tmp.Join("edited.xml");
      ASSERT_EQ(Testing::RunShell(std::string("xmlstarlet ed ") + v.edit + " " + Testing::Quote(sourcePath) + " > " +
                                  Testing::Quote(edited)),
                0);
      input = ReadBytes(edited);
    } else {
      input = Bytes(v.raw);
    }
    // A target away from both the defaults and Busy() where it matters.
    PlaceParameters before;
    before.execution_policy_id = SomeGuid(40);
    before.execution_machine_id = SomeGuid(50);
    before.execution_instance_id = SomeGuid(60);
    before.execution_reattempts_count = 77;
    before.proxy_server_password = W("in memory");
    PlaceParameters read = before;
    Testing::RecordingTraceSink trace;
    EXPECT_EQ(CodeOf([&] { read.Deserialize(input); }), v.code);
    // Each refusal is traced at debug level before it is thrown.
    EXPECT_EQ(trace.Count(1), v.code ? 1u : 0u);
    v.check(before, read);
  }
}

TEST_F(PlaceParamsXml, OddValuesAreWrittenBackInTheirCanonicalForm) {
  PlaceParameters p;
  p.Deserialize(Bytes("<place_params proxy_server_enabled=\"7\" use_active_ftp_mode=\"2\" "
                      "use_cataloging=\"0009\"/>"));
  EXPECT_EQ(p.use_active_ftp_mode, 2u);
  const std::string path = Written(p);
  EXPECT_EQ(Sel(path, "/place_params/@proxy_server_enabled"), "1");
  EXPECT_EQ(Sel(path, "/place_params/@use_active_ftp_mode"), "0");
  EXPECT_EQ(Sel(path, "/place_params/@use_cataloging"), "1");
}

TEST_F(PlaceParamsXml, DeepNestingIsRefusedWithoutRecursingOnIt) {
  std::string deep = "<place_params>";
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  PlaceParameters p;
  EXPECT_EQ(CodeOf([&] { p.Deserialize(Bytes(deep)); }), Places::kWrongArgumentCode);
  EXPECT_EQ(p, PlaceParameters());
}

TEST(PlaceParams, AccessorsReachTheirFields) {
  PlaceParameters p;
  p.SetBackupSet(4);
  p.SetPolicyID(SomeGuid(1));
  p.SetMachineID(SomeGuid(2));
  p.SetInstanceID(SomeGuid(3));
  p.SetSliceKind(Backup::SliceKind(6));
  p.SetDontCreateEvents(true);
  p.SetUseDefaultMissedVolumeCallback(false);
  EXPECT_EQ(p.backup_set, 4u);
  EXPECT_EQ(p.GetBackupSet(), 4u);
  EXPECT_EQ(p.execution_policy_id, SomeGuid(1));
  EXPECT_EQ(p.GetPolicyID(), SomeGuid(1));
  EXPECT_EQ(p.GetMachineID(), SomeGuid(2));
  EXPECT_EQ(p.execution_instance_id, SomeGuid(3));
  EXPECT_EQ(p.GetInstanceID(), SomeGuid(3));
  EXPECT_EQ(p.GetSliceKind(), Backup::SliceKind(6));
  EXPECT_TRUE(p.dont_create_events);
  EXPECT_TRUE(p.GetDontCreateEvents());
  EXPECT_FALSE(p.use_missed_volume_default_callback);
  EXPECT_FALSE(p.GetUseDefaultMissedVolumeCallback());
  EXPECT_EQ(Backup::Online::GetDefaultCacheSize(), 0u);
  EXPECT_EQ(Backup::Online::GetDefaultChunkSize(), 0u);
  EXPECT_FALSE(Backup::Online::GetDefaultTcpNonBlockingMode());
  EXPECT_EQ(Backup::Online::GetDefaultTcpInputBufferSize(), 0u);
  EXPECT_EQ(Backup::Online::GetDefaultTcpOutputBufferSize(), 0u);
}

}  // namespace
