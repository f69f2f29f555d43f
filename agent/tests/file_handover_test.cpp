#include "apps/file_handover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "scratch_dir.hpp"
#include "session_harness.hpp"

namespace ostrel {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::LogCapture;
using testing::ScratchDir;
using testing::TestRuntime;

FetchedShare share_named(std::string id, std::vector<proto::FileOffer> files = {},
                         std::filesystem::path dir = {}) {
  return FetchedShare{std::move(id), "Teacher", std::move(files), std::move(dir)};
}

class HandOverTest : public ::testing::Test {
 protected:
  // Adds an app with the given uid that does (or does not) take files; the
  // share queue's receiving end stays here.
  std::uint64_t add_app(std::uint32_t uid, bool files,
                        std::optional<std::uint64_t> id = std::nullopt) {
    auto frames = make_queue<SharedFrame>(rt.executor(), FRAME_QUEUE_CAPACITY);
    auto shares = make_queue<FetchedShare>(rt.executor(), SHARE_QUEUE_CAPACITY);
    StateLock held = state->lock();
    const std::uint64_t app_id = id.value_or(held->next_app_id++);
    AppSession s;
    s.info.uid = uid;
    s.info.files = files;
    s.frames = std::move(frames.sender);
    s.shares = std::move(shares.sender);
    held->apps.emplace(app_id, std::move(s));
    frame_ends.push_back(std::move(frames.receiver));
    share_ends[app_id] = std::move(shares.receiver);
    return app_id;
  }

  TestRuntime rt{1};
  std::shared_ptr<AgentState> state = new_agent_state();
  std::vector<Receiver<SharedFrame>> frame_ends;
  std::map<std::uint64_t, Receiver<FetchedShare>> share_ends;
};

TEST_F(HandOverTest, PicksTheNewestFilesAppOfThePreferredUser) {
  add_app(1000, true, 3);
  add_app(1001, true, 7);
  add_app(1000, false, 9);  // newest of that user, but takes no files
  StateLock held = state->lock();
  EXPECT_EQ(pick_files_app(held, 1000u), 3u);
  EXPECT_EQ(pick_files_app(held, std::nullopt), 7u);
  EXPECT_EQ(pick_files_app(held, 4242u), 7u);  // nobody of that user: the newest
}

TEST_F(HandOverTest, NoAppTakesFiles) {
  add_app(1000, false);
  StateLock held = state->lock();
  EXPECT_EQ(pick_files_app(held, 1000u), std::nullopt);
  held->apps.clear();
  EXPECT_EQ(pick_files_app(held, std::nullopt), std::nullopt);
}

TEST_F(HandOverTest, HandedShareIsHeldAndQueuedForThatApp) {
  const auto app = add_app(1000, true);
  StateLock held = state->lock();
  EXPECT_EQ(hand_over_share(held, app, share_named("s1")), std::nullopt);
  ASSERT_EQ(held->held_shares.count("s1"), 1u);
  EXPECT_EQ(held->held_shares.at("s1").app, app);
  EXPECT_EQ(share_ends[app].try_pop()->share_id, "s1");

  // Unknown app: the share comes back whole.
  auto back = hand_over_share(held, 99, share_named("s2"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->share_id, "s2");
  EXPECT_EQ(held->held_shares.count("s2"), 0u);
}

TEST_F(HandOverTest, SeventeenthShareComesBackAndStaysWaitingInItsPlace) {
  const auto app = add_app(1000, true);
  StateLock held = state->lock();
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(hand_over_share(held, app, share_named("s" + std::to_string(i))), std::nullopt);
  }
  auto back = hand_over_share(held, app, share_named("s16"));
  ASSERT_TRUE(back);
  EXPECT_EQ(held->held_shares.count("s16"), 0u);

  held->waiting_shares = {share_named("w0"), share_named("w1")};
  offer_waiting_shares(held);
  ASSERT_EQ(held->waiting_shares.size(), 2u);
  EXPECT_EQ(held->waiting_shares[0].share_id, "w0");
  EXPECT_EQ(held->waiting_shares[1].share_id, "w1");

  // Room for one: the first waiting share goes, the second keeps its place.
  share_ends[app].try_pop();
  offer_waiting_shares(held);
  ASSERT_EQ(held->waiting_shares.size(), 1u);
  EXPECT_EQ(held->waiting_shares[0].share_id, "w1");
  EXPECT_EQ(held->held_shares.at("w0").app, app);
}

TEST_F(HandOverTest, WaitingSharesStayWithoutAFilesApp) {
  add_app(1000, false);
  StateLock held = state->lock();
  held->waiting_shares = {share_named("w0")};
  offer_waiting_shares(held);
  EXPECT_EQ(held->waiting_shares.size(), 1u);
}

// The hand-over task on its own: shares in, frames out.
class SendFilesTest : public ::testing::Test {
 protected:
  SendFilesTest() {
    auto shares = make_queue<FetchedShare>(rt.executor(), SHARE_QUEUE_CAPACITY);
    auto pieces = make_queue<SharedFrame>(rt.executor(), PIECE_QUEUE_CAPACITY);
    auto events = app_event_channel(rt.executor());
    share_tx = std::move(shares.sender);
    piece_rx = std::move(pieces.receiver);
    event_rx = std::move(events.receiver);
    asio::co_spawn(
        rt.executor(),
        [](Receiver<FetchedShare> s, Sender<SharedFrame> p, AppEventSender e,
           std::shared_ptr<const std::atomic<bool>> stop,
           std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
          co_await send_files_to_session(std::move(s), std::move(p), std::move(e), std::move(stop));
          *done = true;
        }(std::move(shares.receiver), std::move(pieces.sender), std::move(events.sender), stopped,
                                                    done),
        asio::detached);
  }

  // Stages files with these contents; the list announces `sizes` (or the real ones).
  FetchedShare stage(const std::string& id, const std::vector<std::string>& contents,
                     std::vector<std::uint64_t> sizes = {}) {
    FetchedShare share = share_named(id, {}, dir / id);
    std::filesystem::create_directories(share.dir);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      dir.write(std::filesystem::path(id) / std::to_string(i), contents[i]);
      share.files.push_back(
          {"file" + std::to_string(i), i < sizes.size() ? sizes[i] : contents[i].size()});
    }
    return share;
  }

  std::optional<testing::ReceivedFrame> next_piece(
      std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    std::optional<SharedFrame> f;
    if (!eventually([&] { return (f = piece_rx.try_pop()).has_value(); }, limit))
      return std::nullopt;
    const std::string& bytes = **f;
    return testing::ReceivedFrame{*proto::frame_kind_from_byte(static_cast<std::uint8_t>(bytes[0])),
                                  bytes.substr(proto::FRAME_HEADER_LEN)};
  }

  std::optional<AppEvent> next_event() {
    std::optional<AppEvent> e;
    eventually([&] { return (e = event_rx.try_pop()).has_value(); }, std::chrono::seconds(2));
    return e;
  }

  TestRuntime rt{2};
  ScratchDir dir;
  Sender<FetchedShare> share_tx;
  Receiver<SharedFrame> piece_rx;
  AppEventReceiver event_rx;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SendFilesTest, AnnouncesThenStreamsPiecesOfAtMostAQuarterMebibyte) {
  const std::string big(600'000, 'b');
  ASSERT_EQ(share_tx.try_push(stage("s1", {big, "", "tiny"})), TryPush::Ok);

  auto announcement = next_piece();
  ASSERT_TRUE(announcement);
  ASSERT_EQ(announcement->kind, proto::FrameKind::Json);
  auto message = proto::decode_to_session(announcement->payload);
  ASSERT_TRUE(message);
  const auto& files = std::get<proto::to_session::Files>(*message);
  EXPECT_EQ(files.share_id, "s1");
  EXPECT_EQ(files.from, "Teacher");
  ASSERT_EQ(files.files.size(), 3u);
  EXPECT_EQ(files.files[0].size, 600'000u);

  std::string rebuilt;
  for (std::size_t expected : {262'144u, 262'144u, 75'712u}) {
    auto piece = next_piece();
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->kind, proto::FrameKind::FilePiece);
    EXPECT_EQ(piece->payload.substr(0, 2), std::string("\0\0", 2));
    EXPECT_EQ(piece->payload.size() - 2, expected);
    rebuilt += piece->payload.substr(2);
  }
  EXPECT_EQ(rebuilt, big);
  // The empty file sends no piece; the third file comes with index 2.
  auto last = next_piece();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, std::string("\0\2tiny", 6));
  EXPECT_FALSE(next_piece(std::chrono::milliseconds(50)));
  EXPECT_FALSE(event_rx.try_pop());  // success is the app's to report
}

TEST_F(SendFilesTest, EmptyShareIsOnlyAnnounced) {
  ASSERT_EQ(share_tx.try_push(stage("s0", {})), TryPush::Ok);
  auto announcement = next_piece();
  ASSERT_TRUE(announcement);
  EXPECT_EQ(announcement->kind, proto::FrameKind::Json);
  EXPECT_FALSE(next_piece(std::chrono::milliseconds(50)));
}

TEST_F(SendFilesTest, BrokenStagingFailsTheShareAndGoesOn) {
  LogCapture log;
  // Announced bigger than staged: the earlier pieces go, then the failure.
  ASSERT_EQ(share_tx.try_push(stage("short", {std::string(300'000, 'x')}, {400'000})), TryPush::Ok);
  FetchedShare gone = stage("gone", {"a", "b"});
  std::filesystem::remove(gone.dir / "1");
  ASSERT_EQ(share_tx.try_push(gone), TryPush::Ok);
  // A longer file is cut at its announced size.
  ASSERT_EQ(share_tx.try_push(stage("long", {"abcdef"}, {3})), TryPush::Ok);

  ASSERT_EQ(next_piece()->kind, proto::FrameKind::Json);
  EXPECT_EQ(next_piece()->payload.size(), 2u + 262'144u);
  auto event = next_event();
  ASSERT_TRUE(event);
  const auto& saved = std::get<FilesSaved>(*event);
  EXPECT_EQ(saved.share_id, "short");
  ASSERT_TRUE(saved.error);
  EXPECT_TRUE(saved.error->starts_with("the files are damaged on this PC: ")) << *saved.error;

  ASSERT_EQ(next_piece()->kind, proto::FrameKind::Json);
  EXPECT_EQ(next_piece()->payload, std::string("\0\0a", 3));
  event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<FilesSaved>(*event),
            (FilesSaved{"gone", "the files are gone from this PC: No such file or directory"}));

  ASSERT_EQ(next_piece()->kind, proto::FrameKind::Json);
  EXPECT_EQ(next_piece()->payload, std::string("\0\0abc", 5));
  EXPECT_TRUE(log.has("files not passed to the student app: the files are gone from this PC"));
  EXPECT_TRUE(log.has("share=gone"));
}

TEST_F(SendFilesTest, WriterGoneFailsTheShare) {
  piece_rx.reset();
  ASSERT_EQ(share_tx.try_push(stage("s1", {"data"})), TryPush::Ok);
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<FilesSaved>(*event), (FilesSaved{"s1", "the student app went away"}));
}

TEST_F(SendFilesTest, StoppedWithTheConnectionReportsNothing) {
  ASSERT_EQ(share_tx.try_push(stage("s1", {std::string(3'000'000, 'z')})), TryPush::Ok);
  ASSERT_TRUE(next_piece());  // it is streaming, and waits on the full piece queue
  *stopped = true;
  piece_rx.reset();
  EXPECT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_FALSE(event_rx.try_pop());
}

TEST_F(SendFilesTest, EndsWhenItsShareQueueCloses) {
  share_tx.reset();
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

}  // namespace
}  // namespace ostrel
