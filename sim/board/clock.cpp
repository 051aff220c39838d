#include "clock.h"

#include <algorithm>

namespace sim {

Clock::EventId Clock::schedule_at(Nanoseconds at, Callback callback) {
    EventId id = next_id_++;
    queue_.push({at, id});
    note_next_due();
    callbacks_.emplace_back(id, std::move(callback)); // ids grow, so the vector stays sorted
    return id;
}

void Clock::cancel(EventId id) {
    auto it = std::lower_bound(callbacks_.begin(), callbacks_.end(), id,
                               [](const auto &entry, EventId key) { return entry.first < key; });
    if (it != callbacks_.end() && it->first == id) {
        callbacks_.erase(it);
        ++cancelled_;
    }
}

void Clock::drop_cancelled() const {
    while (cancelled_ != 0 && !queue_.empty()) {
        EventId id = queue_.top().id;
        bool live = std::binary_search(callbacks_.begin(), callbacks_.end(), std::make_pair(id, Callback{}),
                                       [](const auto &a, const auto &b) { return a.first < b.first; });
        if (live)
            break;
        queue_.pop();
        --cancelled_;
    }
    note_next_due();
}

void Clock::run_due(Nanoseconds limit) {
    for (;;) {
        drop_cancelled();
        if (queue_.empty() || queue_.top().at > limit)
            return;
        Event event = queue_.top();
        queue_.pop();
        note_next_due();
        auto it = std::lower_bound(callbacks_.begin(), callbacks_.end(), event.id,
                                   [](const auto &entry, EventId key) { return entry.first < key; });
        Callback callback = std::move(it->second);
        callbacks_.erase(it);
        if (event.at > words_.now)
            words_.now = event.at;
        callback();
    }
}

bool Clock::next_event(Nanoseconds &at) const {
    drop_cancelled();
    if (queue_.empty())
        return false;
    at = queue_.top().at;
    return true;
}

bool Clock::run_next_event() {
    Nanoseconds at;
    if (!next_event(at))
        return false;
    advance_to(std::max(at, words_.now));
    return true;
}

} // namespace sim
