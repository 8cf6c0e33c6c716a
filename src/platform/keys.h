// Keyboard decoding for terminal mode.
//
// The console hands the program one 16-bit key at a time, as a PC keyboard does: the low
// byte is the character code (0 for cursor and function keys and for Alt+key), the high
// byte a PC-style scan code where one is known (0 otherwise). Only the low byte is sent to
// the modem.
//
// The decoder is a pure state machine fed with bytes and the time, so that it can be
// tested without a terminal:
//   - a lone Esc byte not followed by another byte within 50 ms is the Esc key (0x011B);
//   - ESC [ ... final byte (0x40-0x7E) and ESC O x are one key with character code 0;
//   - Esc followed at once by another single character (Alt+key) is one key with code 0;
//   - Esc followed at once by another Esc: the first is the Esc key, the second starts over;
//   - every other byte is a key whose character code is that byte.
// The 50 ms timer only runs while an Esc or a sequence is pending.
#pragma once

#include <cstdint>
#include <deque>

namespace platform {

inline constexpr uint16_t kEscKey = 0x011B;
inline constexpr int64_t kEscWaitNs = 50'000'000;

class KeyDecoder {
public:
    // One byte from the keyboard, read at now_ns (monotonic nanoseconds).
    void feed(unsigned char byte, int64_t now_ns);
    // Finishes a pending Esc or sequence whose 50 ms have run out by now_ns.
    void tick(int64_t now_ns);
    // No byte can ever come again: a pending Esc or sequence is finished at once, and an
    // Esc key is queued after it so that terminal mode ends.
    void end_of_input();
    // True while an Esc or a sequence waits for its next byte; *deadline_ns is when it
    // completes on its own.
    bool pending(int64_t* deadline_ns) const;

    bool has_key() const { return !keys_.empty(); }
    uint16_t pop_key();

private:
    enum class State { Ground, Esc, Csi, Ss3 };
    void finish_pending();
    void push(uint16_t key) { keys_.push_back(key); }

    State state_ = State::Ground;
    int64_t esc_at_ns_ = 0;
    unsigned char csi_first_ = 0;  // first parameter byte of a CSI sequence, for the scan code
    bool ended_ = false;
    std::deque<uint16_t> keys_;
};

}  // namespace platform
