// SPDX-License-Identifier: MIT
// The serial services over a network port on the fake system: the connect's limits, data
// through telnet both ways, a server that goes away, and no lock file.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_os.h"
#include "platform/sio.h"
#include "platform/telnet.h"
#include "test_bytes.h"

namespace {

using namespace platform::telnet;

// A serial server that agrees to the com-port option and answers each command with the
// value asked for, or for a query the value in force (9600 8N1, no flow control).
class ComPortServer {
  public:
    // Handles what the client has sent since the last call: the session splits it into data and
    // sub-negotiations, and each command is answered through os.serve.
    void operator()(fake::FakeOs& os) {
        std::string fresh = os.net_tx.substr(seen_);
        seen_ = os.net_tx.size();
        std::string data;
        session_.feed(reinterpret_cast<const unsigned char*>(fresh.data()), fresh.size(), data);
        if (!agreed_) {
            // Agreement goes out once, on the first call and ahead of any answer.
            os.serve(bytes({kIac, kDo, kComPort}));
            agreed_ = true;
        }
        for (const SubNegotiation& sub : session_.take_subs()) {
            auto cmd = static_cast<unsigned char>(sub.data[0]);
            if (cmd == kSetControl && sub.data[1] >= 4) continue;  // modem lines: no answer
            std::string value = sub.data.substr(1);
            // Indexed by the command number, so slot 0 is a filler. The test against kSetControl
            // below keeps the index inside the table.
            const uint32_t in_force[] = {0, 9600, 8, 1, 1, 1};
            // A value of nothing but zero bytes is a query; it is answered with the value in force
            // instead of an echo.
            if (cmd <= kSetControl && value.find_first_not_of('\0') == std::string::npos) {
                std::string answer = command(static_cast<ComCommand>(cmd), in_force[cmd]);
                // command() builds a whole frame: IAC, SB, the option and the command in front,
                // IAC and SE behind. Cutting 4 bytes and 2 bytes leaves the value; for the rate, 4
                // of 10 bytes.
                value = answer.substr(4, answer.size() - 6);
            }
            std::string reply = bytes({kIac, kSb, kComPort, cmd + kAnswerOffset});
            // A 0xFF inside the value must be doubled, or the client would read it as the start of
            // a telnet command.
            encode(value.data(), value.size(), reply);
            os.serve(reply + bytes({kIac, kSe}));
        }
    }

  private:
    // Kept between calls, because a command may arrive in pieces.
    Session session_;
    // The length of net_tx already handled. It relies on net_tx not being shortened while the
    // server is in use.
    size_t seen_ = 0;
    bool agreed_ = false;
};

class NetPort : public fake::PortTest {
  protected:
    void address(const char* text) { os_.env["NUBO_COM1"] = text; }
};

TEST_F(NetPort, EachAddressHasFiveSeconds) {
    address("tcp://modems:4001");
    os_.addresses = 2;
    os_.connects = {fake::FakeOs::kNeverConnects, fake::FakeOs::kNeverConnects};
    int64_t start = os_.clock_ns;
    EXPECT_EQ(open_port(5), SIO_NO_UART);
    EXPECT_EQ(os_.sockets_opened, 2);
    // Two addresses at five seconds each, measured on the fake clock. They share one error line.
    EXPECT_EQ(os_.clock_ns - start, 10'000'000'000);
    EXPECT_EQ(os_.errors, "NUBO: tcp://modems:4001: connection timed out\n");
    EXPECT_FALSE(os_.net_open);
}

// The refusal of the first address is not reported, since the second one connects.
TEST_F(NetPort, TheNextAddressIsTriedAfterARefusal) {
    address("tcp://modems:4001");
    os_.addresses = 2;
    os_.connects = {ECONNREFUSED, 0};
    EXPECT_EQ(open_port(5), 0);
    EXPECT_EQ(os_.errors, "");
    EXPECT_TRUE(os_.net_open);
    EXPECT_EQ(SioDone(0), 0);
    EXPECT_FALSE(os_.net_open);
}

TEST_F(NetPort, LookupFailure) {
    address("rfc2217://modems:4001");
    os_.lookup_status = 1;
    EXPECT_EQ(open_port(5), SIO_NO_UART);
    EXPECT_EQ(os_.errors,
              "NUBO: rfc2217://modems:4001: name not found (Name or service not known)\n");
    EXPECT_EQ(os_.sockets_opened, 0);
}

TEST_F(NetPort, TelnetDataBothWaysAndTheWayBack) {
    address("rfc2217://modems:4001");
    ComPortServer server;
    // Captured by reference, so that seen_ and the session carry on from call to call in the one
    // server object.
    os_.server = [&server](fake::FakeOs& os) { server(os); };
    ASSERT_EQ(open_port(3), 0);
    EXPECT_EQ(os_.errors, "");
    std::string opened = os_.net_tx;
    EXPECT_NE(opened.find(set_commands(settings_8n1(2400))), std::string::npos);

    // 0xFF goes out doubled; a CR goes out bare.
    ASSERT_EQ(SioPutc(0, '\xff'), 0);
    ASSERT_EQ(SioPutc(0, '\r'), 0);
    EXPECT_EQ(os_.net_tx.substr(opened.size()), bytes({0xFF, 0xFF, 0x0D}));

    // Received: IAC IAC is one 0xFF, even split across two reads; commands are taken out.
    os_.serve(bytes({'O', 0xFF}));
    EXPECT_EQ(SioGetc(0, 1), 'O');
    // The first 0xFF completes the pair begun by the read before. The next one opens a
    // sub-negotiation that runs to 0xFF 0xF0 and must vanish, leaving 'K'. The timeout at the end
    // shows that no byte of it leaked into the data.
    os_.serve(bytes({0xFF, 0xFF, 0xFA, 44, 107, 0, 0xFF, 0xF0, 'K'}));
    EXPECT_EQ(SioGetc(0, 1), 0xFF);
    EXPECT_EQ(SioGetc(0, 1), 'K');
    EXPECT_EQ(SioGetc(0, 1), SIO_TIMEOUT);

    size_t before_end = os_.net_tx.size();
    EXPECT_EQ(SioDone(0), 0);
    // Closing drops DTR, then RTS, and then puts back 9600 8N1, the settings the server reported
    // as in force when the port was opened.
    EXPECT_EQ(os_.net_tx.substr(before_end), command(kSetControl, kDtrOff) +
                                                 command(kSetControl, kRtsOff) +
                                                 set_commands(LineSettings{9600, 8, 1, 1, 1}));
    EXPECT_TRUE(os_.net_shut);
    EXPECT_FALSE(os_.net_open);
    EXPECT_TRUE(os_.files.empty()) << "no lock file for a network port";
    EXPECT_EQ(os_.errors, "");
}

// The scheme, in any case, chooses what the port speaks; one no kind takes is refused
// before any lookup.
TEST_F(NetPort, TheSchemeChoosesThePortKind) {
    struct Case {
        const char* address;
        int expected;
        bool telnet;
        const char* error_line;
    } cases[] = {
        {"TCP://modems:4001", 0, false, ""},
        {"Socket://modems:4001", 0, false, ""},
        {"RFC2217://modems:4001", 0, true, ""},
        {"Unix:///run/modem", SIO_NO_UART, false,
         "NUBO: Unix:///run/modem: unknown scheme Unix:// (rfc2217://, tcp:// or socket:// are "
         "known)\n"},
    };
    for (const Case& c : cases) {
        platform::reset_services();
        os_.net_tx.clear();
        os_.errors.clear();
        os_.sockets_opened = 0;
        address(c.address);
        ComPortServer server;
        os_.server = [&server](fake::FakeOs& os) { server(os); };
        EXPECT_EQ(open_port(-1), c.expected) << c.address;
        EXPECT_EQ(os_.errors, c.error_line) << c.address;
        EXPECT_EQ(os_.sockets_opened, c.expected == 0 ? 1 : 0) << c.address;
        EXPECT_EQ(os_.net_tx.substr(0, 3), c.telnet ? bytes({kIac, kWill, kComPort}) : "")
            << c.address;
        if (c.expected == 0) {
            EXPECT_EQ(SioDone(0), 0) << c.address;
        }
    }
}

// Over telnet each modem line is a command of its own, and reads as last set; a raw port
// has no modem lines: nothing is sent, and they read as set.
TEST_F(NetPort, ModemLines) {
    address("rfc2217://modems:4001");
    ComPortServer server;
    os_.server = [&server](fake::FakeOs& os) { server(os); };
    ASSERT_EQ(open_port(-1), 0);
    size_t before = os_.net_tx.size();
    EXPECT_EQ(SioDTR(0, 'S'), 0);
    EXPECT_EQ(SioRTS(0, 'S'), 0);
    EXPECT_EQ(SioRTS(0, 'C'), 0);
    EXPECT_EQ(os_.net_tx.substr(before), command(kSetControl, kDtrOn) +
                                             command(kSetControl, kRtsOn) +
                                             command(kSetControl, kRtsOff));
    EXPECT_EQ(SioDTR(0, 'R'), 1);
    EXPECT_EQ(SioRTS(0, 'R'), 0);
    EXPECT_EQ(SioDone(0), 0);

    platform::reset_services();
    os_.server = nullptr;
    os_.net_tx.clear();
    address("tcp://modems:4001");
    ASSERT_EQ(open_port(5), 0);
    EXPECT_EQ(SioDTR(0, 'C'), 0);
    EXPECT_EQ(SioRTS(0, 'C'), 0);
    EXPECT_EQ(SioDTR(0, 'R'), 1);
    EXPECT_EQ(SioRTS(0, 'R'), 1);
    EXPECT_EQ(os_.net_tx, "");
    EXPECT_EQ(SioDone(0), 0);
}

TEST_F(NetPort, AServerThatGoesAwayIsAPortThatIsGone) {
    address("tcp://modems:4001");
    ASSERT_EQ(open_port(-1), 0);
    os_.serve("RING");
    os_.net_closed = true;
    // The data and the close are both waiting here, so this call meets them together and must keep
    // the data.
    EXPECT_EQ(SioDelay(1), 0);
    EXPECT_EQ(SioGetc(0, 1), 'R') << "what came before the close is kept";
    EXPECT_EQ(os_.errors, "NUBO: tcp://modems:4001: connection closed by the server\n");
    // With the connection gone, sending times out, while flushing, waiting and closing still
    // succeed.
    EXPECT_EQ(SioPutc(0, 'A'), SIO_TIMEOUT);
    EXPECT_EQ(SioRxFlush(0), 0);
    EXPECT_EQ(SioDelay(2), 0);
    EXPECT_EQ(SioDone(0), 0);
    EXPECT_EQ(os_.errors, "NUBO: tcp://modems:4001: connection closed by the server\n")
        << "one line, whatever follows";
}

}  // namespace
