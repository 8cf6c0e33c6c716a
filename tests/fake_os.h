// SPDX-License-Identifier: MIT
// A fake system for the serial services: one serial device at /dev/fake, a clock that
// moves only when the services sleep, and a record of what was done to the device.
#pragma once

#include <sys/ioctl.h>

#include <cerrno>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/services.h"

namespace fake {

inline constexpr int kDeviceFd = 7;

class FakeOs : public platform::Os {
  public:
    // The device.
    std::string path = "/dev/fake";
    int open_error = 0;           // errno for open(), 0 = opens
    int flock_error = 0;          // errno for flock()
    bool is_tty = true;           // tcgetattr works
    bool has_modem_lines = true;  // false: modem ioctls answer ENOTTY, as a pty does
    bool refuses_speed = false;   // tcsetattr keeps the old speed
    bool hung_up = false;         // read() fails with EIO
    termios attrs{};
    int modem_bits = 0;
    bool exclusive = false;
    bool is_open = false;
    std::deque<char> rx;  // bytes waiting to be read from the device
    std::string tx;       // bytes written to the device
    std::vector<std::string> calls;

    // The console.
    std::deque<char> keys;
    std::string screen;
    std::string errors;  // what went to standard error

    int64_t clock_ns = 1'000'000'000;
    std::map<std::string, std::string> env;

    FakeOs() {
        attrs.c_cflag = CS7 | PARENB | HUPCL | CREAD;
        attrs.c_iflag = ICRNL | IXON;
        attrs.c_oflag = OPOST | ONLCR;
        attrs.c_lflag = ECHO | ICANON | ISIG;
        cfsetospeed(&attrs, B2400);
        cfsetispeed(&attrs, B2400);
    }

    int open(const char* p, int) override {
        calls.push_back("open");
        if (p != path) return -ENOENT;
        if (open_error) return -open_error;
        is_open = true;
        return kDeviceFd;
    }
    int close(int fd) override {
        calls.push_back("close");
        if (fd == kDeviceFd) is_open = false;
        return 0;
    }
    int flock(int, int) override {
        calls.push_back("flock");
        return flock_error ? -flock_error : 0;
    }
    int tcgetattr(int fd, termios* t) override {
        if (fd != kDeviceFd || !is_tty) return -ENOTTY;
        *t = attrs;
        return 0;
    }
    int tcsetattr(int fd, const termios* t) override {
        if (fd != kDeviceFd) return -ENOTTY;
        calls.push_back("tcsetattr");
        speed_t old = cfgetospeed(&attrs);
        attrs = *t;
        if (refuses_speed) cfsetospeed(&attrs, old);
        return 0;
    }
    int tcflush(int, int) override {
        calls.push_back("tcflush");
        rx.clear();
        return 0;
    }
    int ioctl(int, unsigned long request, int* arg) override {
        if (request == TIOCEXCL) exclusive = true;
        if (request == TIOCNXCL) exclusive = false;
        if (request == TIOCEXCL || request == TIOCNXCL) {
            calls.push_back(request == TIOCEXCL ? "excl" : "nxcl");
            return 0;
        }
        calls.push_back("modem");
        if (!has_modem_lines) return -ENOTTY;
        if (request == TIOCMBIS) modem_bits |= *arg;
        if (request == TIOCMBIC) modem_bits &= ~*arg;
        if (request == TIOCMGET) *arg = modem_bits;
        return 0;
    }
    ssize_t read(int fd, void* buffer, size_t size) override {
        char* out = static_cast<char*>(buffer);
        std::deque<char>& from = fd == kDeviceFd ? rx : keys;
        if (fd == kDeviceFd && hung_up) return -EIO;
        if (from.empty()) return -EAGAIN;
        size_t n = 0;
        while (n < size && !from.empty()) {
            out[n++] = from.front();
            from.pop_front();
        }
        return static_cast<ssize_t>(n);
    }
    ssize_t write(int fd, const void* buffer, size_t size) override {
        const char* in = static_cast<const char*>(buffer);
        if (fd == kDeviceFd) {
            if (hung_up) return -EIO;
            tx.append(in, size);
        } else if (fd == 2) {
            errors.append(in, size);
        } else {
            screen.append(in, size);
        }
        return static_cast<ssize_t>(size);
    }
    int poll(pollfd* fds, nfds_t count, int64_t timeout_ns) override {
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            bool readable = fds[i].fd == kDeviceFd ? (!rx.empty() || hung_up) : !keys.empty();
            if ((fds[i].events & POLLIN) && readable) fds[i].revents |= POLLIN;
            if (fds[i].fd == kDeviceFd && hung_up) fds[i].revents |= POLLHUP;
            if (fds[i].events & POLLOUT) fds[i].revents |= POLLOUT;
            if (fds[i].revents) ++ready;
        }
        // Nothing to do: the sleep takes its whole time.
        if (ready == 0 && timeout_ns > 0) clock_ns += timeout_ns;
        return ready;
    }
    int64_t now_ns() override { return clock_ns; }
    const char* getenv(const char* name) override {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    }

    void arrive(const std::string& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
};

// Installs a fresh FakeOs for one test and puts the real system back afterwards.
class Installed {
  public:
    explicit Installed(FakeOs& os) {
        platform::set_os(&os);
        platform::reset_services();
    }
    ~Installed() {
        platform::reset_services();
        platform::set_os(nullptr);
    }
};

}  // namespace fake
