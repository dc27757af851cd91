/*
 * Runs a ZeroMQ ROUTER on its own thread, which receives a command, records its frames, asks the
 * policy for an answer and sends that back to the sender. The test's thread reads the record and
 * swaps the policy under one mutex, and a condition variable wakes it when a command arrives. The
 * socket is used by the worker alone once the thread has started. Commands are handled one at a
 * time, so a delayed reply also holds back those behind it.
 */
#include "test_router.h"

namespace ombrel::test {

TestRouter::TestRouter(const std::string& endpoint, Policy policy)
    : m_context(1), m_router(m_context, zmq::socket_type::router), m_policy(std::move(policy)) {
  // Unsent replies are dropped on close; otherwise destroying the context could wait for a peer
  // that has gone.
  m_router.set(zmq::sockopt::linger, 0);
  m_router.bind(endpoint);
  // Binding to port * lets the system choose, so the real address is known only after the bind.
  m_endpoint = m_router.get(zmq::sockopt::last_endpoint);
  m_thread = std::thread([this] { Run(); });
}

TestRouter::~TestRouter() {
  // Makes the blocked receive throw, which is the loop's only way out. Joining first would wait
  // forever.
  m_context.shutdown();
  m_thread.join();
}

void TestRouter::SetPolicy(Policy policy) {
  std::lock_guard lock(m_mutex);
  m_policy = std::move(policy);
}

std::vector<std::vector<std::string>> TestRouter::Commands() const {
  std::lock_guard lock(m_mutex);
  return m_commands;
}

bool TestRouter::WaitForCommands(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_commands.size() >= count; });
}

void TestRouter::Run() {
  try {
    for (;;) {
      std::vector<std::string> frames;
      zmq::message_t identity, frame;
      (void)m_router.recv(identity);
      bool more = identity.more();
      while (more) {
        (void)m_router.recv(frame);
        frames.push_back(frame.to_string());
        more = frame.more();
      }
      Policy policy;
      {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(frames);
        // Copied so that the policy runs without the lock and SetPolicy is not held up by a slow
        // one.
        policy = m_policy;
      }
      m_changed.notify_all();
      std::optional<RouterReply> reply = policy ? policy(frames) : RouterReply{};
      if (!reply) continue;
      if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
      m_router.send(identity, zmq::send_flags::sndmore);
      m_router.send(zmq::buffer(reply->status), zmq::send_flags::sndmore);
      m_router.send(zmq::buffer(reply->message), zmq::send_flags::none);
    }
  } catch (const zmq::error_t&) {
  }
  m_router.close();
}

}  // namespace ombrel::test
