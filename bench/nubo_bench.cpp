// SPDX-License-Identifier: MIT
// Benchmark of the real nubo binary on pseudo-terminals. The benchmark plays the modem
// itself, so it knows to the microsecond when a byte or an answer went out.
//
//   terminal mode: throughput line -> screen, keystroke latency, idle cost;
//   log mode: cost of a 30-second wait on a silent modem, "OK" to exit, a whole
//   low-speed run against its mandated pauses; peak resident memory;
//   network ports: a whole low-speed run over telnet with the com-port option on loopback
//   against the same run on a pseudo-terminal, and terminal-mode throughput over raw TCP;
//   exits: log mode's "OK" and terminal mode's Esc to exit, with 2000 idle processes of 15
//   descriptors in turn with none;
//   peers: terminal mode behind a real ser2net against socat, and on a pty against picocom.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "answers.h"
#include "platform/telnet.h"
#include "pty.h"

namespace {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so setting the system's time during a run does not distort a
// figure.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Printable text in lines of odd length, so that a byte lost or moved shows.
std::string text_pattern() {
    std::string pattern;
    // 95 * 97 = 9215 characters: 97 whole runs from ' ' to '~'. The end therefore joins the start
    // without a break when the pattern is repeated.
    for (int i = 0; i < 95 * 97; ++i) pattern += char(' ' + (i % 95));
    return pattern;
}

// Writes `pattern` over and over to `fd` until `total` bytes have gone, or a write fails.
void send_pattern(int fd, const std::string& pattern, size_t total) {
    size_t sent = 0;
    while (sent < total) {
        // The last piece is cut to what is left: 256 MiB is 29130 whole patterns and a piece of
        // 2506 bytes.
        size_t n = std::min(pattern.size(), total - sent);
        ssize_t w = write(fd, pattern.data(), n);
        if (w > 0) sent += size_t(w);
        // An interrupted or momentarily refused write is tried again; another error ends the
        // sending, and the receiver then sees too few bytes.
        if (w < 0 && errno != EINTR && errno != EAGAIN) break;
    }
}

// What came back of a repeated pattern read off `fd`, up to `total` bytes or two minutes.
struct Received {
    size_t got = 0;
    // Once false it stays false. It speaks only for the bytes that came, so callers also compare
    // `got` with the total they sent.
    bool in_order = true;
    double secs = 0;
};

Received receive_pattern(int fd, const std::string& pattern, size_t total) {
    Received r;
    auto start = Clock::now();
    while (r.got < total && seconds_since(start) < 120) {
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        // The byte expected depends on its place in the whole stream, not in this read: with 9210
        // bytes already in, buf[5] is compared with pattern[0].
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != pattern[(r.got + size_t(i)) % pattern.size()]) r.in_order = false;
        r.got += size_t(n);
    }
    r.secs = seconds_since(start);
    return r;
}

// A pseudo-terminal set up as the simulated modem sets up its own.
modemsim::Pty open_pty() {
    modemsim::Pty p;
    std::string error = modemsim::open_pty(p);
    // Without a pseudo-terminal there is nothing to measure, so the whole benchmark ends here with
    // status 2.
    if (!error.empty()) {
        std::fprintf(stderr, "nubo_bench: %s\n", error.c_str());
        std::exit(2);
    }
    return p;
}

struct Child {
    pid_t pid = -1;
    // `usage` and `status` hold nothing of the process until finish() has waited for it.
    rusage usage{};
    int status = 0;
};

// Starts `program` (nubo when empty) with `modem` as NUBO_COM1, in `cwd`, with the given
// console (or /dev/null) as standard input and output.
Child start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::string& modem, int console, const std::string& cwd = ".") {
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        setenv("NUBO_COM1", modem.c_str(), 1);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int in = console >= 0 ? console : open("/dev/null", O_RDONLY);
        int out = console >= 0 ? console : open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);
        if (!program.empty()) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);  // the peers' own messages are not figures
            setpgid(0, 0);     // and what they signal to their group stays theirs
        }
        std::vector<char*> argv;
        // NUBO_BENCH_NUBO: another build of nubo to measure the same way (an earlier one).
        const char* other = std::getenv("NUBO_BENCH_NUBO");
        std::string bin = !program.empty() ? program : other && *other ? other : NUBO_BINARY;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(bin.c_str(), argv.data());
        _exit(127);
    }
    return c;
}

// Starts nubo with the modem pty as port 1 and the given console (or /dev/null).
Child start_nubo(const std::vector<std::string>& args, const std::string& modem, int console,
                 const std::string& cwd = ".") {
    return start_program("", args, modem, console, cwd);
}

void finish(Child& c) {
    // wait4 gives the usage of this one child; getrusage for children would add up the earlier
    // runs too. Call it once per Child, before reading usage or status.
    wait4(c.pid, &c.status, 0, &c.usage);
}

double cpu_seconds(const rusage& u) {
    // User and system time are added, as both are spent on the program's behalf.
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

// CPU ticks (utime + stime) and voluntary context switches of a running process.
struct ProcStat {
    // Held in seconds: 250 ticks at 100 ticks a second are stored as 2.5. Both members count from
    // the start of the process, so a period is the difference of two readings.
    double cpu = 0;
    long wakeups = 0;
};

ProcStat proc_stat(pid_t pid) {
    ProcStat s;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (FILE* f = std::fopen(path, "r")) {
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        buf[n] = 0;
        std::fclose(f);
        // The command name stands in parentheses and may itself hold blanks or a ')'. Counting
        // fields from the last ')' keeps such a name from shifting them.
        const char* p = std::strrchr(buf, ')');
        unsigned long utime = 0, stime = 0;
        // Fields after the command: state, then 10 more, then utime and stime.
        if (p && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                             &stime) == 2)
            s.cpu = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    // The switches are in another file than the times. The format has to match from the start of a
    // line, so the "nonvoluntary" line is not taken by mistake.
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    if (FILE* f = std::fopen(path, "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &s.wakeups) == 1) break;
        std::fclose(f);
    }
    return s;
}

std::string read_for(int fd, double secs, const std::string& until = "") {
    std::string out;
    auto start = Clock::now();
    while (seconds_since(start) < secs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[65536];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EIO) {
                // A pty's master before anyone has opened its slave: nubo has yet to start.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (n <= 0) break;
            out.append(buf, size_t(n));
            if (!until.empty() && out.find(until) != std::string::npos) break;
        }
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // For an even number of values this is the upper of the two middle ones: of 4 the third
    // smallest, of 15 the eighth.
    return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    // Index q * size, held to the last element: 0.99 of 2000 values gives index 1980, while 1.0 of
    // 15 would give 15 and is cut to 14, the maximum.
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * v.size()))];
}

// A serial server on 127.0.0.1 played by the benchmark: raw TCP, or telnet with the
// com-port option that agrees at once and answers every line setting.
struct NetServer {
    int listener = -1;
    int port = 0;
    // -1 while there is no connection; close_server() goes by this, so code that closes it earlier
    // has to set it back.
    int conn = -1;
    bool telnet = false;
    platform::telnet::Session session;
    // Usable once listen_loopback() has filled in the port. start_nubo() takes it in place of a
    // pty's path, and the scheme decides whether nubo speaks telnet.
    std::string address() const {
        return std::string(telnet ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port);
    }
};

NetServer listen_loopback(bool telnet) {
    NetServer s;
    s.telnet = telnet;
    s.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is 0, so the system picks a free one at bind and getsockname reads it back.
    // Listening before nubo starts means its connection can wait in the queue until
    // accept_client() runs.
    if (bind(s.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s.listener, 4) != 0 ||
        getsockname(s.listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("nubo_bench: listen");
        std::exit(2);
    }
    s.port = ntohs(a.sin_port);
    return s;
}

void accept_client(NetServer& s) {
    // Ten seconds for nubo to start and connect; beyond that the benchmark gives up rather than
    // hang in accept4.
    pollfd p{s.listener, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
        std::fprintf(stderr, "nubo_bench: nubo did not connect\n");
        std::exit(2);
    }
    s.conn = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    int on = 1;
    // Small writes go out at once instead of waiting for earlier ones to be acknowledged, a delay
    // that would be counted against nubo.
    setsockopt(s.conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    s.session = platform::telnet::Session{};
    if (s.telnet) {
        using namespace platform::telnet;
        // Three telnet commands of three bytes: a request to use the com-port option, then binary
        // transmission offered for this side and requested of the client.
        const unsigned char greeting[] = {kIac,    kDo,  kComPort, kIac,   kWill,
                                          kBinary, kIac, kDo,      kBinary};
        if (write(s.conn, greeting, sizeof greeting) < 0) std::perror("write");
    }
}

// Reads what the client sent, answering its com-port commands; appends its data to `data`.
// False once the client has closed.
bool serve_once(NetServer& s, std::string& data, int timeout_ms) {
    using namespace platform::telnet;
    pollfd p{s.conn, POLLIN, 0};
    // Silence is not an end: a timeout returns true, so a loop on this function runs until the
    // client closes, however short the timeout.
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    unsigned char buf[65536];
    ssize_t n = read(s.conn, buf, sizeof buf);
    if (n <= 0) return false;
    if (!s.telnet) {
        data.append(reinterpret_cast<char*>(buf), size_t(n));
        return true;
    }
    // The session separates the stream into plain data, appended to `data`, option replies, and
    // subnegotiations, which the loop below answers. Replies and answers leave together in one
    // write.
    s.session.feed(buf, size_t(n), data);
    std::string out = s.session.take_replies();
    for (const SubNegotiation& sub : s.session.take_subs()) {
        auto cmd = static_cast<unsigned char>(sub.data[0]);
        // Commands above the control command, and control values of 4 or more, get no answer. This
        // also bounds the index into `in_force` below.
        if (cmd > kSetControl || (cmd == kSetControl && sub.data[1] >= 4)) continue;
        uint32_t value = 0;
        for (size_t i = 1; i < sub.data.size(); ++i)
            value = (value << 8) | static_cast<unsigned char>(sub.data[i]);
        // Indexed by command number. In the com-port option a value of 0 asks for the present
        // setting, so these stand in for it: 9600 for the speed, 8 for the data bits. Any other
        // value is confirmed as sent.
        const uint32_t in_force[] = {0, 9600, 8, 1, 1, 1};
        std::string answer = command(static_cast<ComCommand>(cmd), value ? value : in_force[cmd]);
        // command() builds the client's form; a server's answer differs in the command byte, which
        // follows the two telnet bytes and the option's code.
        answer[3] = static_cast<char>(cmd + kAnswerOffset);
        out += answer;
    }
    if (!out.empty() && write(s.conn, out.data(), out.size()) < 0) std::perror("write");
    return true;
}

void send_data(NetServer& s, const std::string& data) {
    std::string wire;
    // Telnet data has to be encoded, because a data byte of 255 would otherwise be read as the
    // start of a command.
    if (s.telnet)
        platform::telnet::encode(data.data(), data.size(), wire);
    else
        wire = data;
    if (write(s.conn, wire.data(), wire.size()) < 0) std::perror("write");
}

void close_server(NetServer& s) {
    if (s.conn >= 0) close(s.conn);
    close(s.listener);
}

void terminal_benchmarks() {
    modemsim::Pty modem = open_pty();
    modemsim::Pty console = open_pty();
    Child nubo = start_nubo({"1", "0", "0", "TERM"}, modem.path, console.slave);
    // Waits for nubo's opening text to end, so that none of it is compared with the pattern or
    // counted in the throughput.
    read_for(console.master, 2.0, "exit.\n\n");

    // Throughput: printable text line -> screen, checked byte for byte in order.
    const size_t total = size_t(256) << 20;
    const std::string pattern = text_pattern();
    // Sending needs its own thread: a pty buffers far less than 256 MiB, so a single thread would
    // block in write with nobody reading the console.
    std::thread writer([&] { send_pattern(modem.master, pattern, total); });
    Received r = receive_pattern(console.master, pattern, total);
    writer.join();
    std::printf(
        "terminal throughput: %.1f MB/s (%zu MiB in %.2f s), %s\n", double(r.got) / r.secs / 1e6,
        r.got >> 20, r.secs,
        r.got == total && r.in_order ? "nothing lost or reordered" : "DATA LOST OR REORDERED");

    // Keystroke latency: console -> line.
    std::vector<double> lat;
    for (int i = 0; i < 2000; ++i) {
        // Neighbouring keys differ, so a byte left over from the previous round is not taken for
        // this one. Only one key is under way at a time, which keeps queueing out of the latency.
        char key = char('a' + i % 26);
        auto t0 = Clock::now();
        if (write(console.master, &key, 1) != 1) break;
        char c = 0;
        pollfd p{modem.master, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0 || read(modem.master, &c, 1) != 1 || c != key) {
            std::printf("keystroke %d lost\n", i);
            break;
        }
        lat.push_back(seconds_since(t0) * 1e6);
    }
    std::printf("keystroke to line: median %.1f us, p99 %.1f us (%zu keys)\n", median(lat),
                percentile(lat, 0.99), lat.size());

    // Idle: 10 s with nothing coming in either way.
    read_for(console.master, 0.2);
    ProcStat a = proc_stat(nubo.pid);
    sleep(10);
    ProcStat b = proc_stat(nubo.pid);
    std::printf("idle terminal mode, 10 s: %.3f s CPU, %ld wake-ups\n", b.cpu - a.cpu,
                b.wakeups - a.wakeups);

    // Escape makes nubo leave terminal mode. Its exit has to be awaited before the status and peak
    // memory can be printed, and the ptys stay open until then.
    char esc = 27;
    if (write(console.master, &esc, 1) != 1) std::perror("write");
    finish(nubo);
    std::printf("terminal mode: exit status %d, peak resident %ld kB\n", WEXITSTATUS(nubo.status),
                nubo.usage.ru_maxrss);
    modemsim::close_pty(modem);
    modemsim::close_pty(console);
}

// Terminal mode over raw TCP: the same text line -> screen as on the pseudo-terminal.
void network_terminal_benchmark() {
    NetServer server = listen_loopback(false);
    modemsim::Pty console = open_pty();
    Child nubo = start_nubo({"1", "0", "0", "TERM"}, server.address(), console.slave);
    // The order matters: the address needs the listening port, and nubo has to be connected before
    // the pattern can be sent.
    accept_client(server);
    read_for(console.master, 2.0, "exit.\n\n");
    const size_t total = size_t(256) << 20;
    const std::string pattern = text_pattern();
    std::thread writer([&] { send_pattern(server.conn, pattern, total); });
    Received r = receive_pattern(console.master, pattern, total);
    writer.join();
    std::printf(
        "terminal throughput over raw TCP: %.1f MB/s (%zu MiB in %.2f s), %s\n",
        double(r.got) / r.secs / 1e6, r.got >> 20, r.secs,
        r.got == total && r.in_order ? "nothing lost or reordered" : "DATA LOST OR REORDERED");
    char esc = 27;
    if (write(console.master, &esc, 1) != 1) std::perror("write");
    std::string rest;
    // Reads whatever nubo still sends until it closes the connection; the 2000 ms is one poll's
    // wait, not a limit on the loop.
    while (serve_once(server, rest, 2000)) {
    }
    finish(nubo);
    close_server(server);
    modemsim::close_pty(console);
}

void write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string make_workdir() {
    // An array rather than a string literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/nubo-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The runs start nubo with this directory as its current one. Binary mode in write_file()
    // keeps the CR LF endings as given. The caller removes the directory.
    write_file(dir + "/NUBO.CMD", "[Link diag] AT&V1\r\n[Fast diag] AT&V2\r\n");
    write_file(dir + "/NUBO.CFG",
               "Connect Rate\r\nLine Quality\r\nRetrains\r\n[VFast]\r\nSymbol Rate\r\n");
    return dir;
}

// --- Terminal mode beside the programs users would run instead ---

// The program's path when it is installed (searched on PATH, then in /usr/sbin), else "".
std::string find_program(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string path = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(path.c_str(), X_OK) == 0) return path;
        at = end + 1;
    }
    return "";
}

// True when process `pid` has the pty slave `pty` open.
bool holds(pid_t pid, const modemsim::Pty& pty) {
    struct stat want {};
    if (stat(pty.path.c_str(), &want) != 0) return false;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    bool found = false;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            struct stat st {};
            if (entry->d_name[0] != '.' && stat((dir + "/" + entry->d_name).c_str(), &st) == 0 &&
                S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev && st.st_dev == want.st_dev)
                found = true;
        }
        closedir(d);
    }
    return found;
}

// Waits up to `secs` until `pid` holds the pty (`open`) or no longer holds it.
bool wait_holds(pid_t pid, const modemsim::Pty& pty, bool open, double secs) {
    auto start = Clock::now();
    while (seconds_since(start) < secs) {
        if (holds(pid, pty) == open) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

int free_tcp_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(s);
    return taken;
}

// A serial program's run: the pattern from the modem's side to the console, timed from the
// first byte written to the last checked, and the program's CPU time.
struct PeerRun {
    double mb_s = 0;
    double ns_per_byte = 0;
    double server_ns_per_byte = 0;  // the serial server's CPU meanwhile
    bool intact = false;
};

// `ready`: what the program shows once it runs ("" for nothing); `device`: the pty whose
// opening by `opener` says that the line is up; `esc`: nubo, ended by Esc (else SIGTERM).
PeerRun peer_run(const std::string& program, const std::vector<std::string>& args,
                 const std::string& com1, modemsim::Pty& device, pid_t opener, size_t total) {
    modemsim::Pty console = open_pty();
    bool nubo = program.empty();
    Child c = start_program(program, args, com1, console.slave);
    if (nubo) read_for(console.master, 5.0, "exit.\n\n");
    if (!wait_holds(opener > 0 ? opener : c.pid, device, true, 5.0))
        std::printf("peer run: the line did not come up\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string pattern = text_pattern();
    double server_cpu = opener > 0 ? proc_stat(opener).cpu : 0;
    auto start = Clock::now();
    std::thread writer([&] { send_pattern(device.master, pattern, total); });
    Received r = receive_pattern(console.master, pattern, total);
    double secs = seconds_since(start);
    writer.join();
    if (opener > 0) server_cpu = proc_stat(opener).cpu - server_cpu;
    if (nubo) {
        char esc = 27;
        if (write(console.master, &esc, 1) != 1) std::perror("write");
    } else if (c.pid > 0) {
        kill(c.pid, SIGTERM);
    }
    // The program may still write at its end (picocom's "Terminating..."): read it off.
    std::thread drain([&] { read_for(console.master, 1.0); });
    finish(c);
    drain.join();
    modemsim::close_pty(console);
    // A serial server closes the device a moment after its client has gone.
    if (opener > 0) wait_holds(opener, device, false, 5.0);
    PeerRun p;
    p.mb_s = double(r.got) / secs / 1e6;
    p.ns_per_byte = cpu_seconds(c.usage) * 1e9 / double(total);
    p.intact = r.got == total && r.in_order;
    p.server_ns_per_byte = server_cpu * 1e9 / double(total);
    return p;
}

struct PeerFigures {
    std::vector<double> mb_s, ns, server_ns;
    bool intact = true;
    void add(const PeerRun& r) {
        mb_s.push_back(r.mb_s);
        ns.push_back(r.ns_per_byte);
        server_ns.push_back(r.server_ns_per_byte);
        intact = intact && r.intact;
    }
};

void print_peer(const char* what, const PeerFigures& f) {
    std::printf("  %-40s %5.1f MB/s, %5.1f ns/B CPU (medians; MB/s %.1f-%.1f)", what,
                median(f.mb_s), median(f.ns), percentile(f.mb_s, 0.0), percentile(f.mb_s, 1.0));
    if (median(f.server_ns) > 0) std::printf(", ser2net %.1f ns/B", median(f.server_ns));
    std::printf("%s\n", f.intact ? "" : ", DATA LOST OR REORDERED");
}

// Terminal mode behind a real ser2net against socat on the same server, and on a pty
// against picocom: rounds taken in turn.
void peer_benchmarks() {
    std::string ser2net = find_program("ser2net"), socat = find_program("socat");
    std::string picocom = find_program("picocom");
    if (ser2net.empty() || socat.empty())
        std::printf("behind ser2net: skipped (%s not installed)\n",
                    ser2net.empty() ? "ser2net" : "socat");
    if (picocom.empty()) std::printf("beside picocom: skipped (picocom not installed)\n");
    bool net = !ser2net.empty() && !socat.empty();
    if (!net && picocom.empty()) return;

    // ser2net of our own on two free loopback ports, each on a pty whose other side the
    // benchmark writes: raw TCP and telnet with RFC 2217.
    modemsim::Pty raw_dev = open_pty(), telnet_dev = open_pty(), pty_modem = open_pty();
    pid_t server = -1;
    std::string dir;
    int raw_port = 0, telnet_port = 0;
    if (net) {
        char tmpl[] = "/tmp/nubo-bench-ser2net-XXXXXX";
        dir = mkdtemp(tmpl);
        raw_port = free_tcp_port();
        telnet_port = free_tcp_port();
        std::string config = "connection: &raw\n  accepter: tcp,127.0.0.1," +
                             std::to_string(raw_port) + "\n  connector: serialdev," + raw_dev.path +
                             ",115200n81,local\n" +
                             "connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                             std::to_string(telnet_port) + "\n  connector: serialdev," +
                             telnet_dev.path + ",115200n81,local\n";
        write_file(dir + "/ser2net.yaml", config);
        server = fork();
        if (server == 0) {
            setpgid(0, 0);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            std::string cfg = dir + "/ser2net.yaml", pidfile = dir + "/ser2net.pid";
            execl(ser2net.c_str(), "ser2net", "-n", "-u", "-c", cfg.c_str(), "-P", pidfile.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        auto start = Clock::now();
        while (!(listening(raw_port) && listening(telnet_port)) && seconds_since(start) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!listening(raw_port) || !listening(telnet_port)) {
            std::printf("behind ser2net: skipped (ser2net did not start)\n");
            net = false;
        }
    }
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(raw_port);
    const std::string rfc2217 = "rfc2217://127.0.0.1:" + std::to_string(telnet_port);
    const std::string socat_to = "TCP:127.0.0.1:" + std::to_string(raw_port);
    const size_t net_total = size_t(32) << 20, pty_total = size_t(64) << 20;
    const std::vector<std::string> term = {"1", "0", "0", "TERM"};
    PeerFigures f_socat, f_tcp, f_rfc, f_pty, f_picocom;
    constexpr int kRounds = 7;
    for (int round = 0; round < kRounds; ++round) {
        if (net) {
            f_socat.add(
                peer_run(socat, {"-,raw,echo=0", socat_to}, "", raw_dev, server, net_total));
            f_tcp.add(peer_run("", term, tcp, raw_dev, server, net_total));
            f_rfc.add(peer_run("", term, rfc2217, telnet_dev, server, net_total));
        }
        if (!picocom.empty()) {
            f_pty.add(peer_run("", term, pty_modem.path, pty_modem, -1, pty_total));
            f_picocom.add(peer_run(picocom, {"-q", "-r", "-l", "-b", "115200", pty_modem.path}, "",
                                   pty_modem, -1, pty_total));
        }
        auto last = [](const PeerFigures& f) { return f.mb_s.empty() ? 0.0 : f.mb_s.back(); };
        std::printf(
            "  round %d, MB/s: socat %.1f, nubo tcp %.1f, nubo rfc2217 %.1f; on a pty "
            "nubo %.1f, picocom %.1f\n",
            round + 1, last(f_socat), last(f_tcp), last(f_rfc), last(f_pty), last(f_picocom));
    }
    if (net) {
        std::printf("terminal mode behind ser2net %d rounds of %zu MiB, line -> screen:\n", kRounds,
                    net_total >> 20);
        print_peer("socat -,raw,echo=0 TCP: on the raw port", f_socat);
        print_peer("nubo tcp:// on the raw port", f_tcp);
        print_peer("nubo rfc2217:// on the RFC 2217 port", f_rfc);
        std::printf(
            "  nubo against socat: tcp %.2f x the throughput at %.2f x the CPU per byte, "
            "rfc2217 %.2f x at %.2f x\n",
            median(f_tcp.mb_s) / median(f_socat.mb_s), median(f_tcp.ns) / median(f_socat.ns),
            median(f_rfc.mb_s) / median(f_socat.mb_s), median(f_rfc.ns) / median(f_socat.ns));
    }
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    if (!dir.empty()) {
        std::string cleanup = "rm -rf '" + dir + "'";
        if (std::system(cleanup.c_str()) != 0) std::perror("cleanup");
    }
    if (!picocom.empty()) {
        std::printf("terminal mode on a pty, %d rounds of %zu MiB, line -> screen:\n", kRounds,
                    pty_total >> 20);
        print_peer("picocom", f_picocom);
        print_peer("nubo", f_pty);
        std::printf("  nubo against picocom: %.2f x the throughput at %.2f x the CPU per byte\n",
                    median(f_pty.mb_s) / median(f_picocom.mb_s),
                    median(f_pty.ns) / median(f_picocom.ns));
    }
    modemsim::close_pty(raw_dev);
    modemsim::close_pty(telnet_dev);
    modemsim::close_pty(pty_modem);
}

// The simulated modem's own answer for a low-speed connection.
const std::string kLowSpeedAnswer = modemsim::Answers({}, "2400", {}, true).bytes_for("AT&V1");

// One low-speed run where the benchmark answers `delay_ms` after the command's CR.
// Returns {whole run, OK written -> exit} in seconds; prints nothing.
struct LogRun {
    double total = 0;
    // Stays 0 for a silent modem, where no answer is sent.
    double ok_to_exit = 0;
    // Processor time and memory are filled in by log_run(); net_log_run() leaves them 0.
    double cpu = 0;
    long rss_kb = 0;
    int status = -1;
};

LogRun log_run(const std::string& dir, const std::string& log, int delay_ms, bool silent) {
    modemsim::Pty modem = open_pty();
    // nubo alone on the port: its look for another holder goes through every process.
    close(modem.slave);
    modem.slave = -1;
    auto start = Clock::now();
    Child nubo = start_nubo({"1", "0", "0", log}, modem.path, -1, dir);
    std::string heard = read_for(modem.master, 5.0, "\r");
    LogRun r;
    Clock::time_point ok_at{};
    if (!silent && !heard.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ok_at = Clock::now();
        if (write(modem.master, kLowSpeedAnswer.data(), kLowSpeedAnswer.size()) < 0)
            std::perror("write");
    }
    finish(nubo);
    auto end = Clock::now();
    r.total = std::chrono::duration<double>(end - start).count();
    if (!silent) r.ok_to_exit = std::chrono::duration<double>(end - ok_at).count();
    r.cpu = cpu_seconds(nubo.usage);
    r.rss_kb = nubo.usage.ru_maxrss;
    r.status = WEXITSTATUS(nubo.status);
    modemsim::close_pty(modem);
    return r;
}

// The same low-speed run with the modem behind a serial server on loopback.
LogRun net_log_run(const std::string& dir, const std::string& log, const std::string& speed,
                   int delay_ms) {
    NetServer server = listen_loopback(true);
    auto start = Clock::now();
    Child nubo = start_nubo({"1", speed, "0", log}, server.address(), -1, dir);
    accept_client(server);
    std::string heard;
    // Line settings are answered while waiting for the command. `heard` receives decoded data
    // only, so a carriage return in it belongs to the command and not to the telnet exchange.
    while (heard.find('\r') == std::string::npos && seconds_since(start) < 5.0)
        if (!serve_once(server, heard, 20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    auto ok_at = Clock::now();
    send_data(server, kLowSpeedAnswer);
    std::string rest;
    // Serving goes on after the answer, so that com-port requests nubo makes before closing are
    // still answered.
    while (serve_once(server, rest, 2000)) {
    }
    close(server.conn);
    // Keeps close_server() from closing the same descriptor a second time.
    server.conn = -1;
    finish(nubo);
    auto end = Clock::now();
    LogRun r;
    r.total = std::chrono::duration<double>(end - start).count();
    r.ok_to_exit = std::chrono::duration<double>(end - ok_at).count();
    r.status = WEXITSTATUS(nubo.status);
    close_server(server);
    return r;
}

void network_log_benchmark() {
    std::string dir = make_workdir();
    // 18 ticks of the PC timer, 65536 / 1193182 s each: about 0.989 s that nubo has to wait in any
    // case.
    const double pause = 18 * 65536.0 / 1193182.0;
    std::vector<double> pty, net0, net2400;
    // The three kinds of run take turns, so a slow spell of the machine falls on all of them
    // rather than on one series.
    for (int i = 0; i < 15; ++i) {
        LogRun p = log_run(dir, dir + "/bench.log", 50, false);
        LogRun a = net_log_run(dir, dir + "/bench.log", "0", 50);
        LogRun b = net_log_run(dir, dir + "/bench.log", "2400", 50);
        if (p.status || a.status || b.status)
            std::printf("log run ended with status %d / %d / %d\n", p.status, a.status, b.status);
        // What is left in milliseconds once both fixed waits are gone: a run of 1.050 s gives 1050
        // - 988.7 - 50, about 11.3 ms.
        pty.push_back((p.total - pause - 0.050) * 1e3);
        net0.push_back((a.total - pause - 0.050) * 1e3);
        net2400.push_back((b.total - pause - 0.050) * 1e3);
    }
    std::printf(
        "log mode over RFC 2217 on loopback, whole low-speed run beyond its pause and the "
        "modem's 50 ms: speed 0 median %.1f ms (max %.1f), speed 2400 median %.1f ms "
        "(max %.1f); on the pty %.1f ms: %+.1f ms / %+.1f ms\n",
        median(net0), percentile(net0, 1.0), median(net2400), percentile(net2400, 1.0), median(pty),
        median(net0) - median(pty), median(net2400) - median(pty));
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) std::perror("cleanup");
}

// Processes that only sit there, as on a machine full of idle daemons and shells: `count`
// of them, each with `fds` descriptors open (/dev/null, nothing of the benchmark's).
std::vector<pid_t> start_idle_processes(int count, int fds) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close_range(0, ~0U, 0);
            for (int fd = 0; fd < fds; ++fd) open("/dev/null", O_RDONLY);
            for (;;) pause();
        }
        if (pid < 0) {
            std::perror("nubo_bench: fork");
            break;
        }
        pids.push_back(pid);
    }
    // Until the last one has its descriptors.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", pids.empty() ? 0 : pids.back(), fds - 1);
    for (int i = 0; i < 500 && !pids.empty() && access(path, F_OK) != 0; ++i) usleep(2000);
    return pids;
}

void end_processes(std::vector<pid_t>& pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    pids.clear();
}

int processes_on_machine() {
    int count = 0;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc))
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++count;
        closedir(proc);
    }
    return count;
}

// Terminal mode from Esc to the exit, nubo alone on the port after half a second idle, as
// when a user has read the screen. Esc Esc, so that the first is decoded at once (a lone
// Esc waits 50 ms for the rest of a sequence).
double terminal_exit_run() {
    modemsim::Pty modem = open_pty();
    close(modem.slave);
    modem.slave = -1;
    modemsim::Pty console = open_pty();
    Child nubo = start_nubo({"1", "0", "0", "TERM"}, modem.path, console.slave);
    read_for(console.master, 2.0, "exit.\n\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto esc = Clock::now();
    if (write(console.master, "\x1b\x1b", 2) != 2) std::perror("write");
    finish(nubo);
    double secs = seconds_since(esc);
    if (WEXITSTATUS(nubo.status) != 0)
        std::printf("terminal mode ended with status %d\n", WEXITSTATUS(nubo.status));
    modemsim::close_pty(modem);
    modemsim::close_pty(console);
    return secs;
}

void log_benchmarks() {
    std::string dir = make_workdir();

    // "OK" to exit, report written and synced to a local disk, and terminal mode's exit:
    // rounds taken in turn on the machine as it is and with 2000 idle processes more.
    constexpr int kIdle = 2000, kIdleFds = 15;
    std::vector<double> ok_to_exit, ok_to_exit_null, overhead, ok_busy, esc_quiet, esc_busy;
    long rss = 0;
    const double pause = 18 * 65536.0 / 1193182.0;
    int before = processes_on_machine();
    for (int i = 0; i < 15; ++i) {
        LogRun r = log_run(dir, dir + "/bench.log", 50, false);
        if (r.status != 0) std::printf("log run ended with status %d\n", r.status);
        ok_to_exit.push_back(r.ok_to_exit * 1e3);
        overhead.push_back((r.total - pause - 0.050) * 1e3);
        rss = std::max(rss, r.rss_kb);
        LogRun n = log_run(dir, "/dev/null", 50, false);
        ok_to_exit_null.push_back(n.ok_to_exit * 1e3);
        esc_quiet.push_back(terminal_exit_run() * 1e3);

        std::vector<pid_t> idle = start_idle_processes(kIdle, kIdleFds);
        LogRun b = log_run(dir, dir + "/bench.log", 50, false);
        if (b.status != 0) std::printf("log run ended with status %d\n", b.status);
        ok_busy.push_back(b.ok_to_exit * 1e3);
        esc_busy.push_back(terminal_exit_run() * 1e3);
        end_processes(idle);
    }
    std::printf("machine: %d processes before the idle ones were started\n", before);
    std::printf("log mode, final OK to exit with the report synced: median %.2f ms, max %.2f ms\n",
                median(ok_to_exit), percentile(ok_to_exit, 1.0));
    std::printf(
        "log mode, final OK to exit with the report synced, %d idle processes of %d "
        "descriptors more: median %.2f ms, max %.2f ms (%+.2f ms)\n",
        kIdle, kIdleFds, median(ok_busy), percentile(ok_busy, 1.0),
        median(ok_busy) - median(ok_to_exit));
    std::printf("log mode, final OK to exit, log on /dev/null (acting on OK): median %.2f ms\n",
                median(ok_to_exit_null));
    std::printf(
        "terminal mode, Esc to exit: median %.2f ms, max %.2f ms; with the idle processes "
        "median %.2f ms, max %.2f ms (%+.2f ms)\n",
        median(esc_quiet), percentile(esc_quiet, 1.0), median(esc_busy), percentile(esc_busy, 1.0),
        median(esc_busy) - median(esc_quiet));
    std::printf(
        "log mode, whole low-speed run beyond its 18-tick pause and the modem's 50 ms: "
        "median %.1f ms, max %.1f ms\n",
        median(overhead), percentile(overhead, 1.0));
    std::printf("log mode: peak resident %ld kB\n", rss);

    // A silent modem: the whole 545-tick wait.
    LogRun s = log_run(dir, dir + "/bench.log", 0, true);
    std::printf("log mode, silent modem: status %d after %.1f s, %.3f s CPU in all\n", s.status,
                s.total, s.cpu);
    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) std::perror("cleanup");
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also in a pipe
    cpu_set_t usable;
    CPU_ZERO(&usable);
    int allowed = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : -1;
    std::printf("nubo benchmark: %ld cores online, %d usable by this run\n",
                sysconf(_SC_NPROCESSORS_ONLN), allowed);
    bool term = true, log = true, net = true, peers = true;
    if (argc > 1 && std::strcmp(argv[1], "terminal") == 0) log = net = peers = false;
    if (argc > 1 && std::strcmp(argv[1], "log") == 0) term = net = peers = false;
    if (argc > 1 && std::strcmp(argv[1], "network") == 0) term = log = peers = false;
    if (argc > 1 && std::strcmp(argv[1], "peers") == 0) term = log = net = false;
    if (term) terminal_benchmarks();
    if (log) log_benchmarks();
    if (net) {
        network_log_benchmark();
        network_terminal_benchmark();
    }
    if (peers) peer_benchmarks();
    return 0;
}
