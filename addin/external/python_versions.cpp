#include "addin/external/python_versions.h"

#include <algorithm>
#include <map>

#include "common/ascii_case.h"
#include "fmt/format.h"

namespace ombrel {
namespace {

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t end = text.find(separator, at);
    parts.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The minor version of a tag "<prefix>3<minor>" ("cp312" with "cp"); nothing otherwise.
std::optional<int> MinorOf(std::string_view tag, std::string_view prefix) {
  if (!tag.starts_with(prefix)) return std::nullopt;
  tag.remove_prefix(prefix.size());
  if (tag.size() < 2 || tag[0] != '3' || !AllDigits(tag.substr(1)) || tag.size() > 4) return std::nullopt;
  return std::stoi(std::string(tag.substr(1)));
}

struct Served {
  std::set<int> minors;
  std::optional<int> from;
  void From(int minor) { from = from ? std::min(*from, minor) : minor; }
  bool Has(int minor) const { return minors.count(minor) > 0 || (from && minor >= *from); }
};

// What one wheel's interpreter and ABI tags serve.
void AddWheel(Served& served, const std::string& pythonTags, const std::string& abiTags) {
  for (const std::string& python : Split(pythonTags, '.')) {
    if (python == "py3") {
      served.From(0);
      continue;
    }
    if (const auto minor = MinorOf(python, "py")) {
      served.From(*minor);
      continue;
    }
    const auto minor = MinorOf(python, "cp");
    if (!minor) continue;
    for (const std::string& abi : Split(abiTags, '.')) {
      if (abi == "abi3") {
        served.From(*minor);
      } else if (abi == "none" || (abi.starts_with("cp") && !abi.ends_with("t"))) {
        served.minors.insert(*minor);
      }
    }
  }
}

}  // namespace

std::optional<PythonVersion> ParsePythonVersion(std::string_view output) {
  for (const std::string& raw : Split(output, '\n')) {
    std::string_view line(raw);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.starts_with("Python ")) continue;
    const std::string_view text = line.substr(7);
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) continue;
    size_t end = dot + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string_view major = text.substr(0, dot), minor = text.substr(dot + 1, end - dot - 1);
    if (!AllDigits(major) || !AllDigits(minor) || major.size() > 3 || minor.size() > 3) continue;
    return PythonVersion{std::stoi(std::string(major)), std::stoi(std::string(minor)), std::string(text)};
  }
  return std::nullopt;
}

ServedPythons ServedPythons::FromWheels(const std::vector<std::string>& fileNames) {
  std::map<std::string, Served> byDistribution;
  for (const std::string& name : fileNames) {
    if (!name.ends_with(".whl")) continue;
    const std::vector<std::string> parts = Split(std::string_view(name).substr(0, name.size() - 4), '-');
    if (parts.size() != 5 && parts.size() != 6) continue;
    const std::string distribution = AsciiLower(parts[0]);
    AddWheel(byDistribution[distribution], parts[parts.size() - 3], parts[parts.size() - 2]);
  }
  ServedPythons result;
  if (byDistribution.empty()) return result;
  result.m_limited = true;
  // The versions every distribution serves: one by one below the latest
  // open-ended start, all of them from it on when every one has such a start.
  int top = 0;
  bool allOpen = true;
  for (const auto& [name, served] : byDistribution) {
    if (!served.minors.empty()) top = std::max(top, *served.minors.rbegin());
    if (served.from) {
      top = std::max(top, *served.from);
    } else {
      allOpen = false;
    }
  }
  if (allOpen) {
    int from = 0;
    for (const auto& [name, served] : byDistribution) from = std::max(from, *served.from);
    result.m_from = from;
  }
  for (int minor = 0; minor <= top; ++minor) {
    if (result.m_from && minor >= *result.m_from) break;
    const bool everywhere = std::all_of(byDistribution.begin(), byDistribution.end(),
                                        [minor](const auto& entry) { return entry.second.Has(minor); });
    if (everywhere) result.m_minors.insert(minor);
  }
  return result;
}

bool ServedPythons::Serves(const PythonVersion& version) const {
  if (!m_limited) return true;
  if (version.major != 3) return false;
  return m_minors.count(version.minor) > 0 || (m_from && version.minor >= *m_from);
}

std::string ServedPythons::Describe() const {
  if (!m_limited) return "any Python";
  std::vector<std::string> parts;
  for (int minor : m_minors) parts.push_back(fmt::format("3.{}", minor));
  if (m_from) parts.push_back(fmt::format("3.{} or later", *m_from));
  if (parts.empty()) return "no CPython version";
  std::string text = "CPython " + parts[0];
  for (size_t i = 1; i < parts.size(); ++i) text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return text;
}

}  // namespace ombrel
