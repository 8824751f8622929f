#include "processor/diskadm/user_operation.h"

#include "processor/diskadm/engine.h"

namespace DaProcessor {

namespace user_operation_cpp { namespace {

// The registry with its exit step: what is still registered when the
// library goes is destroyed, always the head first (its destructor takes it
// out), until nothing is left.
struct UserOperationRegistry {
  ~UserOperationRegistry() {
    while (!list.empty()) {
      UserOperation* head = list.front();
      delete head;
      // A destructor that failed to leave must not make this loop for ever.
      if (!list.empty() && list.front() == head) list.pop_front();
    }
  }
  UserOperation::Registry list;
};

UserOperationRegistry& TheRegistry() {
  static UserOperationRegistry registry;
  return registry;
}

} }  // namespace user_operation_cpp

UserOperation::UserOperation() { m_number = Registration(this); }

UserOperation::~UserOperation() {
  Registry& list = List();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == this) {
      list.erase(it);
      break;
    }
  }
}

UserOperation::Registry& UserOperation::List() { return user_operation_cpp::TheRegistry().list; }

unsigned int UserOperation::Registration(UserOperation* operation) {
  unsigned int n = 1;
  while (Find(n) != List().end()) ++n;
  List().push_back(operation);
  operation->m_number = n;
  return n;
}

UserOperation::Registry::iterator UserOperation::Find(unsigned int n) {
  Registry& list = List();
  for (auto it = list.begin(); it != list.end(); ++it)
    if ((*it)->m_number == n) return it;
  return list.end();
}

UserOperation* UserOperation::FindByDaId(unsigned int id) {
  for (UserOperation* operation : List())
    if (operation->m_daId == id) return operation;
  return nullptr;
}

void UserOperation::Save(UserOperation* operation) {
  DaSet(prop_push, prop_tmp);
  DaSet(prop_tmp, 0);
  DaSet(prop_flush, 0);
  // With tmp off the engine records the write and answers its entry's id.
  operation->m_daId = static_cast<unsigned int>(DaSet(prop_user_property, operation->m_number));
  DaSet(prop_pop, prop_tmp);
}

}  // namespace DaProcessor
