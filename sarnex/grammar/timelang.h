// Time restriction language: the text between square brackets after a rule's
// destination, parsed into a tree of ranges of points in time.
//
//   restriction := conjunction { ";" conjunction }      any-of
//   conjunction := range { "@" range }                  all-of
//   range       := point [ "-" point ]
//   point       := { weekday | date | time } [ "gmt" ]
//
// Both operators are left-associative; "@" binds tighter than ";".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

enum : int16_t { TIME_ZONE_LOCAL = 0, TIME_ZONE_GMT = 1 };
enum : int { TIME_RANGE_PLAIN = 0, TIME_RANGE_WRAPPED = 1 };
enum : int { TIME_ALL_OF = 0, TIME_ANY_OF = 1, TIME_LEAF = 2 };

// One side of a range; -1 marks an unset field.  Numbers in a restriction
// are not range-checked, so the fields are 32 bits wide and saturate rather
// than wrap: an absurd value can never wrap into one that matches.
struct time_point {
  int32_t tod = -1;   // hour*10000 + minute*100 + second
  int32_t wday = -1;  // 0 Sunday .. 6 Saturday
  int32_t mday = -1;  // month index (0 January)*100 + day
  int32_t date = -1;  // year*10000 + month index*100 + day
  int16_t zone = -1;  // TIME_ZONE_LOCAL or TIME_ZONE_GMT
};

// A wrapped range holds the user's end point first and the user's start
// point second; a single-point range has no second point.
struct time_range {
  int kind = TIME_RANGE_PLAIN;
  time_point first;
  std::optional<time_point> second;
};

// A leaf holds its range in left_range.  A binary node keeps an operand that
// is a leaf as the range on that side, any other operand as the child.
//
// A chain of one operator ("a ; b ; c") is stored nested to the right.  Both
// operators are associative, so the grouping changes no answer, and the
// evaluator can then walk a chain of any length in a loop.
struct time_node {
  int op = TIME_LEAF;
  std::unique_ptr<time_node> left, right;
  std::unique_ptr<time_range> left_range, right_range;

  time_node() = default;
  time_node(const time_node&) = delete;
  time_node& operator=(const time_node&) = delete;
  ~time_node();  // releases long chains without deep recursion
};

// Deepest parse the language allows, in pending grammar symbols.
constexpr int TIMELANG_MAX_PENDING = 10000;

// The parsed form of text, or null when it is malformed; then exactly one
// "343 datetime Warning: …" naming the text and the reason has been logged.
std::unique_ptr<time_node> timelang_parse(const char* text);
