#include "common/pipeline/pipeline_errors.h"

#include <new>

#include "common/sync.h"

namespace Common {

namespace pipeline_errors_cpp { namespace {

StaticMutex g_pipelineHandlerLock;
unsigned int g_pipelineHandlerUsers = 0;
std::new_handler g_pipelinePreviousHandler = nullptr;

} }  // namespace pipeline_errors_cpp

void ThrowPipelineInternal(unsigned long long location, const char* text) {
  throw Error(location, kPipelineInternalError, text);
}

PipelineNewHandler::PipelineNewHandler() {
  ScopedLock<StaticMutex> lock(pipeline_errors_cpp::g_pipelineHandlerLock);
  if (pipeline_errors_cpp::g_pipelineHandlerUsers++ == 0) pipeline_errors_cpp::g_pipelinePreviousHandler = std::set_new_handler(&PipelineNewHandler::Handler);
}

PipelineNewHandler::~PipelineNewHandler() {
  ScopedLock<StaticMutex> lock(pipeline_errors_cpp::g_pipelineHandlerLock);
  if (--pipeline_errors_cpp::g_pipelineHandlerUsers == 0) std::set_new_handler(pipeline_errors_cpp::g_pipelinePreviousHandler);
}

void PipelineNewHandler::Handler() { throw PipelineOutOfMemory(COMMON_LOCATION); }

}  // namespace Common
