// SPDX-License-Identifier: MIT
#include "platform/keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::kEscKey;
using platform::KeyDecoder;

// Plays timed input into a KeyDecoder and compares the keys that come out. Each table row lists
// events, built by at(), tick() and eof(); check() gives every row a new decoder, run() plays the
// events in order and then empties the key queue, and check() finally asks whether a sequence is
// still pending. No real clock is involved: times are written in milliseconds and multiplied by
// kMs into the unit the decoder is given. The last test calls the decoder directly to look at the
// deadline itself.
constexpr int64_t kMs = 1'000'000;

// What happens to the decoder, in order: bytes arriving together at a time, the clock
// reaching a time, or the end of input.
struct Event {
    // The kind decides which fields count: Tick ignores bytes, and End ignores both ms and bytes.
    enum Kind { Feed, Tick, End } kind;
    int64_t ms;
    std::string bytes;
};
// A literal passed here is cut at its first zero byte, so input containing one has to come as a
// std::string, as in the plain byte test.
Event at(int64_t ms, std::string bytes) {
    return {Event::Feed, ms, std::move(bytes)};
}
Event tick(int64_t ms) {
    return {Event::Tick, ms, {}};
}
Event eof() {
    return {Event::End, 0, {}};
}

// The keys are the complete expected output, in order. Rows that leave out pending_after expect
// the decoder to be idle at the end.
struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<uint16_t> keys;
    bool pending_after = false;
};

std::vector<uint16_t> run(KeyDecoder& decoder, const std::vector<Event>& events) {
    for (const Event& e : events) {
        switch (e.kind) {
            case Event::Feed:
                // The bytes of one event all carry the same time. The cast keeps bytes from 0x80
                // up from turning negative where char is signed.
                for (char c : e.bytes) decoder.feed(static_cast<unsigned char>(c), e.ms * kMs);
                break;
            case Event::Tick:
                decoder.tick(e.ms * kMs);
                break;
            case Event::End:
                decoder.end_of_input();
                break;
        }
    }
    // Keys are taken out only after the last event, so the rows check their order and number, not
    // the moment each became available.
    std::vector<uint16_t> keys;
    while (decoder.has_key()) keys.push_back(decoder.pop_key());
    return keys;
}

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyDecoder decoder;
        EXPECT_EQ(run(decoder, c.events), c.keys);
        // Needed just as a place for pending() to write to; its value is checked in the deadline
        // test at the end.
        int64_t deadline = 0;
        EXPECT_EQ(decoder.pending(&deadline), c.pending_after);
    }
}

// A special key carries its scan code in the high byte and zero in the low one: scan(0x48) is
// 0x4800, while a plain 'x' is 0x0078. scan(0) is the key value 0 expected for unknown sequences.
constexpr uint16_t scan(int code) {
    return static_cast<uint16_t>(code << 8);
}

TEST(KeyDecoder, PlainBytesAreThemselves) {
    std::string all;
    std::vector<uint16_t> keys;
    for (int b = 0; b < 256; ++b) {
        // Esc would begin a sequence and draw in the bytes after it, so it has tests of its own.
        if (b == 0x1B) continue;
        all.push_back(static_cast<char>(b));
        keys.push_back(static_cast<uint16_t>(b));
    }
    check({{"every byte but Esc", {at(0, all)}, keys}});
}

TEST(KeyDecoder, CursorAndFunctionKeySequences) {
    struct Seq {
        const char* bytes;
        int scan_code;
    };
    // The leading Esc is added below. Modifier parameters do not change the key: ESC [ 1 ; 5 A
    // gives 0x4800 just like ESC [ A. The numbers have gaps, so 15 and 17 are neighbouring
    // function keys while 16 names none. The eleven-digit number does not fit in 32 bits and must
    // not wrap round to a valid key.
    const Seq seqs[] = {
        // Cursor keys in normal and application mode, with and without modifiers.
        {"[A", 0x48},
        {"[B", 0x50},
        {"[C", 0x4D},
        {"[D", 0x4B},
        {"[H", 0x47},
        {"[F", 0x4F},
        {"OA", 0x48},
        {"OB", 0x50},
        {"OC", 0x4D},
        {"OD", 0x4B},
        {"OH", 0x47},
        {"OF", 0x4F},
        {"[1;5A", 0x48},
        {"[1;2D", 0x4B},
        // The editing block, ESC [ n ~, also in the rxvt numbering of Home and End.
        {"[1~", 0x47},
        {"[2~", 0x52},
        {"[3~", 0x53},
        {"[4~", 0x4F},
        {"[5~", 0x49},
        {"[6~", 0x51},
        {"[7~", 0x47},
        {"[8~", 0x4F},
        {"[3;5~", 0x53},
        // Function keys: xterm, VT220/rxvt and the Linux console.
        {"OP", 0x3B},
        {"OQ", 0x3C},
        {"OR", 0x3D},
        {"OS", 0x3E},
        {"[1;2P", 0x3B},
        {"[11~", 0x3B},
        {"[15~", 0x3F},
        {"[17~", 0x40},
        {"[21~", 0x44},
        {"[23~", 0x85},
        {"[24~", 0x86},
        {"[15;2~", 0x3F},
        {"[[A", 0x3B},
        {"[[E", 0x3F},
        // Sequences that name no key still make one key, with no scan code.
        {"[Z", 0},
        {"[E", 0},
        {"[16~", 0},
        {"[99~", 0},
        {"[~", 0},
        {"[99999999999~", 0},
        {"[?1A", 0},
        {"[<0;3;4M", 0},
        {"[1 A", 0},
        {"Ox", 0},
        {"[[Z", 0},
        {"[1[", 0},
    };
    std::vector<Case> cases;
    // If a sequence ended too early, its remaining bytes would appear as extra keys; if too late,
    // the 'x' would be missing.
    for (const Seq& s : seqs) {
        // Followed by a plain byte, to show where the sequence ends.
        cases.push_back(
            {s.bytes, {at(0, "\x1b" + std::string(s.bytes) + "x")}, {scan(s.scan_code), 'x'}});
    }
    check(cases);
}

TEST(KeyDecoder, LoneEscWaitsFiftyMilliseconds) {
    // The limit is inclusive: an Esc at 10 is still pending at 59 and becomes a key at 60. Feeding
    // a byte applies the limit too, without a tick: an 'a' at 49 joins the Esc into a single 0
    // key, but at 50 the Esc is delivered first and 'a' stands alone. A second Esc at 30 has its
    // own limit at 80, so it is still waiting at 79.
    check({
        {"still pending at 49 ms", {at(10, "\x1b"), tick(59)}, {}, true},
        {"Esc key at 50 ms", {at(10, "\x1b"), tick(60)}, {kEscKey}},
        {"Esc key long after", {at(10, "\x1b"), tick(5000)}, {kEscKey}},
        {"Esc Esc: the first at once, the second waits", {at(0, "\x1b\x1b")}, {kEscKey}, true},
        {"the second Esc waits from its own byte",
         {at(0, "\x1b"), at(30, "\x1b"), tick(79)},
         {kEscKey},
         true},
        {"Esc Esc Esc", {at(0, "\x1b\x1b\x1b"), tick(50)}, {kEscKey, kEscKey, kEscKey}},
        {"Esc then a sequence", {at(0, "\x1b\x1b[A")}, {kEscKey, scan(0x48)}},
        {"Alt and a key", {at(0, "\x1b"), at(49, "a")}, {0}},
        {"Alt and a control", {at(0, "\x1b\r")}, {0}},
        {"Esc and a key too late", {at(0, "\x1b"), at(50, "a")}, {kEscKey, 'a'}},
        {"a late Esc starts its own wait",
         {at(0, "\x1b"), at(100, "\x1b"), tick(149)},
         {kEscKey},
         true},
    });
}

TEST(KeyDecoder, CutOffSequencesAreOneZeroKey) {
    // An unfinished sequence gives one 0 key however many bytes it had. In the split case the Esc
    // at 0 expires at 50, so the 'A' at 60 is an ordinary key although '[' came only 20 ms before.
    // An Esc inside a sequence closes it with a 0 key and starts a new wait: arriving at 30, it is
    // pending at 79 and a key at 80.
    check({
        {"ESC [ times out", {at(0, "\x1b["), tick(50)}, {0}},
        {"ESC O times out", {at(0, "\x1bO"), tick(50)}, {0}},
        {"ESC [ [ times out", {at(0, "\x1b[["), tick(50)}, {0}},
        {"ESC [ 1 ; still pending", {at(0, "\x1b[1;"), tick(49)}, {}, true},
        // The 50 ms count from the Esc byte, not from the latest byte of the sequence.
        {"rest of a split sequence", {at(0, "\x1b"), at(40, "["), at(60, "A")}, {0, 'A'}},
        {"rest after a tick", {at(0, "\x1b[1"), tick(50), at(51, "~")}, {0, '~'}},
        // A byte that cannot continue the sequence is a key of its own.
        {"control in CSI", {at(0, "\x1b[1\r")}, {0, '\r'}},
        {"DEL in CSI", {at(0, "\x1b[\x7f")}, {0, 0x7F}},
        {"high byte in CSI", {at(0, "\x1b[2\xc3")}, {0, 0xC3}},
        {"parameter after intermediate", {at(0, "\x1b[ 1")}, {0, '1'}},
        {"Esc in CSI starts a new sequence", {at(0, "\x1b[2\x1b[B")}, {0, scan(0x50)}},
        {"Esc in CSI then waits", {at(0, "\x1b[2"), at(30, "\x1b"), tick(79)}, {0}, true},
        {"Esc in CSI then times out", {at(0, "\x1b[2"), at(30, "\x1b"), tick(80)}, {0, kEscKey}},
        {"control after ESC O", {at(0, "\x1bO\r")}, {0, '\r'}},
        {"Esc after ESC [ [", {at(0, "\x1b[[\x1b"), tick(50)}, {0, kEscKey}},
    });
}

TEST(KeyDecoder, EndOfInput) {
    // The end first settles what is pending, a lone Esc as the Esc key and a cut sequence as 0,
    // and then adds one Esc key of its own. A second end adds nothing.
    check({
        {"nothing pending", {at(0, "ab"), eof()}, {'a', 'b', kEscKey}},
        {"pending Esc", {at(0, "\x1b"), eof()}, {kEscKey, kEscKey}},
        {"pending sequence", {at(0, "\x1b[1;5"), eof()}, {0, kEscKey}},
        {"bytes afterwards are ignored", {eof(), at(1, "a\x1b"), eof(), tick(100)}, {kEscKey}},
    });
}

TEST(KeyDecoder, DeadlineIsFiftyMillisecondsAfterTheEsc) {
    KeyDecoder decoder;
    int64_t deadline = 0;
    EXPECT_FALSE(decoder.pending(&deadline));
    // A start other than zero shows that the deadline is counted from the Esc: 7 + 50 = 57.
    decoder.feed(0x1B, 7 * kMs);
    ASSERT_TRUE(decoder.pending(&deadline));
    EXPECT_EQ(deadline, 57 * kMs);
    decoder.feed('[', 30 * kMs);
    decoder.feed('1', 40 * kMs);
    ASSERT_TRUE(decoder.pending(&deadline));
    EXPECT_EQ(deadline, 57 * kMs);
    // This byte completes ESC [ 1 ~ before the deadline at 57, so nothing is left to wait for and
    // the key is ready without a tick.
    decoder.feed('~', 45 * kMs);
    EXPECT_FALSE(decoder.pending(&deadline));
    EXPECT_EQ(decoder.pop_key(), scan(0x47));
    EXPECT_FALSE(decoder.has_key());
    // An empty queue also gives 0, the value of an unknown sequence and of a zero byte, so
    // has_key() is what tells them apart.
    EXPECT_EQ(decoder.pop_key(), 0);
}

}  // namespace
