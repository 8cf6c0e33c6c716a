// SPDX-License-Identifier: MIT
#include "platform/keys.h"

#include <algorithm>

namespace platform {

namespace {

constexpr unsigned char kEsc = 0x1B;

// PC scan codes of the keys that terminals send as sequences.
constexpr uint16_t kUp = 0x48;
constexpr uint16_t kDown = 0x50;
constexpr uint16_t kLeft = 0x4B;
constexpr uint16_t kRight = 0x4D;
constexpr uint16_t kHome = 0x47;
constexpr uint16_t kEnd = 0x4F;
constexpr uint16_t kPgUp = 0x49;
constexpr uint16_t kPgDn = 0x51;
constexpr uint16_t kInsert = 0x52;
constexpr uint16_t kDelete = 0x53;
constexpr uint16_t kF1 = 0x3B;  // F1-F10 are consecutive
constexpr uint16_t kF11 = 0x85;
constexpr uint16_t kF12 = 0x86;

// A parameter this large names no key; stop counting so that the value cannot overflow.
constexpr int kParamCap = 10000;

// The key named by a final letter, as in ESC [ A, ESC [ 1 ; 5 A (Ctrl+Up) or ESC O A.
uint16_t letter_scan(unsigned char final) {
    switch (final) {
        case 'A':
            return kUp;
        case 'B':
            return kDown;
        case 'C':
            return kRight;
        case 'D':
            return kLeft;
        case 'H':
            return kHome;
        case 'F':
            return kEnd;
        case 'P':
            return kF1;
        case 'Q':
            return kF1 + 1;
        case 'R':
            return kF1 + 2;
        case 'S':
            return kF1 + 3;
        default:
            return 0;
    }
}

// The key named by the number of ESC [ n ~ (the xterm, VT220 and rxvt numbers).
uint16_t tilde_scan(int n) {
    switch (n) {
        case 1:
        case 7:
            return kHome;
        case 2:
            return kInsert;
        case 3:
            return kDelete;
        case 4:
        case 8:
            return kEnd;
        case 5:
            return kPgUp;
        case 6:
            return kPgDn;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
            return static_cast<uint16_t>(kF1 + (n - 11));  // F1-F5
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
            return static_cast<uint16_t>(kF1 + 5 + (n - 17));  // F6-F10
        case 23:
            return kF11;
        case 24:
            return kF12;
        default:
            return 0;
    }
}

uint16_t with_scan(int scan) {
    return static_cast<uint16_t>(scan << 8);
}

}  // namespace

void KeyDecoder::feed(unsigned char byte, int64_t now_ns) {
    if (ended_) return;
    // A byte after the deadline no longer belongs to what was pending.
    tick(now_ns);
    take(byte, now_ns);
}

void KeyDecoder::take(unsigned char byte, int64_t now_ns) {
    switch (state_) {
        case State::Ground:
            if (byte == kEsc) {
                state_ = State::Esc;
                esc_at_ns_ = now_ns;
            } else {
                push(byte);
            }
            return;
        case State::Esc:
            if (byte == kEsc) {
                // The first Esc is the Esc key; the second waits on its own.
                push(kEscKey);
                esc_at_ns_ = now_ns;
            } else if (byte == '[') {
                state_ = State::Csi;
                csi_any_ = false;
                csi_first_ = -1;
                csi_first_done_ = false;
                csi_private_ = false;
                csi_intermediate_ = false;
            } else if (byte == 'O') {
                state_ = State::Ss3;
            } else {
                push(0);  // Alt and a key
                state_ = State::Ground;
            }
            return;
        case State::Csi:
            take_csi(byte, now_ns);
            return;
        case State::Ss3:
        case State::LinuxFn: {
            bool linux_fn = state_ == State::LinuxFn;
            state_ = State::Ground;
            if (byte < 0x20 || byte > 0x7E) {
                // A control here is a key of its own (often Esc), not part of the sequence.
                push(0);
                take(byte, now_ns);
            } else if (linux_fn) {
                push(byte >= 'A' && byte <= 'E' ? with_scan(kF1 + (byte - 'A')) : 0);
            } else {
                push(with_scan(letter_scan(byte)));
            }
            return;
        }
    }
}

void KeyDecoder::take_csi(unsigned char byte, int64_t now_ns) {
    if (byte == '[' && !csi_any_) {
        state_ = State::LinuxFn;
        return;
    }
    if (byte >= 0x30 && byte <= 0x3F && !csi_intermediate_) {
        csi_any_ = true;
        if (byte >= '<') {
            csi_private_ = true;
        } else if (csi_first_done_) {
            // Later parameters (modifiers) do not change which key it is.
        } else if (byte >= '0' && byte <= '9') {
            if (csi_first_ < 0) csi_first_ = 0;
            if (csi_first_ < kParamCap) csi_first_ = csi_first_ * 10 + (byte - '0');
        } else {
            csi_first_done_ = true;  // ';' or ':'
        }
        return;
    }
    if (byte >= 0x20 && byte <= 0x2F) {
        csi_any_ = true;
        csi_intermediate_ = true;
        return;
    }
    state_ = State::Ground;
    if (byte >= 0x40 && byte <= 0x7E) {
        if (csi_private_ || csi_intermediate_) {
            push(0);
        } else if (byte == '~') {
            push(with_scan(tilde_scan(csi_first_)));
        } else {
            push(with_scan(letter_scan(byte)));
        }
        return;
    }
    // Neither parameter, intermediate nor final byte: the sequence was cut off here.
    push(0);
    take(byte, now_ns);
}

void KeyDecoder::tick(int64_t now_ns) {
    if (state_ != State::Ground && now_ns - esc_at_ns_ >= kEscWaitNs) finish_pending();
}

void KeyDecoder::end_of_input() {
    if (ended_) return;
    finish_pending();
    push(kEscKey);
    ended_ = true;
}

bool KeyDecoder::pending(int64_t* deadline_ns) const {
    if (state_ == State::Ground) return false;
    if (deadline_ns) *deadline_ns = esc_at_ns_ + kEscWaitNs;
    return true;
}

bool KeyDecoder::esc_queued() const {
    return std::find(keys_.begin(), keys_.end(), kEscKey) != keys_.end();
}

uint16_t KeyDecoder::pop_key() {
    if (keys_.empty()) return 0;
    uint16_t key = keys_.front();
    keys_.pop_front();
    return key;
}

void KeyDecoder::finish_pending() {
    switch (state_) {
        case State::Ground:
            return;
        case State::Esc:
            push(kEscKey);
            break;
        case State::Csi:
        case State::Ss3:
        case State::LinuxFn:
            push(0);
            break;
    }
    state_ = State::Ground;
}

}  // namespace platform
