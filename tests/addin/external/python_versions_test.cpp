// The interpreter's version as it prints it, and the versions that sets of
// carried wheels serve.
#include "addin/external/python_versions.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(PythonVersions, TheVersionAsTheInterpreterPrintsIt) {
  // The text keeps suffixes such as "a1" and "rc2+" but not the line ending, be it "\n" or "\r\n".
  // A line before the version, such as a warning, is passed over.
  const struct {
    const char* output;
    int major, minor;
    const char* text;
  } read[] = {{"Python 3.11.2\n", 3, 11, "3.11.2"},           {"Python 3.14.0\r\n", 3, 14, "3.14.0"},
              {"Python 3.15.0a1\n", 3, 15, "3.15.0a1"},        {"Python 3.13.0rc2+\n", 3, 13, "3.13.0rc2+"},
              {"Python 2.7.18\n", 2, 7, "2.7.18"},             {"Python 3.10\n", 3, 10, "3.10"},
              {"warning: x\nPython 3.12.1\n", 3, 12, "3.12.1"}};
  for (const auto& c : read) {
    SCOPED_TRACE(c.output);
    const auto version = ParsePythonVersion(c.output);
    // Stops the test before the fields of a missing version are read.
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->text, c.text);
  }
  // A version needs "Python " in that exact case at the start of a line, followed by a major and a
  // minor number. "Python 3" lacks the minor, and " Python 3.11" starts with a space.
  for (const char* none : {"", "Python", "Python 3\n", "python 3.11.2", "Python x.y", "PyPy 7.3.1", " Python 3.11"}) {
    EXPECT_FALSE(ParsePythonVersion(none)) << none;
  }
}

// Asks about each minor version from 3.0 to 3.30, so a set that serves "or later" gives a list
// that ends at 30.
std::vector<int> ServedMinors(const ServedPythons& served) {
  std::vector<int> minors;
  for (int minor = 0; minor <= 30; ++minor) {
    if (served.Serves(PythonVersion{3, minor, ""})) minors.push_back(minor);
  }
  return minors;
}

TEST(PythonVersions, WhatSetsOfWheelsServe) {
  const std::vector<int> from12 = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
  // Wheels of one distribution add up, while different distributions must all agree. In the case
  // with numpy, pyzmq serves 3.10 and 3.12 onwards, numpy serves 3.11 and 3.12, and the pure
  // Python tool serves any 3.x, which leaves 3.12 alone. A cp313t wheel adds nothing, but 3.13 is
  // still served there by the abi3 wheel.
  const struct {
    const char* name;
    std::vector<std::string> wheels;
    const char* described;
    std::vector<int> minors;  // of 3.0 to 3.30
  } cases[] = {
      {"the carried set",
       {"pyzmq-27.3.0-cp310-cp310-win_amd64.whl", "pyzmq-27.3.0-cp311-cp311-win_amd64.whl",
        "pyzmq-27.3.0-cp312-abi3-win_amd64.whl"},
       "CPython 3.10, 3.11 and 3.12 or later",
       from12},
      {"one wheel per version, the set carried before",
       {"pyzmq-26.2.0-cp310-cp310-win_amd64.whl", "pyzmq-26.2.0-cp311-cp311-win_amd64.whl",
        "pyzmq-26.2.0-cp312-cp312-win_amd64.whl", "pyzmq-26.2.0-cp313-cp313-win_amd64.whl"},
       "CPython 3.10, 3.11, 3.12 and 3.13",
       {10, 11, 12, 13}},
      {"a compressed platform tag and a build tag",
       {"pyzmq-27.3.0-cp311-cp311-manylinux_2_26_x86_64.manylinux_2_28_x86_64.whl",
        "Extra-1.0-1-cp311.cp312-cp311.cp312-win_amd64.whl"},
       "CPython 3.11",
       {11}},
      {"a free-threaded wheel serves no default build",
       {"pyzmq-27.3.0-cp313-cp313t-win_amd64.whl", "pyzmq-27.3.0-cp312-abi3-win_amd64.whl"},
       "CPython 3.12 or later",
       {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
      {"every distribution must serve a version",
       {"pyzmq-27.3.0-cp310-cp310-win_amd64.whl", "pyzmq-27.3.0-cp312-abi3-win_amd64.whl",
        "numpy-2.0-cp311-cp311-win_amd64.whl", "numpy-2.0-cp312-cp312-win_amd64.whl", "tool-1.0-py3-none-any.whl"},
       "CPython 3.12",
       {12}},
      {"pure Python from a version on",
       {"tool-1.0-py310-none-any.whl", "more-2.0-py3-none-any.whl"},
       "CPython 3.10 or later",
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
      {"nothing that installs", {"pyzmq-27.3.0-pp310-pypy310_pp73-win_amd64.whl"}, "no CPython version", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServedPythons served = ServedPythons::FromWheels(c.wheels);
    // Even a set that installs nowhere is limited: having wheels is what counts, not whether one
    // of them fits.
    EXPECT_TRUE(served.Limited());
    EXPECT_EQ(served.Describe(), c.described);
    EXPECT_EQ(ServedMinors(served), c.minors);
    // "Or later" stays within Python 3, so 4.0 is refused even by open-ended sets.
    EXPECT_FALSE(served.Serves(PythonVersion{4, 0, ""}));
    EXPECT_FALSE(served.Serves(PythonVersion{2, 7, ""}));
  }
  // Without wheels nothing limits the version.
  const ServedPythons none = ServedPythons::FromWheels({"README.txt", "pyzmq.tar.gz"});
  EXPECT_FALSE(none.Limited());
  EXPECT_EQ(none.Describe(), "any Python");
  EXPECT_TRUE(none.Serves(PythonVersion{3, 9, ""}));
}

}  // namespace
}  // namespace ombrel
