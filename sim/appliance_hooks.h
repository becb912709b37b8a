// For set-up hooks that plug a device served by a program of their own (a FUSE server started
// with SpawnServer) into the appliance's /dev.
#pragma once
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kest::sim {

// Creates the directory unless it is there already; "" or why not.
std::string MakeDirectory(const std::string &path);

// Waits until ready() holds; false when the server pid ended first or did not get there within
// 20 s.
bool WaitUntilServed(pid_t pid, const std::function<bool()> &ready);
// The same, until served_file can be seen.
bool WaitUntilServed(pid_t pid, const std::string &served_file);

// Creates node as a regular file (in the appliance's /dev, a bind can cover it); "" or why not.
std::string CreateDeviceNode(const std::string &node);

// Binds served_dir/NAME over node_dir/NAME for each name, creating the node first; "" or why
// not.
std::string BindDeviceNodes(const std::string &served_dir, const std::string &node_dir,
                            const std::vector<std::string> &names);

// "mtd0".."mtdN-1".
std::vector<std::string> MtdNames(int count);

}  // namespace kest::sim
