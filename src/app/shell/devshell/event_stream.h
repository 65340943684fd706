// The dev shell's event stream (GET /events): server-sent events to every open stream, numbered
// in the order they were made. Portable: the connection that writes a stream's frames to its
// socket lives in the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno::shell {

// What a stream's answer starts with, before any event: the head and a comment line.
inline constexpr std::string_view kEventStreamOpening =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n: open\n\n";
// Sent on a stream that has been quiet for a while: a reader that has gone away is found.
inline constexpr std::string_view kKeepAliveFrame = ": keep-alive\n\n";
inline constexpr std::size_t kMaxPendingEvents = 4096;

// One event as sent: "id: <id>", "event: <event>", one "data: " line per line of `payload`, and
// the blank line that ends it.
std::string event_frame(std::uint64_t id, std::string_view event, std::string_view payload);

// One open stream: the frames not yet written.
class EventStream {
 public:
  // The frames made since the last call, waiting up to `quiet` for one (none after a quiet
  // wait); `closed` once the stream has been closed.
  struct Next {
    std::deque<std::string> frames;
    bool closed = false;
  };
  Next next(std::chrono::milliseconds quiet);

 private:
  friend class EventHub;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> pending_;
  bool closed_ = false;
};

// Every open stream, and the count of events made so far.
class EventHub {
 public:
  // A new stream; it gets every event made from now on.
  std::shared_ptr<EventStream> open();
  void close(const std::shared_ptr<EventStream>& stream);
  // Numbers the event and queues it on every stream; a stream whose reader has fallen
  // kMaxPendingEvents behind is closed instead.
  void broadcast(std::string_view event, std::string_view payload);
  // How many events have been made: the number of the last one.
  std::uint64_t events_so_far();
  // Ends every stream (the program is ending).
  void close_all();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  std::uint64_t events_sent_ = 0;
};

}  // namespace lumeno::shell
