/*
 * Queues messages under one mutex, each stamped with a document generation, until take() collects
 * those for one document.
 */
#include "app/shell/webview2/page_mailbox.h"

#include <utility>

namespace lumeno::shell {

void PageMailbox::post(std::string message, std::optional<std::uint64_t> document) {
  if (message.empty())
    return;
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      return;
    // An event takes its generation under the same lock as the push, so begin_document() cannot
    // slip in between.
    waiting_.push_back({document.value_or(document_), std::move(message)});
  }
  // Called after the lock is released: the mutex is not recursive, so a callback that went
  // straight to take() would deadlock.
  if (wake_)
    wake_();
}

void PageMailbox::post_reply(std::string message, std::uint64_t document) {
  post(std::move(message), document);
}

void PageMailbox::post_event(std::string message) {
  post(std::move(message), std::nullopt);
}

std::uint64_t PageMailbox::begin_document() {
  std::lock_guard lock(mutex_);
  return ++document_;
}

std::uint64_t PageMailbox::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

std::vector<std::string> PageMailbox::take(std::uint64_t document) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  std::deque<Entry> later;
  // With generations 1, 2 and 3 waiting, take(2) returns 2, keeps 3 and drops 1.
  for (Entry& entry : waiting_) {
    if (entry.document == document)
      out.push_back(std::move(entry.message));
    else if (entry.document > document)
      later.push_back(std::move(entry));
  }
  waiting_ = std::move(later);
  return out;
}

void PageMailbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiting_.clear();
}

}  // namespace lumeno::shell
