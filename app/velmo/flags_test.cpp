/*
 * Checks ParseFlags and Usage from outside, through the returned variant alone. Three groups cover
 * accepted command lines, refused ones with exit code 2, and requests for help with exit code 0.
 * The first two are tables, so a new rule of the parser usually needs just one more row.
 */
#include "velmo/flags.h"

#include <gtest/gtest.h>

#include "velmo/settings.h"

namespace velmo::startup {
namespace {

TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  // Builds the expected flags from the parser's defaults. The api must be set here because a plain
  // Flags leaves it empty while ParseFlags fills in kDefaultAPI; each row then states only what
  // differs.
  auto with = [](auto fn) {
    Flags f;
    f.api = kDefaultAPI;
    fn(f);
    return f;
  };
  // The rows also fix the finer rules: only the first "=" splits name from value, an empty api
  // given on purpose replaces the default, a word or a lone "-" stops the parsing without an
  // error, and the last of two "debug" flags wins.
  Case cases[] = {
      {{}, with([](Flags&) {})},
      {{"-debug"}, with([](Flags& f) { f.debug = true; })},
      {{"--debug", "--portable"}, with([](Flags& f) { f.debug = f.portable = true; })},
      {{"--debug=false"}, with([](Flags&) {})},
      {{"-uninstall=1", "-quiet=T"}, with([](Flags& f) { f.uninstall = f.quiet = true; })},
      {{"--update=TRUE", "--wait", "4242"}, with([](Flags& f) { f.update = true, f.wait = 4242; })},
      {{"-wait=17"}, with([](Flags& f) { f.wait = 17; })},
      {{"-wait", "-3"}, with([](Flags& f) { f.wait = -3; })},
      {{"-wait=0x10"}, with([](Flags& f) { f.wait = 16; })},
      {{"--api", "http://198.18.0.1:8080"}, with([](Flags& f) { f.api = "http://198.18.0.1:8080"; })},
      {{"--api=http://x/?a=b"}, with([](Flags& f) { f.api = "http://x/?a=b"; })},
      {{"--api="}, with([](Flags& f) { f.api = ""; })},
      // A boolean takes no next argument: "false" ends the flags.
      {{"--debug", "false", "--portable"}, with([](Flags& f) { f.debug = true; })},
      {{"--", "--debug"}, with([](Flags&) {})},
      {{"-", "--debug"}, with([](Flags&) {})},
      {{"file.txt", "--debug"}, with([](Flags&) {})},
      {{"--debug", "--debug=0"}, with([](Flags&) {})},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags(c.args);
    std::string line;
    for (auto& a : c.args) line += a + " ";
    // The error text is fetched only when the check fails, which is when the variant does hold a
    // FlagExit; on success that std::get would throw.
    ASSERT_TRUE(std::holds_alternative<Flags>(r)) << line << std::get<FlagExit>(r).text;
    const Flags& f = std::get<Flags>(r);
    // Compared field by field, so a failure names the flag. A field added to Flags needs its own
    // line here, or its value goes unchecked.
    EXPECT_EQ(f.uninstall, c.want.uninstall) << line;
    EXPECT_EQ(f.quiet, c.want.quiet) << line;
    EXPECT_EQ(f.update, c.want.update) << line;
    EXPECT_EQ(f.wait, c.want.wait) << line;
    EXPECT_EQ(f.portable, c.want.portable) << line;
    EXPECT_EQ(f.debug, c.want.debug) << line;
    EXPECT_EQ(f.api, c.want.api) << line;
  }
}

// Messages about a known or unknown name show it with one dash however it was typed, while a
// syntax error repeats the argument as given. "--wait" and "--wait=" differ: the first lacks a
// value, the second has an empty one that is not a number.
TEST(Flags, BadCommandLinesExitTwoWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* first;  // the first line of the text
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-Debug"}, "flag provided but not defined: -Debug"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"--wait"}, "flag needs an argument: -wait"},
      {{"--api"}, "flag needs an argument: -api"},
      {{"--wait", "soon"}, "invalid value \"soon\" for flag -wait: parse error"},
      {{"--wait=12x"}, "invalid value \"12x\" for flag -wait: parse error"},
      {{"--wait=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -wait: parse error"},
      {{"--wait="}, "invalid value \"\" for flag -wait: parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags(c.args);
    ASSERT_TRUE(std::holds_alternative<FlagExit>(r)) << c.args[0];
    const FlagExit& e = std::get<FlagExit>(r);
    EXPECT_EQ(e.code, 2) << c.args[0];
    // Cuts at the first newline, since the usage follows the message.
    EXPECT_EQ(e.text.substr(0, e.text.find('\n')), c.first);
    EXPECT_NE(e.text.find(Usage()), std::string::npos);
  }
}

TEST(Flags, HelpExitsZeroWithEveryFlagAndItsText) {
  for (const char* h : {"-h", "--help", "-help"}) {
    auto r = ParseFlags({h});
    ASSERT_TRUE(std::holds_alternative<FlagExit>(r)) << h;
    EXPECT_EQ(std::get<FlagExit>(r).code, 0);
  }
  std::string u = Usage();
  // The pieces include line breaks and tabs, so they fix the layout too: a boolean has no type
  // word after its name. The api piece stops at the opening quote, which keeps the test
  // independent of the default address.
  for (const char* text : {"  -api string\n    \tAPI address (default \"", "  -debug\n    \tverbose log\n",
                           "  -portable\n    \trun where it is, without installing\n",
                           "  -quiet\n    \twith --uninstall: no questions\n",
                           "  -uninstall\n    \tremove Velmo from this computer\n",
                           "  -update\n    \tinstall this exe over the running version\n",
                           "  -wait int\n    \tthe old process to wait for: with --update, or after an update in place\n"})
    EXPECT_NE(u.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace velmo::startup
