#pragma once

// Archives named by URI, as the image archive reaches them. The location
// streams over places, tapes and removable multi-full archives come with
// the archive locations; until then no URI makes a stream.

#include <memory>

#include "common/error.h"
#include "processor/backup/image_stream.h"
#include "processor/string.h"

namespace DaProcessor {

// Code of a storage server that refuses more connections.
constexpr unsigned int kServerBusyCode = 0x270015;

// The stream of the location `uri` names for `archive`; null when none.
std::unique_ptr<ImageStream> CreateArchiveLocation(ImageArchive* archive, const Processor::String& uri);
// Whether the storage server is busy anywhere in the error's chain.
bool IsServerBusyError(const Common::Error& error);

}  // namespace DaProcessor
