// SPDX-License-Identifier: MIT
// nubo-modemsim: a simulated dial-up modem on a pseudo-terminal.
//
// It opens a pseudo-terminal, prints the slave's path and then plays a modem in command mode
// on the master side: every byte received is echoed, a command line is collected up to the
// carriage return, and after a response delay the answer that the script or the built-in
// table gives for that command is sent. The end-to-end tests, the benchmark and the demo point
// nubo at the slave path.
//
// Everything runs in one thread around poll(): the process sleeps until input arrives, the
// next piece of an answer is due, the line can take queued output again, or a signal comes
// in through a self-pipe.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr const char* kProg = "nubo-modemsim";

// A real modem's command buffer is far smaller; this only keeps a stream without carriage
// returns from growing the line without bound. Bytes past it are echoed but not stored.
constexpr size_t kMaxCommandLine = 4096;

constexpr int kMaxMillis = 3'600'000;
constexpr int kMaxChunk = 1 << 20;

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

const char* const kUsage =
    "usage: nubo-modemsim [options]\n"
    "\n"
    "Opens a pseudo-terminal, prints the slave's path on the first line of standard output\n"
    "and answers on it like a modem in command mode, until SIGTERM or SIGINT.\n"
    "\n"
    "  --link FILE        also write the slave's path to FILE (atomically, by rename)\n"
    "  --script FILE      answers per command (repeatable; later entries override earlier)\n"
    "  --delay MS         response delay after the carriage return (default 100, 0 = at once)\n"
    "  --rate N           connect rate in the link-diagnostics answer (default 28800)\n"
    "  --no-echo          start with echo off (as after ATE0)\n"
    "  --no-final-crlf    leave the final CR LF off every framed answer\n"
    "  --chunk N          send every answer in pieces of N bytes\n"
    "  --gap MS           pause between those pieces (default 0)\n"
    "  --silent CMD       never answer CMD (repeatable)\n"
    "  --capture FILE     append every byte received from the line to FILE\n"
    "  --verbose          log commands and answers to standard error\n"
    "  --help             print this text\n"
    "\n"
    "Script format ('#' at the start of a line is a comment):\n"
    "  [AT&V1] delay=MS chunk=N gap=MS nocrlf silent raw\n"
    "  body line 1\n"
    "  OK\n"
    "A framed body of lines L1..Ln is sent as CR LF L1 CR LF ... Ln CR LF. A raw body is the\n"
    "concatenation of its lines with the escapes \\r \\n \\t \\\\ \\xHH. \"[]\" is the empty\n"
    "command line. Without an entry: AT&V1 and AT&V2 give diagnostics, any other line that\n"
    "begins with AT gives OK, anything else gives no answer.\n";

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Commands are compared without regard to case and surrounding blanks; this is the one form
// in which they are stored and looked up.
std::string command_key(std::string_view s) {
    std::string key(trim_blanks(s));
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

std::optional<int> parse_int(std::string_view s, int min, int max) {
    int value = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, value);
    if (s.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the bytes that a raw body line stands for. Returns an error text, empty on success.
std::string unescape_into(std::string_view line, std::string& out) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            out.push_back(line[i]);
            continue;
        }
        if (++i == line.size()) return "backslash at the end of the line";
        switch (line[i]) {
            case 'r':
                out.push_back('\r');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case 'x': {
                int hi = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
                int lo = i + 2 < line.size() ? hex_digit(line[i + 2]) : -1;
                if (hi < 0 || lo < 0) return "\\x needs two hex digits";
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                return std::string("unknown escape \\") + line[i];
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Answers

struct Entry {
    std::vector<std::string> lines;  // framed body
    std::string raw_bytes;           // raw body, escapes resolved
    bool raw = false;
    bool nocrlf = false;
    bool silent = false;
    std::optional<int> delay_ms;
    std::optional<int> chunk;
    std::optional<int> gap_ms;
};

using Script = std::map<std::string, Entry>;

std::string frame(const Entry& entry, bool final_crlf) {
    if (entry.raw) return entry.raw_bytes;
    std::string bytes;
    if (entry.lines.empty()) return bytes;
    bytes = "\r\n";
    for (size_t i = 0; i < entry.lines.size(); ++i) {
        bytes += entry.lines[i];
        if (i + 1 < entry.lines.size() || (final_crlf && !entry.nocrlf)) bytes += "\r\n";
    }
    return bytes;
}

// One line of a two-column diagnostics answer. Each value is followed by at least two blanks,
// which is what ends a value when the answer is read back.
std::string diag_row(std::string_view label1, std::string_view value1, std::string_view label2,
                     std::string_view value2) {
    auto padded = [](std::string_view s, size_t width) {
        std::string out(s);
        out.append(std::max(width > s.size() ? width - s.size() : 0, size_t{2}), ' ');
        return out;
    };
    return padded(label1, 24) + padded(value1, 19) + padded(label2, 22) + std::string(value2);
}

Script builtin_answers(const std::string& rate) {
    Script table;
    // Apart from the connect rate, nothing in this answer may contain one of the high-speed
    // rates, or a low --rate would still read as a high-speed connection.
    table["AT&V1"].lines = {
        "LINK DIAGNOSTICS",
        diag_row("Connect Rate (Tx/Rx)", rate + "/" + rate, "Modulation", "V.34"),
        diag_row("Line Quality", "044", "Receive Level", "-19 dBm"),
        diag_row("Retrains Requested", "0", "Retrains Granted", "0"),
        diag_row("Error Correction", "LAPM", "Data Compression", "V.42bis"),
        diag_row("Characters Sent", "10423", "Characters Received", "88211"),
        diag_row("Blocks Resent", "2", "Call Duration", "00:14:07"),
        diag_row("Flow Control", "RTS/CTS", "Termination Reason", "Local hangup"),
        "OK",
    };
    table["AT&V2"].lines = {
        "LINE DIAGNOSTICS",
        diag_row("Symbol Rate", "3429", "Carrier Frequency", "1959 Hz"),
        diag_row("Transmit Power", "-11 dBm", "Round Trip Delay", "12 ms"),
        diag_row("Signal to Noise", "36.2 dB", "Nonlinear Distortion", "None"),
        diag_row("Precoding", "On", "Shaping", "On"),
        diag_row("Near Echo Loss", "22 dB", "Far Echo Loss", "38 dB"),
        "OK",
    };
    return table;
}

// ---------------------------------------------------------------------------------------------
// Script files

std::string parse_header(std::string_view line, std::string& key, Entry& entry) {
    size_t close = line.find(']');
    if (close == std::string_view::npos) return "entry header without ']'";
    key = command_key(line.substr(1, close - 1));

    std::string_view rest = line.substr(close + 1);
    while (true) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end);
        if (word.front() == '#') break;  // a comment after the options

        size_t eq = word.find('=');
        std::string_view name = word.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? "" : word.substr(eq + 1);
        bool has_value = eq != std::string_view::npos;
        if (!has_value && name == "nocrlf") {
            entry.nocrlf = true;
        } else if (!has_value && name == "silent") {
            entry.silent = true;
        } else if (!has_value && name == "raw") {
            entry.raw = true;
        } else if (has_value && (name == "delay" || name == "gap" || name == "chunk")) {
            bool chunk = name == "chunk";
            auto number = parse_int(value, chunk ? 1 : 0, chunk ? kMaxChunk : kMaxMillis);
            if (!number) return "bad value in '" + std::string(word) + "'";
            (name == "delay" ? entry.delay_ms : chunk ? entry.chunk : entry.gap_ms) = number;
        } else {
            return "unknown option '" + std::string(word) + "'";
        }
    }
    return {};
}

// Reads one script file into `script`; a later entry for the same command replaces the
// earlier one. Returns an error text naming the file and line, empty on success.
std::string load_script(const std::string& path, Script& script) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return path + ": " + std::strerror(errno);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) return path + ": read error";

    std::string key;
    Entry entry;
    bool in_entry = false;
    auto finish = [&] {
        if (!in_entry) return;
        // Empty lines before the next header only space the file out.
        while (!entry.lines.empty() && entry.lines.back().empty()) entry.lines.pop_back();
        script[key] = std::move(entry);
        entry = Entry{};
    };

    int line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string error;
        if (!line.empty() && line.front() == '#') continue;
        if (!line.empty() && line.front() == '[') {
            finish();
            in_entry = true;
            error = parse_header(line, key, entry);
        } else if (in_entry && entry.raw) {
            error = unescape_into(line, entry.raw_bytes);
        } else if (in_entry) {
            entry.lines.emplace_back(line);
        } else if (!trim_blanks(line).empty()) {
            error = "text before the first [command] header";
        }
        if (!error.empty()) return path + ":" + std::to_string(line_no) + ": " + error;
    }
    finish();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Command line

struct Options {
    std::string link_path;
    std::string capture_path;
    std::vector<std::string> scripts;
    std::set<std::string> silent;  // command keys
    std::string rate = "28800";
    int delay_ms = 100;
    int chunk = 0;  // 0: an answer goes out in one piece
    int gap_ms = 0;
    bool echo = true;
    bool final_crlf = true;
    bool verbose = false;
    bool help = false;
};

// Returns an error text, empty on success.
std::string parse_options(int argc, char** argv, Options& opts) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }

        auto flag = [&](bool& target, bool value) {
            if (inline_value) return false;
            target = value;
            return true;
        };
        if (name == "--help") {
            if (!flag(opts.help, true)) return "--help takes no value";
            continue;
        }
        if (name == "--no-echo") {
            if (!flag(opts.echo, false)) return "--no-echo takes no value";
            continue;
        }
        if (name == "--no-final-crlf") {
            if (!flag(opts.final_crlf, false)) return "--no-final-crlf takes no value";
            continue;
        }
        if (name == "--verbose") {
            if (!flag(opts.verbose, true)) return "--verbose takes no value";
            continue;
        }

        static const std::set<std::string_view> with_value = {
            "--link", "--script", "--delay", "--rate", "--chunk", "--gap", "--silent", "--capture"};
        if (!with_value.count(name)) return "unknown option '" + std::string(arg) + "'";
        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return std::string(name) + " needs a value";
        }
        auto bad = [&] {
            return "bad value '" + std::string(value) + "' for " + std::string(name);
        };

        if (name == "--link" || name == "--capture" || name == "--script") {
            if (value.empty()) return bad();
            if (name == "--link") opts.link_path = value;
            if (name == "--capture") opts.capture_path = value;
            if (name == "--script") opts.scripts.emplace_back(value);
        } else if (name == "--silent") {
            opts.silent.insert(command_key(value));
        } else if (name == "--rate") {
            if (value.empty() || value.size() > 9 ||
                value.find_first_not_of("0123456789") != std::string_view::npos) {
                return bad();
            }
            opts.rate = value;
        } else {
            bool chunk = name == "--chunk";
            auto number = parse_int(value, chunk ? 1 : 0, chunk ? kMaxChunk : kMaxMillis);
            if (!number) return bad();
            (name == "--delay" ? opts.delay_ms : chunk ? opts.chunk : opts.gap_ms) = *number;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Signals: the handler only writes to a pipe that the main loop polls.

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int) {
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;  // a full pipe already holds a wake-up
    errno = saved;
}

bool set_flags(int fd) {
    int fl = fcntl(fd, F_GETFL);
    int fdfl = fcntl(fd, F_GETFD);
    return fl >= 0 && fdfl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
}

std::string install_signals() {
    if (pipe(signal_pipe) != 0) return std::string("pipe: ") + std::strerror(errno);
    if (!set_flags(signal_pipe[0]) || !set_flags(signal_pipe[1])) {
        return std::string("fcntl: ") + std::strerror(errno);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
        return std::string("sigaction: ") + std::strerror(errno);
    }
    // A reader of standard output that went away must not end the simulation.
    signal(SIGPIPE, SIG_IGN);
    return {};
}

// ---------------------------------------------------------------------------------------------
// The pseudo-terminal

struct Pty {
    int master = -1;
    int slave = -1;  // held open for the whole run, never read
    std::string path;
};

std::string open_pty(Pty& pty) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty.master < 0) return std::string("posix_openpt: ") + std::strerror(errno);
    if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        return std::string("grantpt/unlockpt: ") + std::strerror(errno);
    }
    const char* name = ptsname(pty.master);
    if (!name) return std::string("ptsname: ") + std::strerror(errno);
    pty.path = name;
    if (!set_flags(pty.master)) return std::string("fcntl: ") + std::strerror(errno);

    // Holding a slave descriptor ourselves means the line never hangs up between two
    // programs that open and close it; it also keeps the raw settings below in place.
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0) return pty.path + ": " + std::strerror(errno);
    termios tio{};
    if (tcgetattr(pty.slave, &tio) != 0) return pty.path + ": " + std::strerror(errno);
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (tcsetattr(pty.slave, TCSANOW, &tio) != 0) return pty.path + ": " + std::strerror(errno);
    return {};
}

std::string write_link(const std::string& link, const std::string& slave_path) {
    std::string tmp = link + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return tmp + ": " + std::strerror(errno);
    std::string text = slave_path + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), link.c_str()) != 0) {
        std::string error = link + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return error;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The modem

class Modem {
  public:
    Modem(const Options& opts, Script script, int master, int capture)
        : opts_(opts),
          script_(std::move(script)),
          builtin_(builtin_answers(opts.rate)),
          master_(master),
          capture_(capture),
          echo_(opts.echo),
          start_(Clock::now()) {
        ok_.lines = {"OK"};
    }

    // Runs until SIGTERM/SIGINT (returns 0) or a failure of the line (returns non-zero).
    int run();

  private:
    // One answer on its way out: it is released into the output queue in pieces.
    struct Job {
        Clock::time_point next;  // when the next piece is due
        std::string bytes;
        size_t released = 0;
        size_t chunk = 0;  // 0: all at once
        Millis gap{0};
    };

    bool read_input(bool process);
    bool record(const char* data, size_t n);
    void receive(const char* data, size_t n);
    void command(std::string_view line);
    const Entry* lookup(const std::string& key) const;
    void release_due(Clock::time_point now);
    bool write_output();
    void drain();
    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    const Options& opts_;
    const Script script_;
    const Script builtin_;
    Entry ok_;
    int master_;
    int capture_;
    bool echo_;
    Clock::time_point start_;
    std::string line_;
    std::deque<Job> jobs_;
    std::string out_;
    size_t out_sent_ = 0;
};

void Modem::log(const char* fmt, ...) {
    if (!opts_.verbose) return;
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
    std::fprintf(stderr, "%s: %10.3f ms  ", kProg, static_cast<double>(since.count()) / 1000.0);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
}

const Entry* Modem::lookup(const std::string& key) const {
    if (auto it = script_.find(key); it != script_.end()) return &it->second;
    if (auto it = builtin_.find(key); it != builtin_.end()) return &it->second;
    if (key.starts_with("AT")) return &ok_;
    return nullptr;
}

void Modem::command(std::string_view line) {
    std::string key = command_key(line);

    // The echo setting follows the command whatever answer a script gives for it.
    if (key == "ATE0" || key == "ATE") echo_ = false;
    if (key == "ATE1" || key == "ATZ") echo_ = true;

    const Entry* entry = lookup(key);
    if (opts_.silent.count(key) || (entry && entry->silent)) {
        log("command \"%s\": silent", key.c_str());
        return;
    }
    std::string bytes = entry ? frame(*entry, opts_.final_crlf) : std::string();
    if (bytes.empty()) {
        log("command \"%s\": no answer", key.c_str());
        return;
    }

    Job job;
    int delay = entry->delay_ms.value_or(opts_.delay_ms);
    job.next = Clock::now() + Millis(delay);
    job.bytes = std::move(bytes);
    job.chunk = static_cast<size_t>(entry->chunk.value_or(opts_.chunk));
    job.gap = Millis(entry->gap_ms.value_or(opts_.gap_ms));
    log("command \"%s\": %zu bytes after %d ms%s", key.c_str(), job.bytes.size(), delay,
        jobs_.empty() ? "" : " (behind an earlier answer)");
    jobs_.push_back(std::move(job));
    // With no delay the answer goes out right behind the echo of the carriage return, before
    // the echo of anything that followed it.
    release_due(Clock::now());
}

void Modem::receive(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (echo_) out_.push_back(c);
        if (c == '\r') {
            command(line_);
            line_.clear();
        } else if (c == '\b') {
            if (!line_.empty()) line_.pop_back();
        } else if (c != '\n' && line_.size() < kMaxCommandLine) {
            line_.push_back(c);
        }
    }
}

// Answers go out in the order their commands came in; an answer waits for the one in front of
// it even when its own delay has passed.
void Modem::release_due(Clock::time_point now) {
    while (!jobs_.empty() && jobs_.front().next <= now) {
        Job& job = jobs_.front();
        size_t left = job.bytes.size() - job.released;
        size_t n = job.chunk ? std::min(job.chunk, left) : left;
        out_.append(job.bytes, job.released, n);
        job.released += n;
        if (job.released < job.bytes.size()) {
            job.next = now + job.gap;
            continue;
        }
        jobs_.pop_front();
        if (!jobs_.empty()) jobs_.front().next = std::max(jobs_.front().next, now);
    }
}

// Writes what the line takes now; the rest stays queued until poll() reports POLLOUT.
bool Modem::write_output() {
    while (out_sent_ < out_.size()) {
        ssize_t n = write(master_, out_.data() + out_sent_, out_.size() - out_sent_);
        if (n > 0) {
            out_sent_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            std::fprintf(stderr, "%s: write to the line: %s\n", kProg, std::strerror(errno));
            return false;
        }
    }
    if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
    } else if (out_sent_ > 65536) {
        out_.erase(0, out_sent_);
        out_sent_ = 0;
    }
    return true;
}

bool Modem::record(const char* data, size_t n) {
    while (capture_ >= 0 && n > 0) {
        ssize_t w = write(capture_, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::fprintf(stderr, "%s: capture file: %s\n", kProg, std::strerror(errno));
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads what the line holds now. Returns false when the line has failed.
bool Modem::read_input(bool process) {
    char buf[4096];
    // Bounded, so that a steady stream of input cannot hold queued output back.
    for (int round = 0; round < 16; ++round) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
            if (!record(buf, static_cast<size_t>(n))) return false;
            if (process) receive(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // With our own slave descriptor open the master never sees a hang-up; if it does
        // anyway, polling it again would only spin.
        std::fprintf(stderr, "%s: read from the line: %s\n", kProg,
                     n == 0 ? "end of file" : std::strerror(errno));
        return false;
    }
    return true;
}

// Bytes that a writer has just handed to the slave can take a moment to become readable on
// the master, so the capture is completed by reading until the line has been quiet for a
// short while (bounded, for a writer that never stops).
void Modem::drain() {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (read_input(false)) {
        auto now = Clock::now();
        if (now >= deadline) break;
        pollfd pfd{master_, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) break;
    }
}

int Modem::run() {
    while (true) {
        auto now = Clock::now();
        release_due(now);
        if (!write_output()) return kExitFailure;

        int timeout = -1;
        if (!jobs_.empty()) {
            auto wait = std::chrono::ceil<Millis>(jobs_.front().next - now).count();
            timeout = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, kMaxMillis));
        }
        short events = POLLIN;
        if (out_sent_ < out_.size()) events |= POLLOUT;
        pollfd pfds[2] = {{master_, events, 0}, {signal_pipe[0], POLLIN, 0}};
        int ready = poll(pfds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: poll: %s\n", kProg, std::strerror(errno));
            return kExitFailure;
        }
        if (pfds[1].revents) {
            log("signal: draining the line and ending");
            drain();
            return 0;
        }
        if (pfds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            if (!read_input(true)) return kExitFailure;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    std::string error = parse_options(argc, argv, opts);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s (try --help)\n", kProg, error.c_str());
        return kExitUsage;
    }
    if (opts.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    Script script;
    for (const std::string& path : opts.scripts) {
        error = load_script(path, script);
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", kProg, error.c_str());
            return kExitUsage;
        }
    }

    error = install_signals();
    Pty pty;
    if (error.empty()) error = open_pty(pty);
    int capture = -1;
    if (error.empty() && !opts.capture_path.empty()) {
        capture = open(opts.capture_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (capture < 0) error = opts.capture_path + ": " + std::strerror(errno);
    }
    // The link file is in place before the path is printed, so that a reader of either one
    // can go on at once.
    if (error.empty() && !opts.link_path.empty()) error = write_link(opts.link_path, pty.path);
    if (error.empty()) {
        std::printf("%s\n", pty.path.c_str());
        std::fflush(stdout);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProg, error.c_str());
        return kExitFailure;
    }

    int status = Modem(opts, std::move(script), pty.master, capture).run();

    if (capture >= 0) close(capture);
    close(pty.slave);
    close(pty.master);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    return status;
}
