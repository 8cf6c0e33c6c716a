// SPDX-License-Identifier: MIT
// The capture file: opened at the first SioCapture of a run, written as bytes arrive, so
// that what came before a signal or a crash is in it. A capture that cannot be opened or
// written costs one line on standard error and nothing else: the run goes on as without.
#include "platform/capture.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "capture_format.h"
#include "platform/os.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

struct CaptureState {
    bool asked = false;  // NUBO_CAPTURE was looked at
    int fd = -1;
    std::string path;
    const PortState* port = nullptr;
    std::string part;
};

CaptureState g_capture;

void give_up(int err) {
    warn("%s: %s (the modem's answers are not captured)", g_capture.path.c_str(),
         std::strerror(err));
    if (g_capture.fd >= 0) os().close(g_capture.fd);
    g_capture.fd = -1;
}

void put(std::string_view bytes) {
    while (g_capture.fd >= 0 && !bytes.empty()) {
        ssize_t n = os().write(g_capture.fd, bytes.data(), bytes.size());
        if (n == -EINTR) continue;
        if (n <= 0) {
            // A pipe that is full counts as a failure: the run does not wait for a reader.
            give_up(n == 0 ? ENOSPC : static_cast<int>(-n));
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void put_record(std::string_view data) {
    std::string record = g_capture.part + " " + std::to_string(data.size()) + "\n";
    record.append(data);
    record += '\n';
    put(record);
}

bool capturing(const PortState& port) {
    return g_capture.fd >= 0 && g_capture.port == &port;
}

}  // namespace

void capture_received(const PortState& port, const char* data, size_t size) {
    if (capturing(port) && size > 0) put_record(std::string_view(data, size));
}

void capture_flushed(const PortState& port) {
    if (capturing(port)) put(nubo::capture::kFlush);
}

void reset_capture() {
    g_capture = CaptureState{};
}

}  // namespace platform

using namespace platform;

void SioCapture(int port, const char* part) {
    if (port < 0 || port >= kPorts) return;
    if (!g_capture.asked) {
        g_capture.asked = true;
        const char* path = os().getenv("NUBO_CAPTURE");
        if (!path || !*path) return;
        g_capture.path = path;
        // Never blocks: a FIFO without a reader is a capture that cannot be written.
        int fd =
            os().open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) {
            give_up(-fd);
            return;
        }
        g_capture.fd = fd;
        put(nubo::capture::kMagic);
    }
    g_capture.port = &services().ports[port];
    g_capture.part = part;
    put_record({});
}
