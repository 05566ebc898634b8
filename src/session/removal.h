#pragma once
// Taking the tunnel service, the firewall rule and the configuration file away; the start-up cleanup.
#include "session/state.h"

namespace karvelo {

bool tunnel_service_exists();

// Removes whatever of the three it finds; never fails.
void remove_tunnel();

// The start-up cleanup thread's body: removes a tunnel left by an earlier run, then offers code entry.
void cleanup_previous_run(StateHandle state);

}  // namespace karvelo
