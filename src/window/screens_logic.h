#pragma once
// The window's decisions that need no toolkit: the code filter and limit, readiness, the time text, closing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/state.h"

namespace karvelo::window {

using namespace std::chrono_literals;

inline constexpr std::size_t CODE_LENGTH = 6;
inline constexpr std::size_t CODE_CHAR_LIMIT = 7;
inline constexpr std::chrono::milliseconds WORKING_REPAINT_INTERVAL = 200ms;
inline constexpr std::chrono::milliseconds CONNECTED_REPAINT_INTERVAL = 500ms;

// Removes every character that is not an ASCII digit; the rest keep their order.
void filter_code(std::string& code);

// Exactly CODE_LENGTH characters (the code is filtered first, so: six ASCII digits).
bool code_ready(std::string_view code);

// The field's character limit: `text` holds `inserted_end` bytes of which the characters in
// [inserted_begin, inserted_end) were just typed or pasted. Drops the last of them until the whole
// text has at most `limit` characters (UTF-8), so that the first new characters are the ones kept.
// Returns the byte offset where the kept insertion ends (the new cursor).
std::size_t limit_insertion(std::string& text, std::size_t inserted_begin, std::size_t inserted_end,
                            std::size_t limit);

// An edit of the code field: `before` was the text, `after` is it with the edit made and the cursor
// at byte `cursor` (right after what was typed or pasted). Keeps of the new characters only the first
// ones that fit into `limit` characters, then filters the code; the cursor stays after the kept ones.
struct FieldText {
  std::string text;
  std::size_t cursor = 0;
  bool operator==(const FieldText&) const = default;
};
FieldText apply_code_edit(std::string_view before, std::string_view after, std::size_t cursor, std::size_t limit);

// Number of UTF-8 characters (lead bytes) in `text`.
std::size_t utf8_length(std::string_view text);

// Whole seconds from `now` to `deadline`, rounded down; 0 when passed or absent.
std::uint64_t remaining_seconds(const std::optional<Instant>& deadline, Instant now);

// "H:MM:SS", the hours unpadded.
std::string time_text(std::uint64_t seconds);

// What a frame does about closing, from its snapshot's phase, the close request and `closing`.
struct CloseDecision {
  bool cancel_close = false;  // keep the window open
  bool stop = false;          // store true into the stop flag
  bool closing = false;       // the value of `closing` after this frame
  bool close_now = false;     // send the close command
  bool operator==(const CloseDecision&) const = default;
};
CloseDecision decide_close(const Phase& phase, bool close_requested, bool closing);

// A few words about a frame for the frame log: the phase's name, with "error" after a code entry
// that shows one and "handshake" after a connected screen whose status line is green.
std::string frame_note(const Phase& phase, bool handshake_recent);

}  // namespace karvelo::window
