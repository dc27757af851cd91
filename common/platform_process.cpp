/*
 * Moves ownership of a child between Process objects, leaving the source empty so that one object
 * at a time releases it.
 */
#include "common/platform_process.h"

#include <utility>

namespace ombrel::platform {

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Lets go of the child held so far before its fields are overwritten; a newly constructed
    // object holds none.
    Release();
    m_process = std::exchange(other.m_process, nullptr);
    m_thread = std::exchange(other.m_thread, nullptr);
    m_processId = std::exchange(other.m_processId, 0);
    m_threadId = std::exchange(other.m_threadId, 0);
    m_reaped = std::exchange(other.m_reaped, false);
    m_status = std::exchange(other.m_status, 0);
  }
  return *this;
}

Process::~Process() { Release(); }

}  // namespace ombrel::platform
