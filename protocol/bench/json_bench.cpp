// JSON costs: encoding a full status, decoding a teacher's command, and a
// bare tokenizer pass over the same command text for comparison.

#include <benchmark/benchmark.h>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>

#include "protocol/hub_messages.hpp"
#include "protocol/session_messages.hpp"

namespace {

using namespace lab::proto;

const std::string& command_text() {
  static const std::string text = encode_hub_message(hub_msg::Command{
      {"6f1c2a9e-3b7d-4c0e-9a51-2d8e4f6b7c10", 1700000000000,
       action::Lock{"Please look at the board. \xE1\x9E\x9F\xE1\x9E\xBC\xE1\x9E\x98\xE1\x9E\x98"
                    "\xE1\x9E\xBE\xE1\x9E\x9B\xE1\x9E\x80\xE1\x9F\x92\xE1\x9E\x8A\xE1\x9E\xB6",
                    false}}});
  return text;
}

void BM_EncodeSessionStatus(benchmark::State& state) {
  SessionStatus s;
  s.lab = "Computer Lab 2";
  s.locked = true;
  s.lock_message = "Eyes on the teacher, please. \xE1\x9E\x9F\xE1\x9E\xBC\xE1\x9E\x98";
  s.blank = false;
  s.watched = true;
  s.live = true;
  s.hand_raised = true;
  s.hand_note = "I need help with exercise 3";
  s.presenting = PresentMode::FullScreen;
  s.power = PowerNotice{PowerOp::Shutdown, 1700000030000};
  s.controlled = true;
  s.internet_off = true;
  s.blocked = {"youtube.com", "facebook.com", "tiktok.com", "instagram.com"};
  const ToSession message = to_session::Status{s};
  for (auto _ : state) {
    auto frame = encode_to_session(message);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeSessionStatus);

void BM_DecodeHubCommand(benchmark::State& state) {
  const std::string& text = command_text();
  for (auto _ : state) {
    auto message = decode_hub_message(text);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeHubCommand);

// The tokenizer alone, with the flags the reader uses, into a handler that
// does nothing.
void BM_TokenizeHubCommand(benchmark::State& state) {
  const std::string& text = command_text();
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                             rapidjson::kParseValidateEncodingFlag |
                             rapidjson::kParseFullPrecisionFlag;
  for (auto _ : state) {
    rapidjson::MemoryStream in(text.data(), text.size());
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    auto result = reader.Parse<flags>(in, handler);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeHubCommand);

}  // namespace
