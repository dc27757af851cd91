#include "common/per_thread.h"

namespace ombrel {
namespace {

struct Node {
  void (*release)();
  Node* next;
};

thread_local Node* t_objects = nullptr;

#ifndef _WIN32
// Outside a DLL a thread_local destructor is sound: it releases the thread's objects.
struct ThreadExitHook {
  ~ThreadExitHook() { ReleaseThreadObjects(); }
};
#endif

}  // namespace

namespace per_thread_detail {
void OnThreadEnd(void (*release)()) {
#ifndef _WIN32
  thread_local ThreadExitHook hook;
  (void)hook;
#endif
  t_objects = new Node{release, t_objects};
}
}  // namespace per_thread_detail

void ReleaseThreadObjects() noexcept {
  while (Node* node = t_objects) {
    t_objects = node->next;
    node->release();
    delete node;
  }
}

}  // namespace ombrel
