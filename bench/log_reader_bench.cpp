// SPDX-License-Identifier: MIT
// The log reader alone over a log file: how long reading every report takes, without any
// command's own work, best of a few runs.
//
//     log_reader_bench LOG [RUNS]
//
// The file is read in 1 MB blocks, as nubo-log reads its inputs; every field's value is
// looked at, so that nothing the reader hands over is left unused.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "log_reader.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: log_reader_bench LOG [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::vector<char> block(1 << 20);
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(argv[1]);
            return 1;
        }
        uint64_t reports = 0, fields = 0, bytes = 0;
        auto start = std::chrono::steady_clock::now();
        nubo::logread::LogReader reader(
            nullptr,
            [&](nubo::logread::Report& r) {
                ++reports;
                fields += r.fields.size();
                for (const auto& f : r.fields) bytes += f.value.size();
            },
            nullptr);
        ssize_t n;
        while ((n = ::read(fd, block.data(), block.size())) > 0)
            reader.feed(std::string_view(block.data(), static_cast<size_t>(n)));
        reader.finish();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::close(fd);
        if (run == 0 || s < best) best = s;
        if (run == 0)
            std::printf("%llu reports, %llu fields, %llu value bytes\n",
                        static_cast<unsigned long long>(reports),
                        static_cast<unsigned long long>(fields),
                        static_cast<unsigned long long>(bytes));
    }
    std::printf("reader: %.3f s (best of %d)\n", best, runs);
    return 0;
}
