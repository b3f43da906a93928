// Talvox: a SIP softphone.
#include "gui/application.h"

int main(int argc, char** argv) {
  return RunTalvox(argc, argv);
}
