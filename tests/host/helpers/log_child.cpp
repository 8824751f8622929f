// Loads libkestrom.so (its logging preferences apply at load) and prints what
// the host's log library was told: the level, the console switch, how often
// each setter was called, and every recorded line. With the argument "init"
// it starts and stops the library first.

#include <cstdio>
#include <cstring>

#include "host/backup_common.h"
#include "host/host_log.h"
#include "testing/hostlog/host_log_standin.h"

int main(int argc, char** argv) {
  std::printf("level=%d console=%d console_calls=%d level_calls=%d\n", __log_level,
              HostLogStandIn_ConsoleLogging(), HostLogStandIn_ConsoleLoggingCalls(),
              HostLogStandIn_SetLogLevelCalls());
  if (argc > 1 && std::strcmp(argv[1], "init") == 0) {
    Backup_Init();
    std::printf("after_init console=%d\n", HostLogStandIn_ConsoleLogging());
    Backup_Deinit();
  }
  char line[1024];
  for (std::size_t i = 0; HostLogStandIn_Line(i, line, sizeof(line)); ++i) std::printf("line: %s\n", line);
  return 0;
}
