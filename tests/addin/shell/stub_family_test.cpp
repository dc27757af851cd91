// The stub families' names come from one list and one template.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "addin/shell/stub_family.h"

namespace ombrel {
namespace {

TEST(StubFamily, NamesAreTheExportNamesOfEachNumber) {
  const struct {
    StubFamily family;
    const char* prefix;
  } families[] = {{StubFamily::Luau, "STUB_LUAU_"}, {StubFamily::LuauAsync, "STUB_LUAUX_"},
                  {StubFamily::External, "STUB_EXT_"}};
  std::set<std::string> all;
  for (const auto& f : families) {
    for (int n = 1; n <= kStubsPerFamily; ++n) {
      const char* name = StubName(f.family, n);
      ASSERT_NE(name, nullptr) << f.prefix << n;
      // Pads to three digits: 7 gives "007", 42 gives "042" and 123 stays as it is.
      const std::string digits = std::string(n < 10 ? "00" : n < 100 ? "0" : "") + std::to_string(n);
      EXPECT_EQ(name, f.prefix + digits);
      all.insert(name);
    }
    // Numbers start at 1, so both neighbours of the range give null.
    EXPECT_EQ(StubName(f.family, 0), nullptr);
    EXPECT_EQ(StubName(f.family, kStubsPerFamily + 1), nullptr);
  }
  // The set drops duplicates, so the full size proves that no two stubs share a name.
  EXPECT_EQ(all.size(), 3u * kStubsPerFamily);
  // 050 is used as text; as a number it would be octal 40.
  EXPECT_STREQ(OMBREL_STUB_NAME_TEXT(EXT, 050), "STUB_EXT_050");
}

}  // namespace
}  // namespace ombrel
