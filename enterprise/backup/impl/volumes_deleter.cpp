#include "enterprise/backup/impl/volumes_deleter.h"

#include <string_view>
#include <utility>

#include "bravnik/messenger/adapter.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "processor/messenger.h"

namespace Backup::Impl {

using Common::WString;

namespace volumes_deleter_cpp { namespace {

WString TableText(const unsigned short* text) {
  WString out;
  for (; text && *text; ++text) out.push_back(*text);
  return out;
}

class DefaultVolumesDeleter final : public VolumesDeleter {
 public:
  void DeleteVolume(o_dir& dir, const WString& name, ResultHandler& handler) override {
    for (;;) {
      dir.Remove(name.c_str());
      handler.ProcessDeletionResult(dir.GetError(), name);
      if (!handler.IsRetryNeeded()) return;
    }
  }
};

class DefaultVolumeDeletionResultHandler final : public VolumesDeleter::ResultHandler {
 public:
  explicit DefaultVolumeDeletionResultHandler(Progress::MessageCallback* callback) : m_callback(callback) {
    Processor::AutoRef<Messenger::MessageTemplatesAccessor> accessor = Messenger::MessageTemplatesAccessor::CreateInstance();
    Processor::AutoRef<Messenger::MessageTemplates> templates = accessor ? accessor->Messenger() : nullptr;
    if (templates) m_buttons = templates->Buttons();
    if (!m_buttons) Processor::RaiseNullReferenceException();
  }

  ~DefaultVolumeDeletionResultHandler() override {
    if (m_callback && !m_skipped.empty())
      Common::Event(Common::kEventWarning, MakeVolumesWasNotDeletedError(COMMON_LOCATION, m_skipped));
  }

  void ProcessDeletionResult(const Common::Error& error, const WString& name) override {
    m_retry = false;
    if (error.IsSuccess() || error.GetCode() == File::kNotFound) return;
    Common::Event(Common::kEventDebug, MakeVolumesWasNotDeletedError(COMMON_LOCATION, name));
    if (!m_callback) {
      m_notRemoved.push_back(name);
      return;
    }
    if (m_ignoreAll) {
      m_skipped.push_back(name);
      return;
    }
    Processor::Messenger::ShowMessageParams question;
    question.code = kCannotDeleteVolumeCode;
    question.message = Processor::String(TableText(TEXT_ERROR_CANNOT_DELETE_VOLUME));
    question.details = Processor::String(name);
    question.title = Processor::String();
    question.flags = Processor::Messenger::kStyleWarning | Processor::Messenger::kLogged |
                     Processor::Messenger::kButtonRetry | Processor::Messenger::kButtonIgnore;
    Processor::AutoRef<Messenger::MessageParameters> parameters = Messenger::GetMessegeParameters(question);
    const std::string answer = m_callback->Message(parameters.get());
    if (answer == m_buttons->Retry()->Name()) {
      m_retry = true;
      return;
    }
    if (answer == m_buttons->Ignore()->Name()) {
      Common::Event(Common::kEventWarning, MakeVolumesWasNotDeletedError(COMMON_LOCATION, name));
    } else if (answer == m_buttons->IgnoreAll()->Name()) {
      m_ignoreAll = true;
      m_skipped.push_back(name);
    } else {
      // No answer (or one not offered) leaves the volume in place without
      // the user having chosen so.
      m_notRemoved.push_back(name);
    }
  }

  bool IsRetryNeeded() const override { return m_retry; }
  std::vector<WString> NotRemoved() const override { return m_notRemoved; }

 private:
  Processor::AutoRef<Progress::MessageCallback> m_callback;
  bool m_ignoreAll = false;
  bool m_retry = false;
  std::vector<WString> m_skipped;
  std::vector<WString> m_notRemoved;
  Processor::AutoRef<Messenger::MessageButtonTemplates> m_buttons;
};

} }  // namespace volumes_deleter_cpp

VolumesDeleter::ResultHandler::~ResultHandler() = default;
std::vector<WString> VolumesDeleter::ResultHandler::NotRemoved() const { return {}; }
VolumesDeleter::~VolumesDeleter() = default;

std::unique_ptr<VolumesDeleter> GetDefaultVolumesDeleter() { return std::make_unique<volumes_deleter_cpp::DefaultVolumesDeleter>(); }

std::unique_ptr<VolumesDeleter::ResultHandler> GetDefaultVolumeDeletionResultHandler(
    Progress::MessageCallback* callback) {
  return std::make_unique<volumes_deleter_cpp::DefaultVolumeDeletionResultHandler>(callback);
}

LastResultCollector::LastResultCollector(std::unique_ptr<VolumesDeleter::ResultHandler> inner)
    : m_inner(std::move(inner)) {}
LastResultCollector::~LastResultCollector() = default;

void LastResultCollector::ProcessDeletionResult(const Common::Error& error, const WString& name) {
  m_last = error;
  if (m_inner) m_inner->ProcessDeletionResult(error, name);
}

bool LastResultCollector::IsRetryNeeded() const { return m_inner && m_inner->IsRetryNeeded(); }

std::vector<WString> LastResultCollector::NotRemoved() const {
  return m_inner ? m_inner->NotRemoved() : std::vector<WString>();
}

MultiVolumeDeleter::MultiVolumeDeleter(std::unique_ptr<VolumesDeleter> inner, std::unique_ptr<ResultHandler> handler)
    : m_inner(std::move(inner)), m_collector(std::move(handler)) {}
MultiVolumeDeleter::~MultiVolumeDeleter() = default;

void MultiVolumeDeleter::DeleteVolume(o_dir& dir, const WString& name, ResultHandler& handler) {
  m_inner->DeleteVolume(dir, name, handler);
}

void MultiVolumeDeleter::DeleteVolume(o_dir& dir, const WString& name) { DeleteVolume(dir, name, m_collector); }

Common::Error MakeVolumesWasNotDeletedError(unsigned long long location, const WString& name) {
  return Common::Error(location, kCannotDeleteVolumeCode,
                       (volumes_deleter_cpp::TableText(TEXT_ERROR_CANNOT_DELETE_VOLUME) + name).c_str());
}

Common::Error MakeVolumesWasNotDeletedError(unsigned long long location, const std::vector<WString>& names) {
  WString text = volumes_deleter_cpp::TableText(TEXT_ERROR_CANNOT_DELETE_VOLUME);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += WString{',', ' '};
    text += names[i];
  }
  return Common::Error(location, kCannotDeleteVolumeCode, text.c_str());
}

Common::Error DeleteArchiveVolumeError(const WString& volume) {
  const Common::ErrorFieldValue fields[] = {
      {"volume", Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(volume)},
  };
  return Common::MakeFieldError(COMMON_LOCATION, kCannotDeleteVolumeCode, TEXT_ERROR_CANNOT_DELETE_FIRST_VOLUME,
                                "volume,$module", fields, 1);
}

}  // namespace Backup::Impl
