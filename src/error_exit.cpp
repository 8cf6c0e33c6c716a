// SPDX-License-Identifier: MIT
#include "error_exit.h"

#include <cstdio>
#include <cstdlib>

#include "platform/sio.h"
#include "platform/text_file.h"
#include "platform/warn.h"
#include "state.h"

namespace nubo {

namespace {

// The files of log mode and the port, closed on every way out.
void close_files_and_port() {
    if (cmdfile) {
        std::fclose(cmdfile);
        cmdfile = nullptr;
    }
    if (cfgfile) {
        std::fclose(cfgfile);
        cfgfile = nullptr;
    }
    // Writes out what the run appended so far; a failure here is not reported again.
    logfile.close();
    SioDone(comport);
}

// A screen line of kStatusLines is a printf format: it shows one %d when it names a
// number, none otherwise, and takes no other conversion.
constexpr bool fits_its_number(const StatusLines& lines) {
    int numbers = 0;
    for (const char* c = lines.screen; *c; ++c) {
        if (*c != '%') continue;
        if (c[1] != 'd') return false;
        ++numbers;
        ++c;
    }
    return numbers == (lines.number == ScreenNumber::none ? 0 : 1);
}

constexpr bool all_fit() {
    for (const StatusLines& lines : kStatusLines)
        if (!fits_its_number(lines)) return false;
    return true;
}
static_assert(all_fit(), "a screen line of kStatusLines does not fit its number");

const StatusLines* status_lines(ExitStatus status) {
    for (const StatusLines& lines : kStatusLines)
        if (lines.status == status) return &lines;
    return nullptr;
}

int screen_number(ScreenNumber number) {
    switch (number) {
        case ScreenNumber::irq:
            return irqnum;
        case ScreenNumber::port:
            return comport + 1;
        case ScreenNumber::none:
            break;
    }
    return 0;
}

}  // namespace

void ErrorCheck(int Code) {
    if (Code < 0) shutdown(serial_status(Code));
}

std::string file_hint(const std::string& name, int err, bool in_current_directory) {
    std::string hint = name + ": " + platform::file_error_text(err);
    if (in_current_directory) hint += " (looked in " + platform::current_directory() + ")";
    return hint;
}

void shutdown(ExitStatus status) {
    shutdown(status, std::string());
}

void shutdown(ExitStatus status, const std::string& hint) {
    close_files_and_port();

    std::printf("NUBO: Error %d\n", status);
    const StatusLines* lines = status_lines(status);
    if (lines) std::printf(lines->screen, screen_number(lines->number));
    std::printf("\n");
    // Standard output is unbuffered: the hint comes after the screen lines.
    if (!hint.empty())
        platform::warn("%s", hint.c_str());
    else if (lines && lines->hint)
        platform::warn("%s", lines->hint);
    std::exit(status);
}

void exit_success() {
    close_files_and_port();
    std::printf("\n");
    std::exit(ExitSuccess);
}

}  // namespace nubo
