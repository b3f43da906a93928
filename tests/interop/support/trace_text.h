// Reading the program's trace (or a peer's log) as text: how often a line occurs, and the token
// of an incoming call as the engine traced it.
#pragma once

#include <cstddef>
#include <string>

namespace interop {

inline size_t Occurrences(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1))
    ++n;
  return n;
}

// The token of the n-th incoming call (from 1) in the engine's trace ("Incoming call #<token>
// from ..."); empty before it.
inline std::string IncomingToken(const std::string& trace, size_t n) {
  const std::string mark = "Incoming call #";
  size_t at = std::string::npos;
  for (size_t i = 0; i < n; ++i) {
    at = trace.find(mark, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos)
      return std::string();
  }
  // Only once the engine has made it its incoming call (state 1): a command naming the token
  // before then finds no incoming call to answer or reject.
  if (trace.find("SetCallState(1)", at) == std::string::npos)
    return std::string();
  const size_t from = at + mark.size();
  const size_t end = trace.find(" from ", from);
  return end == std::string::npos ? std::string() : trace.substr(from, end - from);
}

}  // namespace interop
