/*
 * Gathers log records in one vector that the tap fills and the capture object reads, both under
 * the same mutex. The reading methods work on a copy taken by records(), so they loop without
 * holding the lock.
 */
#include "tests/support/log_capture.h"

#include "runtime/log/morvalog.h"

namespace {

std::mutex mu;
std::vector<captured_record>* sink = nullptr;

void tap(int priority, const char* text) {
  std::lock_guard<std::mutex> g(mu);
  // A call already under way while the capture ends finds no sink and drops its record.
  if (sink) sink->push_back({priority, text});
}

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> g(mu);
  sink = new std::vector<captured_record>;
  morvalog_set_tap(tap);
}

LogCapture::~LogCapture() {
  // The tap goes first, so that no new calls start while the sink is deleted.
  morvalog_set_tap(nullptr);
  std::lock_guard<std::mutex> g(mu);
  delete sink;
  sink = nullptr;
}

std::vector<captured_record> LogCapture::records() const {
  std::lock_guard<std::mutex> g(mu);
  return *sink;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.text);
  return out;
}

size_t LogCapture::count(std::string_view fragment) const {
  size_t n = 0;
  for (auto& r : records())
    if (r.text.find(fragment) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(mu);
  sink->clear();
}

std::string LogCapture::dump() const {
  std::string out;
  for (auto& r : records()) out += r.text + "\n";
  return out;
}
