// Loaded into a program under test (LD_PRELOAD): the system's name look-up (getaddrinfo) for
// the names a test lists answers as the test says, every other name as the system does. The
// list is the file that TALVOX_TEST_NAMES names, read again at every look-up, one name a line:
//   <name> <IPv4 address>       found at once, at that address
//   <name> <IPv4 address> <ms>  found at that address after ms milliseconds: a slow name server
//   <name> silent <ms>          no answer for ms milliseconds, then EAI_AGAIN: a name server that
//                               does not answer, as the C library reports it in the end
// Every look-up of a listed name first adds a line with the name to the file
// TALVOX_TEST_NAMES.log, so that a test counts the look-ups, those still waiting included.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

// Found with dlsym by a program that wants to know whether the stand-in is in place.
int talvox_name_stand_in = 1;

typedef int (*LookUp)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static LookUp Real(void) {
  return (LookUp)dlsym(RTLD_NEXT, "getaddrinfo");
}

// The line for `node` in the list: its second and third words; 0 when it is not listed.
static int Listed(const char* node, char* what, size_t whatSize, long* ms) {
  const char* path = getenv("TALVOX_TEST_NAMES");
  if (path == NULL || node == NULL)
    return 0;
  FILE* list = fopen(path, "re");
  if (list == NULL)
    return 0;
  char line[512];
  int found = 0;
  while (!found && fgets(line, sizeof line, list) != NULL) {
    char name[256], word[256];
    long number = 0;
    int words = sscanf(line, "%255s %255s %ld", name, word, &number);
    if (words >= 2 && strcasecmp(name, node) == 0) {
      snprintf(what, whatSize, "%s", word);
      *ms = words == 3 ? number : 0;
      found = 1;
    }
  }
  fclose(list);
  return found;
}

static void Count(const char* node) {
  const char* path = getenv("TALVOX_TEST_NAMES");
  char log[4096];
  if (snprintf(log, sizeof log, "%s.log", path) >= (int)sizeof log)
    return;
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  char line[300];
  int length = snprintf(line, sizeof line, "%s\n", node);
  if (length > 0 && length < (int)sizeof line && write(fd, line, (size_t)length) < 0)
    length = 0;
  close(fd);
}

static void Wait(long ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  char what[256];
  long ms = 0;
  if (!Listed(node, what, sizeof what, &ms))
    return Real()(node, service, hints, res);
  Count(node);
  if (strcmp(what, "silent") == 0) {
    Wait(ms);
    return EAI_AGAIN;
  }
  if (ms > 0)
    Wait(ms);
  return Real()(what, service, hints, res);
}
