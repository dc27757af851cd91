// The definition files of the xrpc folder, registered with a fake Excel.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "addin/external/external_definitions.h"
#include "addin/external/external_stub_registry.h"
#include "addin/shell/excel_registration.h"
#include "common/text_conversion.h"
#include "external_test_support.h"
#include "tests/addin/shell/fake_excel.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::WriteFile;

// The fake Excel answers xlGetName with this path, and the xlfRegister handler expects it back as
// the first argument, so a registration made under another module name fails the test.
const WString kXll = OMBREL_W("C:\\addins\\defs.xll");

// The arguments of one accepted xlfRegister call that differ from function to function, as UTF-8:
// positions 1, 3, 4, 6 and 9 of the call, in the order of the fields.
struct Registered {
  std::string stub, name, arguments, category, description;
};

// One external element of a definition file.
std::string Function(const std::string& name, const std::string& extra = "") {
  // `extra` is spliced in right after the name's closing quote, so it has to begin with a comma.
  // Nothing is escaped: Function("A", R"(, "description": 5)") gives {"execution_type":
  // "external", "config_name": "A", "description": 5}.
  return R"({"execution_type": "external", "config_name": ")" + name + "\"" + extra + "}";
}
std::string File(const std::vector<std::string>& functions) {
  // The elements are joined as they come, so a test can also pass text that is no object, or
  // broken on purpose.
  std::string text = R"({"functions": [)";
  for (size_t i = 0; i < functions.size(); ++i) text += (i ? ", " : "") + functions[i];
  return text + "]}";
}

// Feeds definition files from a temporary folder to LoadExternalFunctions and plays Excel's side
// of the registration. The handlers read m_refuse and m_failCode at the time of each call, so a
// test may fill them after SetUp has run.
class Definitions : public ::testing::Test {
 protected:
  void SetUp() override {
    m_excel.On(xlGetName, [](auto&, XLValue& r) {
      r = XLValue(kXll);
      return xlretSuccess;
    });
    m_excel.On(xlfRegister, [this](const std::vector<XLValue>& args, XLValue& r) {
      const std::string name = WideToUtf8(args.at(3).AsWString());
      // There are two ways to fail. Here the call itself fails with the given code and leaves the
      // result alone; below, the call succeeds but its result is an error value. Neither reaches
      // m_registered, which therefore holds accepted registrations only.
      if (m_failCode.count(name)) return m_failCode[name];
      if (m_refuse.count(name)) {
        r = XLValue::Error(xlerrValue);  // as Excel refuses a registration
        return xlretSuccess;
      }
      // These checks are EXPECT and not ASSERT because the lambda returns a code, and ASSERT needs
      // a function that returns void.
      EXPECT_EQ(args.size(), 11u);
      EXPECT_EQ(args.at(0).AsWString(), kXll);
      // The first letter types the result and the other eight the arguments, so every stub is
      // registered with eight arguments, however many the definition names.
      EXPECT_EQ(args.at(2).AsWString(), OMBREL_W("QQQQQQQQQ"));
      // Macro type 1 registers a worksheet function, not a command.
      EXPECT_EQ(args.at(5).AsWString(), OMBREL_W("1"));
      // Shortcut, help topic and help for the first argument are passed as empty strings; they
      // still have to be there, because the function's description comes after the first two.
      for (int i : {7, 8, 10}) EXPECT_EQ(args.at(i).AsWString(), WString()) << i;
      m_registered.push_back({WideToUtf8(args.at(1).AsWString()), name, WideToUtf8(args.at(4).AsWString()),
                              WideToUtf8(args.at(6).AsWString()), WideToUtf8(args.at(9).AsWString())});
      // Excel returns a registration id as a number. The entry has just been added, so the ids run
      // 1, 2, 3 and none is zero.
      r = XLValue(static_cast<double>(m_registered.size()));
      return xlretSuccess;
    });
  }
  void TearDown() override { EXPECT_EQ(m_excel.Outstanding(), 0); }

  // Fetches the add-in's name as Excel gives it, then reads the folder. The tests expect true when
  // at least one function was registered and false when none was.
  bool Load() {
    const ExcelResult name = GetXllName();
    return LoadExternalFunctions(m_folder.Path(), name);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& r : m_registered) names.push_back(r.name);
    return names;
  }

  test::FakeExcel m_excel;
  test::LogCapture m_log;
  test::TempFolder m_folder{"ombrel-definitions"};
  std::vector<Registered> m_registered;
  std::set<std::string> m_refuse;
  // The value is what the xlfRegister call returns for that name; it takes precedence over
  // m_refuse.
  std::map<std::string, int> m_failCode;
};

// A settings file may share the folder with definitions. It counts as processed, hence 1 file and
// 0 functions, but without a registration the load reports false.
TEST_F(Definitions, RuntimeJsonAloneRegistersNothing) {
  WriteFile(m_folder.Path() / "runtime.json", R"({"runtime": {"command": "w.exe", "spawn_count": 1}})");
  EXPECT_FALSE(Load());
  EXPECT_TRUE(m_log.Has("does not contain 'functions' array, skipping"));
  EXPECT_TRUE(m_log.Has("Processed 1 JSON files, registered 0 external functions total"));
}

// Five near misses and one match: the extension is compared with its case, a file named just
// ".json" has no extension in std::filesystem's terms, and a folder is neither read as a file nor
// searched.
TEST_F(Definitions, OnlyRegularFilesEndingExactlyInDotJsonAreRead) {
  WriteFile(m_folder.Path() / "upper.JSON", File({Function("Upper")}));
  WriteFile(m_folder.Path() / "a.json.txt", File({Function("Txt")}));
  WriteFile(m_folder.Path() / ".json", File({Function("Dot")}));
  fs::create_directories(m_folder.Path() / "sub.json");
  WriteFile(m_folder.Path() / "sub.json" / "inner.json", File({Function("Inner")}));
  WriteFile(m_folder.Path() / "real.json", File({Function("Real")}));
  EXPECT_TRUE(Load());
  EXPECT_EQ(Names(), std::vector<std::string>{"Real"});
}

// Eight elements, four registrations. A type other than exactly "external", a missing type and an
// empty name are passed over without using a stub, so "Many", the eighth element, gets
// STUB_EXT_004.
TEST_F(Definitions, TheElementsKeysBecomeTheRegistration) {
  WriteFile(m_folder.Path() / "f.json",
            File({Function("py.Add", R"(, "description": "a + b", "category": "Maths", "process_name": "python",
                    "parameters": [{"name": "a", "type": "number"}, {"description": "no name"}])"),
                  Function("NoCategory"), Function("EmptyCategory", R"(, "category": "")"),
                  R"({"execution_type": "External", "config_name": "Capital"})",
                  R"({"execution_type": "async", "config_name": "Async"})", R"({"config_name": "NoType"})",
                  Function("", R"(, "description": "unnamed")"),
                  Function("Many", R"(, "parameters": [)" + [] {
                    std::string p;
                    for (int i = 1; i <= 20; ++i) p += (i > 1 ? "," : "") + std::string(R"({"name": "p)") + std::to_string(i) + "\"}";
                    return p;
                  }() + "]")}));
  EXPECT_TRUE(Load());
  ASSERT_EQ(m_registered.size(), 4u);
  const Registered& add = m_registered[0];
  EXPECT_EQ(add.stub, "STUB_EXT_001");
  // The second parameter has no name, so "arg" stands in for it and the argument count stays
  // right.
  EXPECT_EQ(add.arguments, "a,arg");
  EXPECT_EQ(add.category, "Maths");
  EXPECT_EQ(add.description, "a + b");
  EXPECT_EQ(ExternalStubRegistry::Instance().Lookup("STUB_EXT_001").function, OMBREL_W("py.Add"));
  EXPECT_EQ(ExternalStubRegistry::Instance().Lookup("STUB_EXT_001").process, OMBREL_W("python"));
  // Only a missing category gets the default; one given as an empty string stays empty, as the
  // third registration shows.
  EXPECT_EQ(m_registered[1].category, "External Functions");
  EXPECT_EQ(m_registered[1].arguments, "");
  EXPECT_TRUE(ExternalStubRegistry::Instance().Lookup("STUB_EXT_002").process.empty());
  EXPECT_EQ(m_registered[2].category, "");
  // At most the eight arguments a stub takes.
  EXPECT_EQ(m_registered[3].stub, "STUB_EXT_004");
  EXPECT_EQ(m_registered[3].arguments, "p1,p2,p3,p4,p5,p6,p7,p8");
  EXPECT_TRUE(m_log.Has("Function Many has 20 parameters, limiting to 8"));
  EXPECT_TRUE(m_log.Has("Skipping function with empty name"));
}

// Sixty functions for fifty stubs: the file read first takes 001 to 030, the other 031 to 050.
// Only stub names are compared, so the order in which the folder lists the files does not matter.
TEST_F(Definitions, TwoFilesOfThirtyFillThePoolOfFifty) {
  for (const char* file : {"first.json", "second.json"}) {
    std::vector<std::string> functions;
    // The first letter of the file name keeps the names apart: f0 to f29 and s0 to s29.
    for (int i = 0; i < 30; ++i) functions.push_back(Function(std::string(file, 1) + std::to_string(i)));
    WriteFile(m_folder.Path() / file, File(functions));
  }
  EXPECT_TRUE(Load());
  ASSERT_EQ(m_registered.size(), 50u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(m_registered[i].stub, MakeExternalStubName(static_cast<int>(i + 1)));
  const std::string log = m_log.Text();
  size_t full = 0;
  for (size_t at = log.find("Exceeded maximum number of external function stubs (50)"); at != std::string::npos;
       at = log.find("Exceeded maximum number of external function stubs (50)", at + 1)) {
    ++full;
  }
  EXPECT_EQ(full, 2u);  // once in the second file, once for the walk
}

TEST_F(Definitions, ARefusedRegistrationUsesUpNoStub) {
  m_refuse = {"Third"};
  m_failCode = {{"Fifth", xlretFailed}};
  WriteFile(m_folder.Path() / "f.json",
            File({Function("First"), Function("Second"), Function("Third"), Function("Fourth"), Function("Fifth"),
                  Function("Sixth")}));
  EXPECT_TRUE(Load());
  ASSERT_EQ(Names(), (std::vector<std::string>{"First", "Second", "Fourth", "Sixth"}));
  // First and Second hold 001 and 002. Third is refused, so 003 goes to Fourth; Fifth fails, so
  // 004 goes to Sixth.
  EXPECT_EQ(m_registered[2].stub, "STUB_EXT_003");
  EXPECT_EQ(m_registered[3].stub, "STUB_EXT_004");
  // The registry must name the function that was finally accepted under 003, not the one refused
  // before it.
  EXPECT_EQ(ExternalStubRegistry::Instance().Lookup("STUB_EXT_003").function, OMBREL_W("Fourth"));
  EXPECT_TRUE(m_log.Has("Failed to register external function: Third"));
  EXPECT_TRUE(m_log.Has("Failed to register external function: Fifth"));
}

TEST_F(Definitions, BadFilesAndElementsAreSkippedAndTheRestIsRegistered) {
  WriteFile(m_folder.Path() / "array.json", R"([{"execution_type": "external", "config_name": "InArray"}])");
  WriteFile(m_folder.Path() / "object.json", R"({"functions": {"config_name": "InObject"}})");
  WriteFile(m_folder.Path() / "broken.json", R"({"functions": [)");
  WriteFile(m_folder.Path() / "comment.json", "// no comments\n" + File({Function("Commented")}));
  WriteFile(m_folder.Path() / "trailing.json", R"({"functions": []} and then some text)");
  WriteFile(m_folder.Path() / "mixed.json",
            File({Function("Good1"), R"("not an object")", Function("NumberDescription", R"(, "description": 5)"),
                  R"({"execution_type": "external", "config_name": null})",
                  Function("BadParameter", R"(, "parameters": [{"name": 3}])"),
                  Function("NotAnArray", R"(, "parameters": {"name": "x"})"), Function("Pipe|Name"),
                  Function("Good2")}));
  EXPECT_TRUE(Load());
  EXPECT_EQ(Names(), (std::vector<std::string>{"Good1", "NotAnArray", "Good2"}));
  EXPECT_EQ(m_registered[1].arguments, "");  // parameters that are no array count as none
  for (const char* line : {"array.json does not contain 'functions' array", "object.json does not contain 'functions'",
                           "Failed to parse JSON file", "Skipping element 2 of 'functions'",
                           "Skipping element 3 of 'functions'", "Skipping element 4 of 'functions'",
                           "Skipping element 5 of 'functions'", "Skipping function Pipe|Name"}) {
    EXPECT_TRUE(m_log.Has(line)) << line;
  }
  // An empty array, then text that is not read.
  EXPECT_FALSE(m_log.Has("trailing.json does not contain"));
  EXPECT_FALSE(m_log.Has("Failed to parse JSON file " + (m_folder.Path() / "trailing.json").string()));
}

TEST_F(Definitions, LongTextsAreCutToWhatExcelTakes) {
  const std::string description(300, 'd');
  // 254 units and a pair that would straddle the cut.
  const std::string category = std::string(254, 'c') + "𝄞";
  const std::string longName = std::string(254, 'n') + "𝄞";
  WriteFile(m_folder.Path() / "f.json",
            File({Function("Long", R"(, "description": ")" + description + R"(", "category": ")" + category + "\""),
                  Function(longName), Function(std::string(256, 'm'))}));
  EXPECT_TRUE(Load());
  ASSERT_EQ(m_registered.size(), 3u);
  EXPECT_EQ(m_registered[0].description, std::string(255, 'd'));
  EXPECT_EQ(m_registered[0].category, std::string(254, 'c'));
  EXPECT_TRUE(m_log.Has("Function Long: the description has 300 characters, cut to 255"));
  // Excel knows a long name cut; the stub's requests carry the whole name.
  EXPECT_EQ(m_registered[1].name, std::string(254, 'n'));
  EXPECT_EQ(m_registered[2].name, std::string(255, 'm'));
  EXPECT_EQ(ExternalStubRegistry::Instance().Lookup(m_registered[1].stub).function, Utf8ToWide(longName));
  EXPECT_EQ(ExternalStubRegistry::Instance().Lookup(m_registered[2].stub).function, Utf8ToWide(std::string(256, 'm')));
  EXPECT_TRUE(m_log.Has("Function " + std::string(256, 'm') + ": the name has 256 characters, cut to 255"));
}

TEST_F(Definitions, AMissingFolderOrAnAddinWithoutANameRegistersNothing) {
  const ExcelResult name = GetXllName();
  EXPECT_FALSE(LoadExternalFunctions(m_folder.Path() / "missing", name));
  EXPECT_TRUE(m_log.Has("External functions directory does not exist"));
  WriteFile(m_folder.Path() / "plain", "x");
  EXPECT_FALSE(LoadExternalFunctions(m_folder.Path() / "plain", name));
  EXPECT_TRUE(m_log.Has("Path is not a directory"));
  // This definition is valid, so only the missing add-in name can keep it from being registered.
  WriteFile(m_folder.Path() / "f.json", File({Function("Unnamed")}));
  EXPECT_FALSE(LoadExternalFunctions(m_folder.Path(), ExcelResult()));
  EXPECT_TRUE(m_log.Has("Failed to get XLL name for registration"));
  EXPECT_TRUE(m_registered.empty());
}

TEST(ExternalStubName, ThreeDigitsForEveryStubOfThePool) {
  EXPECT_EQ(MakeExternalStubName(1), "STUB_EXT_001");
  EXPECT_EQ(MakeExternalStubName(50), "STUB_EXT_050");
  // Past the end of the pool there is no stub, and the empty name says so.
  EXPECT_EQ(MakeExternalStubName(51), "");
}

}  // namespace
}  // namespace ombrel
