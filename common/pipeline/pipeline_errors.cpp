#include "common/pipeline/pipeline_errors.h"

#include <new>

#include "common/sync.h"

namespace Common {

namespace {

StaticMutex g_pipelineHandlerLock;
unsigned int g_pipelineHandlerUsers = 0;
std::new_handler g_pipelinePreviousHandler = nullptr;

}  // namespace

void ThrowPipelineInternal(unsigned long long location, const char* text) {
  throw Error(location, kPipelineInternalError, text);
}

PipelineNewHandler::PipelineNewHandler() {
  ScopedLock<StaticMutex> lock(g_pipelineHandlerLock);
  if (g_pipelineHandlerUsers++ == 0) g_pipelinePreviousHandler = std::set_new_handler(&PipelineNewHandler::Handler);
}

PipelineNewHandler::~PipelineNewHandler() {
  ScopedLock<StaticMutex> lock(g_pipelineHandlerLock);
  if (--g_pipelineHandlerUsers == 0) std::set_new_handler(g_pipelinePreviousHandler);
}

void PipelineNewHandler::Handler() { throw PipelineOutOfMemory(COMMON_LOCATION); }

}  // namespace Common
