// A loopback port for a server a test is about to start.
#pragma once

#include <cstdint>

namespace tessil::test {

// A port nothing holds now, from below the system's ephemeral range (0 if none is free).
uint16_t FreePort();

}  // namespace tessil::test
