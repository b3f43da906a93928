// Talvox: a SIP softphone. The entry point grows with the layers beneath it.
#include <cstdio>

int main() {
  std::printf("Talvox 2.4 (build 476)\n");
  return 0;
}
