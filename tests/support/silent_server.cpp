#include "silent_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process.hpp"

namespace testsupport {

SilentServer::SilentServer() : fd_(listenOnLoopback(port_)) {}

SilentServer::~SilentServer() { ::close(fd_); }

}  // namespace testsupport
