// Collects the log records a test provokes, through the record engine's tap.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct captured_record {
  int priority;  // facility included
  std::string text;
};

// Installs the tap for its lifetime; one instance at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<captured_record> records() const;
  std::vector<std::string> texts() const;
  // Records whose text contains the fragment.
  size_t count(std::string_view fragment) const;
  bool contains(std::string_view fragment) const { return count(fragment) != 0; }
  void clear();
  // All texts, one a line, for failure messages.
  std::string dump() const;
};
