// Whether the test process runs in its own network (see private_net_main.cpp).
#pragma once

namespace quorlan::manager::diagtest {

bool InPrivateNetwork();
// DNS to 127.0.0.1:53 goes to the core's resolver on port 1053.
bool DNSHijacked();

}  // namespace quorlan::manager::diagtest
