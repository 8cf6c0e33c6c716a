// SPDX-License-Identifier: MIT
#include "logs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "ahead.h"
#include "compressed.h"
#include "output.h"

namespace nubolog {

namespace {

using nubo::logread::LogReader;
using nubo::logread::Problem;
using nubo::logread::Report;

// Large reads: fewer system calls, and most reports lie whole inside one block.
constexpr size_t kBlock = 1 << 20;
// Skipped or damaged pieces shown per input; the rest are counted.
constexpr uint64_t kShownProblems = 5;

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool stdin_was_closed = false;

// Standard input is closed: its descriptor is held on /dev/null.
bool hold_closed_stdin() {
    if (fcntl(STDIN_FILENO, F_GETFD) >= 0 || errno != EBADF) return false;
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && fd != STDIN_FILENO) ::close(fd);
    return true;
}

}  // namespace

void hold_standard_input() {
    if (hold_closed_stdin()) stdin_was_closed = true;
}

int temporary_file() {
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/nubo-log.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

LogSet::LogSet(std::vector<std::string> paths, const nubo::logread::Labels* labels, int err_fd)
    : labels_(labels), err_fd_(err_fd) {
    for (std::string& p : paths) {
        // A closed standard input is a read error. Its descriptor is held on /dev/null, so
        // that no temporary file made later (by a command, or the copy for a second pass)
        // gets descriptor 0 and is read in its place.
        if (p == "-" && !stdin_closed_ && (stdin_was_closed || hold_closed_stdin()))
            stdin_closed_ = true;
        Input in;
        in.name = p == "-" ? "standard input" : p;
        in.path = std::move(p);
        inputs_.push_back(std::move(in));
    }
}

LogSet::~LogSet() {
    for (Input& in : inputs_)
        if (in.spool >= 0) ::close(in.spool);
}

void LogSet::message(const std::string& text) {
    say(text, err_fd_);
}

void LogSet::pass(const std::function<void(Report&)>& fn, bool values) {
    bool first = done_passes_ == 0;
    for (Input& in : inputs_) read_input(in, first, values, fn);
    ++done_passes_;
}

void LogSet::fail(Input& in, const std::string& what) {
    message(in.name + ": " + what);
    in.failed = true;
    failed_ = true;
}

int LogSet::open_input(Input& in, bool first, bool& own, bool& copy) {
    int fd = -1;
    if (!first && in.spool >= 0) {
        fd = in.spool;
        if (lseek(fd, 0, SEEK_SET) < 0)
            return fail(in, std::string("cannot reread: ") + strerror(errno)), -1;
    } else if (in.path == "-") {
        if (stdin_closed_) return fail(in, std::string("cannot read: ") + strerror(EBADF)), -1;
        fd = STDIN_FILENO;
        if (first) {
            in.start = lseek(fd, 0, SEEK_CUR);
        } else if (lseek(fd, in.start, SEEK_SET) < 0) {
            return fail(in, std::string("cannot reread: ") + strerror(errno)), -1;
        }
    } else {
        fd = ::open(in.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(in, std::string("cannot open: ") + strerror(errno)), -1;
        own = true;
    }
    if (!first) return fd;
    struct stat st;
    std::string error;
    // Standard input may be closed: that is a read error, not an empty log.
    if (fstat(fd, &st) != 0) {
        error = std::string("cannot read: ") + strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        error = "cannot read: Is a directory";
    } else if (passes_ > 1 && !S_ISREG(st.st_mode)) {
        // A pipe, a terminal or a device cannot be read a second time.
        in.spool = temporary_file();
        if (in.spool < 0) error = std::string("cannot make a temporary copy: ") + strerror(errno);
        copy = in.spool >= 0;
    }
    if (error.empty()) return fd;
    if (own) ::close(fd);
    fail(in, error);
    return -1;
}

void LogSet::read_input(Input& in, bool first, bool values,
                        const std::function<void(Report&)>& fn) {
    if (in.failed) return;
    auto fail = [&](const std::string& what) { this->fail(in, what); };
    bool own = false;
    bool copy = false;
    int fd = open_input(in, first, own, copy);
    if (fd < 0) return;

    uint64_t problems = 0;
    LogReader reader(
        labels_, [&](Report& r) { fn(r); },
        [&](const Problem& p) {
            if (!first) return;
            if (!p.notice && ++problems > kShownProblems) return;
            message(in.name + ":" + std::to_string(p.line) + ": " + p.what);
        },
        &table_);
    reader.set_values(values);
    bool ok = true;
    // A regular file is read one block ahead on a thread of its own: its reads never wait
    // long, and its copying overlaps the reading of the block before.
    struct stat st;
    std::optional<ReadAhead> ahead;
    if (!copy && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        ahead.emplace(fd, kBlock, first ? UINT64_MAX : in.length);
    else if (block_.empty())
        block_.resize(kBlock);
    uint64_t left = in.length;
    for (;;) {
        std::string_view bytes;
        if (ahead) {
            int error;
            if (!ahead->next(bytes, error)) {
                fail(std::string("cannot read: ") + strerror(error));
                ok = false;
                break;
            }
            if (bytes.empty()) break;
        } else {
            size_t want = block_.size();
            if (!first) {
                if (left == 0) break;
                if (left < want) want = static_cast<size_t>(left);
            }
            ssize_t n = ::read(fd, block_.data(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(std::string("cannot read: ") + strerror(errno));
                ok = false;
                break;
            }
            if (n == 0) break;
            bytes = std::string_view(block_.data(), static_cast<size_t>(n));
            if (!first) left -= bytes.size();
        }
        if (first) in.length += bytes.size();
        // A compressed log would read as text between reports: it is refused by name.
        if (first && in.length == bytes.size()) {
            if (const char* kind = compression_of(bytes)) {
                fail(std::string("compressed (") + kind + "), not read: decompress it first");
                ok = false;
                break;
            }
        }
        if (copy && !write_all(in.spool, bytes.data(), bytes.size())) {
            fail(std::string("cannot write its temporary copy: ") + strerror(errno));
            ok = false;
            break;
        }
        reader.feed(bytes);
    }
    ahead.reset();
    if (ok) reader.finish();
    if (own) ::close(fd);
    if (!first) return;
    reports_ += reader.reports();
    skipped_ += reader.skipped_lines();
    if (problems > kShownProblems)
        message(in.name + ": " + std::to_string(problems - kShownProblems) +
                " more skipped or damaged pieces not shown (" +
                std::to_string(reader.skipped_lines()) + " lines skipped in all)");
    if (ok && reader.reports() == 0) message(in.name + ": no report found");
}

void selected_pass(LogSet& logs, const Filter& filter, uint64_t skip,
                   const std::function<void(const Report&, bool selected)>& fn, bool values) {
    uint64_t seen = 0;
    logs.pass([&](Report& r) { fn(r, filter.matches(r) && seen++ >= skip); }, values);
}

uint64_t count_pass(LogSet& logs, const Filter& filter) {
    uint64_t n = 0;
    logs.pass([&](Report& r) { n += filter.matches(r); }, false);
    return n;
}

}  // namespace nubolog
