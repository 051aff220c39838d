/*
 * Keeps the events of virtual time and runs them as they fall due. An event lives in two places
 * under one id: its time in queue_, its action or callback in entries_. Cancelling erases the
 * entry at once but leaves the queued time, which is discarded when it reaches the top, so the top
 * must be cleared of cancelled ids before it is used.
 */
#include "clock.h"

#include <algorithm>

namespace sim {

Clock::EventId Clock::add(Nanoseconds at, Action action, Callback callback) {
    EventId id = next_id_++;
    queue_.push({at, id});
    note_next_due();
    entries_.push_back({id, action, std::move(callback)}); // ids grow, so the vector stays sorted
    return id;
}

Clock::EventId Clock::schedule_at(Nanoseconds at, Callback callback) {
    return add(at, {nullptr, nullptr}, std::move(callback));
}

Clock::EventId Clock::schedule_at(Nanoseconds at, Action action) {
    return add(at, action, {});
}

void Clock::cancel(EventId id) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry &entry, EventId key) { return entry.id < key; });
    // An id that has run or was cancelled before has no entry, so it is not added to cancelled_,
    // where no queued event would ever match it.
    if (it != entries_.end() && it->id == id) {
        entries_.erase(it);
        cancelled_.push_back(id);
    }
}

void Clock::drop_cancelled_entries() const {
    while (!cancelled_.empty() && !queue_.empty()) {
        auto it = std::find(cancelled_.begin(), cancelled_.end(), queue_.top().id);
        if (it == cancelled_.end())
            return;
        cancelled_.erase(it);
        queue_.pop();
        note_next_due();
    }
}

void Clock::run_due(Nanoseconds limit) {
    for (;;) {
        // Repeated for each event, because a callback may have cancelled the next one.
        drop_cancelled();
        if (queue_.empty() || queue_.top().at > limit)
            return;
        Event event = queue_.top();
        queue_.pop();
        note_next_due();
        // The first entry, as a rule: the earliest event is mostly the oldest.
        auto it = entries_.begin();
        if (it->id != event.id)
            it = std::lower_bound(entries_.begin(), entries_.end(), event.id,
                                  [](const Entry &entry, EventId key) { return entry.id < key; });
        Action action = it->action;
        // Moved out and erased before the call: the callback may schedule or cancel, which changes
        // entries_ and would invalidate the iterator.
        Callback callback = std::move(it->callback);
        entries_.erase(it);
        // An overdue event runs at the present time; the clock never steps back.
        if (event.at > words_.now)
            words_.now = event.at;
        if (action.run)
            action.run(action.data);
        else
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
