// SPDX-License-Identifier: MIT
// The telnet side of a network port: 0xFF both ways, split commands, sub-negotiations,
// options answered once, and the com-port commands and their answers.
#include "platform/telnet.h"

#include <gtest/gtest.h>

#include <string>

#include "test_bytes.h"

namespace {

using namespace platform::telnet;

// Feeds `wire` to a session in pieces of `piece` bytes; the data that came out.
std::string feed_in_pieces(Session& s, const std::string& wire, size_t piece) {
    std::string data;
    // `piece` must not be 0, or the loop would not advance. substr() stops at the end of the wire,
    // so the last piece may be shorter.
    for (size_t at = 0; at < wire.size(); at += piece) {
        std::string part = wire.substr(at, piece);
        s.feed(reinterpret_cast<const unsigned char*>(part.data()), part.size(), data);
    }
    return data;
}

TEST(Telnet, DataOutDoublesOnly0xFFAndSendsCrBare) {
    std::string out;
    // Ten bytes go in and thirteen come out, one more for each of the three 0xFF. 0xFE, 0xFA and
    // 0xF0 are command codes only right after an 0xFF, so they go out single, and the 0x0D gets no
    // NUL or line feed behind it.
    std::string data = bytes({'A', 'T', 0x0D, 0xFF, 0xFE, 0xFA, 0xF0, 0x00, 0xFF, 0xFF});
    encode(data.data(), data.size(), out);
    EXPECT_EQ(out,
              bytes({'A', 'T', 0x0D, 0xFF, 0xFF, 0xFE, 0xFA, 0xF0, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(Telnet, DataInUndoubledAndCommandsTakenOutAcrossEveryReadBoundary) {
    // Data with doubled 0xFF, option commands, a sub-negotiation holding IAC IAC, and a NOP.
    std::string wire =
        bytes({'O', 0xFF, 0xFF, 'K',  0xFF, 0xFB, 0x03, 0xFE, 0xFA, 0xF0, 0xFF, 0xFA, 44,  101,
               0,   0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x0D, 0xFF, 0xF1, 0xFF, 0xFF});
    // Size 1 cuts the wire between every two bytes and size 27 gives it whole. The session must
    // therefore remember a command cut in two, such as an 0xFF that ends a piece and means nothing
    // until the next byte is known.
    for (size_t piece = 1; piece <= wire.size(); ++piece) {
        // A fresh session for each size, since an option is answered once and a reused session
        // would have no reply left to compare.
        Session s;
        EXPECT_EQ(feed_in_pieces(s, wire, piece),
                  bytes({'O', 0xFF, 'K', 0xFE, 0xFA, 0xF0, 0x0D, 0xFF}))
            << "pieces of " << piece;
        std::vector<SubNegotiation> subs = s.take_subs();
        ASSERT_EQ(subs.size(), 1u) << "pieces of " << piece;
        EXPECT_EQ(subs[0].option, kComPort);
        // Of the five 0xFF in a row, four are two doubled data bytes and the fifth, with 0xF0
        // after it, ends the sub-negotiation. The option number is held apart, so the data starts
        // at the command code 101.
        EXPECT_EQ(subs[0].data, bytes({101, 0, 0, 0xFF, 0xFF}));
        EXPECT_EQ(s.take_replies(), bytes({0xFF, 0xFD, 0x03})) << "WILL SGA agreed";
    }
}

TEST(Telnet, OnlyComPortSubNegotiationsAreKept) {
    // Other options' sub-negotiations are dropped as they end, whole or cut across reads.
    std::string wire =
        bytes({0xFF, 0xFA, 1,    0xFF, 0xF0, 0xFF, 0xFA, 24,   0,    'x',  0xFF, 0xFF, 0xFF,
               0xF0, 0xFF, 0xFA, 44,   107,  0x30, 0xFF, 0xF0, 0xFF, 0xFA, 3,    0xFF, 0xF0});
    // The kept one stands between dropped ones: options 1 and 24 before it, option 3 after. Option
    // 24 holds a doubled 0xFF, so even a dropped sub-negotiation has to be parsed to its real end.
    for (size_t piece = 1; piece <= wire.size(); ++piece) {
        Session s;
        EXPECT_EQ(feed_in_pieces(s, wire, piece), "") << "pieces of " << piece;
        std::vector<SubNegotiation> subs = s.take_subs();
        ASSERT_EQ(subs.size(), 1u) << "pieces of " << piece;
        EXPECT_EQ(subs[0].option, kComPort);
        EXPECT_EQ(subs[0].data, bytes({107, 0x30}));
    }
}

TEST(Telnet, OptionsAnsweredOnce) {
    // Each command is 0xFF, a verb and an option: 0xFB is WILL, 0xFC WONT, 0xFD DO, 0xFE DONT. So
    // WILL 3 is agreed to with DO 3, while WILL 1 is refused with DONT 1, and its repeats, even
    // after a WONT 1, bring no second refusal.
    struct Case {
        const char* what;
        std::string in;
        std::string replies;
    } cases[] = {
        {"SGA agreed both ways", bytes({0xFF, 0xFB, 3, 0xFF, 0xFD, 3}),
         bytes({0xFF, 0xFD, 3, 0xFF, 0xFB, 3})},
        {"echo refused both ways", bytes({0xFF, 0xFB, 1, 0xFF, 0xFD, 1}),
         bytes({0xFF, 0xFE, 1, 0xFF, 0xFC, 1})},
        {"a server that insists is not answered again",
         bytes({0xFF, 0xFB, 1, 0xFF, 0xFB, 1, 0xFF, 0xFC, 1, 0xFF, 0xFB, 1}),
         bytes({0xFF, 0xFE, 1})},
        {"answers to our own requests are not answered",
         bytes({0xFF, 0xFD, 44, 0xFF, 0xFD, 0, 0xFF, 0xFB, 0}), ""},
        {"a refusal of ours is final", bytes({0xFF, 0xFE, 44, 0xFF, 0xFD, 44}), ""},
    };
    for (const Case& c : cases) {
        Session s;
        // opening() makes the requests WILL 44, WILL 0 and DO 0, which is why a later DO 44, DO 0
        // or WILL 0 counts as an answer and gets no reply. Its bytes are returned and do not turn
        // up in take_replies().
        s.opening();
        std::string data;
        s.feed(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), data);
        EXPECT_EQ(s.take_replies(), c.replies) << c.what;
        EXPECT_EQ(data, "") << c.what;
        EXPECT_TRUE(s.spoke_telnet()) << c.what;
    }
}

TEST(Telnet, ComPortAgreement) {
    Session s;
    EXPECT_EQ(s.opening(), bytes({0xFF, 0xFB, 44, 0xFF, 0xFB, 0, 0xFF, 0xFD, 0}));
    EXPECT_EQ(s.com_port(), Agreement::pending);
    std::string data;
    std::string text = "Port already in use\r\n";
    s.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size(), data);
    // Plain text without an 0xFF passes through as data and is no sign of telnet.
    EXPECT_FALSE(s.spoke_telnet());
    EXPECT_EQ(data, text);
    std::string agree = bytes({0xFF, 0xFD, 44});
    s.feed(reinterpret_cast<const unsigned char*>(agree.data()), agree.size(), data);
    EXPECT_EQ(s.com_port(), Agreement::agreed);
    // opening() is not called here: the DONT 44 alone moves the agreement to refused.
    Session refusing;
    std::string refuse = bytes({0xFF, 0xFE, 44});
    refusing.feed(reinterpret_cast<const unsigned char*>(refuse.data()), refuse.size(), data);
    EXPECT_EQ(refusing.com_port(), Agreement::refused);
}

TEST(Telnet, ComPortCommands) {
    // The speed is four bytes, highest first: 2400 is 9 * 256 + 0x60. The other values tested
    // below take one byte.
    EXPECT_EQ(command(kSetBaudrate, 2400), bytes({0xFF, 0xFA, 44, 1, 0, 0, 9, 0x60, 0xFF, 0xF0}));
    EXPECT_EQ(command(kSetBaudrate, 0xFF00FF),
              bytes({0xFF, 0xFA, 44, 1, 0, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0xF0}))
        << "0xFF doubled inside a value";
    EXPECT_EQ(command(kSetControl, kDtrOn), bytes({0xFF, 0xFA, 44, 5, 8, 0xFF, 0xF0}));
    EXPECT_EQ(command(kPurgeData, kPurgeReceived), bytes({0xFF, 0xFA, 44, 12, 1, 0xFF, 0xF0}));

    // A query is the set command with the value 0.
    EXPECT_EQ(query_commands(), command(kSetBaudrate, 0) + command(kSetDatasize, 0) +
                                    command(kSetParity, 0) + command(kSetStopsize, 0) +
                                    command(kSetControl, 0));
    EXPECT_EQ(set_commands(settings_8n1(2400)),
              command(kSetBaudrate, 2400) + command(kSetDatasize, 8) + command(kSetParity, 1) +
                  command(kSetStopsize, 1) + command(kSetControl, 1));
}

// An answer's code is its command's plus 100, so 101 answers kSetBaudrate. The value is given
// without framing or doubled 0xFF, as a Session hands it over from take_subs().
SubNegotiation answer(int code, std::string value) {
    return SubNegotiation{kComPort, static_cast<char>(code) + value};
}

TEST(Telnet, LineAnswers) {
    LineSettings wanted = settings_8n1(2400);
    std::string b9600 = bytes({0, 0, 0x25, 0x80});
    std::string b2400 = bytes({0, 0, 0x09, 0x60});
    // The answers come in two rounds, first to the queries and then to the settings. complete()
    // needs speed, data size, parity and stop size answered in both; flow control may be missing,
    // which control_doubt() tells instead. Where `complete` is false the two texts are null and
    // are not compared.
    struct Case {
        const char* what;
        std::vector<SubNegotiation> answers;
        bool complete;
        const char* mismatch;
        const char* control;  // what control_doubt says
    } cases[] = {
        {"all taken, with a modem-line answer and another option between",
         {answer(101, b9600), answer(102, bytes({7})), answer(103, bytes({2})),
          answer(104, bytes({2})), answer(105, bytes({3})), answer(105, bytes({8})),
          SubNegotiation{3, "x"}, answer(101, b2400), answer(102, bytes({8})),
          answer(103, bytes({1})), answer(104, bytes({1})), answer(105, bytes({1}))},
         true,
         "",
         ""},
        {"another speed",
         {answer(101, b9600), answer(102, bytes({8})), answer(103, bytes({1})),
          answer(104, bytes({1})), answer(105, bytes({1})), answer(101, b9600),
          answer(102, bytes({8})), answer(103, bytes({1})), answer(104, bytes({1})),
          answer(105, bytes({1}))},
         true,
         "speed 2400 answered as 9600",
         ""},
        {"flow control kept",
         {answer(101, b9600), answer(102, bytes({8})), answer(103, bytes({1})),
          answer(104, bytes({1})), answer(105, bytes({2})), answer(101, b2400),
          answer(102, bytes({8})), answer(103, bytes({1})), answer(104, bytes({1})),
          answer(105, bytes({2}))},
         true,
         "",
         "SET-CONTROL 1 (flow control) answered as 2"},
        {"flow control never answered",
         {answer(101, b9600), answer(102, bytes({8})), answer(103, bytes({1})),
          answer(104, bytes({1})), answer(101, b2400), answer(102, bytes({8})),
          answer(103, bytes({1})), answer(104, bytes({1}))},
         true,
         "",
         "SET-CONTROL 1 (flow control) not confirmed"},
        {"flow control answered, stop size not",
         {answer(101, b9600), answer(102, bytes({8})), answer(103, bytes({1})),
          answer(104, bytes({1})), answer(105, bytes({1})), answer(101, b2400),
          answer(102, bytes({8})), answer(103, bytes({1})), answer(105, bytes({1}))},
         false,
         nullptr,
         nullptr},
        {"queries answered, settings not",
         {answer(101, b9600), answer(102, bytes({8})), answer(103, bytes({1})),
          answer(104, bytes({1})), answer(105, bytes({1}))},
         false,
         nullptr,
         nullptr},
        {"a malformed speed is no answer",
         {answer(101, bytes({0, 9})), answer(102, bytes({8})), answer(103, bytes({1})),
          answer(104, bytes({1})), answer(105, bytes({1})), answer(101, b2400),
          answer(102, bytes({8})), answer(103, bytes({1})), answer(104, bytes({1})),
          answer(105, bytes({1}))},
         false,
         nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        LineAnswers answers(true);
        // A malformed speed is dropped, so the 2400 that follows it fills the query's place:
        // queried_all() holds, but the setting stays unanswered and complete() is false.
        for (const SubNegotiation& sub : c.answers) answers.take(sub);
        EXPECT_EQ(answers.complete(), c.complete) << c.what;
        EXPECT_TRUE(answers.queried_all()) << c.what;
        if (c.complete) {
            EXPECT_EQ(answers.mismatch(wanted), c.mismatch) << c.what;
            EXPECT_EQ(answers.control_doubt(wanted), c.control) << c.what;
        }
    }
    LineAnswers none(true);
    none.take(answer(101, b9600));
    EXPECT_FALSE(none.queried_all());
    LineAnswers first(true);
    for (const SubNegotiation& sub : cases[0].answers) first.take(sub);
    // These are the values of the first round, so 9600 and not the later 2400. The control is 3
    // and not 8, because the second 105 answer is about a modem line.
    LineSettings q = first.queried();
    EXPECT_EQ(q.baud, 9600u);
    EXPECT_EQ(q.datasize, 7u);
    EXPECT_EQ(q.parity, 2u);
    EXPECT_EQ(q.stopsize, 2u);
    EXPECT_EQ(q.control, 3u);
    // Turned back into commands, the queried values would return the port to the settings it had
    // before.
    EXPECT_EQ(set_commands(q), command(kSetBaudrate, 9600) + command(kSetDatasize, 7) +
                                   command(kSetParity, 2) + command(kSetStopsize, 2) +
                                   command(kSetControl, 3));
}

}  // namespace
