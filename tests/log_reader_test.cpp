// SPDX-License-Identifier: MIT
// Reading logs back: exact CSV and JSON for small logs of every kind the reader meets.
#include "log_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "cp437.h"
#include "filters.h"
#include "logs.h"
#include "numbers.h"
#include "output.h"
#include "platform/text_file.h"
#include "report.h"
#include "state.h"
#include "temp_dir.h"

namespace {

using nubo::logread::Labels;
using nubo::logread::LogReader;
using nubo::logread::Problem;
using nubo::logread::Report;

using Values = std::vector<std::pair<std::string, std::string>>;

// Builds logs in memory with the writer's own formatting functions, feeds them through LogReader
// or LogSet, and compares what comes out: reports, problems, CSV, JSON and the summary. when() and
// run() make the bytes of one run, pass_over() turns a log into a pass that the commands can call,
// and captured() collects what they print. Values in a report can be views into the block being
// fed, so a report that must outlive its callback is copied and then given keep(). The round-trip
// test also goes through the writer's global buffers, which written() clears again.
std::tm when(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Days count from 1970-01-01, so day 0 gives (0 + 11) % 7 = 4, Thursday. The 11 is 4 + 7,
    // which keeps the sum positive when days % 7 is negative, as for dates before 1970. 2026-12-23
    // is day 20810: 20810 % 7 = 6, and 17 % 7 = 3, Wednesday.
    std::time_t days = static_cast<std::time_t>(nubo::logread::days_from_civil(year, month, day));
    t.tm_wday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    return t;
}

// What nubo appends for one run, built with the writer's own functions, as DOS text.
// Port 0: the run ended before the footer.
std::string run(const std::tm& t, const Values& values, int port) {
    // The answer stands for the modem's reply that the writer searches for each label. A value of
    // "Not Reported" is left out of it, so that the writer itself has to supply that text.
    std::string answer;
    for (const auto& [label, value] : values)
        if (value != "Not Reported") answer += label + "  " + value + "\r\n";
    std::string text = nubo::header_line(t);
    for (const auto& [label, value] : values) {
        std::string line;
        EXPECT_TRUE(nubo::format_report_line(label, answer, line));
        text += line;
    }
    if (port) text += nubo::footer_line(port);
    std::string dos;
    // Each line feed gains a CR, one inside a value too, so "00:12\nextra" lies in the log as two
    // lines.
    for (char c : text) {
        if (c == '\n') dos += '\r';
        dos += c;
    }
    return dos;
}

// The log as it looks after conversion to UTF-8: the frame characters grow from one byte to three,
// so columns can no longer be counted in bytes.
std::string utf8_copy(const std::string& raw) {
    std::string out;
    nubo::cp437_to_utf8(raw, out);
    return out;
}

// Drops each CR, wherever it stands, as a conversion to Unix line ends would.
std::string lf_only(std::string text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// What a pass hands out besides calling its function. The two vectors grow with each pass over the
// same Read, while `skipped` is set anew, so a second use needs a fresh Read.
struct Read {
    std::vector<Report> reports;
    std::vector<Problem> problems;
    uint64_t skipped = 0;
};

// The log fed in pieces of `chunk` bytes, as blocks from a file would come.
nubolog::Pass pass_over(const std::string& log, const Labels* labels, size_t chunk = 7,
                        Read* read = nullptr) {
    // The closure holds its own copy of the log, but `labels` and `read` stay pointers and must
    // outlive it. Each call builds a new LogReader, so a command can run the pass more than once
    // and start from the first byte each time.
    return [=](const nubolog::EachReport& fn, bool values) {
        LogReader reader(
            labels,
            [&](Report& r) {
                // The copy in the vector gets keep(), not `r`: the block its values may point into
                // is overwritten right after feed(). It is stored before `fn` runs.
                if (read) {
                    read->reports.push_back(r);
                    read->reports.back().keep();
                }
                fn(r, true);
            },
            [&](const Problem& p) {
                if (read) read->problems.push_back(p);
            });
        // Has to be set before the first feed(), as it tells the reader whether this pass wants
        // the values.
        reader.set_values(values);
        // One block, filled anew for every feed(), as a read into a buffer would.
        std::string block;
        // `chunk` must not be 0, or `i` would stand still. assign() stops at the end of the log,
        // so the last block may be shorter, and an empty log feeds nothing and goes straight to
        // finish().
        for (size_t i = 0; i < log.size(); i += chunk) {
            block.assign(log, i, chunk);
            reader.feed(block);
            // Overwriting the block makes a view held too long visible: it would show '#'
            // characters instead of the value.
            block.assign(block.size(), '#');
        }
        // finish() closes a report that the end of the log leaves open, and judges a last line
        // without its line end. The count of skipped lines is taken after it for that reason.
        reader.finish();
        if (read) read->skipped = reader.skipped_lines();
    };
}

// Runs `write` on an Output over a temporary file and returns the bytes written. A real descriptor
// is used because Output takes one.
std::string captured(const std::function<void(nubolog::Output&)>& write) {
    std::FILE* f = std::tmpfile();
    {
        // The Output lives in its own block, so it is flushed, checked and gone before the file is
        // read back.
        nubolog::Output out(fileno(f));
        write(out);
        EXPECT_TRUE(out.flush());
    }
    std::string text;
    // Writing left the file offset at the end, and reading uses the same descriptor, so it has to
    // go back to 0 first. The stream's own buffer is not involved, which is why lseek() is enough.
    lseek(fileno(f), 0, SEEK_SET);
    char block[4096];
    ssize_t n;
    while ((n = ::read(fileno(f), block, sizeof block)) > 0) text.append(block, n);
    std::fclose(f);
    return text;
}

// Uses the 7-byte blocks that pass_over() has by default, so each log checked this way is also cut
// inside its labels, values and frame characters.
std::string csv_of(const std::string& log, const Labels* labels = nullptr) {
    return captured([&](nubolog::Output& out) {
        EXPECT_TRUE(nubolog::csv_command(pass_over(log, labels), out, true).ok);
    });
}

// Like csv_of(), but json_command() reports failure by returning false and takes a string for its
// error text.
std::string json_of(const std::string& log, const Labels* labels = nullptr) {
    return captured([&](nubolog::Output& out) {
        std::string error;
        EXPECT_TRUE(nubolog::json_command(pass_over(log, labels), out, true, error));
    });
}

// The leading zero of "044" has to survive in both outputs, so values are texts there, not
// numbers. The minus of "-19 dBm" brings an apostrophe before the CSV cell, while JSON keeps the
// value as it is.
const Values kFirst = {
    {"Line Quality", "044"}, {"Receive Level", "-19 dBm"}, {"Termination Reason", "Local hangup"}};
// Has the same labels in the same order as kFirst, so both runs share the CSV columns. run()
// leaves Receive Level out of the answer, yet the reader must return "Not Reported" as its value.
const Values kSecond = {{"Line Quality", "039"},
                        {"Receive Level", "Not Reported"},
                        {"Termination Reason", "Local hangup"}};

// Each run takes six lines: an empty one, the header, three report lines and the footer. Tests
// below cut this text at fixed byte offsets, so changing the values can move a cut into another
// line.
const std::string kTwoRuns =
    run(when(2026, 12, 23, 0, 36, 2), kFirst, 2) + run(when(2026, 12, 24, 8, 5, 3), kSecond, 2);

// One column per label after the three fixed ones, and rows end in CR LF.
const char kTwoRunsCsv[] =
    "time,port,state,Line Quality,Receive Level,Termination Reason\r\n"
    "2026-12-23T00:36:02,2,complete,044,'-19 dBm,Local hangup\r\n"
    "2026-12-24T08:05:03,2,complete,039,Not Reported,Local hangup\r\n";
// One object per line, ended by a bare line feed. The port is a number here, and null when the
// footer is missing.
const char kTwoRunsJson[] =
    "{\"time\":\"2026-12-23T00:36:02\",\"port\":2,\"state\":\"complete\",\"values\":{\"Line "
    "Quality\":\"044\",\"Receive Level\":\"-19 dBm\",\"Termination Reason\":\"Local hangup\"}}\n"
    "{\"time\":\"2026-12-24T08:05:03\",\"port\":2,\"state\":\"complete\",\"values\":{\"Line "
    "Quality\":\"039\",\"Receive Level\":\"Not Reported\",\"Termination Reason\":\"Local "
    "hangup\"}}\n";

// The states to expect: a report with its footer is complete, one that stops after a whole line is
// incomplete, and one with a cut-off or unusable line is damaged. The last can still have a port,
// if its footer was read.
TEST(LogReader, SmallLogsGiveExactCsvAndJson) {
    // Three characters longer than the 25-column label field, so the writer puts the value right
    // behind the label with no space between. Without the configuration the reader can only cut at
    // column 25, which gives the label "Negotiated Compression Ra" and the value "tio3.1:1".
    const std::string long_label = "Negotiated Compression Ratio";  // 28 characters
    const Values wide = {{"Line Quality", "050"}, {long_label, "3.1:1"}};
    Labels config = Labels::from_config("Line Quality\r\n" + long_label + "\r\n");

    // A null `labels` means no configuration: labels are then split off by the 25-column rule.
    struct Case {
        const char* name;
        std::string log;
        const Labels* labels;
        std::string csv;
        std::string json;
    };
    // The first four cases hold the same two runs in different encodings and line ends, so they
    // share one expected result. In CSV a label that a report lacks leaves an empty cell, whereas
    // JSON leaves the key out.
    const Case cases[] = {
        {"code page 437 with CR LF", kTwoRuns, nullptr, kTwoRunsCsv, kTwoRunsJson},
        {"UTF-8 copy", utf8_copy(kTwoRuns), nullptr, kTwoRunsCsv, kTwoRunsJson},
        {"LF only", lf_only(kTwoRuns), nullptr, kTwoRunsCsv, kTwoRunsJson},
        {"UTF-8 copy with LF only", lf_only(utf8_copy(kTwoRuns)), nullptr, kTwoRunsCsv,
         kTwoRunsJson},
        {"text before, between and after reports",
         "older content\r\n" + run(when(2026, 12, 23, 0, 36, 2), kFirst, 2) + "a note\r\n\r\n" +
             run(when(2026, 12, 24, 8, 5, 3), kSecond, 2) + "\r\n\x1A",
         nullptr, kTwoRunsCsv, kTwoRunsJson},
        {"no footer (status 6), then a full run",
         run(when(2026, 12, 23, 0, 36, 2), kFirst, 0) +
             run(when(2026, 12, 24, 8, 5, 3), kSecond, 2),
         nullptr,
         "time,port,state,Line Quality,Receive Level,Termination Reason\r\n"
         "2026-12-23T00:36:02,,incomplete,044,'-19 dBm,Local hangup\r\n"
         "2026-12-24T08:05:03,2,complete,039,Not Reported,Local hangup\r\n",
         "{\"time\":\"2026-12-23T00:36:02\",\"port\":null,\"state\":\"incomplete\",\"values\":{"
         "\"Line Quality\":\"044\",\"Receive Level\":\"-19 dBm\",\"Termination "
         "Reason\":\"Local hangup\"}}\n"
         "{\"time\":\"2026-12-24T08:05:03\",\"port\":2,\"state\":\"complete\",\"values\":{"
         "\"Line Quality\":\"039\",\"Receive Level\":\"Not Reported\",\"Termination "
         "Reason\":\"Local hangup\"}}\n"},
        {"no footer at the end of the log", run(when(2026, 12, 23, 0, 36, 2), kFirst, 0), nullptr,
         "time,port,state,Line Quality,Receive Level,Termination Reason\r\n"
         "2026-12-23T00:36:02,,incomplete,044,'-19 dBm,Local hangup\r\n",
         "{\"time\":\"2026-12-23T00:36:02\",\"port\":null,\"state\":\"incomplete\",\"values\":{"
         "\"Line Quality\":\"044\",\"Receive Level\":\"-19 dBm\",\"Termination "
         "Reason\":\"Local hangup\"}}\n"},
        // A write cut off inside the third line: the two whole lines stay.
        {"torn at the end", kTwoRuns.substr(0, kTwoRuns.rfind("Termination") + 5), nullptr,
         "time,port,state,Line Quality,Receive Level,Termination Reason\r\n"
         "2026-12-23T00:36:02,2,complete,044,'-19 dBm,Local hangup\r\n"
         "2026-12-24T08:05:03,,damaged,039,Not Reported,\r\n",
         "{\"time\":\"2026-12-23T00:36:02\",\"port\":2,\"state\":\"complete\",\"values\":{\"Line "
         "Quality\":\"044\",\"Receive Level\":\"-19 dBm\",\"Termination Reason\":\"Local "
         "hangup\"}}\n"
         "{\"time\":\"2026-12-24T08:05:03\",\"port\":null,\"state\":\"damaged\",\"values\":{"
         "\"Line Quality\":\"039\",\"Receive Level\":\"Not Reported\"}}\n"},
        // A report line too short to hold a value is left out, and its report is damaged.
        {"line too short for a value",
         [] {
             // 0xBF is the corner that ends the header line in code page 437. find() stops at the
             // first header, and + 3 steps over the corner, CR and LF, so the short line becomes
             // the first line of the first report. That report keeps its three values and port 2.
             std::string log = kTwoRuns;
             log.insert(log.find("\xbf\r\n") + 3, " \xb3 Line \xb3\r\n");
             return log;
         }(),
         nullptr,
         "time,port,state,Line Quality,Receive Level,Termination Reason\r\n"
         "2026-12-23T00:36:02,2,damaged,044,'-19 dBm,Local hangup\r\n"
         "2026-12-24T08:05:03,2,complete,039,Not Reported,Local hangup\r\n",
         "{\"time\":\"2026-12-23T00:36:02\",\"port\":2,\"state\":\"damaged\",\"values\":{"
         "\"Line Quality\":\"044\",\"Receive Level\":\"-19 dBm\",\"Termination "
         "Reason\":\"Local hangup\"}}\n"
         "{\"time\":\"2026-12-24T08:05:03\",\"port\":2,\"state\":\"complete\",\"values\":{"
         "\"Line Quality\":\"039\",\"Receive Level\":\"Not Reported\",\"Termination "
         "Reason\":\"Local hangup\"}}\n"},
        // The next run's empty line and header follow the cut-off piece directly.
        {"torn, then the next run",
         run(when(2026, 12, 23, 0, 36, 2), kFirst, 2).substr(0, 200) +
             run(when(2026, 12, 24, 8, 5, 3), kSecond, 2),
         nullptr,
         "time,port,state,Line Quality,Receive Level,Termination Reason\r\n"
         "2026-12-23T00:36:02,,damaged,044,,\r\n"
         "2026-12-24T08:05:03,2,complete,039,Not Reported,Local hangup\r\n",
         "{\"time\":\"2026-12-23T00:36:02\",\"port\":null,\"state\":\"damaged\",\"values\":{"
         "\"Line Quality\":\"044\"}}\n"
         "{\"time\":\"2026-12-24T08:05:03\",\"port\":2,\"state\":\"complete\",\"values\":{"
         "\"Line Quality\":\"039\",\"Receive Level\":\"Not Reported\",\"Termination "
         "Reason\":\"Local hangup\"}}\n"},
        {"label of 25+ characters with the configuration", run(when(2026, 1, 2, 3, 4, 5), wide, 1),
         &config,
         "time,port,state,Line Quality,Negotiated Compression Ratio\r\n"
         "2026-01-02T03:04:05,1,complete,050,3.1:1\r\n",
         "{\"time\":\"2026-01-02T03:04:05\",\"port\":1,\"state\":\"complete\",\"values\":{\"Line "
         "Quality\":\"050\",\"Negotiated Compression Ratio\":\"3.1:1\"}}\n"},
        {"label of 25+ characters by the 25-column rule", run(when(2026, 1, 2, 3, 4, 5), wide, 1),
         nullptr,
         "time,port,state,Line Quality,Negotiated Compression Ra\r\n"
         "2026-01-02T03:04:05,1,complete,050,tio3.1:1\r\n",
         "{\"time\":\"2026-01-02T03:04:05\",\"port\":1,\"state\":\"complete\",\"values\":{\"Line "
         "Quality\":\"050\",\"Negotiated Compression Ra\":\"tio3.1:1\"}}\n"},
        {"two ports",
         run(when(2026, 3, 1, 10, 0, 0), {{"Line Quality", "044"}}, 1) +
             run(when(2026, 3, 1, 11, 0, 0), {{"Signal to Noise", "36.2 dB"}}, 3) +
             run(when(2026, 3, 1, 12, 0, 0), {{"Line Quality", "041"}}, 1),
         nullptr,
         "time,port,state,Line Quality,Signal to Noise\r\n"
         "2026-03-01T10:00:00,1,complete,044,\r\n"
         "2026-03-01T11:00:00,3,complete,,36.2 dB\r\n"
         "2026-03-01T12:00:00,1,complete,041,\r\n",
         "{\"time\":\"2026-03-01T10:00:00\",\"port\":1,\"state\":\"complete\",\"values\":{\"Line "
         "Quality\":\"044\"}}\n"
         "{\"time\":\"2026-03-01T11:00:00\",\"port\":3,\"state\":\"complete\",\"values\":{"
         "\"Signal to Noise\":\"36.2 dB\"}}\n"
         "{\"time\":\"2026-03-01T12:00:00\",\"port\":1,\"state\":\"complete\",\"values\":{\"Line "
         "Quality\":\"041\"}}\n"},
        // nubo writes a bare line feed in a value as CR LF; the value keeps it.
        {"value with a line feed, quotes and commas",
         run(when(2026, 3, 1, 10, 0, 0),
             {{"Call Duration", "00:12\nextra"}, {"Note", "a \"b\", c"}}, 2),
         nullptr,
         "time,port,state,Call Duration,Note\r\n"
         "2026-03-01T10:00:00,2,complete,\"00:12\nextra\",\"a \"\"b\"\", c\"\r\n",
         "{\"time\":\"2026-03-01T10:00:00\",\"port\":2,\"state\":\"complete\",\"values\":{\"Call "
         "Duration\":\"00:12\\nextra\",\"Note\":\"a \\\"b\\\", c\"}}\n"},
        // Escape sequences and control bytes never reach a terminal raw.
        {"control bytes and code page 437 letters",
         run(when(2026, 3, 1, 10, 0, 0), {{"Modem", "\x1b[2J\x7f\xe6s \x9b"}}, 2), nullptr,
         "time,port,state,Modem\r\n"
         "2026-03-01T10:00:00,2,complete,←[2J⌂µs ¢\r\n",
         "{\"time\":\"2026-03-01T10:00:00\",\"port\":2,\"state\":\"complete\",\"values\":{"
         "\"Modem\":\"\\u001b[2J\\u007fµs ¢\"}}\n"},
    };
    // The trace names the case in a failure, as the outputs of several cases are equal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(csv_of(c.log, c.labels), c.csv);
        EXPECT_EQ(json_of(c.log, c.labels), c.json);
    }
}

// Checks the line numbers that problems and reports carry. They count from 1 over the whole log,
// empty lines included.
TEST(LogReader, CountsWhatItSkipsAndSaysWhere) {
    Read read;
    std::string log = "older content\r\n" + run(when(2026, 12, 23, 0, 36, 2), kFirst, 2) +
                      "a note\r\n" + kTwoRuns.substr(0, 200);
    pass_over(log, nullptr, 4096, &read)([](const Report&, bool) {}, true);
    ASSERT_EQ(read.reports.size(), 2u);
    // Just the older content and the note count as skipped. The empty lines before the headers do
    // not, nor does the cut-off line, which belongs to its report.
    EXPECT_EQ(read.skipped, 2u);
    ASSERT_EQ(read.problems.size(), 3u);
    EXPECT_EQ(read.problems[0].line, 1u);
    EXPECT_EQ(read.problems[0].what, "text between reports");
    EXPECT_EQ(read.problems[1].line, 8u);
    EXPECT_EQ(read.problems[2].line, 12u);
    EXPECT_EQ(read.problems[2].what,
              "report cut off inside a line (damaged; its whole lines are kept)");
    // A report is placed by its header line, not by the empty line before it.
    EXPECT_EQ(read.reports[1].line, 10u);
}

// nubo may append a report while a command reads the log a second time; that pass sees
// the log as the first one did.
TEST(LogSet, LaterPassesStopWhereTheFirstEnded) {
    TempDir dir("nubo-log-test");
    const std::string path = dir / "log";
    // The descriptor stays open between the passes, so the second write goes on at the end of the
    // first without O_APPEND.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kTwoRuns.data(), kTwoRuns.size()), static_cast<ssize_t>(kTwoRuns.size()));
    std::FILE* err = std::tmpfile();
    nubolog::LogSet set({path}, nullptr, fileno(err));
    // Said before the first pass, whose end of input is the limit for the second.
    set.set_passes(2);
    std::vector<std::string> first, second;
    // Time and state are copied into a string of the test's own, since the report belongs to the
    // reader once the callback returns.
    set.pass([&](Report& r) { first.push_back(r.time + " " + std::string(state_name(r.state))); });
    // A whole new run and then the first bytes of another header (0xDA is its left corner), as if
    // a writer were in the middle of appending. Neither may show up in the second pass, not even
    // as a damaged report.
    const std::string more =
        run(when(2026, 12, 25, 1, 2, 3), {{"Brand New Label", "1"}}, 2) + "\r\n \xda--";
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    set.pass([&](Report& r) {
        second.push_back(r.time + " " + std::string(state_name(r.state)));
        for (const auto& f : r.fields) EXPECT_NE(f.label, "Brand New Label");
    });
    EXPECT_EQ(first, (std::vector<std::string>{"2026-12-23T00:36:02 complete",
                                               "2026-12-24T08:05:03 complete"}));
    EXPECT_EQ(second, first);
    // Two passes hand out four reports, but the log holds two, and those are what is counted.
    EXPECT_EQ(set.reports_read(), 2u);
    EXPECT_FALSE(set.input_failed());
    ::close(fd);
    std::fclose(err);
}

// Both runs hold the wide label, yet one notice is enough: it concerns the missing configuration,
// not a single report.
TEST(LogReader, WideLabelWithoutConfigurationIsNotedOnce) {
    const Values wide = {{"Negotiated Compression Ratio", "3.1:1"}};
    std::string log =
        run(when(2026, 1, 2, 3, 4, 5), wide, 1) + run(when(2026, 1, 2, 4, 4, 5), wide, 1);
    Read read;
    pass_over(log, nullptr, 4096, &read)([](const Report&, bool) {}, true);
    ASSERT_EQ(read.problems.size(), 1u);
    // `notice` sets this hint apart from damage to the log, and its text has to name the option
    // that helps.
    EXPECT_TRUE(read.problems[0].notice);
    EXPECT_NE(read.problems[0].what.find("--config"), std::string::npos);

    // With the label known in full there is nothing left to guess, so the same log gives no
    // message. A configuration with bare line feeds is read as well.
    Labels config = Labels::from_config("Negotiated Compression Ratio\n");
    Read exact;
    pass_over(log, &config, 4096, &exact)([](const Report&, bool) {}, true);
    EXPECT_TRUE(exact.problems.empty());
}

// What the writer itself appends for `config`, on a high-speed connection: the link part
// answered from `link`, the fast part from `fast`. Read back from the log file as bytes.
std::string written(const std::string& config, const std::string& link, const std::string& fast) {
    TempDir dir("nubo-roundtrip");
    EXPECT_FALSE(dir.path().empty());
    const std::string path = dir / "log";
    // Puts a text where the writer looks for the modem's answer. The buffer is zeroed first, so
    // that nothing of a longer earlier answer remains, and at most kRxSize - 1 bytes are copied,
    // which keeps a zero at the end.
    auto answer = [](const std::string& text) {
        std::memset(nubo::rxbuff, 0, nubo::kRxSize);
        std::memcpy(nubo::rxbuff, text.data(), std::min(text.size(), nubo::kRxSize - 1));
    };
    EXPECT_TRUE(nubo::logfile.open(path));
    // The link answer must be in the buffer before write_config_lines() starts, because the first
    // part of the configuration is looked up in it.
    answer(link);
    nubo::logfile.append(nubo::header_line(when(2026, 12, 23, 0, 36, 2)));
    // fmemopen() takes a writable buffer and does not copy it, so the configuration gets a copy
    // that lives until the stream is closed.
    std::string storage = config;
    std::FILE* f = fmemopen(storage.data(), storage.size(), "rb");
    platform::DosTextReader cfg(f);
    // The callback stands in for asking the modem for its high-speed answer: it replaces the
    // buffer's content, and true says that the answer is there.
    nubo::write_config_lines(cfg, [&] {
        answer(fast);
        return true;
    });
    std::fclose(f);
    nubo::logfile.append(nubo::footer_line(2));
    // Committed separately from close(), so that a failed write shows up in the test.
    EXPECT_TRUE(nubo::logfile.commit());
    nubo::logfile.close();
    // The answer buffer and the configuration line are globals of the program. Both are emptied,
    // so later tests do not start with what this run left.
    answer("");
    nubo::cfgline.clear();

    std::ifstream in(path, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return log;
}

// The report lines of a log of one report, as UTF-8, without the line breaks.
std::vector<std::string> report_lines_of(const std::string& log) {
    // The log must end in CR LF. Otherwise find() returns npos, `end + 2` wraps round to 1 and the
    // loop starts over.
    std::vector<std::string> lines;
    const std::string lead = " \xB3 ";
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find("\r\n", at);
        std::string line = log.substr(at, end - at);
        // Report lines start with a blank, the vertical bar 0xB3 and a blank. The test is made on
        // the raw bytes, before the conversion turns the bar into three bytes.
        if (line.starts_with(lead)) lines.push_back(utf8_copy(line));
        at = end + 2;
    }
    return lines;
}

// The writer and the reader agree on which configuration lines become report lines: a
// report written by the writer, read back with the labels the reader takes from the same
// configuration, holds one field per line written, under exactly those labels, and each
// field laid out again gives the line written.
TEST(LogReader, ReadsBackWhatTheWriterWroteForEachConfiguration) {
    // The answer holds labels that begin alike (Retrains and Retrains Requested), one of 80
    // characters, and one with a letter outside ASCII, 0x81 for ü.
    const std::string link =
        "Retrains Requested  2\r\nRetrains  5\r\nModulation  V.34\r\nLine Quality  044\r\n" +
        std::string(80, 'L') +
        "  long\r\nR\x81"
        "ckkanal  ein\r\n";
    const std::string fast = "Symbol Rate  3429\r\nShaping  On\r\n[VFast]  x\r\n";
    struct Case {
        const char* name;
        std::string config;
    };
    // The text with zero bytes needs its length given, as a plain literal would end at the first
    // zero: its lines take 14 + 10 + 12 + 11 + 13 = 60 bytes. Change the number along with the
    // text.
    const Case cases[] = {
        {"skipped lines",
         "; comment\r\n  indented\r\nxy\r\n\r\nRetrains\r\nRetrains Requested\r\n"},
        {"[VFast] twice", "Modulation\r\n[VFast]\r\nSymbol Rate\r\n[VFast]\r\nShaping\r\n"},
        {"marker inside a line", "Modulation\r\nfast part [VFast] follows\r\nSymbol Rate\r\n"},
        {"long lines in 80-character pieces", std::string(85, 'L') + "\r\n" + std::string(80, 'x') +
                                                  "\r\nLine Quality\r\n" + std::string(30, 'W') +
                                                  "\r\n"},
        {"zero bytes", std::string("Line\0Quality\r\n\0[VFast]\r\nModulation\r\n[VFast]\0x\r\n"
                                   "Symbol Rate\r\n",
                                   60)},
        {"Ctrl-Z ends the file",
         "Modulation\r\n\x1A"
         "Line Quality\r\n"},
        {"code page 437 label",
         "R\x81"
         "ckkanal\r\nModulation\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = written(c.config, link, fast);
        const std::vector<std::string> lines = report_lines_of(log);
        // The reader gets the same configuration bytes as the writer, so a line that one side
        // takes for a label and the other does not shows up as a difference in the lists below.
        Labels labels = Labels::from_config(c.config);
        Read read;
        pass_over(log, &labels, 4096, &read)([](const Report&, bool) {}, true);
        ASSERT_EQ(read.reports.size(), 1u);
        EXPECT_TRUE(read.problems.empty());
        const Report& r = read.reports[0];
        EXPECT_EQ(r.state, nubo::logread::State::complete);
        std::vector<std::string> found;
        for (const auto& f : r.fields) found.emplace_back(f.label);
        EXPECT_EQ(found, labels.all());
        // Stops the test on a mismatch, since the loop uses one index for both lists.
        ASSERT_EQ(r.fields.size(), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            // Padded in characters, as the writer pads in code page 437 bytes.
            auto pad = [](std::string& text, size_t width) {
                // The converted text has more bytes than characters: "Rückkanal" is 9 characters
                // in 10 bytes and needs 16 blanks to fill 25 columns. The comparison before the
                // subtraction keeps the unsigned difference from wrapping when the text is wider
                // than its column.
                size_t n = nubo::code_points(text);
                if (n < width) text.append(width - n, ' ');
            };
            // The label fills 25 columns, and label and value together 70. A longer label is not
            // cut: the value follows it directly, and a body beyond 70 pushes the closing bar to
            // the right.
            std::string body(r.fields[i].label);
            pad(body, 25);
            body += r.fields[i].value;
            pad(body, 70);
            EXPECT_EQ(" \xE2\x94\x82 " + body + "\xE2\x94\x82", lines[i]);
        }
    }
}

// Reports as label and value texts, for comparing.
std::vector<Values> fields_of(const Read& read) {
    // Copies labels and values into strings of their own, so reports from different readers
    // compare by content.
    std::vector<Values> out;
    for (const Report& r : read.reports) {
        Values v;
        for (const auto& f : r.fields) v.emplace_back(f.label, f.value);
        out.push_back(v);
    }
    return out;
}

// Values are views into the bytes fed in, into a converted copy, or into the reader's own
// store when a report goes on past the bytes of one feed(): the same reports come out
// however the log is cut into blocks.
TEST(LogReader, SameFieldsWhateverTheBlocks) {
    // 0x84 and 0xE6 are ä and µ in code page 437, so this value cannot stay a view into the log
    // and has to be converted.
    const Values converted = {{"Line Quality", "044"},
                              {"Modem",
                               "\x84"
                               "ber \xe6s"}};
    // The line feed spreads the value of Message over two lines of the log, so this field has to
    // be put together from both.
    const Values with_lf = {{"Line Quality", "041"}, {"Message", "one\ntwo"}, {"Retrains", "3"}};
    const std::string log = kTwoRuns + run(when(2026, 12, 25, 1, 0, 0), converted, 1) +
                            run(when(2026, 12, 25, 2, 0, 0), with_lf, 1) +
                            utf8_copy(run(when(2026, 12, 25, 3, 0, 0), converted, 1)) +
                            lf_only(run(when(2026, 12, 25, 4, 0, 0), kFirst, 2));
    // The log in a single block is checked against fixed values first. The cut-up readings are
    // then held to the same list.
    Read whole;
    pass_over(log, nullptr, log.size(), &whole)([](const Report&, bool) {}, true);
    const Values converted_utf8 = {{"Line Quality", "044"}, {"Modem", "äber µs"}};
    const std::vector<Values> expected = {kFirst,  kSecond,        converted_utf8,
                                          with_lf, converted_utf8, kFirst};
    EXPECT_EQ(fields_of(whole), expected);
    // A report line takes 3 + 70 + 1 + 2 = 76 bytes in code page 437. Sizes next to 76 and 152
    // move the cut along by a byte or two with each line, which also lets it fall between CR and
    // LF, and size 1 cuts everywhere.
    for (size_t block : {1, 2, 7, 74, 75, 76, 77, 150, 151, 152, 1000}) {
        SCOPED_TRACE(block);
        Read read;
        pass_over(log, nullptr, block, &read)([](const Report&, bool) {}, true);
        EXPECT_EQ(fields_of(read), expected);
    }
}

// A label of 25 characters or more whose first 25 match a shorter label's padded column
// is told apart by what follows, also after the shorter one was met.
TEST(LogReader, LongLabelThatBeginsLikeAPaddedShortOne) {
    // "Line Quality" and 13 blanks fill the 25 columns, exactly as the writer pads the short
    // label. The Z in column 26 is all that tells them apart: "044" follows the short label there,
    // "Z5" stands for the long label and its value.
    const std::string longer = "Line Quality             Z";  // 26 characters
    Labels config = Labels::from_config("Line Quality\r\n" + longer + "\r\n");
    const Values values = {{"Line Quality", "044"}, {longer, "5"}};
    const std::string log =
        run(when(2026, 1, 2, 3, 4, 5), values, 1) + run(when(2026, 1, 2, 4, 4, 5), values, 1);
    Read read;
    pass_over(log, &config, log.size(), &read)([](const Report&, bool) {}, true);
    EXPECT_EQ(fields_of(read), (std::vector<Values>{values, values}));
}

// Labels are small numbers: one id per label for every report of every input that shares
// the table, each id naming its label. A kept report outlives the reader.
TEST(LogReader, LabelIdsAndKeptReports) {
    // Declared outside the loop because both readers share it and the kept reports still point to
    // it after the readers are gone.
    nubo::logread::LabelTable table;
    std::vector<Report> kept;
    std::vector<std::vector<nubo::logread::LabelId>> ids;
    for (const std::string& log : {kTwoRuns, utf8_copy(kTwoRuns)}) {
        LogReader reader(
            nullptr,
            [&](Report& r) {
                EXPECT_EQ(r.labels, &table);
                std::vector<nubo::logread::LabelId> these;
                for (const auto& f : r.fields) {
                    these.push_back(f.id);
                    EXPECT_EQ(table.name(f.id), f.label);
                    // value() gives the address of the field's own value, not of a copy, so the
                    // pointer is good as long as the report.
                    EXPECT_EQ(r.value(f.id), &f.value);
                }
                ids.push_back(these);
                kept.push_back(r);
                // The reader and, after the loop, both log texts are gone when the kept reports
                // are looked at, so each needs its own bytes.
                kept.back().keep();
            },
            nullptr, &table);
        reader.feed(log);
        reader.finish();
    }
    // Two logs of two runs give four reports, yet the table holds three labels, since the UTF-8
    // log reuses the ids of the first.
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(table.size(), 3u);
    for (const auto& these : ids) EXPECT_EQ(these, ids[0]);
    EXPECT_EQ(table.find("Receive Level"), ids[0][1]);
    EXPECT_FALSE(table.find("Symbol Rate"));
    // Checked before it is followed, as a label that the report lacks gives a null pointer. Report
    // 3 is the second run of the UTF-8 log.
    ASSERT_NE(kept[3].value("Termination Reason"), nullptr);
    EXPECT_EQ(*kept[3].value("Termination Reason"), "Local hangup");
    // The brackets show that the blanks padding the report line are not part of the value.
    EXPECT_EQ(std::string("[") + kept[0].fields[0].value + "]", "[044]");
}

TEST(LogReader, HostileInputNeverHangsAndKeepsMemoryBounded) {
    // 7919 is odd, so 256 steps in a row go through all 256 byte values, line ends, zeros and
    // frame characters among them. 300000 bytes need several blocks of 65536.
    std::string binary;
    for (uint32_t i = 0; i < 300000; ++i) binary += static_cast<char>((i * 7919u) % 256);
    // Three times the longest line the reader holds, with no line end.
    std::string overlong(LogReader::kMaxLine * 3, 'x');
    // None of these inputs contains a header, so no report may come out. The empty one goes to
    // finish() without a single feed().
    for (const std::string& log : {binary, overlong, std::string("\r\n\r\n"), std::string()}) {
        Read read;
        pass_over(log, nullptr, 65536, &read)([](const Report&, bool) {}, true);
        EXPECT_TRUE(read.reports.empty());
    }
    // A header followed by an overlong line: the report ends there, incomplete.
    Read read;
    pass_over(kTwoRuns.substr(0, 90) + overlong + "\r\n", nullptr, 65536, &read)(
        [](const Report&, bool) {}, true);
    ASSERT_EQ(read.reports.size(), 1u);
    EXPECT_EQ(read.reports[0].state, nubo::logread::State::incomplete);

    // The end of an overlong line that starts a block is no report line, even when it
    // looks like one met before.
    const std::string head = run(when(2026, 1, 2, 3, 4, 5), kFirst, 0);
    // The same bytes as the first report line in `head`: format_report_line() ends it with a line
    // feed, and the CR goes in before that.
    std::string report_line;
    nubo::format_report_line("Line Quality", "Line Quality  044", report_line);
    report_line.insert(report_line.size() - 1, "\r");
    // Begins like a report line but is still open when the block ends, already beyond kMaxLine.
    const std::string first = head + " \xB3 " + std::string(LogReader::kMaxLine, 'x');
    std::vector<Values> fields;
    LogReader reader(
        nullptr,
        [&](Report& r) {
            Values v;
            for (const auto& f : r.fields) v.emplace_back(f.label, f.value);
            fields.push_back(v);
        },
        nullptr);
    // The second block starts in the middle of that overlong line. Taken by itself it would pass
    // for a report line and add a second Line Quality field.
    reader.feed(first);
    reader.feed(report_line);
    reader.finish();
    EXPECT_EQ(fields, (std::vector<Values>{kFirst}));
}

// The summary on a fixed log: two ports, a run without its footer, numbers and texts.
TEST(Summary, Layout) {
    // Each count, range and graph below follows from these numbers, so a change here needs the
    // expected text worked out again.
    std::string log;
    const int quality[] = {44, 41, 39, 45, 40};
    for (int i = 0; i < 5; ++i)
        log += run(when(2026, 12, 20 + i, 9, 0, 0),
                   {{"Line Quality", "0" + std::to_string(quality[i])},
                    {"Receive Level", i == 2 ? "Not Reported" : std::to_string(-20 + i) + " dBm"},
                    {"Termination Reason", i == 4 ? "\x1b[31mLost carrier" : "Local hangup"}},
                   2);
    // One line of other text, and a run of port 1 that comes last but one in the log though its
    // section is printed first.
    log += "stray text\r\n";
    log += run(when(2026, 12, 22, 12, 0, 0), {{"Line Quality", "030"}}, 1);
    log += run(when(2026, 12, 26, 12, 0, 0), {{"Line Quality", "031"}}, 0);
    Read read;
    auto pass = pass_over(log, nullptr, 4096, &read);
    // Captures `read` by reference, so the totals are those at the time of the call, after the
    // pass has filled it.
    auto totals = [&] { return nubolog::Totals{read.reports.size(), read.skipped}; };
    std::string unicode =
        captured([&](nubolog::Output& out) { nubolog::summary_command(pass, totals, true, out); });
    // The pass adds to the same Read, so without emptying it the second summary would count the
    // first one's reports too.
    read = Read();
    std::string ascii =
        captured([&](nubolog::Output& out) { nubolog::summary_command(pass, totals, false, out); });
    // Port 2 has 44, 41, 39, 45, 40: sorted, the middle one is 41. Receive Level has four numbers,
    // -20, -19, -17 and -16, so its median is the mean of the middle two, -18, and the unreported
    // call leaves a gap in the graph. The graphs run from the lowest bar at the minimum to the
    // highest at the maximum. The text shown for Termination Reason is that of the latest call.
    EXPECT_EQ(unicode,
              "Selected 7 reports (6 complete, 1 incomplete, 0 damaged)\n"
              "1 line of other text skipped\n"
              "\n"
              "Port 1: 1 report, 2026-12-22T12:00:00\n"
              "Numbers              Unit Calls   Min   Med   Max  Last Last 1 call\n"
              "Line Quality                  1    30    30    30    30 ▄\n"
              "\n"
              "Port 2: 5 reports, 2026-12-20T09:00:00 to 2026-12-24T09:00:00\n"
              "Termination Reason: ←[31mLost carrier\n"
              "Numbers              Unit Calls   Min   Med   Max  Last Last 5 calls\n"
              "Line Quality                  5    39    41    45    40 ▇▃▁█▂\n"
              "Receive Level        dBm      4   -20   -18   -16   -16 ▁▃ ▆█\n"
              "\n"
              "No footer, port unknown: 1 report, 2026-12-26T12:00:00 (1 incomplete)\n"
              "Numbers              Unit Calls   Min   Med   Max  Last Last 1 call\n"
              "Line Quality                  1    31    31    31    31 ▄\n");
    // Without Unicode the control byte becomes a question mark, and the graph uses five ASCII
    // signs, rising from _ for 39 to # for 45.
    EXPECT_NE(ascii.find("Termination Reason: ?[31mLost carrier\n"), std::string::npos);
    EXPECT_NE(ascii.find("Line Quality                  5    39    41    45    40 *-_#.\n"),
              std::string::npos);
    for (const std::string& text : {unicode, ascii}) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            size_t width = 0;
            // Leaves out the continuation bytes of UTF-8 (10xxxxxx), so a bar of three bytes
            // counts as one column.
            for (char c : line) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            EXPECT_LE(width, 80u) << line;
            start = end + 1;
        }
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
}

}  // namespace

namespace {

// The labels without numbers share lines, as many as fit in 80 columns, with a count when
// not every report of the port had the label.
TEST(Summary, TextLabelsShareLines) {
    // Precoding stands in the second run alone, hence the (1) behind it. The other labels occur in
    // both reports and carry no count.
    std::string log;
    for (int i = 0; i < 2; ++i) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {"Modulation", "V.34"},
            {"Error Correction", "LAPM"},
            {"Data Compression", "V.42bis"},
            {"Flow Control", "RTS/CTS"},
            {"Termination Reason", "Lost carrier"}};
        if (i == 1) fields.push_back({"Precoding", "On"});
        log += run(when(2026, 12, 20 + i, 9, 0, 0), fields, 1);
    }
    Read read;
    auto pass = pass_over(log, nullptr, 4096, &read);
    auto totals = [&] { return nubolog::Totals{read.reports.size(), read.skipped}; };
    // The first three labels take 67 columns, and Flow Control with its two blanks would need 23
    // more, 90 in all, so it starts a new line. The three on that line come to 74. No line about
    // skipped text appears, as there was none.
    EXPECT_EQ(
        captured([&](nubolog::Output& out) { nubolog::summary_command(pass, totals, true, out); }),
        "Selected 2 reports (2 complete, 0 incomplete, 0 damaged)\n"
        "\n"
        "Port 1: 2 reports, 2026-12-20T09:00:00 to 2026-12-21T09:00:00\n"
        "Modulation: V.34  Error Correction: LAPM  Data Compression: V.42bis\n"
        "Flow Control: RTS/CTS  Termination Reason: Lost carrier  Precoding (1): On\n");
}

}  // namespace
