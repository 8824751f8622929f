#pragma once

// The settings that travel with a place, exchanged between components as
// the bytes of one "place_params" XML element (UTF-8 with byte-order mark,
// attributes in byte order of their names).
//
// The proxy password is kept in memory only: it is never written into the
// bytes, which are stored with the archive, and reading bytes leaves it as
// it was.

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/guid.h"

namespace Backup {

// The kind of slice an archive stream holds; the places only carry it.
enum SliceKind : std::uint32_t {};

namespace Online {
// The constant defaults of online storage, which this system has not.
unsigned long long GetDefaultCacheSize();
unsigned long long GetDefaultChunkSize();
bool GetDefaultTcpNonBlockingMode();
unsigned long long GetDefaultTcpInputBufferSize();
unsigned long long GetDefaultTcpOutputBufferSize();
}  // namespace Online

}  // namespace Backup

namespace Places {

using Guid = Common::GuidTemplate<Common::LittleEndian>;

// Code of the refusal of bytes that are no readable place parameters.
constexpr unsigned int kWrongArgumentCode = 0x00400276;
// Code of a memory file that cannot be made or a document too long.
constexpr unsigned int kNoMemoryFileCode = 0x0000FFF2;

class PlaceParameters {
 public:
  PlaceParameters();

  void SetBackupSet(std::uint32_t value) { backup_set = value; }
  std::uint32_t GetBackupSet() const { return backup_set; }
  void SetPolicyID(const Guid& value) { execution_policy_id = value; }
  Guid GetPolicyID() const { return execution_policy_id; }
  void SetMachineID(const Guid& value) { execution_machine_id = value; }
  Guid GetMachineID() const { return execution_machine_id; }
  void SetInstanceID(const Guid& value) { execution_instance_id = value; }
  Guid GetInstanceID() const { return execution_instance_id; }
  void SetSliceKind(Backup::SliceKind value) { slice_kind = value; }
  Backup::SliceKind GetSliceKind() const { return slice_kind; }
  void SetDontCreateEvents(bool value) { dont_create_events = value; }
  bool GetDontCreateEvents() const { return dont_create_events; }
  void SetUseDefaultMissedVolumeCallback(bool value) { use_missed_volume_default_callback = value; }
  bool GetUseDefaultMissedVolumeCallback() const { return use_missed_volume_default_callback; }

  // Replaces `bytes` with the XML form; throws Common::Error.
  void Serialize(std::vector<unsigned char>& bytes) const;
  // Reads the XML form; empty bytes change nothing. Absent attributes take
  // their defaults (GUIDs and the proxy password stay as they were). A
  // document that cannot be read, has no root or holds a GUID that does not
  // parse throws 0x00400276; fields read before a bad GUID keep their new
  // values.
  void Deserialize(const std::vector<unsigned char>& bytes);

  bool operator==(const PlaceParameters&) const = default;

  std::uint32_t media_selection_rule;
  std::uint32_t backup_set;
  Guid execution_policy_id;
  Guid execution_machine_id;
  Guid execution_instance_id;
  std::uint32_t execution_reattempts_count;
  std::uint32_t execution_reattempt_period_type;
  std::uint32_t execution_reattempt_period_value;
  Backup::SliceKind slice_kind;
  bool use_missed_volume_default_callback;
  std::uint32_t use_active_ftp_mode;  // 1: active mode
  std::uint32_t ftp_server_command_port_number;
  Common::WString proxy_server_host;
  std::uint32_t proxy_server_port;
  Common::WString proxy_server_user_name;
  Common::WString proxy_server_password;
  bool proxy_server_enabled;
  unsigned long long cache_size;
  unsigned long long chunk_size;
  bool tcp_non_blocking_mode;
  unsigned long long tcp_input_buffer_size;
  unsigned long long tcp_output_buffer_size;
  std::uint32_t stream_type;
  std::uint32_t stream_reading_lock_level;
  std::uint32_t stream_writing_lock_level;
  std::uint32_t stream_creation_number;
  std::uint32_t slice_index;
  std::uint32_t parent_stream_number;
  bool allow_overwrite_tape;
  bool dont_create_events;
  bool use_only_cache_for_read;
  bool use_cataloging;
  bool eject_media_if_succesfull;
  bool eject_full_media;
  bool allow_cache_fsmeta;
  bool use_blocks_in_destination;
};

}  // namespace Places
