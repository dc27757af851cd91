#pragma once
// Hands change notifications from the router thread to the thread that made
// the notifier, through a hidden message-only window and a posted message.
// Notify never blocks; notifications that arrive while one is pending fold
// into it.
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "rtd_server/core/update_notifier.h"

namespace ombrel::rtd {

class WindowNotifier final : public UpdateNotifier, public std::enable_shared_from_this<WindowNotifier> {
 public:
  using Deliver = std::function<void()>;

  // Makes the window on the calling thread; null when that fails.
  static std::shared_ptr<WindowNotifier> Create(Deliver deliver);
  ~WindowNotifier() override;

  void Notify() override;

  // Destroys the window; must run on the thread that created it.
  void Close();

  // Unregisters the window class when the library is unloaded.
  static void UnregisterWindowClass();

  explicit WindowNotifier(Deliver deliver) : m_deliver(std::move(deliver)) {}

  // The posted message arrived on the window's thread.
  void OnNotifyMessage();

 private:
  Deliver m_deliver;
  std::mutex m_mutex;  // guards m_hwnd against Close during Notify
  HWND m_hwnd = nullptr;
  std::atomic<bool> m_pending{false};
};

}  // namespace ombrel::rtd
