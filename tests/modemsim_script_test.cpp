// SPDX-License-Identifier: MIT
// The simulated modem's script parser and answer table. Every end-to-end result depends on
// what the simulator sends, so its reading of a script is checked here on its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "answers.h"
#include "script.h"

namespace {

using modemsim::Answers;
using modemsim::Entry;
using modemsim::Script;

// Each text is read into a new Script and must leave exactly one entry. Fields that a case doesn't
// name keep the defaults of Entry, so "framed body" also checks that no option is switched on by
// itself.
TEST(ModemsimScript, Entries) {
    struct Case {
        const char* name;
        std::string text;
        std::string key;
        Entry entry;
    };
    // In "raw escapes", \x takes two hex digits in either case: \x41 gives 'A' and \xfF the byte
    // 0xFF. The line end after the double backslash adds nothing, so OK follows at once; a raw
    // body has line ends just where it spells them out. The limits case holds the largest values
    // taken: 1 << 20 is the 1048576 of its text.
    const Case cases[] = {
        {"framed body", "[AT&V1]\nLine one\nOK\n", "AT&V1", {.lines = {"Line one", "OK"}}},
        {"key trimmed and in capitals", "[ at&v1\t]\nOK\n", "AT&V1", {.lines = {"OK"}}},
        {"CR LF line ends", "[ATI]\r\nModel  X\r\nOK\r\n", "ATI", {.lines = {"Model  X", "OK"}}},
        {"no line end at the end", "[ATI]\nOK", "ATI", {.lines = {"OK"}}},
        {"every option",
         "[ATX] delay=0 chunk=16 gap=200 nocrlf silent\nOK\n",
         "ATX",
         {.lines = {"OK"},
          .nocrlf = true,
          .silent = true,
          .delay_ms = 0,
          .chunk = 16,
          .gap_ms = 200}},
        {"limits",
         "[ATX]  delay=3600000\tchunk=1048576 gap=3600000\nOK\n",
         "ATX",
         {.lines = {"OK"}, .delay_ms = 3'600'000, .chunk = 1 << 20, .gap_ms = 3'600'000}},
        {"comment after the options",
         "[ATX] nocrlf # silent\nOK\n",
         "ATX",
         {.lines = {"OK"}, .nocrlf = true}},
        {"comment lines, also in a body",
         "# first\n[ATX]\n# not sent\nOK\n",
         "ATX",
         {.lines = {"OK"}}},
        {"blank lines before the header", "\n  \t\n[ATX]\nOK\n", "ATX", {.lines = {"OK"}}},
        {"empty lines at the end dropped, inside kept",
         "[ATX]\nA\n\nB\n\n\n",
         "ATX",
         {.lines = {"A", "", "B"}}},
        {"blanks kept in a body line",
         "[ATX]\n  Rate   2400  \n",
         "ATX",
         {.lines = {"  Rate   2400  "}}},
        {"empty command", "[]\nEMPTY\n", "", {.lines = {"EMPTY"}}},
        {"empty body", "[ATX]\n", "ATX", {}},
        {"raw escapes",
         "[ATX] raw\nA\\r\\n\\tB\\x41\\xfF\\\\\nOK\\r\\n\n",
         "ATX",
         {.raw_bytes = "A\r\n\tBA\xff\\OK\r\n", .raw = true}},
        {"raw lines joined without line ends",
         "[ATX] raw\nab\ncd\n",
         "ATX",
         {.raw_bytes = "abcd", .raw = true}},
    };
    for (const Case& c : cases) {
        Script script;
        // An empty string means the script was read. The "s" is the name that goes in front of an
        // error message.
        EXPECT_EQ(modemsim::parse_script(c.text, "s", script), "") << c.name;
        // This must stop the test when it fails, since begin() of an empty script can't be
        // dereferenced below.
        ASSERT_EQ(script.size(), 1u) << c.name;
        ASSERT_EQ(script.begin()->first, c.key) << c.name;
        const Entry& e = script.begin()->second;
        EXPECT_EQ(e.lines, c.entry.lines) << c.name;
        EXPECT_EQ(e.raw_bytes, c.entry.raw_bytes) << c.name;
        EXPECT_EQ(e.raw, c.entry.raw) << c.name;
        EXPECT_EQ(e.nocrlf, c.entry.nocrlf) << c.name;
        EXPECT_EQ(e.silent, c.entry.silent) << c.name;
        EXPECT_EQ(e.delay_ms, c.entry.delay_ms) << c.name;
        EXPECT_EQ(e.chunk, c.entry.chunk) << c.name;
        EXPECT_EQ(e.gap_ms, c.entry.gap_ms) << c.name;
    }
}

TEST(ModemsimScript, Errors) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"OK\n", "s:1: text before the first [command] header"},
        {"# c\n[AT\nOK\n", "s:2: entry header without ']'"},
        {"[AT] what\n", "s:1: unknown option 'what'"},
        {"[AT] raw=1\n", "s:1: unknown option 'raw=1'"},
        {"[AT] delay\n", "s:1: unknown option 'delay'"},
        {"[AT] delay=\n", "s:1: bad value in 'delay='"},
        {"[AT] delay=-1\n", "s:1: bad value in 'delay=-1'"},
        {"[AT] delay=3600001\n", "s:1: bad value in 'delay=3600001'"},
        {"[AT] gap=1x\n", "s:1: bad value in 'gap=1x'"},
        {"[AT] chunk=0\n", "s:1: bad value in 'chunk=0'"},
        {"[AT] chunk=1048577\n", "s:1: bad value in 'chunk=1048577'"},
        {"[AT]\nOK\n[AT] raw\nOK\\q\n", "s:4: unknown escape \\q"},
        {"[AT] raw\nOK\\\n", "s:2: backslash at the end of the line"},
        {"[AT] raw\n\\x4\n", "s:2: \\x needs two hex digits"},
        {"[AT] raw\n\\xg0\n", "s:2: \\x needs two hex digits"},
    };
    for (const Case& c : cases) {
        Script script;
        EXPECT_EQ(modemsim::parse_script(c.text, "s", script), c.error) << c.text;
    }
}

// A repeated key replaces the whole entry and merges nothing: "[ata] silent" has no body, so the
// line "first" is gone. It meets "[ATA]" because keys are put in capitals. The second call adds to
// the same script, so the last text read wins for ATB.
TEST(ModemsimScript, LaterEntryReplacesEarlierAcrossFiles) {
    Script script;
    ASSERT_EQ(modemsim::parse_script("[ATA]\nfirst\n[ATB]\nkept\n[ata] silent\n", "1", script), "");
    ASSERT_EQ(modemsim::parse_script("[ATB]\nsecond\n", "2", script), "");
    // Checked before the lookups below, because operator[] would add an entry for a missing key.
    ASSERT_EQ(script.size(), 2u);
    EXPECT_TRUE(script["ATA"].lines.empty());
    EXPECT_TRUE(script["ATA"].silent);
    EXPECT_EQ(script["ATB"].lines, std::vector<std::string>{"second"});
}

TEST(ModemsimScript, MissingFileNamesIt) {
    Script script;
    std::string error = modemsim::load_script("/nonexistent/answers.txt", script);
    // rfind with position 0 tests the start of the text. The reason after the name is left open.
    EXPECT_EQ(error.rfind("/nonexistent/answers.txt: ", 0), 0u) << error;
}

TEST(ModemsimScript, Framing) {
    Entry framed;
    framed.lines = {"A", "OK"};
    Entry nocrlf = framed;
    nocrlf.nocrlf = true;
    Entry raw;
    raw.raw = true;
    raw.raw_bytes = "x\r";
    // The second argument set to false drops the closing CR LF, and nocrlf does the same for one
    // entry even when the argument is true. Raw bytes pass unchanged either way. An entry without
    // lines gives no bytes at all, not a lone CR LF.
    EXPECT_EQ(modemsim::frame(framed, true), "\r\nA\r\nOK\r\n");
    EXPECT_EQ(modemsim::frame(framed, false), "\r\nA\r\nOK");
    EXPECT_EQ(modemsim::frame(nocrlf, true), "\r\nA\r\nOK");
    EXPECT_EQ(modemsim::frame(raw, true), "x\r");
    EXPECT_EQ(modemsim::frame(raw, false), "x\r");
    EXPECT_EQ(modemsim::frame(Entry{}, true), "");
}

TEST(ModemsimAnswers, Lookup) {
    Script script;
    ASSERT_EQ(modemsim::parse_script("[AT&V1]\nmine\n[ATQ] silent\nx\n[HELLO]\nhi\n", "s", script),
              "");
    // AT&V2 and BYE are silenced by the list given here, ATQ by its own entry although that has a
    // body line. A command that starts with AT and has no entry, such as ATI4, still gets OK;
    // other text without an entry gets nothing.
    const Answers answers(script, "2400", {"AT&V2", "BYE"}, true);
    struct Case {
        const char* key;
        std::string bytes;
    };
    const Case cases[] = {
        {"AT&V1", "\r\nmine\r\n"},  // the script before the built-in table
        {"AT&V2", ""},              // --silent
        {"ATQ", ""},                // silent entry
        {"HELLO", "\r\nhi\r\n"},    // a script entry needs no AT
        {"ATI4", "\r\nOK\r\n"},
        {"AT", "\r\nOK\r\n"},
        {"BYE", ""},
        {"hello", ""},  // keys are looked up as given: callers pass command_key()
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(answers.bytes_for(c.key), c.bytes) << c.key;
    // BYE has no entry, hence the null pointer: the list alone makes it silent. HELLO has an entry
    // without the option and isn't in the list.
    EXPECT_TRUE(answers.silent("BYE", nullptr));
    EXPECT_FALSE(answers.silent("HELLO", answers.lookup("HELLO")));
}

TEST(ModemsimAnswers, BuiltInDiagnosticsCarryTheRate) {
    const Answers answers({}, "2400", {}, true);
    std::string link = answers.bytes_for("AT&V1");
    EXPECT_EQ(link.rfind("\r\nLINK DIAGNOSTICS\r\nConnect Rate (Tx/Rx)    2400/2400  ", 0), 0u)
        << link;
    EXPECT_TRUE(link.ends_with("\r\nOK\r\n"));
    // The rate given to the constructor must be the one shown, so a different fixed rate anywhere
    // in the text fails here.
    EXPECT_EQ(link.find("28800"), std::string::npos);
    std::string line = answers.bytes_for("AT&V2");
    EXPECT_EQ(line.rfind("\r\nLINE DIAGNOSTICS\r\n", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("\r\nOK\r\n"));
}

TEST(ModemsimScript, CommandKey) {
    EXPECT_EQ(modemsim::command_key(" \tat&v1 \t"), "AT&V1");
    // Blanks are trimmed at the two ends but kept inside the command.
    EXPECT_EQ(modemsim::command_key("at x"), "AT X");
    EXPECT_EQ(modemsim::command_key("\xe4t"), "\xe4T");  // only ASCII letters change
}

}  // namespace
