#pragma once
// Test builds only (KARVELO_TEST_HOOKS): a line per frame with its note, into the file that
// ATRIVO_FRAME_LOG names, for every shell. The program itself never opens a file that a variable
// names: it runs with administrator rights.
#ifdef KARVELO_TEST_HOOKS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace karvelo::window {

class FrameLog {
 public:
  FrameLog() {
    if (const char* path = std::getenv("ATRIVO_FRAME_LOG"); path != nullptr && *path != '\0')
      file_ = std::fopen(path, "wb");  // the same bytes on every system
  }
  ~FrameLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;
  // "frame N MICROSECONDS NOTE", N counting from 1.
  void write(const std::string& note) {
    ++frames_;
    if (file_ == nullptr) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::fprintf(file_, "frame %llu %lld %s\n", frames_, static_cast<long long>(us), note.c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
  unsigned long long frames_ = 0;
};

}  // namespace karvelo::window
#endif
