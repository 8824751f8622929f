#pragma once

// Framing one point in time in an archive file: before the first chunk the
// file stack learns the point's ids ("PTNF") and may pad its start
// ("WPAD"); after the last item the point is closed with its header region
// and tail, an encrypted point first writing its item tree inside the
// encrypted part and closing that part ("FLEN"). Layers that know none of
// the requests answer unsupported, which counts as success. A point in time
// exists only once CompleteProcessResolvedPit succeeded.

#include <memory>

#include "archive/callback.h"
#include "archive/compressor.h"
#include "archive/header_manager.h"
#include "archive/writer.h"
#include "common/guid.h"
#include "file/file.h"

namespace Archive {

[[nodiscard]] Common::Error SetCurrentPitInfo(o_file* file, const Common::GuidTemplate<Common::LittleEndian>& pitId,
                                              const Common::GuidTemplate<Common::LittleEndian>& parentId);
// `padding` gets the bytes the stack wrote (0 on failure).
[[nodiscard]] Common::Error WritePadding(o_file* file, long long position, long long& padding);
// `written` gets every byte put into the archive after the padding, the
// encryption layer's included (0 on failure).
[[nodiscard]] Common::Error CompleteProcessResolvedPit(std::unique_ptr<Writer> writer, o_file* file, bool encrypted,
                                                       std::unique_ptr<o_file> wrapper, Header::Manager& manager,
                                                       long long dataOffset, CompressionLevel level, bool stampTime,
                                                       BackupCallback* callback, long long& written);

}  // namespace Archive
