#pragma once
// What the student apps' connections and file hand-over tasks tell the hub
// session. Producers wait while the queue is full; an event sent on a closed
// queue is dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "apps/bounded_queue.hpp"

namespace ostrel {

// The student raised the hand; a note is never empty and at most 500 characters.
struct HandRaised {
  std::optional<std::string> note;
  bool operator==(const HandRaised&) const = default;
};

struct HandLowered {
  bool operator==(const HandLowered&) const = default;
};

// An app answered a file offer (no error: all saved), or the agent could not
// pass the share to it (error: why).
struct FilesSaved {
  std::string share_id;
  std::optional<std::string> error;
  bool operator==(const FilesSaved&) const = default;
};

using AppEvent = std::variant<HandRaised, HandLowered, FilesSaved>;
using AppEventSender = Sender<AppEvent>;
using AppEventReceiver = Receiver<AppEvent>;

inline constexpr std::size_t APP_EVENT_CAPACITY = 8;

inline QueueEnds<AppEvent> app_event_channel(boost::asio::any_io_executor ex) {
  return make_queue<AppEvent>(std::move(ex), APP_EVENT_CAPACITY);
}

}  // namespace ostrel
