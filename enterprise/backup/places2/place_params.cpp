#include "enterprise/backup/places2/place_params.h"

#include <memory>
#include <string>

#include "common/text_table.h"
#include "common/trace.h"
#include "xml/xml_parser.h"

namespace Backup::Online {
unsigned long long GetDefaultCacheSize() { return 0; }
unsigned long long GetDefaultChunkSize() { return 0; }
bool GetDefaultTcpNonBlockingMode() { return false; }
unsigned long long GetDefaultTcpInputBufferSize() { return 0; }
unsigned long long GetDefaultTcpOutputBufferSize() { return 0; }
}  // namespace Backup::Online

namespace Places {

namespace place_params_cpp { namespace {

// The writer's options of the form: byte-order mark, then the declaration.
constexpr unsigned kParamsWriteMode = xml_parser::kByteOrderMark;
constexpr std::size_t kParamsLargestDocument = 0xFFFFFFFEu;

[[noreturn]] void RaiseParamsError(const Common::Error& error) {
  Common::Event(Common::kEventDebug, error);
  throw error;
}

[[noreturn]] void RaiseParamsWrongArgument(unsigned long long location) {
  RaiseParamsError(Common::Error(location, kWrongArgumentCode, TEXT_ERROR_WRONG_ARGUMENT));
}

void SetParamsGuid(xml_parser::tag& tag, const char* name, const Guid& guid) {
  tag.setCString(name, Common::Guid2Text(guid).c_str());
}

// An absent or empty attribute leaves the GUID as it was.
void ReadParamsGuid(const xml_parser::tag& tag, const char* name, Guid& guid) {
  const std::string text = tag.getCString(name, "");
  if (text.empty()) return;
  Guid parsed;
  if (!Common::Text2Guid(parsed, text.c_str())) RaiseParamsWrongArgument(COMMON_LOCATION);
  guid = parsed;
}

unsigned int ParamsFlag(bool value) { return value ? 1u : 0u; }

} }  // namespace place_params_cpp

PlaceParameters::PlaceParameters()
    : media_selection_rule(0),
      backup_set(0),
      execution_reattempts_count(0),
      execution_reattempt_period_type(4),
      execution_reattempt_period_value(0),
      slice_kind(Backup::SliceKind(0)),
      use_missed_volume_default_callback(true),
      use_active_ftp_mode(0),
      ftp_server_command_port_number(21),
      proxy_server_port(8080),
      proxy_server_enabled(false),
      cache_size(Backup::Online::GetDefaultCacheSize()),
      chunk_size(Backup::Online::GetDefaultChunkSize()),
      tcp_non_blocking_mode(Backup::Online::GetDefaultTcpNonBlockingMode()),
      tcp_input_buffer_size(Backup::Online::GetDefaultTcpInputBufferSize()),
      tcp_output_buffer_size(Backup::Online::GetDefaultTcpOutputBufferSize()),
      stream_type(0),
      stream_reading_lock_level(0),
      stream_writing_lock_level(0),
      stream_creation_number(0xFFFFFFFFu),
      slice_index(0xFFFFFFFFu),
      parent_stream_number(0xFFFFFFFFu),
      allow_overwrite_tape(false),
      dont_create_events(false),
      use_only_cache_for_read(false),
      use_cataloging(false),
      eject_media_if_succesfull(false),
      eject_full_media(false),
      allow_cache_fsmeta(false),
      use_blocks_in_destination(true) {}

void PlaceParameters::Serialize(std::vector<unsigned char>& bytes) const {
  bytes.clear();
  xml_parser document;
  auto root = std::make_unique<xml_parser::tag>("place_params");
  xml_parser::tag& t = *root;
  t.setUInt("media_selection_rule", media_selection_rule);
  t.setUInt("backup_set", backup_set);
  t.setUInt("stream_type", stream_type);
  t.setUInt("stream_reading_lock_level", stream_reading_lock_level);
  t.setUInt("stream_writing_lock_level", stream_writing_lock_level);
  t.setUInt("stream_creation_number", stream_creation_number);
  t.setUInt("parent_stream_number", parent_stream_number);
  place_params_cpp::SetParamsGuid(t, "execution_policy_id", execution_policy_id);
  place_params_cpp::SetParamsGuid(t, "execution_machine_id", execution_machine_id);
  place_params_cpp::SetParamsGuid(t, "execution_instance_id", execution_instance_id);
  t.setUInt("execution_reattempts_count", execution_reattempts_count);
  t.setUInt("execution_reattempt_period_type", execution_reattempt_period_type);
  t.setUInt("execution_reattempt_period_value", execution_reattempt_period_value);
  t.setUInt("slice_kind", static_cast<unsigned int>(slice_kind));
  t.setUInt("use_missed_volume_default_callback", place_params_cpp::ParamsFlag(use_missed_volume_default_callback));
  t.setUInt("use_active_ftp_mode", use_active_ftp_mode == 1 ? 1u : 0u);
  t.setUInt("ftp_server_command_port_number", ftp_server_command_port_number);
  t.setUInt("proxy_server_enabled", place_params_cpp::ParamsFlag(proxy_server_enabled));
  t.setString("proxy_server_host", proxy_server_host);
  t.setUInt("proxy_server_port", proxy_server_port);
  t.setString("proxy_server_user_name", proxy_server_user_name);
  // The bytes are stored with the archive: the password is not written.
  t.setString("proxy_server_password", Common::WString());
  t.setULongLong("cache_size", cache_size);
  t.setULongLong("chunk_size", chunk_size);
  t.setULongLong("tcp_input_buffer_size", tcp_input_buffer_size);
  t.setULongLong("tcp_output_buffer_size", tcp_output_buffer_size);
  t.setUInt("tcp_non_blocking_mode", place_params_cpp::ParamsFlag(tcp_non_blocking_mode));
  t.setUInt("allow_overwrite_tape", place_params_cpp::ParamsFlag(allow_overwrite_tape));
  t.setUInt("dont_create_events", place_params_cpp::ParamsFlag(dont_create_events));
  t.setUInt("use_only_cache_for_read", place_params_cpp::ParamsFlag(use_only_cache_for_read));
  t.setUInt("use_cataloging", place_params_cpp::ParamsFlag(use_cataloging));
  t.setUInt("slice_index", slice_index);
  t.setUInt("eject_media_if_succesfull", place_params_cpp::ParamsFlag(eject_media_if_succesfull));
  t.setUInt("eject_full_media", place_params_cpp::ParamsFlag(eject_full_media));
  t.setUInt("allow_cache_fsmeta", place_params_cpp::ParamsFlag(allow_cache_fsmeta));
  t.setUInt("use_blocks_in_destination", place_params_cpp::ParamsFlag(use_blocks_in_destination));
  document.setRoot(std::move(root));

  std::string text;
  if (!document.write(text, place_params_cpp::kParamsWriteMode)) place_params_cpp::RaiseParamsError(Common::Error(COMMON_LOCATION, kNoMemoryFileCode));
  if (text.size() > place_params_cpp::kParamsLargestDocument) place_params_cpp::RaiseParamsError(Common::Error(COMMON_LOCATION, kNoMemoryFileCode));
  bytes.assign(text.begin(), text.end());
}

void PlaceParameters::Deserialize(const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return;
  xml_parser document;
  unsigned line = 0, column = 0;
  if (!document.read(bytes.data(), bytes.size(), line, column)) place_params_cpp::RaiseParamsWrongArgument(COMMON_LOCATION);
  const xml_parser::tag* root = document.getRoot();
  if (!root) place_params_cpp::RaiseParamsWrongArgument(COMMON_LOCATION);
  const xml_parser::tag& t = *root;

  // Stored one by one: a bad GUID leaves the fields before it read.
  media_selection_rule = t.getUInt("media_selection_rule", 0);
  backup_set = t.getUInt("backup_set", 0);
  stream_type = t.getUInt("stream_type", 0);
  stream_reading_lock_level = t.getUInt("stream_reading_lock_level", 0);
  stream_writing_lock_level = t.getUInt("stream_writing_lock_level", 0);
  stream_creation_number = t.getUInt("stream_creation_number", 0xFFFFFFFFu);
  parent_stream_number = t.getUInt("parent_stream_number", 0xFFFFFFFFu);
  place_params_cpp::ReadParamsGuid(t, "execution_policy_id", execution_policy_id);
  place_params_cpp::ReadParamsGuid(t, "execution_machine_id", execution_machine_id);
  place_params_cpp::ReadParamsGuid(t, "execution_instance_id", execution_instance_id);
  execution_reattempts_count = static_cast<std::uint32_t>(t.getULongLong("execution_reattempts_count", 0));
  execution_reattempt_period_type =
      static_cast<std::uint32_t>(t.getULongLong("execution_reattempt_period_type", 4));
  execution_reattempt_period_value =
      static_cast<std::uint32_t>(t.getULongLong("execution_reattempt_period_value", 0));
  slice_kind = Backup::SliceKind(t.getUInt("slice_kind", 0));
  use_missed_volume_default_callback = t.getUInt("use_missed_volume_default_callback", 1) != 0;
  use_active_ftp_mode = t.getUInt("use_active_ftp_mode", 0);
  ftp_server_command_port_number = t.getUInt("ftp_server_command_port_number", 21);
  proxy_server_enabled = t.getUInt("proxy_server_enabled", 0) != 0;
  proxy_server_host = t.getString("proxy_server_host", Common::WString());
  proxy_server_port = t.getUInt("proxy_server_port", 8080);
  proxy_server_user_name = t.getString("proxy_server_user_name", Common::WString());
  // proxy_server_password is never read from the bytes (see Serialize).
  cache_size = t.getULongLong("cache_size", Backup::Online::GetDefaultCacheSize());
  chunk_size = t.getULongLong("chunk_size", Backup::Online::GetDefaultChunkSize());
  tcp_input_buffer_size = t.getULongLong("tcp_input_buffer_size", Backup::Online::GetDefaultTcpInputBufferSize());
  tcp_output_buffer_size =
      t.getULongLong("tcp_output_buffer_size", Backup::Online::GetDefaultTcpOutputBufferSize());
  tcp_non_blocking_mode =
      t.getULongLong("tcp_non_blocking_mode", Backup::Online::GetDefaultTcpNonBlockingMode() ? 1 : 0) != 0;
  allow_overwrite_tape = t.getULongLong("allow_overwrite_tape", 0) != 0;
  dont_create_events = t.getULongLong("dont_create_events", 0) != 0;
  use_only_cache_for_read = t.getULongLong("use_only_cache_for_read", 0) != 0;
  use_cataloging = t.getUInt("use_cataloging", 0) != 0;
  slice_index = t.getUInt("slice_index", 0xFFFFFFFFu);
  eject_media_if_succesfull = t.getUInt("eject_media_if_succesfull", 0) != 0;
  eject_full_media = t.getUInt("eject_full_media", 0) != 0;
  allow_cache_fsmeta = t.getULongLong("allow_cache_fsmeta", 0) != 0;
  use_blocks_in_destination = t.getULongLong("use_blocks_in_destination", 0) != 0;
}

}  // namespace Places
