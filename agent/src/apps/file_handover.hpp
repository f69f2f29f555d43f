#pragma once
// Handing a staged file share to one connected student app, and streaming it
// to that app: the `files` announcement, then the files' bytes in F frames.
//
// A share is in exactly one place: on its way (in the hub session), waiting
// (AgentStateData::waiting_shares) or held by one app (held_shares, with a
// copy travelling through that app's share queue and hand-over task). It
// leaves when its app confirms it with `files_saved`.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "apps/agent_state.hpp"
#include "apps/app_events.hpp"
#include "system/runtime.hpp"

namespace ostrel {

// Largest number of file bytes in one F frame.
inline constexpr std::size_t FILE_PIECE_BYTES = 262'144;

// The app a share goes to, with the mutex held: among the apps that take
// files, the newest of the preferred user's, else the newest of all.
std::optional<std::uint64_t> pick_files_app(const StateLock& held,
                                            std::optional<std::uint32_t> preferred_uid);

// Puts the share on the app's share queue without waiting and records it as
// held by that app. Gives the share back when the app is gone or its queue is
// full; the share is then the caller's again.
std::optional<FetchedShare> hand_over_share(StateLock& held, std::uint64_t app_id,
                                            FetchedShare share);

// Tries every waiting share once, in order, with one chosen app; those that
// do not go stay waiting, in their order.
void offer_waiting_shares(StateLock& held);

// The body of an app's file hand-over task. Streams each share taken from
// `shares` into `pieces` (waiting while that queue is full) and reports a
// share it could not pass on as FilesSaved with the reason. Ends when `shares`
// is finished, or quietly at its next step once `stopped` is set. The files
// are read on `blocking` (in place without one).
boost::asio::awaitable<void> send_files_to_session(Receiver<FetchedShare> shares,
                                                   Sender<SharedFrame> pieces,
                                                   AppEventSender events,
                                                   std::shared_ptr<const std::atomic<bool>> stopped,
                                                   BlockingPool* blocking = nullptr);

}  // namespace ostrel
