// The kernel log: printk's text into a ring of whole lines, read back as dmesg
// shows it.
#include "kernel/runtime/kernel_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace sim {

void KernelState::log_text(const char *text) {
    // As 2.6 does: a level prefix counts only at the start of a line; a line
    // without one gets the default level; text after an unfinished line goes on
    // that line, prefix and all.
    for (const char *p = text; *p; ++p) {
        if (log.at_line_start) {
            if (!(p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>'))
                log.open_line += "<4>";
            log.at_line_start = false;
        }
        if (*p == '\n') {
            log.bytes += log.open_line.size() + 1;
            log.lines.push_back(log.open_line);
            while (log.bytes > Log::kBytes) {
                log.bytes -= log.lines.front().size() + 1;
                log.lines.pop_front();
                ++log.lines_lost;
            }
            if (log.listener)
                log.listener(log.open_line);
            log.open_line.clear();
            log.at_line_start = true;
        } else {
            log.open_line += *p;
        }
    }
}

std::vector<std::string> Kernel::dmesg() const {
    std::vector<std::string> out(s_->log.lines.begin(), s_->log.lines.end());
    if (!s_->log.at_line_start)
        out.push_back(s_->log.open_line);
    return out;
}

void Kernel::clear_log() {
    s_->log.lines.clear();
    s_->log.bytes = 0;
}

std::uint64_t Kernel::log_lines_lost() const {
    return s_->log.lines_lost;
}

void Kernel::set_log_listener(std::function<void(const std::string &)> listener) {
    s_->log.listener = std::move(listener);
}

} // namespace sim

namespace k {
extern "C" {

int printk(const char *fmt, ...) {
    char text[1024];
    std::va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    sim::kstate().log_text(text);
    return n < 0 ? 0 : std::min(n, int(sizeof text) - 1);
}

} // extern "C"
} // namespace k
