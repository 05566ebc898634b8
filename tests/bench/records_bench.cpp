// Reading a 10 MiB answer body: our reader against nlohmann::json's SAX parser on the same bytes.
// The body is a valid Resgate beside an unknown key that holds deep nesting, long strings and big
// numbers (finite ones, since the reference parser refuses the others). Besides the time, each run
// reports the most heap that one reading held at once (the body itself is allocated beforehand).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "session/records.h"

// --- heap accounting ----------------------------------------------------------------------------

namespace {
// Bytes held right now and the highest value seen since the last reset. They are atomic because
// the replaced operators below serve the whole process, whichever thread allocates.
std::atomic<std::size_t> g_heap_now{0};
std::atomic<std::size_t> g_heap_peak{0};
// Room in front of each block for its size. Using the strictest fundamental alignment as the width
// keeps the pointer handed out as well aligned as the one from malloc.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Stores the requested size in front of the block so that counted_free can subtract the same
// amount. With a 16-byte header, a request for 100 bytes takes 116 from malloc, counts 100 and
// returns raw + 16.
void* counted_alloc(std::size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(raw) = size;
  const std::size_t now = g_heap_now.fetch_add(size) + size;
  std::size_t peak = g_heap_peak.load();
  // Raises the peak without a lock. A failed exchange reloads `peak`, so the loop ends once this
  // thread has stored its value or another has stored one at least as high.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return raw + kHeader;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // Steps back to the address malloc gave; the size has to be read before the block is freed.
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  g_heap_now.fetch_sub(*reinterpret_cast<std::size_t*>(raw));
  std::free(raw);
}
}  // namespace

// The allocating and freeing forms must be replaced together: counted_free expects the header that
// counted_alloc writes. Memory taken straight from malloc does not show in the counts.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

// Arrays nested inside the first element of `anexo`; the object and the `anexo` array add two more
// levels.
constexpr int kDepth = 100000;

const std::string& body() {
  // Built once, on first use, and shared by the benchmarks that read it.
  static const std::string text = [] {
    std::string b = R"({"anexo":[)";
    b += std::string(kDepth, '[') + std::string(kDepth, ']');
    std::string piece;
    for (int i = 0; i < 160; ++i) piece += "Configura\xC3\xA7\xC3\xA3o do t\\u00fanel \\\"karvelo\\\"\\n ";
    for (int i = 0; i < 1200; ++i) b += ",\"" + piece + std::to_string(i) + "\"";
    // Fills up with numbers to about 4 KiB below the limit, which leaves room for the last number
    // and the closing fields. The 36-digit integer does not fit 64 bits, and the other value lies
    // at the edge of the double range.
    for (int i = 0; b.size() < karvelo::RESPONSE_BODY_LIMIT - 4096; ++i)
      b += i % 2 ? ",123456789012345678901234567890123456" : ",-1.7976931348623157e308";
    b += R"(],"token":"tok-1","cliente":"PC-SALA","endereco":"10.8.0.2/32","servidor_chave":"c2VydmVyLWtleQ==",)"
         R"("endpoint":"vpn.example:51820","permitidos":"10.8.0.1/32","restante_seg":3600})";
    // Trailing blanks are valid JSON, so the padding brings the body to exactly the limit without
    // changing its meaning.
    b.resize(karvelo::RESPONSE_BODY_LIMIT, ' ');
    return b;
  }();
  return text;
}

// A body whose one long field the reader must decode: close to 10 MiB of Portuguese, CJK and emoji
// text in `cliente`, so that every multi-byte sequence goes through the reader's UTF-8 check.
const std::string& text_body() {
  static const std::string text = [] {
    std::string cliente;
    const std::string piece = "Configura\xC3\xA7\xC3\xA3o do t\xC3\xBAnel \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ";
    while (cliente.size() + piece.size() < karvelo::RESPONSE_BODY_LIMIT - 4096) cliente += piece;
    std::string b = R"({"token":"tok-1","cliente":")" + cliente +
                    R"(","endereco":"10.8.0.2/32","servidor_chave":"c2VydmVyLWtleQ==",)"
                    R"("endpoint":"vpn.example:51820","permitidos":"10.8.0.1/32","restante_seg":3600})";
    b.resize(karvelo::RESPONSE_BODY_LIMIT, ' ');
    return b;
  }();
  return text;
}

// Accepts each event and keeps nothing, so the heap measured is the parser's own. Returning true
// lets parsing go on; parse_error returns false, which makes sax_parse fail and `measure` report
// it.
struct SkipAll : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// `read` takes the body and returns whether it was read. The default body is built while the
// call's arguments are evaluated, before any baseline is taken.
template <class Read>
void measure(benchmark::State& state, Read read, const std::string& b = body()) {
  // One untimed reading first, so that a body that is refused early does not pass for a fast
  // result.
  if (!read(b)) {
    state.SkipWithError("the body was not read");
    return;
  }
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_heap_now.load();
    // Restarting the peak at the current level leaves out what is already allocated: 12 MiB before
    // and a peak of 15 MiB count as 3 MiB. The largest difference over the iterations is reported.
    g_heap_peak.store(before);
    benchmark::DoNotOptimize(read(b));
    peak = std::max(peak, g_heap_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.size()));
  state.counters["heap_peak_bytes"] = static_cast<double>(peak);
}

// The parsed result dies inside the lambda, so its memory counts towards the peak but is released
// before the next iteration's baseline.
void OurReader(benchmark::State& state) {
  measure(state, [](const std::string& b) { return karvelo::parse_resgate(b).ok(); });
}

void OurReaderDecodedText(benchmark::State& state) {
  measure(state, [](const std::string& b) { return karvelo::parse_resgate(b).ok(); }, text_body());
}

void NlohmannSaxDecodedText(benchmark::State& state) {
  measure(
      state,
      [](const std::string& b) {
        SkipAll sax;
        return nlohmann::json::sax_parse(b, &sax);
      },
      text_body());
}

void NlohmannSax(benchmark::State& state) {
  measure(state, [](const std::string& b) {
    SkipAll sax;
    return nlohmann::json::sax_parse(b, &sax);
  });
}

// The registered function names are the keys RatioReporter looks up; after a rename there, its
// ratio line would silently disappear.
BENCHMARK(OurReader)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannSax)->Unit(benchmark::kMillisecond);
BENCHMARK(OurReaderDecodedText)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannSaxDecodedText)->Unit(benchmark::kMillisecond);

// Prints the ratio of the two times after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // With repetitions, the mean arrives after the single runs and overwrites their times, so the
  // ratio then rests on the mean. Both sides use the same time unit, which cancels out.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type == Run::RT_Iteration || mean) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A filter on the command line can leave out one of the pair, and then no ratio is printed.
    // Times of 40 ms for nlohmann and 20 ms for ours give 2.00, so above 1 our reader is faster.
    if (times_.count("OurReader") && times_.count("NlohmannSax"))
      std::printf("body %zu bytes, nesting %d levels: nlohmann SAX / our reader = %.2f\n", body().size(), kDepth,
                  times_["NlohmannSax"] / times_["OurReader"]);
    if (times_.count("OurReaderDecodedText") && times_.count("NlohmannSaxDecodedText"))
      std::printf("body %zu bytes, one decoded text field: nlohmann SAX / our reader = %.2f\n", text_body().size(),
                  times_["NlohmannSaxDecodedText"] / times_["OurReaderDecodedText"]);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// A main of its own is needed to hand RatioReporter to the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
