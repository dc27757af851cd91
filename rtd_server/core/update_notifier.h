#pragma once
// How the server tells its host that topics changed. Called on the router
// thread; an implementation must not block on the host's thread.
namespace ombrel::rtd {

class UpdateNotifier {
 public:
  virtual ~UpdateNotifier() = default;
  virtual void Notify() = 0;
};

}  // namespace ombrel::rtd
