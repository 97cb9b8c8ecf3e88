// Whether this build's programs run here under an emulator (qemu-user for
// another architecture), for the few checks whose limits the emulator's own
// threads and reservations share.
#pragma once

namespace selftest {

#if defined(TROV_SELFTEST_EMULATED) && TROV_SELFTEST_EMULATED
inline constexpr bool kEmulated = true;
#else
inline constexpr bool kEmulated = false;
#endif

}  // namespace selftest
