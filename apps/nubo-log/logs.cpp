// SPDX-License-Identifier: MIT
#include "logs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "output.h"

namespace nubolog {

namespace {

using nubo::logread::LogReader;
using nubo::logread::Problem;
using nubo::logread::Report;

// Skipped or damaged pieces shown per input; the rest are counted.
constexpr uint64_t kShownProblems = 5;

// Loops because write() may take only part of the buffer, and starts again when a signal
// interrupts it before any byte went out. On false, errno is still that of the failed write, which
// read_input puts in its message.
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

// Remembered because, once /dev/null holds descriptor 0, hold_closed_stdin finds it open and
// returns false; the LogSet constructor could not tell otherwise that "-" must be refused.
bool stdin_was_closed = false;

// Standard input is closed: its descriptor is held on /dev/null.
bool hold_closed_stdin() {
    if (fcntl(STDIN_FILENO, F_GETFD) >= 0 || errno != EBADF) return false;
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open() returns the lowest free descriptor, so with 0 closed the result is 0 and stays open
    // on purpose. Another number would hold nothing in place and is closed.
    if (fd >= 0 && fd != STDIN_FILENO) ::close(fd);
    return true;
}

}  // namespace

void hold_standard_input() {
    if (hold_closed_stdin()) stdin_was_closed = true;
}

int temporary_file() {
    const char* dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkstemp writes the chosen name over the X's in `path`
    // itself, so the unlink below removes the right file; the data then lives until the descriptor
    // is closed.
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
        // Must come before the move below, which empties `p`.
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

// Reads each file only up to its first report and closes it again; the pass itself opens it anew.
// First reports at 300, 100 and none give the keys 300, 100 and INT64_MAX, so the second file is
// read first and the third last.
void LogSet::order_by_time() {
    if (inputs_.size() < 2) return;
    // Only regular files can be looked into first: a pipe's bytes would be gone.
    for (const Input& in : inputs_) {
        struct stat st;
        // A single input of another kind, or one that stat() cannot find, leaves the whole list as
        // given.
        if (in.path == "-" || ::stat(in.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    }
    // The time of each file's first report (a file without one, or that cannot be read,
    // goes last and says why when it is read).
    std::vector<std::pair<int64_t, size_t>> keys;
    for (size_t k = 0; k < inputs_.size(); ++k) {
        int64_t key = INT64_MAX;
        Opened opened = open_source(inputs_[k].path, STDIN_FILENO);
        if (opened.source) {
            bool found = false;
            LogReader reader(
                labels_,
                [&](Report& r) {
                    // One block can complete several reports before the loop looks at `found`;
                    // only the first may set the key.
                    if (!found) key = r.seconds;
                    found = true;
                },
                [](const Problem&) {});
            reader.set_values(false);
            while (!found) {
                Block block = opened.source->next();
                if (block.error != 0 || block.end()) break;
                reader.feed(block.bytes);
            }
            if (!found) reader.finish();
        }
        keys.emplace_back(key, k);
    }
    // Stable, so files with equal first times, or with no report, keep their command line order.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Input> ordered;
    for (const auto& [key, k] : keys) ordered.push_back(std::move(inputs_[k]));
    inputs_ = std::move(ordered);
}

void LogSet::pass(const std::function<void(Report&)>& fn, bool values) {
    bool first = done_passes_ == 0;
    // Done once: later passes must meet the reports in the same order, since selected_pass skips
    // by position.
    if (first) order_by_time();
    for (Input& in : inputs_) read_input(in, first, values, fn);
    ++done_passes_;
}

// A failed input stays failed: read_input passes over it on every later pass, so its message
// appears once.
void LogSet::fail(Input& in, const std::string& what) {
    message(in.name + ": " + what);
    in.failed = true;
    failed_ = true;
}

std::unique_ptr<ByteSource> LogSet::open_input(Input& in, bool first) {
    // The first pass left the copy's offset at its end, hence the rewind.
    if (!first && in.spool >= 0) {
        if (lseek(in.spool, 0, SEEK_SET) < 0)
            return fail(in, std::string("cannot reread: ") + strerror(errno)), nullptr;
        return std::make_unique<FdSource>(in.spool, false, true);
    }
    if (in.path == "-") {
        if (stdin_closed_) return fail(in, std::string("cannot read: ") + strerror(EBADF)), nullptr;
        if (first)
            in.start = lseek(STDIN_FILENO, 0, SEEK_CUR);
        else if (lseek(STDIN_FILENO, in.start, SEEK_SET) < 0)
            return fail(in, std::string("cannot reread: ") + strerror(errno)), nullptr;
    }
    Opened opened = open_source(in.path, STDIN_FILENO);
    if (!opened.source) return fail(in, opened.error), nullptr;
    // Depends on set_passes having been called before the first pass; afterwards the bytes are
    // already gone.
    if (first && passes_ > 1 && !opened.source->rereadable()) {
        // A pipe, a terminal or a device cannot be read a second time.
        in.spool = temporary_file();
        if (in.spool < 0)
            return fail(in, std::string("cannot make a temporary copy: ") + strerror(errno)),
                   nullptr;
    }
    return std::move(opened.source);
}

void LogSet::read_input(Input& in, bool first, bool values,
                        const std::function<void(Report&)>& fn) {
    if (in.failed) return;
    std::unique_ptr<ByteSource> source = open_input(in, first);
    if (!source) return;
    const bool copy = first && in.spool >= 0;

    uint64_t problems = 0;
    LogReader reader(
        labels_, [&](Report& r) { fn(r); },
        [&](const Problem& p) {
            if (!first) return;
            // Notices are shown without being counted. With 8 other problems, 5 are shown and the
            // line after the loop tells of 3 more.
            if (!p.notice && ++problems > kShownProblems) return;
            message(in.name + ":" + std::to_string(p.line) + ": " + p.what);
        },
        &table_);
    reader.set_values(values);
    bool ok = true;
    // Later passes stop where the first ended.
    uint64_t left = first ? UINT64_MAX : in.length;
    while (left > 0) {
        Block block = source->next();
        if (block.error != 0) {
            fail(in, std::string("cannot read: ") + strerror(block.error));
            ok = false;
            break;
        }
        if (block.end()) break;
        std::string_view bytes = block.bytes;
        // If 1000 bytes were read first and the file has since grown to 1200, the last block is
        // cut so that exactly 1000 are fed again.
        if (bytes.size() > left) bytes = bytes.substr(0, static_cast<size_t>(left));
        if (first)
            in.length += bytes.size();
        else
            left -= bytes.size();
        if (copy && !write_all(in.spool, bytes.data(), bytes.size())) {
            fail(in, std::string("cannot write its temporary copy: ") + strerror(errno));
            ok = false;
            break;
        }
        reader.feed(bytes);
    }
    source.reset();
    if (ok) reader.finish();
    // Totals and closing messages belong to the first pass; adding them again would count each
    // report twice.
    if (!first) return;
    reports_ += reader.reports();
    skipped_ += reader.skipped_lines();
    if (problems > kShownProblems)
        message(in.name + ": " + std::to_string(problems - kShownProblems) +
                " more skipped or damaged pieces not shown (" +
                std::to_string(reader.skipped_lines()) + " lines skipped in all)");
    // Not said after a failure, which fail() has already explained.
    if (ok && reader.reports() == 0) message(in.name + ": no report found");
}

void selected_pass(LogSet& logs, const Filter& filter, uint64_t skip,
                   const std::function<void(const Report&, bool selected)>& fn, bool values) {
    uint64_t seen = 0;
    // `seen` moves only for reports that match. With 10 matches and --last 3, `skip` is 7: matches
    // 0 to 6 come out unselected, 7 to 9 selected.
    logs.pass([&](Report& r) { fn(r, filter.matches(r) && seen++ >= skip); }, values);
}

// This is a full pass: when it runs first, it is the one that orders the inputs, fills the copies,
// reports problems and sets the totals.
uint64_t count_pass(LogSet& logs, const Filter& filter) {
    uint64_t n = 0;
    logs.pass([&](Report& r) { n += filter.matches(r); }, false);
    return n;
}

}  // namespace nubolog
