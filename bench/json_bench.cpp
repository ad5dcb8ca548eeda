// The JSON codec against plain nlohmann-json on the same record shape: a
// configuration-sized list of rules, encoded and decoded.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace {

namespace json = qrytide::platform::json;

// Times four operations on 200 generated records: encoding and decoding through the field list
// declared on the record, and building, dumping and parsing a nlohmann tree. Both decoding
// benchmarks read text made by the codec's own encoder, so they work on identical bytes. Setup
// runs before each timed loop.
struct Rule {
  std::string domain;
  std::uint16_t port = 0;
  bool secure = false;
  std::vector<std::string> tags;
  qrytide::platform::Time created;
  friend constexpr auto jsonFields(json::Tag<Rule>) {
    return json::fields(json::field("domain", &Rule::domain), json::field("port", &Rule::port, json::omitEmpty),
                        json::field("secure", &Rule::secure), json::field("tags", &Rule::tags),
                        json::field("created", &Rule::created));
  }
};

std::vector<Rule> sample() {
  std::vector<Rule> rules(200);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    rules[i].domain = "host-" + std::to_string(i) + ".example.com";
    // Ports run from 8000 to 8199, so they fit in 16 bits and none is zero.
    rules[i].port = static_cast<std::uint16_t>(8000 + i);
    rules[i].secure = i % 2 == 0;
    rules[i].tags = {"a", "b<c>"};
    rules[i].created = qrytide::platform::Time::date(2024, 5, 1, 10, 20, 30, 500'000'000);
  }
  return rules;
}

// The keys are written by hand and must follow the names and order in jsonFields, or the two
// encoders stop doing comparable work; ordered_json keeps insertion order.
nlohmann::ordered_json asNlohmann(const std::vector<Rule>& rules) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rules) {
    out.push_back({{"domain", r.domain}, {"port", r.port}, {"secure", r.secure}, {"tags", r.tags},
                   {"created", r.created.rfc3339Nano()}});
  }
  return out;
}

void BM_CodecEncode(benchmark::State& state) {
  auto rules = sample();
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(rules));
}
BENCHMARK(BM_CodecEncode);

// Baseline: building and dumping the same tree with nlohmann alone.
void BM_NlohmannEncode(benchmark::State& state) {
  auto rules = sample();
  for (auto _ : state) benchmark::DoNotOptimize(asNlohmann(rules).dump());
}
BENCHMARK(BM_NlohmannEncode);

void BM_CodecDecode(benchmark::State& state) {
  std::string text = json::encode(sample());
  for (auto _ : state) {
    // A fresh vector each round makes every decode start empty, so its allocation and destruction
    // are timed too.
    std::vector<Rule> rules;
    benchmark::DoNotOptimize(json::decode(text, rules));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CodecDecode);

// Baseline: nlohmann's own parser on the same text.
void BM_NlohmannParse(benchmark::State& state) {
  std::string text = json::encode(sample());
  // Stops at the generic tree and fills no Rule, unlike the codec's decode.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
