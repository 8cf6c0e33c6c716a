// SPDX-License-Identifier: MIT
// nubo-modemsim: a simulated dial-up modem on a pseudo-terminal.
//
// It opens a pseudo-terminal, prints the slave's path and then plays a modem in command mode
// on the master side (modem.h) with the answers of its scripts and its built-in table
// (answers.h). The end-to-end tests, the benchmark and the demo point nubo at the slave path;
// --print-answer shows what it would send for a command without opening anything.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answers.h"
#include "modem.h"
#include "pty.h"
#include "script.h"

namespace {

using namespace modemsim;

// Parses the command line into one Options, loads the scripts into a single table and builds the
// Answers from it; then it either prints one answer and ends, or sets up the signal pipe, the
// pseudo-terminal, the capture and the link file, in that order, and hands control to Modem::run.
// Parsing and set-up report failure as an error text, empty on success, which main prints: bad
// options or scripts end with status 2, failed set-up with kExitFailure. `signal_pipe` is the
// state shared with the signal handler.
constexpr int kExitUsage = 2;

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
    "  --print-answer CMD write the bytes that would answer CMD to standard output, given\n"
    "                     the other options, and end (no pseudo-terminal is opened)\n"
    "  --help             print this text\n"
    "  --version          print the version\n"
    "\n"
    "Script format ('#' at the start of a line is a comment):\n"
    "  [AT&V1] delay=MS chunk=N gap=MS nocrlf silent raw\n"
    "  body line 1\n"
    "  OK\n"
    "A framed body of lines L1..Ln is sent as CR LF L1 CR LF ... Ln CR LF. A raw body is the\n"
    "concatenation of its lines with the escapes \\r \\n \\t \\\\ \\xHH. \"[]\" is the empty\n"
    "command line. Without an entry: AT&V1 and AT&V2 give diagnostics, any other line that\n"
    "begins with AT gives OK, anything else gives no answer.\n";

// Filled by parse_options; what is set here holds for options not given. An empty `link_path` or
// `capture_path` means no such file is wanted, which is why parsing refuses an empty value for
// them.
struct Options {
    LineSettings line;
    std::string link_path;
    std::string capture_path;
    std::vector<std::string> scripts;
    std::set<std::string> silent;  // command keys
    std::string rate = "28800";
    bool final_crlf = true;
    std::optional<std::string> print_answer;  // the command line to print the answer for
    bool help = false;
    bool version = false;
};

// Returns an error text, empty on success.
std::string parse_options(int argc, char** argv, Options& opts) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string_view> inline_value;
        // Split at the first '=' only: "--link=a=b" gives the name "--link" and the value "a=b".
        if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }

        // `target` refers into `opts` and `value` is what the flag stores there, so the --no-...
        // flags can share the table by storing false.
        struct Flag {
            std::string_view name;
            bool& target;
            bool value;
        };
        const Flag flags[] = {{"--help", opts.help, true},
                              {"--version", opts.version, true},
                              {"--no-echo", opts.line.echo, false},
                              {"--no-final-crlf", opts.final_crlf, false},
                              {"--verbose", opts.line.verbose, true}};
        auto flag = std::find_if(std::begin(flags), std::end(flags),
                                 [&](const Flag& f) { return f.name == name; });
        if (flag != std::end(flags)) {
            if (inline_value) return std::string(name) + " takes no value";
            flag->target = flag->value;
            continue;
        }

        static const std::set<std::string_view> with_value = {
            "--link", "--script", "--delay",   "--rate",        "--chunk",
            "--gap",  "--silent", "--capture", "--print-answer"};
        // Tested before a value is looked for, so an unknown option at the end of the line is
        // reported as unknown, not as lacking a value.
        if (!with_value.count(name)) return "unknown option '" + std::string(arg) + "'";
        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like, and the increment keeps the loop
            // from reading it again as an option: "--link --verbose" names a file "--verbose".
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
            // Stored through command_key, as Modem::command does with each line it receives, so
            // that both sides compare in the same form.
            opts.silent.insert(command_key(value));
        } else if (name == "--print-answer") {
            // Optional rather than an empty string, since the empty command line is itself a
            // command one can ask about.
            opts.print_answer = std::string(value);
        } else if (name == "--rate") {
            // One to nine digits, kept as text because the rate is only pasted into the
            // diagnostics: "33600" appears as "33600/33600".
            if (value.empty() || value.size() > 9 ||
                value.find_first_not_of("0123456789") != std::string_view::npos) {
                return bad();
            }
            opts.rate = value;
        } else {
            // Only --delay, --gap and --chunk are left here. A chunk must be at least 1, since
            // Modem::release_due takes 0 to mean the whole answer at once; the two times may be 0.
            bool chunk = name == "--chunk";
            auto number = parse_int(value, chunk ? 1 : 0, chunk ? kMaxChunk : kMaxMillis);
            if (!number) return bad();
            int& target = name == "--delay" ? opts.line.delay_ms
                          : chunk           ? opts.line.chunk
                                            : opts.line.gap_ms;
            target = *number;
        }
    }
    return {};
}

// ORs the new flags into those already set, so none are lost. On failure errno is still that of
// the failing call, and the callers build their message from it.
bool set_nonblocking_cloexec(int fd) {
    int fl = fcntl(fd, F_GETFL);
    int fdfl = fcntl(fd, F_GETFD);
    return fl >= 0 && fdfl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) == 0;
}

// Signals: the handler only writes to a pipe that the engine polls.
int signal_pipe[2] = {-1, -1};

// Restores errno because the signal may land between a failed call and the code that reads its
// errno. The value of the byte does not matter: Modem::run only looks at whether the pipe is
// readable.
extern "C" void on_signal(int) {
    int saved = errno;
    char byte = 1;
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;  // a full pipe already holds a wake-up
    errno = saved;
}

// The pipe exists before the handlers are installed, so on_signal has a descriptor to write to
// from the start. A signal that comes during the rest of set-up is kept as a byte in the pipe
// until Modem::run polls it. Both ends are non-blocking, so a full pipe cannot block the handler.
std::string install_signals() {
    if (pipe(signal_pipe) != 0) return std::string("pipe: ") + std::strerror(errno);
    if (!set_nonblocking_cloexec(signal_pipe[0]) || !set_nonblocking_cloexec(signal_pipe[1])) {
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

// Writes a temporary file next to the target, for example "line.tmp.42" for "line" in process 42,
// and renames it over the target, so a reader finds either the old file or the complete new one.
// Being in the same directory keeps the rename within one file system.
std::string write_link(const std::string& link, const std::string& slave_path) {
    std::string tmp = link + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return tmp + ": " + std::strerror(errno);
    std::string text = slave_path + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that it runs even after a failed write; its own result
    // counts because some write errors only show up there.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), link.c_str()) != 0) {
        std::string error = link + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return error;
    }
    return {};
}

// A silent or unanswered command yields no bytes, which prints nothing and still counts as
// success. The flush is part of the test because a write error may only appear when the buffer is
// emptied.
int print_answer(const Answers& answers, const std::string& command) {
    std::string bytes = answers.bytes_for(command_key(command));
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: standard output: %s\n", kProg, std::strerror(errno));
        return kExitFailure;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    std::string error = parse_options(argc, argv, opts);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s (try --help)\n", kProg, error.c_str());
        return kExitUsage;
    }
    // The whole line has been parsed by now, so a bad option wins over --help, and --help over
    // --version.
    if (opts.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (opts.version) {
        std::fputs("nubo-modemsim 2.1\n", stdout);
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
    const Answers answers(std::move(script), opts.rate, std::move(opts.silent), opts.final_crlf);
    if (opts.print_answer) return print_answer(answers, *opts.print_answer);

    // From here on each step runs only while `error` is empty, so the first failure skips the
    // later ones and is the one printed below.
    error = install_signals();
    Pty pty;
    if (error.empty()) error = open_pty(pty);
    // Modem::read_input reads until EAGAIN; on a blocking master that read would wait and hold
    // back answers that are due.
    if (error.empty() && !set_nonblocking_cloexec(pty.master)) {
        error = std::string("fcntl: ") + std::strerror(errno);
    }
    // Left at -1 without --capture, which Modem::record takes as nothing to write.
    int capture = -1;
    if (error.empty() && !opts.capture_path.empty()) {
        capture = open(opts.capture_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (capture < 0) error = opts.capture_path + ": " + std::strerror(errno);
    }
    // The link file is in place before the path is printed, so that a reader of either one
    // can go on at once.
    if (error.empty() && !opts.link_path.empty()) error = write_link(opts.link_path, pty.path);
    if (error.empty()) {
        // Flushed by hand, since standard output is fully buffered when it is a pipe and a waiting
        // reader would not get the path.
        std::printf("%s\n", pty.path.c_str());
        std::fflush(stdout);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProg, error.c_str());
        return kExitFailure;
    }

    // Returns 0 after a signal, once the line is drained, or kExitFailure when the line or the
    // capture fails.
    int status = Modem(opts.line, answers, pty.master, capture).run(signal_pipe[0]);

    // Closed only now, because the draining inside run still appends to the capture.
    if (capture >= 0) close(capture);
    close_pty(pty);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    return status;
}
