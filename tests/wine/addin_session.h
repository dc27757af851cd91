#pragma once
// The real add-in in our Excel host: a private copy, loaded and opened.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support/excel_host/excel_host.h"
#include "test_support/excel_host/value_format.h"
#include "tests/wine/addin_copy.h"

namespace ombrel::wine_tests {

inline const char* AddinPath() { return OMBREL_ADDIN_XLL; }

struct AddinSession {
  explicit AddinSession(host::HostOptions options = {}, const char* xll = AddinPath())
      : copy(xll, TestStem()), host(options) {}

  void Load() {
    std::string error;
    ASSERT_TRUE(host.Load(copy.Xll(), &error)) << error;
  }
  void LoadAndOpen() {
    Load();
    ASSERT_EQ(host.Open(), 1);
  }
  void CloseAndUnload() {
    EXPECT_EQ(host.Close(), 1);
    host.Unload();
  }
  // No leaked or badly freed Excel value, and nothing the host objected to.
  void ExpectClean() const {
    const host::MemoryReport memory = host.Memory();
    for (const auto& leak : memory.leaks) ADD_FAILURE() << "leak: " << leak;
    EXPECT_EQ(memory.badFrees, 0u);
    for (const auto& problem : host.Problems()) ADD_FAILURE() << "host problem: " << problem;
  }
  std::vector<std::string> Messages() const { return copy.Messages(); }

  AddinCopy copy;
  host::ExcelHost host;
};

inline host::Value Text(const wchar_t* s) { return host::Value::Str(s); }

// The topic the cell holds in the host's RTD; empty when it holds none.
inline WString TopicOfCell(AddinSession& s, const std::string& cell) {
  for (const host::RtdTopic& topic : s.host.Rtd()->Topics()) {
    if (std::find(topic.cells.begin(), topic.cells.end(), cell) != topic.cells.end() && topic.strings.size() == 1) {
      return topic.strings[0];
    }
  }
  return {};
}

}  // namespace ombrel::wine_tests
