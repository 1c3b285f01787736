#pragma once

#include <sys/types.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace testsupport {

// How many mappings of process `pid` show each memfd, by the memfd's inode.
inline std::map<unsigned long long, int> memfdMappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::map<unsigned long long, int> mappings;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, path;
    unsigned long long inode = 0;
    fields >> range >> permissions >> offset >> device >> inode >> path;
    if (path.starts_with("/memfd:")) ++mappings[inode];
  }
  return mappings;
}

}  // namespace testsupport
