#include "window/screens_logic.h"

#include <algorithm>
#include <cstdio>

namespace karvelo::window {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool session_running(const Phase& phase) {
  return std::holds_alternative<Working>(phase) || std::holds_alternative<Connected>(phase);
}

}  // namespace

void filter_code(std::string& code) {
  std::erase_if(code, [](char c) { return c < '0' || c > '9'; });
}

bool code_ready(std::string_view code) { return code.size() == CODE_LENGTH; }

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

std::size_t limit_insertion(std::string& text, std::size_t inserted_begin, std::size_t inserted_end,
                            std::size_t limit) {
  inserted_end = std::min(inserted_end, text.size());
  inserted_begin = std::min(inserted_begin, inserted_end);
  std::size_t total = utf8_length(text);
  std::size_t end = inserted_end;
  while (total > limit && end > inserted_begin) {
    std::size_t start = end - 1;
    while (start > inserted_begin && is_continuation(text[start])) --start;
    text.erase(start, end - start);
    end = start;
    --total;
  }
  return end;
}

FieldText apply_code_edit(std::string_view before, std::string_view after, std::size_t cursor, std::size_t limit) {
  cursor = std::min(cursor, after.size());
  // The edit replaced before[begin, before.size() - tail) with after[begin, cursor): the text behind the
  // cursor is the old text's end, unchanged.
  std::size_t begin = 0;
  std::size_t end = cursor;
  const std::string_view tail = after.substr(cursor);
  if (before.size() >= tail.size() && before.substr(before.size() - tail.size()) == tail) {
    const std::string_view head_before = before.substr(0, before.size() - tail.size());
    while (begin < head_before.size() && begin < cursor && head_before[begin] == after[begin]) ++begin;
  } else {
    // The cursor is not where the edit ended (an undo, say): take the plain difference instead.
    while (begin < before.size() && begin < after.size() && before[begin] == after[begin]) ++begin;
    std::size_t same_tail = 0;
    while (same_tail < before.size() - begin && same_tail < after.size() - begin &&
           before[before.size() - 1 - same_tail] == after[after.size() - 1 - same_tail])
      ++same_tail;
    end = after.size() - same_tail;
    cursor = std::max(cursor, end);
  }
  // Never split a character: the difference may start inside a multi-byte one.
  while (begin > 0 && is_continuation(after[begin])) --begin;

  FieldText out{std::string(after), 0};
  const std::size_t kept_end = limit_insertion(out.text, begin, end, limit);
  std::size_t new_cursor = cursor - (end - kept_end);
  std::size_t digits_before_cursor = 0;
  for (std::size_t i = 0; i < new_cursor && i < out.text.size(); ++i)
    if (out.text[i] >= '0' && out.text[i] <= '9') ++digits_before_cursor;
  filter_code(out.text);
  out.cursor = digits_before_cursor;
  return out;
}

std::uint64_t remaining_seconds(const std::optional<Instant>& deadline, Instant now) {
  if (!deadline || *deadline <= now) return 0;
  // The difference of two instants of one clock fits its duration type: deadline > now, and both lie
  // between the epoch-relative extremes, so no overflow even for a saturated deadline.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline - now);
  return static_cast<std::uint64_t>(left.count());
}

std::string time_text(std::uint64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned>((seconds / 60) % 60), static_cast<unsigned>(seconds % 60));
  return text;
}

CloseDecision decide_close(const Phase& phase, bool close_requested, bool closing) {
  CloseDecision d;
  d.closing = closing;
  if (close_requested && session_running(phase)) {
    d.cancel_close = true;
    d.stop = true;
    d.closing = true;
  }
  // Deferred close: the session that held the window open has written its last phase.
  if (d.closing && !session_running(phase)) d.close_now = true;
  return d;
}

std::string frame_note(const Phase& phase, bool handshake_recent) {
  if (const auto* entry = std::get_if<CodeEntry>(&phase)) return entry->error ? "CodeEntry error" : "CodeEntry";
  if (std::holds_alternative<Working>(phase)) return "Working";
  if (std::holds_alternative<Connected>(phase)) return handshake_recent ? "Connected handshake" : "Connected";
  return "Finished";
}

}  // namespace karvelo::window
