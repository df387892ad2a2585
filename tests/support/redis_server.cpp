#include "redis_server.hpp"

#include <csignal>
#include <cstdlib>

#include "http_client.hpp"

namespace testsupport {

namespace {

std::string redisServerBinary() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
        std::filesystem::path candidate = std::filesystem::path(dir) / "redis-server";
        if (std::filesystem::exists(candidate)) return candidate.string();
    }
    return "redis-server";
}

}  // namespace

RedisServer::RedisServer(std::string password)
    : port_(freePort()), password_(std::move(password)) {}

RedisServer::~RedisServer() { stop(); }

std::string RedisServer::url() const {
    return "redis://" + (password_.empty() ? "" : ":" + password_ + "@") +
           "127.0.0.1:" + std::to_string(port_);
}

bool RedisServer::start() {
    std::vector<std::string> args = {
        "--port",    std::to_string(port_), "--bind", "127.0.0.1", "--save",
        "",          "--appendonly",        "no",     "--dir",     dir_.path().string(),
        "--logfile", "/dev/stderr"};
    if (!password_.empty()) {
        args.push_back("--requirepass");
        args.push_back(password_);
    }
    process_ = std::make_unique<Process>(redisServerBinary(), args, baseEnvironment(), dir_.path());
    return process_->waitForLog("Ready to accept connections");
}

void RedisServer::stop() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->wait();
    process_.reset();
}

}  // namespace testsupport
