// Topic keys: one self-delimiting key text per argument, so that only equal
// arguments share a topic; the topic's form; the prefix from the file stem.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "addin/rtd/topic_key.h"
#include "addin/shell/xl_value.h"
#include "common/platform.h"
#include "common/text_conversion.h"

namespace ombrel {
namespace {

// Stands for an argument the caller left out, which has a key of its own, apart from an empty cell
// and from an empty text.
XLValue Missing() {
  XLOPER12 x{};
  x.xltype = xltypeMissing;
  return XLValue::Copy(&x);
}

// Excel's integer type, keyed with "i:", where a double is keyed with "n:".
XLValue Int(int v) {
  XLOPER12 x{};
  x.xltype = xltypeInt;
  x.val.w = v;
  return XLValue::Copy(&x);
}

XLValue Text(const char* utf8) { return XLValue(Utf8ToWide(utf8)); }

// The key of a call of "f" with the arguments (null pointers for nullopt).
std::string KeyOf(const std::vector<const XLValue*>& args) {
  TopicKey key(OMBREL_W("f"));
  // A null pointer is passed on as it is, because it has a key text too.
  for (const XLValue* a : args) AppendArgKey(key, a ? a->Oper() : nullptr);
  return WideToUtf8(key.key);
}

TEST(TopicKey, EachArgumentHasItsOwnKeyText) {
  const XLValue grid = XLValue::FromCellGrid({{1.0, WString(OMBREL_W("a"))}, {true, WString(OMBREL_W("#N/A"))}});
  // A reference carries no value that could be keyed, so its key is a question mark and its type
  // number: xltypeSRef is 0x0400, which is 1024.
  XLOPER12 reference{};
  reference.xltype = xltypeSRef;
  const XLValue ref = XLValue::View(&reference);
  struct Case {
    XLValue arg;
    const char* key;
  };
  // A text's length counts characters of the wide text and not UTF-8 bytes: the accented sample is
  // five bytes but gets s3. Numbers take the shortest form that still tells them apart, so 0.1
  // stays 0.1, and negative zero keeps its sign. A grid lists its cells row by row after its size,
  // each with the same key text as a single argument.
  const Case cases[] = {
      {XLValue(1.0), "f|n:1"},
      {XLValue(-0.5), "f|n:-0.5"},
      {XLValue(0.1), "f|n:0.1"},
      {XLValue(1e-7), "f|n:1e-07"},
      {XLValue(-0.0), "f|n:-0"},
      {XLValue(123456789012.0), "f|n:123456789012"},
      {XLValue(1e300), "f|n:1e+300"},
      {Text("TRUE"), "f|s4:TRUE"},
      {Text("a|b"), "f|s3:a|b"},
      {Text(""), "f|s0:"},
      {Text("\xC3\xA9t\xC3\xA9"), "f|s3:\xC3\xA9t\xC3\xA9"},
      {XLValue(true), "f|b:1"},
      {XLValue(false), "f|b:0"},
      {XLValue::Error(xlerrDiv0), "f|e:7"},
      {XLValue::Error(xlerrNA), "f|e:42"},
      {Int(-3), "f|i:-3"},
      {Missing(), "f|-"},
      {XLValue(), "f|_"},
      {XLValue::Copy(grid.Oper()), "f|a2x2[n:1,s1:a,b:1,e:42]"},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyOf({&c.arg}), c.key);
  EXPECT_EQ(KeyOf({nullptr}), "f|!");
  EXPECT_EQ(KeyOf({&ref}), "f|?1024");
}

TEST(TopicKey, DistinctCallsHaveDistinctTopics) {
  const XLValue zero(0.0), tiny(1e-7), negZero(-0.0), textTrue = Text("TRUE"), boolTrue(true);
  const XLValue ab = Text("a|b"), c = Text("c"), a = Text("a"), bc = Text("b|c");
  const XLValue div0 = XLValue::Error(xlerrDiv0), na = XLValue::Error(xlerrNA);
  const XLValue empty = Text(""), two(2.0), missing = Missing(), nil, one(1.0), oneText = Text("1");
  // The pair with the bars shows why lengths are needed: "a|b" and "c" give s3:a|b|s1:c, while "a"
  // and "b|c" give s1:a|s3:b|c. Without the lengths both would read a|b|c. The last pair shows
  // that an argument left out in the middle still counts.
  const std::vector<std::pair<std::vector<const XLValue*>, std::vector<const XLValue*>>> pairs = {
      {{&tiny}, {&zero}},
      {{&zero}, {&negZero}},
      {{&textTrue}, {&boolTrue}},
      {{&ab, &c}, {&a, &bc}},
      {{&div0}, {&na}},
      {{&empty, &two}, {&missing, &two}},
      {{&nil, &two}, {&missing, &two}},
      {{&empty}, {&nil}},
      {{&one}, {&oneText}},
      {{&one, &missing, &two}, {&one, &two}},
  };
  for (const auto& [left, right] : pairs) {
    const std::string l = KeyOf(left), r = KeyOf(right);
    EXPECT_NE(l, r);
    // The topic holds only a hash of the key, so different keys do not by themselves prove
    // different topics. Both levels are compared.
    TopicKey lk(OMBREL_W("f")), rk(OMBREL_W("f"));
    lk.key = Utf8ToWide(l);
    rk.key = Utf8ToWide(r);
    EXPECT_NE(BuildTopic(lk), BuildTopic(rk)) << l << " / " << r;
  }
  // Equal values still share one.
  const XLValue oneAgain(1.0);
  EXPECT_EQ(KeyOf({&one, &missing}), KeyOf({&oneAgain, &missing}));
}

TEST(TopicKey, TopicIsPrefixFunctionAndHashOfTheKey) {
  // The worked example: Add(1, 2) from an asynchronous stub (six arguments
  // left out) and from an external stub (left-out arguments dropped).
  TopicKey async(OMBREL_W("Add"));
  const XLValue one(1.0), two(2.0), missing = Missing();
  // The inner call returns the same key, so the 1 is appended before the 2; the order of arguments
  // is part of the key.
  AppendArgKey(AppendArgKey(async, one.Oper()), two.Oper());
  // Copied before the left-out arguments are added, so this key stays at Add|n:1|n:2 and the two
  // stubs get different topics for the same call.
  TopicKey external = async;
  for (int i = 0; i < 6; ++i) AppendArgKey(async, missing.Oper());
  EXPECT_EQ(async.key, OMBREL_W("Add|n:1|n:2|-|-|-|-|-|-"));
  // Fixed values, so a change to the key text or to the hash shows up here even if the two still
  // agree with each other.
  EXPECT_EQ(Fnv1a64(async.key), 0x6e4c77e21e2de21fULL);
  EXPECT_EQ(Fnv1a64(external.key), 0x87269ccf4336471fULL);
  EXPECT_EQ(TopicPrefixOfStem(OMBREL_W("abc")), OMBREL_W("5111225d"));

  // This program's own prefix, from its file's stem.
  const auto file = platform::ModuleFileName(platform::ModuleFromAddress(reinterpret_cast<const void*>(&KeyOf)));
  // The address of a function in this program leads to the module that contains it, so the
  // expected prefix does not depend on what the test file is called.
  ASSERT_TRUE(file.has_value());
  const WString prefix = TopicPrefixOfStem(TopicStem(PathToWide(*file)));
  EXPECT_EQ(GetTopicPrefix(), prefix);
  EXPECT_EQ(BuildTopic(async), prefix + OMBREL_W(":Add#6e4c77e21e2de21f"));
  EXPECT_EQ(BuildTopic(external), prefix + OMBREL_W(":Add#87269ccf4336471f"));
  // The standard FNV-1a 64 of the empty text is its offset basis.
  EXPECT_EQ(Fnv1a64(OMBREL_W("")), 0xcbf29ce484222325ULL);
}

TEST(TopicKey, StemsFollowTheFileName) {
  // Only the last extension goes, so name.tar.xll keeps its .tar. A leading dot starts a name and
  // not an extension, a stream name after the colon is dropped, and both kinds of slash separate
  // folders.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\dir\\name.tar.xll", "name.tar"}, {"C:\\dir\\.hidden", ".hidden"}, {"C:\\dir\\name.", "name"},
      {"/opt/x/abc.xll", "abc"},           {"C:\\dir\\a.xll:stream", "a"},   {"C:\\dir\\..", ".."},
      {"plain", "plain"},                  {"C:/mixed\\sep/file.dll", "file"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(WideToUtf8(TopicStem(Utf8ToWide(path))), stem) << path;
  // A long path is read whole.
  const std::string longPath = "C:\\" + std::string(300, 'd') + "\\abc.xll";
  // The 300 letters exceed the classic Windows limit of 260 characters, so a fixed buffer of that
  // size would cut off the file name.
  EXPECT_EQ(TopicStem(Utf8ToWide(longPath)), OMBREL_W("abc"));
}

}  // namespace
}  // namespace ombrel
