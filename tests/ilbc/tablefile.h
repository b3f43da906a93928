// Reads one of the published iLBC data files (src/codec/ilbc/tables/*.txt: comment lines
// start with "#", numbers are separated by spaces), so that tests take reference values
// straight from the published numbers rather than from the code under test.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ilbctest {

inline std::vector<double> ReadTable(const std::string& name) {
  std::ifstream in(std::string(TALVOX_SOURCE_DIR) + "/src/codec/ilbc/tables/" + name + ".txt");
  std::vector<double> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    double v;
    while (words >> v)
      values.push_back(v);
  }
  return values;
}

}  // namespace ilbctest
