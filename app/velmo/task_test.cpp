/*
 * Checks the pure text functions against fixed results: command-line quoting, the task's name, XML
 * escaping and the UTF-16 encoding. The golden test chains TaskXML and UTF16File and compares
 * every byte, so any change to the template needs a new golden file.
 */
#include "velmo/task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmo::startup {
namespace {

TEST(JoinArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{""}, R"("")"},
      {{"--debug"}, "--debug"},
      {{"--api", "http://x/"}, "--api http://x/"},
      {{"a b"}, R"("a b")"},
      {{"tab\there"}, "\"tab\there\""},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(a"b)"}, R"(a\"b)"},
      {{R"(a\"b)"}, R"(a\\\"b)"},
      {{R"(C:\Program Files\Velmo\)"}, R"("C:\Program Files\Velmo\\")"},
      {{R"(C:\dir\)"}, R"(C:\dir\)"},
      {{R"(\\server\share)"}, R"(\\server\share)"},
      {{"--wait", "42", "", "x y"}, R"(--wait 42 "" "x y")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinArgs(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
}

TEST(Task, NameAndEscaping) {
  EXPECT_EQ(TaskName("S-1-5-21-1-2-3-1001"), "\\Velmo\\S-1-5-21-1-2-3-1001");
  EXPECT_EQ(XMLEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
}

// The whole file as Task Scheduler reads it: UTF-16 little-endian with the
// byte-order mark, an install folder holding "&" and "'" escaped.
TEST(Task, DefinitionGoldenBytes) {
  std::string bytes = UTF16File(TaskXML("S-1-5-21-1004336348-1177238915-682003330-1001",
                                        R"(C:\Program Files\Tom & Jerry's\Velmo.exe)", R"(C:\Program Files\Tom & Jerry's)"));
  // Binary mode keeps line ends untranslated, which would otherwise alter the UTF-16 bytes.
  std::ifstream f(VELMO_TESTDATA "/task.golden.xml", std::ios::binary);
  ASSERT_TRUE(f) << "golden file missing";
  std::stringstream golden;
  golden << f.rdbuf();
  EXPECT_EQ(bytes, golden.str());
}

TEST(Task, UTF16) {
  EXPECT_EQ(UTF16File(""), "\xFF\xFE");
  // The length is given because the text ends in a zero byte, and the literal is split because "A"
  // would be read as a further hex digit of \xFE.
  EXPECT_EQ(UTF16File("A"), std::string("\xFF\xFE" "A\0", 4));
  EXPECT_EQ(UTF16File("Я"), "\xFF\xFE\x2F\x04");
  EXPECT_EQ(UTF16File("\xF0\x9F\x8E\xAE"), "\xFF\xFE\x3C\xD8\xAE\xDF");  // U+1F3AE as a surrogate pair
  EXPECT_EQ(UTF16File("\xC0\xAF"), "\xFF\xFE\xFD\xFF\xFD\xFF");          // overlong: two replacements
  EXPECT_EQ(UTF16File("\xE2\x82"), "\xFF\xFE\xFD\xFF\xFD\xFF");          // cut short
}

}  // namespace
}  // namespace velmo::startup
