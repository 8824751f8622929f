#pragma once

// Writes the image list, its tail and trailer at the end of a point in time,
// through the archive's stream wrapper. The builders and appenders derive
// from it and fill the list.

#include <memory>

#include "backup/crypt/genkey.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/stream_wrapper.h"

namespace resizer {

class ImageListWriter : public Crypto::EncryptedObjectCreator, public virtual ImageStreamInfo {
 public:
  // Takes ownership of the archive file; sets `ok`.
  ImageListWriter(o_file* archive, bool& ok);
  ~ImageListWriter() override;

  // An empty or null text clears the archive description.
  void SetDescription(const unsigned short* text);
  // Everything written through the stream from now on is encrypted. Errors
  // are returned (0x70027 with the key generator's error as cause).
  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;
  // Items, tail and trailer. Throws.
  void SaveImageList();

  StreamWrapper& GetStream() { return *m_stream; }
  const StreamWrapper& GetStream() const { return *m_stream; }

 private:
  std::unique_ptr<StreamWrapper> m_stream;
};

}  // namespace resizer
