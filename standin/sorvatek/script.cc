// The stand-in's session script: one step a line, run from the top for
// every session an agent opens.
//
//   text <message>                   the text of the next final record
//   question <kind> <flag> <prompt>  a question; waits for the answer
//   expect <answer>                  else: rejected (status 1, "Access denied\r\n")
//   accept <name> [<f1> .. <f4>]     accepted, with the user record
//   reject <status>                  rejected with that status
//   final <value> [<name> <f1> ..]   a final answer of kind "P"
//   send U|W|X|<number>              a record outside the session
//   encrypt on|off                   switches the agent's encryption
//   silence                          nothing more for this session
//   close                            closes the connection
//
// Texts and fields take the escapes \r \n \t \\ and \xHH; a field "-" is
// empty and a name "=" is the name the session was opened with.  Lines
// beginning with "#" are comments.
#include <cctype>
#include <sstream>

#include "standin/sorvatek/sorvatekd.h"

namespace sorvatekd {

namespace {

// The text after the first count words of the line (and one blank).
std::string rest_after(const std::string& line, int count) {
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    at = line.find(' ', at);
    if (at == std::string::npos) return "";
    ++at;
  }
  return line.substr(at);
}

bool number(const std::string& word, int* out) {
  try {
    size_t used = 0;
    *out = std::stoi(word, &used, 0);
    return used == word.size();
  } catch (...) {
    return false;
  }
}

}  // namespace

std::vector<step> parse_script(const std::string& text, std::string* error) {
  std::vector<step> steps;
  std::istringstream in(text);
  int line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words_in(line);
    std::vector<std::string> words;
    for (std::string w; words_in >> w;) words.push_back(w);
    if (words.empty() || words[0][0] == '#') continue;
    step s{};
    const std::string& op = words[0];
    bool ok = true;
    if (op == "text") {
      s.op = step::text;
      s.words = unescape(rest_after(line, 1));
    } else if (op == "question") {
      s.op = step::question;
      ok = words.size() >= 3 && number(words[1], &s.number) && number(words[2], &s.flag);
      s.words = unescape(rest_after(line, 3));
    } else if (op == "expect") {
      s.op = step::expect;
      s.words = unescape(rest_after(line, 1));
    } else if (op == "accept" || op == "final") {
      s.op = op == "accept" ? step::accept : step::final;
      size_t first = 1;
      if (s.op == step::final) {
        ok = words.size() >= 2 && number(words[1], &s.number);
        first = 2;
      }
      for (size_t i = first; i < words.size(); ++i)
        s.user.push_back(words[i] == "-" ? "" : unescape(words[i]));
      ok = ok && (s.op == step::final || !s.user.empty()) && s.user.size() <= 5;
    } else if (op == "reject") {
      s.op = step::reject;
      ok = words.size() == 2 && number(words[1], &s.number);
    } else if (op == "send") {
      s.op = step::send;
      ok = words.size() == 2;
      if (ok && words[1].size() == 1 && !isdigit(static_cast<unsigned char>(words[1][0])))
        s.number = words[1][0];
      else
        ok = ok && number(words[1], &s.number);
    } else if (op == "encrypt") {
      s.op = step::encrypt;
      ok = words.size() == 2 && (words[1] == "on" || words[1] == "off");
      s.number = ok && words[1] == "on";
    } else if (op == "silence" || op == "close") {
      s.op = op == "silence" ? step::silence : step::close;
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "script line " + std::to_string(line_number) + " not understood: " + line;
      return {};
    }
    steps.push_back(s);
  }
  if (steps.empty()) *error = "the script has no steps";
  return steps;
}

}  // namespace sorvatekd
