// Place parameters as stored with an archive (Places::PlaceParameters::
// Deserialize): any bytes are read or refused with the wrong-argument
// error, never a crash; what was read writes bytes that read back to the
// same bytes; and a password held in memory never reaches them.

#include <string>
#include <vector>

#include "common/text.h"
#include "enterprise/backup/places2/place_params.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> input(data, data + size);
  Places::PlaceParameters read;
  read.proxy_server_password = Common::Utf8ToWString("fuzz-secret-marker");
  try {
    read.Deserialize(input);
  } catch (const Common::Error& error) {
    FUZZ_CHECK(error.GetCode() == Places::kWrongArgumentCode);
    return 0;
  }
  FUZZ_CHECK(read.proxy_server_password == Common::Utf8ToWString("fuzz-secret-marker"));
  std::vector<unsigned char> written;
  read.Serialize(written);
  const std::string text(written.begin(), written.end());
  FUZZ_CHECK(text.find("fuzz-secret-marker") == std::string::npos);

  Places::PlaceParameters again;
  again.Deserialize(written);
  std::vector<unsigned char> rewritten;
  again.Serialize(rewritten);
  FUZZ_CHECK(rewritten == written);
  return 0;
}
