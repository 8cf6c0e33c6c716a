// SPDX-License-Identifier: MIT
// The log reader alone over a log file: how long reading every report takes, without any
// command's own work, best of a few runs.
//
//     log_reader_bench LOG [RUNS]
//
// Two figures: the file read in 1 MB blocks and fed to the reader, as nubo-log reads its
// inputs; and the reader alone over the file already in memory (fed in the same 1 MB
// blocks), which leaves the system's copying out. Every field's value is looked at, so
// that nothing the reader hands over is left unused. Times are the process's processor
// time (user and system), which a busy machine disturbs less than the time on the clock.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "log_reader.h"

namespace {

constexpr size_t kBlock = 1 << 20;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Counts {
    uint64_t reports = 0, fields = 0, bytes = 0;
};

nubo::logread::LogReader counting_reader(Counts& c) {
    return nubo::logread::LogReader(
        nullptr,
        [&c](nubo::logread::Report& r) {
            ++c.reports;
            c.fields += r.fields.size();
            for (const auto& f : r.fields) c.bytes += f.value.size();
        },
        nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: log_reader_bench LOG [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<char> block(kBlock);
    std::string whole;
    double from_file = 0, in_memory = 0;
    Counts counts;
    for (int run = 0; run < runs; ++run) {
        int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(argv[1]);
            return 1;
        }
        Counts c;
        const double start = cpu_seconds();
        {
            auto reader = counting_reader(c);
            ssize_t n;
            while ((n = ::read(fd, block.data(), block.size())) > 0) {
                reader.feed(std::string_view(block.data(), static_cast<size_t>(n)));
            }
            reader.finish();
        }
        const double s = cpu_seconds() - start;
        ::close(fd);
        if (run == 0 || s < from_file) from_file = s;
        counts = c;
    }
    {
        int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, block.data(), block.size())) > 0)
            whole.append(block.data(), static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
    }
    for (int run = 0; run < runs; ++run) {
        Counts c;
        const double start = cpu_seconds();
        {
            auto reader = counting_reader(c);
            for (size_t at = 0; at < whole.size(); at += kBlock)
                reader.feed(std::string_view(whole).substr(at, kBlock));
            reader.finish();
        }
        const double s = cpu_seconds() - start;
        if (run == 0 || s < in_memory) in_memory = s;
    }
    std::printf("%llu reports, %llu fields, %llu value bytes\n",
                static_cast<unsigned long long>(counts.reports),
                static_cast<unsigned long long>(counts.fields),
                static_cast<unsigned long long>(counts.bytes));
    std::printf("reader: %.3f s of processor time, read from the file (best of %d)\n", from_file,
                runs);
    std::printf("reader: %.3f s of processor time, from memory (best of %d)\n", in_memory, runs);
    return 0;
}
