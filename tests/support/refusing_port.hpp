#pragma once

namespace testsupport {

// A port of 127.0.0.1 bound and never listened on, held while this lives: a
// connection to it is refused, and no test running beside can take it.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

}  // namespace testsupport
