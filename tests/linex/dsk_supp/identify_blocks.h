#pragma once

// Identify blocks as ATA drives send them, and the device requests that
// answer one by a single route (the kernel's copy, the drive command or the
// SCSI pass-through), for the tests of the device identity and of the disks
// that hand it out.

#include <scsi/sg.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include "common/endian.h"
#include "linex/dsk_supp/device_requests.h"
#include "tests/linex/dsk_supp/loop_devices.h"

namespace DskSuppTest {

// --- identify blocks --------------------------------------------------------

// An identify block as the drive sends it: 256 words, text two characters a
// word with the first in the high byte.
struct IdentifyWords {
  std::array<unsigned int, 256> w{};

  void Text(unsigned int word, const std::string& text, unsigned int words) {
    std::string padded = text;
    padded.resize(2 * words, ' ');
    for (unsigned int k = 0; k < words; ++k)
      w[word + k] = (static_cast<unsigned char>(padded[2 * k]) << 8) | static_cast<unsigned char>(padded[2 * k + 1]);
  }
  // The raw bytes (HDIO_DRIVE_CMD, SG_IO).
  Bytes Raw() const {
    Bytes b(512);
    for (unsigned int i = 0; i < 256; ++i) Common::StoreLE16(b.data() + 2 * i, static_cast<std::uint16_t>(w[i]));
    return b;
  }
  // The kernel's copy (HDIO_GET_IDENTITY): the text fields already in order.
  Bytes Kernel() const {
    Bytes b = Raw();
    for (auto [from, to] : {std::pair{10u, 20u}, {23u, 27u}, {27u, 47u}})
      for (unsigned int i = from; i < to; ++i) std::swap(b[2 * i], b[2 * i + 1]);
    return b;
  }
  // hdparm --Istdin's input: the words in hex.
  std::string Hex() const {
    std::ostringstream out;
    char word[8];
    for (unsigned int i = 0; i < 256; ++i) {
      std::snprintf(word, sizeof(word), "%04x", w[i]);
      out << word << (i % 8 == 7 ? "\n" : " ");
    }
    return out.str();
  }
};

inline IdentifyWords AtaDisk(const std::string& model) {
  IdentifyWords id;
  id.w[0] = 0x0040;
  id.Text(10, "SER0001", 10);
  id.Text(23, "FW01", 4);
  id.Text(27, model, 20);
  id.w[49] = 0x0200;  // LBA
  id.w[80] = 0x01F0;  // ATA-8 down to ATA-4
  return id;
}

enum class Route { Kernel, DriveCommand, PassThrough };

inline LinuxEx::scsi_request AtaInquiry() {
  LinuxEx::scsi_request record{};
  std::memcpy(record.Answer() + 8, "ATA     ", 8);
  std::memcpy(record.Answer() + 16, "WHATEVER DISK   ", 16);
  return record;
}

// Answers the identify block by one route only; the others fail.
inline void Serve(CannedRequests& requests, const IdentifyWords& id, Route route) {
  requests.Refuse(dsk_supp::kHdioGetIdentity);
  requests.Refuse(dsk_supp::kHdioDriveCmd);
  requests.Refuse(dsk_supp::kSgIo);
  const Bytes raw = id.Raw(), kernel = id.Kernel();
  switch (route) {
    case Route::Kernel:
      requests.handlers[dsk_supp::kHdioGetIdentity] = [kernel](void* arg) {
        std::memcpy(arg, kernel.data(), 512);
        return 0;
      };
      break;
    case Route::DriveCommand:
      requests.handlers[dsk_supp::kHdioDriveCmd] = [raw](void* arg) {
        auto* buffer = static_cast<unsigned char*>(arg);
        if (buffer[0] != 0xEC || buffer[3] != 1) return -1;
        std::memcpy(buffer + 4, raw.data(), 512);
        return 0;
      };
      break;
    case Route::PassThrough:
      requests.handlers[dsk_supp::kSgIo] = [raw](void* arg) {
        auto* header = static_cast<sg_io_hdr_t*>(arg);
        if (header->cmd_len != 16 || header->cmdp[0] != 0x85 || header->cmdp[14] != 0xEC ||
            header->dxfer_len != 512)
          return -1;
        std::memcpy(header->dxferp, raw.data(), 512);
        header->status = header->host_status = header->driver_status = 0;
        return 0;
      };
      requests.handlers[dsk_supp::kScsiGetIdLun] = [](void* arg) {
        static_cast<unsigned int*>(arg)[0] = 0x02000103;  // host 2, bus 0, lun 1, target 3
        return 0;
      };
      requests.inquiry = AtaInquiry();
      break;
  }
}

}  // namespace DskSuppTest
