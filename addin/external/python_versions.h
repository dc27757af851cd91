#pragma once
// Python versions: the interpreter's, read from what "python --version"
// prints, and those that the carried dependency wheels install on, read from
// the wheels' tags.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

struct PythonVersion {
  int major = 0;
  int minor = 0;
  std::string text;  // as printed: "3.11.2", "3.14.0rc1"
};

// The version of the first line that reads "Python <major>.<minor>...";
// nothing when there is none.
std::optional<PythonVersion> ParsePythonVersion(std::string_view output);

// The CPython versions on which every distribution among a set of wheels has
// a wheel to install: each wheel serves its one version, or, built for the
// stable ABI ("abi3") or pure Python ("py3"), its version and every later one
// of Python 3. Wheels for a free-threaded build ("cp313t") serve none here.
class ServedPythons {
 public:
  // From wheel file names ("pyzmq-27.3.0-cp312-abi3-win_amd64.whl"); other
  // names are passed over. Without wheels nothing limits the version.
  static ServedPythons FromWheels(const std::vector<std::string>& fileNames);

  bool Limited() const { return m_limited; }
  bool Serves(const PythonVersion& version) const;
  // "CPython 3.10, 3.11 and 3.12 or later"; "any Python" when not limited.
  std::string Describe() const;

 private:
  bool m_limited = false;
  std::set<int> m_minors;       // Python 3 minor versions served one by one
  std::optional<int> m_from;    // and every minor version from this one on
};

}  // namespace ombrel
