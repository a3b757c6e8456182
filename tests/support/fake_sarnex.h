// Servers at the sarnsock path of the process's configuration directory,
// for tests of the gateway-control query clients.  Client tests talk to
// "a server at the sarnsock path" through SarnsockServer, so that the real
// daemon can take the fake's place where a test needs no scripted fault.
// Free of GoogleTest, so that benchmarks can use it too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class SarnsockServer {
 public:
  virtual ~SarnsockServer() = default;
  // Listening at paths_sarnsock() when it returns.
  virtual void start() = 0;
  // Every connection and the listener closed, the socket file removed.
  virtual void stop() = 0;
  // Stops serving but leaves the socket file, as a daemon that died does:
  // connecting then fails with ECONNREFUSED.
  virtual void stop_keep_file() = 0;
  // stop() and start() again: what a restart of the daemon looks like to
  // its clients.
  virtual void restart() {
    stop();
    start();
  }
};

// A scripted stand-in: reads request lines (newline-terminated, a carriage
// return before the newline dropped, several lines of one segment served
// in order) and reacts to each with the next scripted reply, else with the
// default answer.
class FakeSarnex : public SarnsockServer {
 public:
  struct reply {
    enum kind { answer, pieces, close } what;
    // answer: the bytes, written at once; pieces: written one after
    // another, each once the client has read the one before; close: the
    // bytes (if any), then the connection closed.
    std::vector<std::string> bytes;
  };
  static reply answer(std::string bytes) { return {reply::answer, {std::move(bytes)}}; }
  static reply in_pieces(std::vector<std::string> pieces) { return {reply::pieces, std::move(pieces)}; }
  // Closes the connection without answering.
  static reply close_silently() { return {reply::close, {}}; }
  // Writes the bytes, then closes the connection.
  static reply answer_and_close(std::string bytes) { return {reply::close, {std::move(bytes)}}; }

  FakeSarnex();
  ~FakeSarnex() override;
  FakeSarnex(const FakeSarnex&) = delete;
  FakeSarnex& operator=(const FakeSarnex&) = delete;

  void start() override;
  void stop() override;
  void stop_keep_file() override;

  // Replies for the next requests, in order, after any still queued.
  void script(std::vector<reply> replies);
  // The answer to every unscripted request; by default the request's
  // letter, "OK noauth .v300" and a newline.
  void set_default(std::function<std::string(const std::string& line)> answer);

  // Connections accepted and request lines received (without their
  // newline) since construction.
  size_t connections() const;
  std::vector<std::string> requests() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};
