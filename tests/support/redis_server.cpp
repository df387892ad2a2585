/*
 * Runs a redis-server as a child process that tests can stop, stall and start again. The port and
 * password are fixed at construction, so url() stays valid over a restart. An empty process_ means
 * no server, and signal and stop then do nothing.
 */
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
    // The log is sent to standard error because start looks there for the line that says the
    // server is ready.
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

void RedisServer::signal(int sig) const {
    if (process_) process_->signal(sig);
}

RedisServer::Stall::Stall(const RedisServer& server) : server_(&server) { server.signal(SIGSTOP); }

void RedisServer::Stall::resume() {
    if (server_) server_->signal(SIGCONT);
    // Cleared so that the destructor sends nothing after an explicit resume. The server must
    // outlive its Stall.
    server_ = nullptr;
}

void RedisServer::stop() {
    if (!process_) return;
    // SIGKILL also ends a server held by SIGSTOP, where SIGTERM would stay pending until it is
    // continued.
    process_->signal(SIGKILL);
    process_->wait();
    process_.reset();
}

}  // namespace testsupport
