// The bus helper alone, for tests of the resolved calls: the program
// started with kResolvedHelperFlag that makes the calls.
#include <string>
#include <vector>

#include "hostnet/dns/resolved_link_dns.h"

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) != velmora::hostnet::kResolvedHelperFlag) return 2;
    return velmora::hostnet::resolvedHelperMain(std::vector<std::string>(argv + 2, argv + argc));
}
