#pragma once
// One connection attempt, from the typed code to the end of its session.
#include <string>

#include "session/state.h"
#include "session/timings.h"

namespace karvelo {

struct WorkerArgs {
  std::string code;
  StateHandle state;
  StopFlag stop_flag;
  RepaintHandle ctx;
  Timings timings{};
};

// The worker thread's body.
void worker_entry(WorkerArgs args);

void connect_worker(const std::string& code, const StateHandle& state, const StopFlag& stop_flag,
                    const RepaintHandle& ctx, const Timings& timings = {});

}  // namespace karvelo
