#pragma once

// A Processor::Messenger that plays the user: each question gets the next
// scripted reply (a button code; 0 once the script is spent), and, as a
// console messenger does, the question and the reply are written to the
// trace channel (LogMessage, LogUserReply). What was asked is kept.
//
//   auto user = Processor::MakeRef<Testing::ScriptedMessenger>(
//       std::vector<unsigned int>{Processor::Messenger::kButtonRetry});
//   ... hand user.get() to the code under test ...
//   EXPECT_EQ(user->Asked().size(), 1u);

#include <deque>
#include <mutex>
#include <vector>

#include "processor/interface.h"
#include "processor/messenger.h"
#include "processor/refs.h"

namespace Testing {

class ScriptedMessenger : public Processor::InterfaceImpl<ScriptedMessenger, Processor::Messenger> {
 public:
  explicit ScriptedMessenger(std::vector<unsigned int> replies = {}) : m_replies(replies.begin(), replies.end()) {}

  using Processor::Messenger::ShowMessage;
  unsigned int ShowMessage(const ShowMessageParams& params) override {
    unsigned int reply = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_asked.push_back(params);
      m_shown.push_back(FormatMessage(params, true));
      if (!m_replies.empty()) {
        reply = m_replies.front();
        m_replies.pop_front();
      }
    }
    LogMessage(params);
    ResponseParams response;
    response.id = params.id;
    response.code = reply;
    LogUserReply(params, response);
    return reply;
  }
  void CloseMessage(unsigned int id) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed.push_back(id);
  }
  void CloseAllMessages() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_closedAll;
  }

  // The questions in the order asked, and the text each was shown with
  // (FormatMessage with its buttons).
  std::vector<ShowMessageParams> Asked() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_asked;
  }
  std::vector<Processor::String> Shown() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shown;
  }
  std::vector<unsigned int> Closed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
  }
  int ClosedAll() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closedAll;
  }

 private:
  mutable std::mutex m_mutex;
  std::deque<unsigned int> m_replies;
  std::vector<ShowMessageParams> m_asked;
  std::vector<Processor::String> m_shown;
  std::vector<unsigned int> m_closed;
  int m_closedAll = 0;
};

}  // namespace Testing
