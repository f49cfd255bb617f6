#pragma once
// duvod's command line.
#include <cstdint>
#include <string>
#include <vector>

#include "knowledge/program_options.h"

namespace duvo {

struct server_options {
    program_request request = program_request::run;
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::string directory = ".";
    std::string token_file;  // empty: no token asked
    std::size_t max_conversations = 10000;
    std::size_t max_conversations_per_client = 100;
    unsigned turns_per_second_per_client = 20;
    std::size_t learn_per_client = 500;  // new phrases an hour
    unsigned max_connections_per_client = 64;
    unsigned request_timeout = 10;             // seconds for a whole request to arrive
    std::vector<std::string> trusted_proxies;  // --trust-proxy, canonical addresses
    unsigned idle_timeout = 1800;              // seconds
    std::uint32_t seed = 0;
    std::vector<std::string> allowed_hosts;  // --allow-host, each as given
    std::string argument;
    std::string problem;  // why the command line is refused; empty when it is not
};

server_options read_server_options(int argc, char** argv);

}  // namespace duvo
