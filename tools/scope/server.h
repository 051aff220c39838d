// mivo-scope's HTTP server: the page (built into the program), a small JSON
// API for state and commands, and the frames pushed to each page as
// Server-Sent Events.
//
// Who may do what:
//   - requests that come from another origin (an Origin header that is not
//     this server's own) are refused, and on the loopback address so is a Host
//     that is not a loopback name (a page elsewhere cannot reach the server by
//     renaming it);
//   - listening on another address needs a token, made at start, that every
//     API request carries (the header X-Mivo-Token, or token= in the address
//     of the event stream, which a page cannot give headers);
//   - one page at a time controls the axes: it takes control and keeps it
//     until it releases it or its event stream ends (a closed page, a lost
//     connection), which stops the axes (Engine::controller_lost). Other pages
//     watch: their commands are refused, except stop-all, which every page may
//     send;
//   - a fixed number of event streams, connections served by a fixed pool of
//     threads, and a pending queue of fixed length: memory does not grow with
//     the pages that connect. A page that reads slowly gets fewer frames (min
//     and max of each stretch, so no spike is lost) and then a gap.
#pragma once

#include "engine.h"

#include <chrono>
#include <memory>
#include <string>

namespace mivo::scope {

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 8029;   // 0: any free port
    std::string token; // empty: none needed (loopback)
    unsigned max_streams = 4;
    // The controlling page may be without an event stream this long (between
    // taking control and opening its stream, or a reconnect) before it loses control.
    std::chrono::milliseconds control_grace{2000};
    std::string board = "sim"; // "sim" or "board", shown on the page
};

// The addresses served without a token: this machine's own loopback names
// (any other, 127.0.0.2 included, needs one).
bool is_loopback(const std::string &address);
// 32 hexadecimal digits from the system's random source.
std::string make_token();

class Server {
  public:
    Server(Engine &engine, const ServerOptions &options);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and serves in threads of its own; false when the address cannot be bound.
    bool start();
    void stop();
    int port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace mivo::scope
