// SPDX-License-Identifier: MIT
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
//   - ESC [ ... final byte (0x40-0x7E) and ESC O x are one key with character code 0, and so
//     is the Linux console's ESC [ [ x for F1-F5; the high byte is the PC scan code of the
//     cursor and function keys recognised, 0 for any other sequence;
//   - a sequence that is cut off (by its 50 ms running out, or by a byte that cannot continue
//     it, which is then taken as a new byte) is one key with code 0 as well;
//   - Esc followed at once by another single character (Alt+key) is one key with code 0;
//   - Esc followed at once by another Esc: the first is the Esc key, the second starts over;
//   - every other byte is a key whose character code is that byte.
// The 50 ms timer only runs while an Esc or a sequence is pending, and is counted from the
// Esc byte.
#pragma once

#include <cstddef>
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
    // Decoded keys not yet taken.
    size_t queued() const { return keys_.size(); }
    // An Esc key is among them.
    bool esc_queued() const;
    // The oldest decoded key; 0 when there is none.
    uint16_t pop_key();

  private:
    // LinuxFn: ESC [ [ seen, one more byte names the function key.
    enum class State { Ground, Esc, Csi, Ss3, LinuxFn };
    void finish_pending();
    void take(unsigned char byte, int64_t now_ns);
    void take_csi(unsigned char byte, int64_t now_ns);
    void push(uint16_t key) { keys_.push_back(key); }

    State state_ = State::Ground;
    int64_t esc_at_ns_ = 0;
    // The CSI so far: whether any parameter or intermediate byte came, the value of the
    // first parameter (-1 if it is empty), whether that parameter is complete, whether a
    // private marker (< = > ?) came, and whether an intermediate byte came, after which no
    // parameter byte may follow.
    bool csi_any_ = false;
    int csi_first_ = -1;
    bool csi_first_done_ = false;
    bool csi_private_ = false;
    bool csi_intermediate_ = false;
    bool ended_ = false;
    std::deque<uint16_t> keys_;
};

}  // namespace platform
