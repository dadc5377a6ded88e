#pragma once
// Private network namespaces for whole-program runs. Inside a fresh one only
// the loopback interface can be up, so nothing a program sends, broadcasts
// included, can leave the machine.

#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// The command prefix that runs a program in a new network namespace:
// "unshare -n --", or "unshare -r -n --" where only user namespaces are
// allowed. None when neither works here (probed once per process).
std::optional<std::vector<std::string>> networkNamespacePrefix();

// True when no interface but loopback is up.
bool onlyLoopbackIsUp();

// For code running inside a fresh namespace: checks that no other interface
// is up, then brings loopback up (it starts down).
bool enterPrivateNetwork(std::string& error);

}  // namespace orvane::test
