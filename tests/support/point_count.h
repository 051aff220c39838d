// The interrupt points that a call passes, as the sweeps count them before
// they inject at each: every point, or only those of one context, and among
// them those of the modules' memory accesses (which only the instrumented
// build has), for the sweeps' figures.
#pragma once

#include "kernel/runtime/kernel.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace mivo::test {

class PointCount {
  public:
    enum class Context { Any, Process, Handler };

    // Counts from the next interrupt point on, until stop() or the end of the
    // object.
    explicit PointCount(sim::Kernel &kernel, Context context = Context::Any)
        : state_(std::make_shared<State>(kernel, context, kernel.interrupt_points())) {
        arm(state_);
    }
    ~PointCount() { stop(); }
    PointCount(const PointCount &) = delete;
    PointCount &operator=(const PointCount &) = delete;

    void stop() { state_->counting = false; }
    // The points counted, each numbered as inject_at_point() counts from the start.
    const std::vector<std::uint64_t> &points() const { return state_->points; }
    // How many of them are a memory access's own.
    std::uint64_t access_points() const { return state_->accesses; }

  private:
    struct State {
        State(sim::Kernel &k, Context c, std::uint64_t start) : kernel(k), context(c), before(start) {}
        sim::Kernel &kernel;
        Context context;
        std::uint64_t before;
        bool counting = true;
        std::vector<std::uint64_t> points;
        std::uint64_t accesses = 0;
    };
    // One injection at a time, each arming the next; the one left armed after
    // the stop does nothing (it holds the state, so it may outlive the object).
    static void arm(const std::shared_ptr<State> &state) {
        state->kernel.inject_at_point(1, [state] {
            if (!state->counting)
                return;
            sim::Kernel &k = state->kernel;
            if (state->context == Context::Any || k.in_irq() == (state->context == Context::Handler)) {
                state->points.push_back(k.interrupt_points() - state->before);
                state->accesses += k.at_memory_access();
            }
            arm(state);
        });
    }
    std::shared_ptr<State> state_;
};

} // namespace mivo::test
