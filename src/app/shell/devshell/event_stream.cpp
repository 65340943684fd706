/*
 * Passes server-sent event frames from broadcasting threads to stream readers: a broadcast builds
 * one frame and queues a copy on every open stream, and a reader waits on its own stream and takes
 * the whole queue at once. The hub's mutex guards the list and the count, each stream's mutex its
 * queue and closed flag; where both are held, the hub's is taken first.
 */
#include "app/shell/devshell/event_stream.h"

#include <algorithm>

namespace lumeno::shell {

std::string event_frame(std::uint64_t id, std::string_view event, std::string_view payload) {
  std::string frame = "id: " + std::to_string(id) + "\nevent: " + std::string(event) + "\n";
  while (true) {
    const std::size_t nl = payload.find('\n');
    frame += "data: " + std::string(payload.substr(0, nl)) + "\n";
    if (nl == std::string_view::npos)
      break;
    payload.remove_prefix(nl + 1);
  }
  frame += "\n";
  return frame;
}

EventStream::Next EventStream::next(std::chrono::milliseconds quiet) {
  Next next;
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, quiet, [&] { return closed_ || !pending_.empty(); });
  // Closing wins over queued frames: whatever is still in pending_ is not handed out.
  if (closed_) {
    next.closed = true;
    return next;
  }
  next.frames.swap(pending_);
  return next;
}

std::shared_ptr<EventStream> EventHub::open() {
  auto stream = std::make_shared<EventStream>();
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
  return stream;
}

void EventHub::close(const std::shared_ptr<EventStream>& stream) {
  std::lock_guard lock(mutex_);
  std::erase(streams_, stream);
}

void EventHub::broadcast(std::string_view event, std::string_view payload) {
  std::lock_guard lock(mutex_);
  // Numbered under the lock that also covers the queueing, so ids rise within every stream.
  const std::string frame = event_frame(++events_sent_, event, payload);
  for (auto& stream : streams_) {
    std::lock_guard stream_lock(stream->mutex_);
    if (stream->pending_.size() >= kMaxPendingEvents)
      stream->closed_ = true;  // a reader that does not read is dropped
    else
      stream->pending_.push_back(frame);
    stream->wake_.notify_all();
  }
}

std::uint64_t EventHub::events_so_far() {
  std::lock_guard lock(mutex_);
  return events_sent_;
}

void EventHub::close_all() {
  std::lock_guard lock(mutex_);
  for (auto& stream : streams_) {
    std::lock_guard stream_lock(stream->mutex_);
    stream->closed_ = true;
    stream->wake_.notify_all();
  }
}

}  // namespace lumeno::shell
