/*
 * Moves a notification from any thread to the thread that owns a hidden window. Notify posts a
 * message unless one is already pending; the window procedure finds the notifier through the
 * window's user data and runs the deliver function.
 */
#include "rtd_server/com/window_notifier.h"

#include "rtd_server/com/module_state.h"

namespace ombrel::rtd {
namespace {

constexpr wchar_t kClassName[] = L"OmbrelTarvelloNotifyWindow";
constexpr UINT kNotifyMessage = WM_APP + 1;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kNotifyMessage) {
    auto* notifier = reinterpret_cast<WindowNotifier*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (notifier != nullptr) notifier->OnNotifyMessage();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool RegisterWindowClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpszClassName = kClassName;
  wc.hInstance = ThisModule();
  wc.lpfnWndProc = &WindowProc;
  WNDCLASSEXW existing{};
  // The class is shared by all notifiers in the process, so an existing one is reused.
  if (GetClassInfoExW(wc.hInstance, kClassName, &existing)) return true;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

std::shared_ptr<WindowNotifier> WindowNotifier::Create(Deliver deliver) {
  if (!RegisterWindowClass()) return nullptr;
  auto notifier = std::make_shared<WindowNotifier>(std::move(deliver));
  HWND hwnd = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  if (hwnd == nullptr) return nullptr;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(notifier.get()));
  notifier->m_hwnd = hwnd;
  return notifier;
}

// The window is not destroyed here, so the owner must call Close first.
WindowNotifier::~WindowNotifier() = default;

void WindowNotifier::Notify() {
  std::lock_guard lock(m_mutex);
  if (m_hwnd == nullptr) return;
  if (m_pending.exchange(true)) return;
  // If posting fails, the flag is cleared again; otherwise each later Notify would wait for a
  // message that never comes.
  if (!PostMessageW(m_hwnd, kNotifyMessage, 0, 0)) m_pending.store(false);
}

void WindowNotifier::Close() {
  HWND hwnd;
  {
    std::lock_guard lock(m_mutex);
    hwnd = m_hwnd;
    // With the handle null, later Notify calls return at once and a second Close does nothing.
    m_hwnd = nullptr;
  }
  if (hwnd != nullptr) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
  }
}

void WindowNotifier::UnregisterWindowClass() { UnregisterClassW(kClassName, ThisModule()); }

void WindowNotifier::OnNotifyMessage() {
  // The delivery may release the owner; keep the notifier alive through it.
  std::shared_ptr<WindowNotifier> self = shared_from_this();
  // Cleared before delivery, so a change that arrives during it posts a new message and is not
  // lost.
  m_pending.store(false);
  if (m_deliver) m_deliver();
}

}  // namespace ombrel::rtd
