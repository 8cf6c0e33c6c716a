// SPDX-License-Identifier: MIT
// The serial services against a fake device: line settings, modem-control lines,
// locking, and the receive buffer's contract.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_os.h"
#include "platform/sio.h"

namespace {

// Compares the fields one by one, because a memcmp over the whole struct would also take in
// padding bytes. The speed is read through cfgetospeed, so nothing here depends on where termios
// keeps it.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class Serial : public fake::PortTest {};

TEST_F(Serial, FixedSpeedIsRaw8N1AndPutBackOnDone) {
    // Copied before the open, because opening rewrites os_.attrs in place and SioDone is later
    // measured against this copy.
    termios before = os_.attrs;
    ASSERT_EQ(open_port(5), 0);
    EXPECT_EQ(cfgetospeed(&os_.attrs), B9600);
    EXPECT_EQ(os_.attrs.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(os_.attrs.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_TRUE(os_.attrs.c_cflag & CLOCAL);
    EXPECT_TRUE(os_.attrs.c_cflag & CREAD);
    EXPECT_EQ(os_.attrs.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(os_.attrs.c_iflag & (ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(os_.attrs.c_oflag & OPOST, 0u);
    EXPECT_TRUE(os_.exclusive);

    EXPECT_EQ(SioRTS(0, 'S'), 0);
    EXPECT_EQ(SioDTR(0, 'S'), 0);
    // Compared for equality, so a further modem bit raised along with these two would fail as
    // well. The 'R' command below reads DTR back and answers 1 while it is up.
    EXPECT_EQ(os_.modem_bits, TIOCM_RTS | TIOCM_DTR);
    EXPECT_EQ(SioDTR(0, 'R'), 1);

    EXPECT_EQ(SioDone(0), 0);
    EXPECT_EQ(os_.modem_bits, 0) << "DTR and RTS drop after a fixed speed";
    EXPECT_TRUE(same_settings(os_.attrs, before));
    EXPECT_FALSE(os_.exclusive);
    EXPECT_FALSE(os_.is_open);
}

// With -1 the port still becomes raw in its local and input flags, but c_cflag stays as found.
// Linux keeps the speed bits in c_cflag too, so one comparison covers speed, byte size, parity and
// stop bits.
TEST_F(Serial, SpeedZeroKeepsLineFormatAndModemLines) {
    termios before = os_.attrs;
    ASSERT_EQ(open_port(-1), 0);
    EXPECT_EQ(os_.attrs.c_cflag, before.c_cflag) << "speed and format untouched";
    EXPECT_EQ(os_.attrs.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(os_.attrs.c_iflag & (ICRNL | IXON | IXOFF), 0u);

    ASSERT_EQ(SioRTS(0, 'S'), 0);
    ASSERT_EQ(SioDTR(0, 'S'), 0);
    EXPECT_EQ(SioDone(0), 0);
    EXPECT_EQ(os_.modem_bits, TIOCM_RTS | TIOCM_DTR) << "lines stay as they were";
    termios expected = before;
    // HUPCL is the one difference that outlives SioDone. With it set, the last close would lower
    // the lines that the check above expects to stay up.
    expected.c_cflag &= ~HUPCL;  // so that closing does not drop DTR
    EXPECT_TRUE(same_settings(os_.attrs, expected));
}

TEST_F(Serial, DeviceWithoutModemLines) {
    os_.has_modem_lines = false;
    ASSERT_EQ(open_port(9), 0);
    EXPECT_EQ(SioRTS(0, 'S'), 0);
    EXPECT_EQ(SioDTR(0, 'C'), 0);
    // DTR reads as 1 even straight after the 'C' command, so on such a device the answer does not
    // follow what was asked for. An unknown command letter is still rejected.
    EXPECT_EQ(SioDTR(0, 'R'), 1);
    EXPECT_EQ(SioDTR(0, 'X'), SIO_BAD_CMD);
    EXPECT_EQ(SioDone(0), 0);
}

TEST_F(Serial, LockedPortIsLeftUntouched) {
    os_.flock_error = EWOULDBLOCK;
    termios before = os_.attrs;
    EXPECT_EQ(open_port(5), SIO_IN_USE);
    // The whole list is compared, so order counts: the lock is tried right after the open, and the
    // lock file is removed on this failing path too, after the close.
    EXPECT_EQ(os_.calls,
              (std::vector<std::string>{"open", "flock", "close", "unlink /lock/LCK..fake"}));
    EXPECT_TRUE(same_settings(os_.attrs, before));
    EXPECT_FALSE(os_.exclusive);
    EXPECT_EQ(os_.errors, "NUBO: /dev/fake: in use by another program\n");
}

TEST_F(Serial, OpenFailures) {
    struct Case {
        const char* what;
        int open_error;
        bool is_tty;
        int expected;
        const char* error_line;
    } cases[] = {
        {"permission", EACCES, true, SIO_NO_UART,
         "NUBO: /dev/fake: Permission denied (is the user in the dialout group?)\n"},
        {"missing", ENOENT, true, SIO_NO_UART, "NUBO: /dev/fake: No such file or directory\n"},
        {"busy", EBUSY, true, SIO_IN_USE,
         "NUBO: /dev/fake: in use by another program (marked exclusive)\n"},
        {"not a terminal", 0, false, SIO_NO_UART, "NUBO: /dev/fake: not a terminal device\n"},
    };
    // Only EBUSY maps to SIO_IN_USE; the other three end as SIO_NO_UART. In the last case
    // open_error is 0, so the open itself succeeds and the terminal check is what fails.
    for (const Case& c : cases) {
        // Each case starts from fresh services and an empty error text, because the text is
        // compared in full and a line from the case before would fail it.
        platform::reset_services();
        os_.errors.clear();
        os_.open_error = c.open_error;
        os_.is_tty = c.is_tty;
        EXPECT_EQ(open_port(5), c.expected) << c.what;
        // Matters most for the "not a terminal" case, where the device really was opened and has
        // to be closed again.
        EXPECT_FALSE(os_.is_open) << c.what;
        EXPECT_EQ(os_.errors, c.error_line) << c.what;
        EXPECT_EQ(os_.screen, "") << c.what << ": standard output stays as it is";
    }
}

TEST_F(Serial, DeviceRefusingTheSpeedIsPutBack) {
    os_.refuses_speed = true;
    termios before = os_.attrs;
    EXPECT_EQ(open_port(9), SIO_BAD_SPEED);
    // The refusal comes after the port was opened, so the failing path has to restore the settings
    // as well as close the device.
    EXPECT_TRUE(same_settings(os_.attrs, before));
    EXPECT_FALSE(os_.is_open);
    EXPECT_EQ(os_.errors, "NUBO: /dev/fake: the device does not take the line settings\n");
}

TEST_F(Serial, ArgumentChecks) {
    char buffer[1024];
    // Both ends of each range are probed: ports -1 and 4 are refused while 0 is taken, and IRQs -1
    // and 8 are refused while 7 is taken.
    EXPECT_EQ(SioRxBuf(-1, buffer, 7), SIO_NO_PORT);
    EXPECT_EQ(SioRxBuf(4, buffer, 7), SIO_NO_PORT);
    EXPECT_EQ(SioIRQ(4, 3), SIO_NO_PORT);
    EXPECT_EQ(SioIRQ(0, 8), SIO_BAD_IRQ);
    EXPECT_EQ(SioIRQ(0, -1), SIO_BAD_IRQ);
    EXPECT_EQ(SioIRQ(0, 7), 0);
    // Has to run before open_port, while port 0 has neither a buffer nor an open device. After the
    // open the same call answers SIO_IN_USE instead.
    EXPECT_EQ(SioReset(0, 5), SIO_NO_BUFFER);
    EXPECT_EQ(SioDone(0), SIO_NOT_ENABLED);
    EXPECT_EQ(SioDone(9), SIO_NO_PORT);
    ASSERT_EQ(open_port(5), 0);
    // While the port is open its buffer, IRQ and speed cannot be replaced; SioDone has to come
    // first.
    EXPECT_EQ(SioRxBuf(0, buffer, 7), SIO_IN_USE);
    EXPECT_EQ(SioIRQ(0, 3), SIO_IN_USE);
    EXPECT_EQ(SioReset(0, 5), SIO_IN_USE);
}

// A call on a port checks the port's number first, then (SioRTS, SioDTR) its command, then
// whether the port is open.
TEST_F(Serial, CallsOnAnOpenPortCheckNumberCommandThenState) {
    struct Case {
        const char* what;
        int (*call)();
        int expected;
    } cases[] = {
        {"SioRxFlush(4)", [] { return SioRxFlush(4); }, SIO_NO_PORT},
        {"SioPutc(-1)", [] { return SioPutc(-1, 'A'); }, SIO_NO_PORT},
        {"SioGetc(4)", [] { return SioGetc(4, 0); }, SIO_NO_PORT},
        {"SioDTR(4, 'X')", [] { return SioDTR(4, 'X'); }, SIO_NO_PORT},
        {"SioRTS(0, 'X')", [] { return SioRTS(0, 'X'); }, SIO_BAD_CMD},
        {"SioRxFlush(0)", [] { return SioRxFlush(0); }, SIO_NOT_ENABLED},
        {"SioPutc(0)", [] { return SioPutc(0, 'A'); }, SIO_NOT_ENABLED},
        {"SioGetc(0)", [] { return SioGetc(0, 0); }, SIO_NOT_ENABLED},
        {"SioDTR(0, 'S')", [] { return SioDTR(0, 'S'); }, SIO_NOT_ENABLED},
        {"SioRTS(0, 'R')", [] { return SioRTS(0, 'R'); }, SIO_NOT_ENABLED},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_EQ(os_.calls, std::vector<std::string>{}) << "nothing reaches the device";
}

// Each letter of SioDTR and SioRTS acts on its own line and leaves the other as it is.
TEST_F(Serial, EachLetterActsOnItsOwnLine) {
    ASSERT_EQ(open_port(5), 0);
    os_.modem_bits = 0;
    struct Step {
        const char* what;
        int (*call)();
        int expected;
        int lines_after;
    } steps[] = {
        {"DTR set", [] { return SioDTR(0, 'S'); }, 0, TIOCM_DTR},
        {"RTS read", [] { return SioRTS(0, 'R'); }, 0, TIOCM_DTR},
        {"DTR read", [] { return SioDTR(0, 'R'); }, 1, TIOCM_DTR},
        {"RTS set", [] { return SioRTS(0, 'S'); }, 0, TIOCM_DTR | TIOCM_RTS},
        {"DTR cleared", [] { return SioDTR(0, 'C'); }, 0, TIOCM_RTS},
        {"DTR read again", [] { return SioDTR(0, 'R'); }, 0, TIOCM_RTS},
        {"RTS read again", [] { return SioRTS(0, 'R'); }, 1, TIOCM_RTS},
        {"RTS cleared", [] { return SioRTS(0, 'C'); }, 0, 0},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.call(), step.expected) << step.what;
        EXPECT_EQ(os_.modem_bits, step.lines_after) << step.what;
    }
    EXPECT_EQ(SioDone(0), 0);
}

TEST_F(Serial, StoresFromTheStartAfterFlushAndWraps) {
    ASSERT_EQ(open_port(-1), 0);
    // The filler makes untouched places visible: any byte still 'x' was not stored to.
    std::memset(buffer_, 'x', sizeof buffer_);
    os_.arrive("old bytes");
    ASSERT_EQ(SioDelay(1), 0);
    EXPECT_EQ(std::string(buffer_, 9), "old bytes");

    ASSERT_EQ(SioRxFlush(0), 0);
    os_.arrive("AB");
    SioDelay(1);
    // "AB" lands on places 0 and 1, "d bytes" remains from the nine old bytes, and the tenth place
    // still holds the filler.
    EXPECT_EQ(std::string(buffer_, 10), "ABd bytesx") << "a flush only moves the storing place";

    SioRxFlush(0);
    std::string long_answer(1030, '.');
    // Letters repeat every 26, so place 1024 holds 'k' (1024 % 26 = 10) where place 0 holds 'a'.
    // The six wrapped bytes "klmnop" thus cannot be mistaken for the first six, "abcdef".
    for (size_t i = 0; i < long_answer.size(); ++i)
        long_answer[i] = static_cast<char>('a' + i % 26);
    os_.arrive(long_answer);
    SioDelay(1);
    EXPECT_EQ(std::string(buffer_, 6), long_answer.substr(1024, 6)) << "wraps after the last byte";
    // The other 1018 places (1024 - 6) keep the first pass.
    EXPECT_EQ(std::string(buffer_ + 6, 1018), long_answer.substr(6, 1018));
}

TEST_F(Serial, FlushRightAfterSendKeepsWhatCameAfterIt) {
    ASSERT_EQ(open_port(-1), 0);
    os_.arrive("noise");
    ASSERT_EQ(SioPutc(0, 'A'), 0);
    ASSERT_EQ(SioPutc(0, '\r'), 0);
    os_.arrive("\r\nOK\r\n");  // a peer that answers within microseconds
    // The flush drops "noise", which came before the send, and stores the reply from the start of
    // the buffer. No SioDelay is needed before the buffer is read.
    ASSERT_EQ(SioRxFlush(0), 0);
    EXPECT_EQ(os_.tx, "A\r");
    EXPECT_EQ(std::string(buffer_, 6), "\r\nOK\r\n");

    // Any other call in between: the flush discards everything.
    ASSERT_EQ(SioPutc(0, '\r'), 0);
    // Empties the device and zeroes the buffer, so that a single stored byte of "late" would show
    // at place 0.
    os_.rx.clear();
    std::memset(buffer_, 0, sizeof buffer_);
    os_.arrive("late");
    ASSERT_EQ(SioRTS(0, 'S'), 0);
    ASSERT_EQ(SioRxFlush(0), 0);
    // Gives the port a chance to store anything the flush had merely left waiting in the device.
    SioDelay(1);
    EXPECT_EQ(buffer_[0], '\0');
}

TEST_F(Serial, GetcTakesEveryByteInOrderWithoutOverwriting) {
    ASSERT_EQ(open_port(9), 0);
    std::string burst;
    // A period of 251 keeps the pattern out of step with the 1024-byte buffer: bytes 1024 apart
    // differ by 20 modulo 251, so a lost or repeated lap would show. The values include 0 and go
    // above 127, which SioGetc must return as non-negative or the loop ends early.
    for (int i = 0; i < 3000; ++i) burst += static_cast<char>(i % 251);
    os_.arrive(burst);
    std::string got;
    for (int c; (c = SioGetc(0, 0)) >= 0;) got += static_cast<char>(c);
    EXPECT_EQ(got, burst);
    EXPECT_EQ(SioGetc(0, 0), SIO_TIMEOUT);
}

TEST_F(Serial, GetcReadsThroughABlockOfItsOwnFromTheFirstCall) {
    ASSERT_EQ(open_port(9), 0);
    os_.arrive("early");
    SioDelay(1);
    ASSERT_EQ(std::string(buffer_, 5), "early");
    // More than the block holds, so that it is refilled and wraps.
    std::string later;
    for (int i = 0; i < 40000; ++i) later += static_cast<char>(i % 253);
    os_.arrive(later);
    std::string got;
    for (int c; (c = SioGetc(0, 0)) >= 0;) got += static_cast<char>(c);
    EXPECT_EQ(got, "early" + later);
    EXPECT_EQ(std::string(buffer_ + 5, 3), std::string(3, '\0'))
        << "the registered buffer is no longer written";
}

TEST_F(Serial, GetcPausesAfterASmallBlockOnly) {
    // A block that took in a few bytes is shown, then the line has 100 us to gather more
    // before it is polled again; a large block, and a refill that found nothing, are not
    // followed by a pause.
    struct Case {
        const char* what;
        size_t block;
        int64_t pause_ns;
    } cases[] = {
        {"small block", 10, 100'000},
        {"large block", 2000, 0},
    };
    for (const Case& c : cases) {
        platform::reset_services();
        os_.screen.clear();
        ASSERT_EQ(open_port(9), 0) << c.what;
        os_.arrive(std::string(c.block, 'x'));
        for (size_t i = 0; i < c.block; ++i) SioCrtWrite(static_cast<char>(SioGetc(0, 0)));
        int64_t before = os_.clock_ns;
        EXPECT_EQ(SioGetc(0, 0), SIO_TIMEOUT) << c.what;
        EXPECT_EQ(os_.clock_ns - before, c.pause_ns) << c.what;
        EXPECT_EQ(os_.screen, std::string(c.block, 'x')) << c.what << ": shown on the way";
        before = os_.clock_ns;
        EXPECT_EQ(SioGetc(0, 0), SIO_TIMEOUT) << c.what;
        EXPECT_EQ(os_.clock_ns, before) << c.what << ": no pause after an empty refill";
        EXPECT_EQ(SioDone(0), 0);
    }
}

// The screen holds the terminal loop up while the modem keeps sending: the wait for room on
// the screen fills the receive buffer, and the idle wait that follows must see those bytes
// (and keys typed meanwhile) instead of sleeping on a full buffer that it no longer polls.
TEST_F(Serial, BytesAndKeysTakenWhileTheScreenWaitsEndTheIdleWait) {
    for (bool key : {false, true}) {
        SCOPED_TRACE(key ? "a key" : "received bytes");
        ASSERT_EQ(open_port(9), 0);
        if (key) {
            os_.keys.push_back('k');
        } else {
            os_.arrive(std::string(3000, 'x'));  // more than the buffer holds
        }
        SioCrtWrite('s');
        // Set after the write and before the idle call, so the refusal meets the 's' on its way
        // out. The screen must nevertheless hold it once SioIdle returns.
        os_.screen_refusals = 1;
        EXPECT_NO_THROW(SioIdle(0));
        EXPECT_EQ(os_.screen, "s");
        if (key) {
            EXPECT_TRUE(SioKeyPress());
            EXPECT_EQ(SioKeyRead(), 'k');
        } else {
            EXPECT_EQ(SioGetc(0, 0), 'x');
        }
        EXPECT_EQ(SioDone(0), 0);
        // The next round compares the whole screen with "s" again, and received bytes left over
        // would end its idle wait in place of the key.
        os_.screen.clear();
        os_.rx.clear();
    }
}

// Keys are read only a few thousand ahead of terminal mode; the rest of a pipe waits. A
// sequence that the last read cut stays one key although the reading then pauses for far
// longer than an Esc waits for the rest of its sequence.
TEST_F(Serial, KeysReadAheadAreBoundedAndAPauseCutsNoSequence) {
    ASSERT_EQ(open_port(9), 0);
    // 100 cursor keys and 4050 plain keys: the 17th read of 256 bytes passes 4096 keys and
    // ends inside the cursor key after them.
    std::string up = "\x1b[A";
    std::string piped;
    for (int i = 0; i < 100; ++i) piped += up;
    piped += std::string(4050, 'x') + up + std::string(100000, 'y');
    os_.keys.assign(piped.begin(), piped.end());
    SioKeyPress();  // terminal mode starts reading keys
    SioDelay(5);    // a quarter of a second: the waits read ahead, then the input waits
    EXPECT_GT(os_.keys.size(), 90000u) << "the input is read only a few thousand keys ahead";
    for (int i = 0; i < 100; ++i) ASSERT_EQ(SioKeyRead(), 0x4800) << i;
    for (int i = 0; i < 4050; ++i) ASSERT_EQ(SioKeyRead(), 'x') << i;
    EXPECT_EQ(SioKeyRead(), 0x4800) << "the cursor key, whole";
    EXPECT_EQ(SioKeyRead(), 'y');
    EXPECT_EQ(SioDone(0), 0);
}

TEST_F(Serial, DelayAndWaitSleepTheirTime) {
    ASSERT_EQ(open_port(-1), 0);
    int32_t start = SioTimer();
    int64_t t0 = os_.clock_ns;
    SioDelay(18);
    // At least 18 timer ticks must pass, yet under 1.1 s of fake time, which bounds a tick at
    // about 61 ms.
    EXPECT_GE(SioTimer() - start, 18);
    EXPECT_LT(os_.clock_ns - t0, 1'100'000'000);  // the fake clock moves only when asleep
    // The second argument is a deadline on the SioTimer scale, not a duration. The result is 0
    // when it passes with nothing received and 1 when a byte is there.
    EXPECT_EQ(SioWaitRx(0, SioTimer() + 3), 0);
    os_.arrive("x");
    EXPECT_EQ(SioWaitRx(0, SioTimer() + 3), 1);
}

TEST_F(Serial, GoneDevice) {
    ASSERT_EQ(open_port(5), 0);
    os_.hung_up = true;
    EXPECT_EQ(SioWaitRx(0, SioTimer() + 2), 0) << "a wait runs to its deadline";
    EXPECT_EQ(SioRxFlush(0), 0);
    // Sending reports a timeout on a gone device, while flushing and closing still succeed, so a
    // caller can shut down in the normal way.
    EXPECT_EQ(SioPutc(0, 'A'), SIO_TIMEOUT);
    EXPECT_EQ(SioDone(0), 0);
    EXPECT_EQ(os_.errors, "NUBO: /dev/fake: device gone (hang-up or unplugged)\n")
        << "said once, however often the device is touched afterwards";
}

}  // namespace
