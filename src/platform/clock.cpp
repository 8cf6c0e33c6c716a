// SPDX-License-Identifier: MIT
// The clock: monotonic time and the PC timer's ticks.
#include <cstdint>

#include "platform/os.h"
#include "platform/services.h"
#include "platform/sio.h"

namespace platform {

namespace {

// One tick is 65536/1193182 s, the PC timer's period.
constexpr int64_t kTickNum = 65536LL * 1'000'000'000LL;
constexpr int64_t kTickDen = 1193182;

}  // namespace

int64_t now_ns() {
    return os().now_ns();
}

int64_t tick_time_ns(int32_t tick) {
    __int128 t = static_cast<__int128>(tick) * kTickNum;
    return services().clock_base_ns + static_cast<int64_t>((t + kTickDen - 1) / kTickDen);
}

}  // namespace platform

using namespace platform;

int32_t SioTimer() {
    __int128 elapsed = now_ns() - services().clock_base_ns;
    return static_cast<int32_t>(elapsed * kTickDen / kTickNum);
}
