// Virtual time of the simulated board: a discrete-event clock.
//
// Time is kept in nanoseconds since the board was powered on. Devices schedule
// callbacks at absolute times; advancing the clock runs every callback that falls
// due, in time order (ties in the order they were scheduled), so the same inputs
// always give the same run.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace sim {

using Nanoseconds = std::uint64_t;

constexpr Nanoseconds kMicrosecond = 1000;
constexpr Nanoseconds kMillisecond = 1000 * kMicrosecond;
constexpr Nanoseconds kSecond = 1000 * kMillisecond;

class Clock {
  public:
    using EventId = std::uint64_t;
    using Callback = std::function<void()>;

    Nanoseconds now() const { return words_.now; }

    // The time and the time of the first queued event, side by side: the kernel
    // stand-in's inlined register reads advance now themselves while it stays
    // below next_due, as advance() does when nothing falls due.
    struct Words {
        Nanoseconds now;
        Nanoseconds next_due; // perhaps a cancelled event's; kNever when none is queued
    };
    Words &words() { return words_; }

    // Runs callback when the clock reaches at (at once on the next advance if at
    // lies in the past). The id cancels it.
    EventId schedule_at(Nanoseconds at, Callback callback);
    EventId schedule_in(Nanoseconds delay, Callback callback) {
        return schedule_at(words_.now + delay, std::move(callback));
    }
    // The same for a plain function and its data, without the callback's type
    // erasure: for an event of every servo period.
    struct Action {
        void (*run)(void *data);
        void *data;
    };
    EventId schedule_at(Nanoseconds at, Action action);
    void cancel(EventId id);

    // Moves time forward by delta, running the events that fall due on the way.
    // Inline: every bus cycle advances the clock, and mostly nothing falls due.
    void advance(Nanoseconds delta) {
        Nanoseconds target = words_.now + delta;
        if (target >= words_.next_due)
            run_due(target);
        words_.now = target;
    }
    void advance_to(Nanoseconds target) { advance(target < words_.now ? 0 : target - words_.now); }

    // Time of the earliest pending event, if any.
    bool next_event(Nanoseconds &at) const;
    // Advances to the earliest pending event and runs it (and every event due at
    // the same time). Returns false when no event is pending.
    bool run_next_event();

  private:
    struct Event {
        Nanoseconds at;
        EventId id;
        bool operator>(const Event &other) const { return at != other.at ? at > other.at : id > other.id; }
    };
    void drop_cancelled() const {
        if (!cancelled_.empty())
            drop_cancelled_entries();
    }
    void drop_cancelled_entries() const;
    void run_due(Nanoseconds limit);
    void note_next_due() const { words_.next_due = queue_.empty() ? kNever : queue_.top().at; }

    static constexpr Nanoseconds kNever = ~Nanoseconds(0);
    // next_due is the time of the queue's first entry (perhaps a cancelled
    // one), kNever when it is empty: advance compares with this alone.
    mutable Words words_{0, kNever};
    EventId next_id_ = 1;
    mutable std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
    // What each queued event runs: its action, or its callback where the
    // action's function is null.
    struct Entry {
        EventId id;
        Action action;
        Callback callback;
    };
    EventId add(Nanoseconds at, Action action, Callback callback);
    std::vector<Entry> entries_; // sorted by id
    // The queued events that have been cancelled, few: the queue's first
    // entry is live unless it is one of them.
    mutable std::vector<EventId> cancelled_;
};

} // namespace sim
