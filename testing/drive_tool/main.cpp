// kestrom-drive-tool: the drive tool of testing/drive_tool.h as a command.

#include <iostream>
#include <string>
#include <vector>

#include "testing/drive_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Testing::RunDriveTool(args, std::cout, std::cerr);
}
