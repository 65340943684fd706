// The path from any thread to the page (portable; no Windows headers): replies and events wait
// here until the window's thread hands them to the loaded document.
//
// Every document of the page has a generation, counted up when a load of the page starts. A
// reply carries the generation of the document that asked and reaches only that document (a new
// document numbers its calls from 1 again: an old reply would answer a new call). An event
// carries the generation current when it was sent; one sent for a document that is gone is
// dropped, since the new document is told the application's state when it has loaded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumeno::shell {

class PageMailbox {
 public:
  // `wake` is called (any thread, the lock not held) after a message was queued.
  explicit PageMailbox(std::function<void()> wake) : wake_(std::move(wake)) {}

  // A reply for the document `document`; empty messages are ignored.
  void post_reply(std::string message, std::uint64_t document);
  // An event for whichever document is current.
  void post_event(std::string message);
  // A new document of the page starts loading; returns its generation.
  std::uint64_t begin_document();
  std::uint64_t document() const;
  // What waits for document `document`, in order; what was addressed to an older one is
  // dropped, what waits for a newer one stays.
  std::vector<std::string> take(std::uint64_t document);
  // Nothing is accepted any more (the window is gone); what waits is dropped.
  void close();

 private:
  struct Entry {
    std::uint64_t document;
    std::string message;
  };
  // For `document`, or (none) for the current one.
  void post(std::string message, std::optional<std::uint64_t> document);

  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::uint64_t document_ = 0;
  bool closed_ = false;
  std::deque<Entry> waiting_;
};

}  // namespace lumeno::shell
