#pragma once
// A program the tests start and stop: started with its arguments and extra
// environment variables, waited for with a deadline, ended by a stop request
// (SIGTERM; Windows has none, so there it is ended at once) or by force.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // ends the program by force if it still runs

  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::pair<std::string, std::string>>& environment = {});
  // The exit code once the program has ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void RequestStop();
  void Kill();
  bool Running() const;

 private:
  struct Handle;
  Handle* m_handle = nullptr;
  std::optional<int> m_exitCode;
};

}  // namespace ombrel::testing
